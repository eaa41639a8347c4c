/*
 * Builds a text report on one key by walking its stored versions through a read-only transaction,
 * then appending the database's level report with matching indentation. Read errors become part of
 * the text, so a bad value or a broken iteration still leaves the rest of the report usable.
 */
#include "stress/fendra_stress/diagnose.h"

#include <fmt/format.h>

#include "fendra/iterator.h"
#include "fendra/txn.h"

namespace fendra::stress {

namespace {

// Caps the listing, so a key with a long history cannot flood a failure's text.
constexpr int kMaxVersions = 16;

}  // namespace

std::string DescribeVersions(DB& db, const KeySpace& keys, int64_t threshold, int key) {
  std::string out = fmt::format("\n  versions of {} now, newest first:", keys.Key(key));
  std::unique_ptr<Txn> txn = db.NewTransaction(false);
  IteratorOptions o;
  o.AllVersions = true;
  o.PrefetchValues = false;
  std::unique_ptr<Iterator> it = txn->NewKeyIterator(keys.Key(key), o);
  int n = 0;
  for (it->Rewind(); it->Valid() && n < kMaxVersions; it->Next(), ++n) {
    Item* item = it->Item();
    out += fmt::format("\n    version {} meta {:02x}", item->Version(), item->meta);
    // A deletion has no value to decode, so it is marked and passed over; the loop header still
    // counts it towards the cap.
    if (item->meta & 0x01) {
      out += " deleted";
      continue;
    }
    if (item->ExpiresAt() != 0) out += fmt::format(" expires at {}", item->ExpiresAt());
    StatusOr<std::string> v = item->ValueCopy();
    if (!v.ok()) {
      out += fmt::format(" value unreadable: {}", v.status());
      continue;
    }
    const DecodedValue d = DecodeValue(*v, threshold);
    out +=
        d.valid ? fmt::format(" gen {}", d.gen) : fmt::format(" {} bytes of no write", v->size());
  }
  if (n == 0) out += "\n    none";
  // Checked apart from the count: an iteration that fails at once prints both "none" and the
  // error.
  if (!it->Error().ok()) out += fmt::format("\n    (ended early: {})", it->Error());
  it->Close();
  std::string levels = db.LevelsToString();
  while (!levels.empty() && levels.back() == '\n') levels.pop_back();
  out += "\n  levels now:\n    ";
  for (char c : levels) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace fendra::stress
