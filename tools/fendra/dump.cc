// fendra dump and fendra get: reads through a read-only open of the
// database and its transactions, so they show exactly what a reader of the
// engine sees (the memtable logs replayed, value-log values resolved,
// deleted and expired keys left out unless every version is asked for).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fendra/db.h"
#include "fendra/iterator.h"
#include "fendra/meta.h"
#include "fendra/txn.h"
#include "tools/fendra/commands.h"
#include "tools/fendra/common.h"
#include "tools/fendra/engine_dir.h"
#include "tools/fendra/json.h"

namespace fendra::tool {

namespace {

constexpr std::string_view kDumpUsage =
    "usage: fendra dump DIR [--prefix P] [--all-versions] [--since-ts T] [--keys-only]\n"
    "                       [--master-key-file F]\n"
    "One JSON object per line, in key order: key, value, version, meta, user_meta,\n"
    "expires_at (and deleted, with --all-versions). A key or value that is not\n"
    "UTF-8 comes in base64 under key_base64 or value_base64 instead. With\n"
    "--all-versions, an older version whose value value-log collection removed\n"
    "has value_collected in place of its value.\n";

constexpr std::string_view kGetUsage =
    "usage: fendra get DIR [--all-versions] [--master-key-file F] KEY...\n"
    "One line per key: the key, a space and the stored value; with --all-versions\n"
    "one line per version: the key, \" @\", the version, a space and the value (or\n"
    "\"(deleted)\", or \"(value collected)\" for an older version whose value\n"
    "value-log collection removed). A key without a value is reported on\n"
    "standard error.\n";

// -h and --help are absent because ParseArgs handles them before it looks a flag up. An entry with
// false refuses a value, so --all-versions=1 is a usage error.
constexpr flagSpec kDumpFlags[] = {{"prefix", true},
                                   {"all-versions", false},
                                   {"since-ts", true},
                                   {"keys-only", false},
                                   {"master-key-file", true}};
constexpr flagSpec kGetFlags[] = {{"all-versions", false}, {"master-key-file", true}};

// Opens args' directory read-only; on failure reports it and returns null.
std::unique_ptr<DB> openDB(const parsedArgs& args, bool quiet, int* exit) {
  StatusOr<std::string> key = MasterKeyOf(args);
  if (!key.ok()) {
    *exit = Fail(key.status().message(), kExitUsage);
    return nullptr;
  }
  // Both callers demand at least one positional argument, so positional[0] exists.
  auto db = OpenReadOnlyDB(args.positional[0], *key, quiet);
  if (!db.ok()) {
    *exit = Fail(db.status().message(), kExitUsage);
    return nullptr;
  }
  return std::move(*db);
}

// The value of item, or nullopt for an older version (older is set: a
// newer version of its key came first) whose value-log file collection
// removed after moving the key's live value. Any other failed read, and
// any failed read of a key's newest version, is an error.
StatusOr<std::optional<std::string>> valueOf(Item& item, bool older) {
  // An OK status holding nullopt means the value was collected, so callers check the status first
  // and has_value second.
  StatusOr<std::string> v = item.ValueCopy();
  if (v.ok()) return std::optional<std::string>(std::move(*v));
  if (older && Is(v.status(), errVlogFileGone)) return std::optional<std::string>();
  return v.status();
}

// A versioned item as one JSON line.
Status dumpLine(Item& item, bool withValue, bool older, jsonWriter& w) {
  w.Reset();
  w.BeginObject();
  w.BytesField("key", item.Key());
  // Covers expired versions too, while the value test below looks at bitDelete alone, so an
  // expired version can print both its value and the deleted field.
  const bool deleted = item.IsDeletedOrExpired();
  bool collected = false;
  if (withValue && !(item.meta & bitDelete)) {
    auto v = valueOf(item, older);
    // Nothing of this item has reached standard output yet, so a failed read leaves no
    // half-written line.
    if (!v.ok()) return v.status();
    if (v->has_value()) {
      w.BytesField("value", **v);
    } else {
      collected = true;
    }
  }
  w.UintField("version", item.Version());
  w.UintField("meta", item.meta);
  w.UintField("user_meta", item.UserMeta());
  w.UintField("expires_at", item.ExpiresAt());
  if (deleted) {
    w.BoolField("deleted", true);
  }
  if (collected) {
    w.BoolField("value_collected", true);
  }
  w.EndObject();
  Out(w.str());
  Out("\n");
  return OkStatus();
}

}  // namespace

int RunDump(std::span<char* const> argv) {
  int exit = kExitOK;
  auto args = ParseCommand(kDumpUsage, argv, kDumpFlags, 1, 1, &exit);
  if (!args) return exit;
  IteratorOptions io;
  io.AllVersions = args->Has("all-versions");
  io.Prefix = args->Get("prefix");
  const bool keysOnly = args->Has("keys-only");
  io.PrefetchValues = !keysOnly;
  if (args->Has("since-ts")) {
    const std::string t = args->Get("since-ts");
    char* end = nullptr;
    io.SinceTs = std::strtoull(t.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps, so "-1" would come out as 18446744073709551615. An
    // empty string leaves end on the terminator and would pass as 0, and *end catches trailing
    // text as in "12x".
    if (t.empty() || *end != '\0' || t[0] == '-') {
      return UsageError(kDumpUsage, "--since-ts takes a version (a decimal number)");
    }
  }
  std::unique_ptr<DB> db = openDB(*args, io.AllVersions, &exit);
  if (!db) return exit;
  Status err = db->View([&](Txn* txn) {
    std::unique_ptr<Iterator> it = txn->NewIterator(io);
    jsonWriter w;
    Status s;
    std::string lastKey;
    for (it->Rewind(); s.ok() && it->Valid(); it->Next()) {
      Item& item = *it->Item();
      // Relies on a key's versions coming one after another, newest first. For k at 9, k at 7 and
      // m at 8, older is false, true, false, so only k at 7 may lack its value.
      const bool older = io.AllVersions && !lastKey.empty() && item.Key() == lastKey;
      s = dumpLine(item, !keysOnly, older, w);
      lastKey.assign(item.Key());
    }
    // The loop also stops when Valid turns false because of a failure, and Error tells that from
    // the end of the keys. An error from dumpLine is kept in preference.
    if (s.ok()) s = it->Error();
    it->Close();
    return s;
  });
  std::fflush(stdout);
  // The database is closed whatever View returned, and a failed close alone is enough to make the
  // command fail.
  err = CombineErrors(err, db->Close());
  if (!err.ok()) return Fail(err.message(), kExitProblems);
  return kExitOK;
}

int RunGet(std::span<char* const> argv) {
  int exit = kExitOK;
  // Two at least: the directory and one key. SIZE_MAX leaves the number of keys open.
  auto args = ParseCommand(kGetUsage, argv, kGetFlags, 2, SIZE_MAX, &exit);
  if (!args) return exit;
  const bool allVersions = args->Has("all-versions");
  std::unique_ptr<DB> db = openDB(*args, allVersions, &exit);
  if (!db) return exit;
  const std::vector<std::string> keys(args->positional.begin() + 1, args->positional.end());
  // A line per value; the collector's values end in a line feed already.
  auto line = [](std::string s) {
    if (s.empty() || s.back() != '\n') s.push_back('\n');
    Out(s);
  };
  Status err = db->View([&](Txn* txn) {
    for (const std::string& key : keys) {
      if (!allVersions) {
        auto item = txn->Get(key);
        // A missing key and a failed read take the same path: each is reported for its key and the
        // remaining keys are still tried, with exit remembering the failure.
        StatusOr<std::string> value = item.ok() ? (*item)->ValueCopy() : item.status();
        if (!value.ok()) {
          std::fflush(stdout);
          std::fprintf(stderr, "%s: %s\n", key.c_str(), value.status().message().c_str());
          exit = kExitProblems;
          continue;
        }
        line(key + " " + *value);
        continue;
      }
      std::unique_ptr<Iterator> it = txn->NewKeyIterator(key);
      // Serves two tests: above 1 it marks a version as older for valueOf, and 0 after the loop
      // means the key was not found.
      int versions = 0;
      Status s;
      for (it->Rewind(); s.ok() && it->Valid(); it->Next()) {
        Item* item = it->Item();
        ++versions;
        std::string text = key + " @" + std::to_string(item->Version()) + " ";
        // Only a deletion marker is shown this way; an expired version goes on to print its value.
        if (item->meta & bitDelete) {
          line(text + "(deleted)");
          continue;
        }
        auto v = valueOf(*item, versions > 1);
        if (!v.ok()) {
          s = v.status();
          break;
        }
        line(text + (v->has_value() ? **v : "(value collected)"));
      }
      if (s.ok()) s = it->Error();
      it->Close();
      // Unlike the path without --all-versions, a failed read here ends the whole command. The
      // check follows Close so that the iterator is released first.
      RETURN_IF_ERROR(s);
      // A key whose only version is a deletion has been counted, so it prints its line and leaves
      // exit alone.
      if (versions == 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", key.c_str(), ErrKeyNotFound.message().c_str());
        exit = kExitProblems;
      }
    }
    return OkStatus();
  });
  std::fflush(stdout);
  err = CombineErrors(err, db->Close());
  if (!err.ok()) return Fail(err.message(), kExitProblems);
  // Carries kExitProblems when some key had no value, even though View and Close both succeeded.
  return exit;
}

}  // namespace fendra::tool
