/*
 * Turns a fuzz mode byte into table options and drives an open table through its read paths. The
 * options decide how the table is opened; the read pass then collects the keys going forwards, and
 * the later seeks and bloom filter queries reuse them. Error statuses are dropped, since any image
 * may be damaged. The one thing reported here is a differing entry count between two complete
 * passes, by aborting.
 */
#include "fuzz/table_fuzz_util.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "fendra/table/bloom.h"
#include "fendra/table/table_iterator.h"
#include "fendra/y/keys.h"

namespace fendra::fuzz {

table::Options FuzzTableOptions(uint8_t mode) {
  table::Options o;
  o.BlockSize = 1024;
  o.BloomFalsePositive = 0.01;
  o.TableSize = 1 << 20;
  switch (mode & 3) {
    case 1:
      o.Compression = options::CompressionType::Snappy;
      break;
    case 2:
      o.Compression = options::CompressionType::ZSTD;
      break;
    default:
      o.Compression = options::CompressionType::None;
  }
  // Two bits give a value from 0 to 3: mode 0x18 gives (0x18 >> 3) & 3 = 3.
  o.ChkMode = static_cast<options::ChecksumVerificationMode>((mode >> 3) & 3);
  if (!(mode & 128)) o.BlockCache = table::NewBlockCache(1 << 20);
  if (mode & 4) {
    auto dk = std::make_shared<fendrapb4::DataKey>();
    dk->set_key_id(1);
    dk->set_data(std::string(32, 'd'));
    o.DataKey = dk;
    o.IndexCache = table::NewIndexCache(1 << 20);
  }
  return o;
}

void ReadWholeTable(table::TableRef& t) {
  constexpr size_t kMaxKeys = 100000;
  std::vector<std::string> keys;
  bool forwardOK, backwardOK;
  size_t backward = 0;
  {
    auto it = t->NewIterator(0);
    for (it->Rewind(); it->Valid() && keys.size() < kMaxKeys; it->Next()) {
      keys.emplace_back(it->Key());
      y::ValueStruct v = it->Value();
      (void)v;
    }
    // A pass counts as complete only if it ended without an error and below the cap. One cut short
    // by a bad block or at 100000 keys has a partial count, which must not reach the comparison
    // below.
    forwardOK = it->status().ok() && keys.size() < kMaxKeys;
    it->Close().IgnoreError();
  }
  {
    auto it = t->NewIterator(table::REVERSED | table::NOCACHE);
    for (it->Rewind(); it->Valid() && backward < kMaxKeys; it->Next()) ++backward;
    backwardOK = it->status().ok() && backward < kMaxKeys;
    it->Close().IgnoreError();
  }
  // Both passes read every block whole: they meet the same entries.
  if (forwardOK && backwardOK && keys.size() != backward) std::abort();
  {
    auto it = t->NewIterator(0);
    for (size_t i = 0; i < keys.size() && i < 64; ++i) {
      it->Seek(keys[i]);
      it->Seek(keys[i] + '\xff');
    }
    it->Seek(t->Smallest());
    it->Seek(t->Biggest());
    it->Close().IgnoreError();
    auto rit = t->NewIterator(table::REVERSED);
    for (size_t i = 0; i < keys.size() && i < 64; ++i) rit->Seek(keys[i]);
    rit->Close().IgnoreError();
  }
  for (size_t i = 0; i < keys.size() && i < 16; ++i) {
    t->DoesNotHave(table::Hash(y::ParseKey(keys[i])));
  }
  t->KeySplits(3, "");
  t->StaleDataSize();
  t->VerifyChecksum().IgnoreError();
}

}  // namespace fendra::fuzz
