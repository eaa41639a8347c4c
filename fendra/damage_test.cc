// Damage to every kind of file the engine keeps: torn tails and flipped
// bytes at each structural position of write-ahead logs, value logs, the
// manifest, the key registry, the discard statistics and tables. Each case
// damages a copy of one subject directory (fendra/testing/damage.h), opens
// it, reads every key and lists every key, and expects one outcome:
//
//   kIntact   every key reads back as written;
//   kLoss     the documented recovery: exactly the named keys are gone (a
//             log or manifest cut at its first bad record), every other key
//             reads back as written;
//   kError    the open or a read fails with an error holding the given text
//             (the damaged file's name wherever the message carries one),
//             and nothing reads back altered;
//   kAltered  a value reads back changed: the documented cost of reading
//             without verification (blocks with NoVerification, values
//             without VerifyValueChecksum).
//
// Unless a case says otherwise, blocks are verified on read
// (ChecksumVerificationMode OnBlockRead) and values on read
// (VerifyValueChecksum).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fendra/db.h"
#include "fendra/discard_stats.h"
#include "fendra/errors.h"
#include "fendra/key_registry.h"
#include "fendra/log_file.h"
#include "fendra/manifest.h"
#include "fendra/testing/damage.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

using options::ChecksumVerificationMode;
using testutil::DamageLayout;
using testutil::DamageOutcome;

enum class Want { kIntact, kLoss, kError, kAltered };

struct Case {
  std::string name;
  std::function<void()> damage;
  Want want;
  // kError: text the error holds. kLoss: the first key lost of each series
  // ("m" or "t", comma-separated); every later key of a series is lost with
  // it.
  std::string detail;
  std::function<Options(Options)> tweak = nullptr;
};

const std::string kMasterKey = "0123456789abcdef0123456789abcdef";

class DamageTest : public testutil::TempDirTest {
 protected:
  void Make(const std::string& masterKey) {
    auto l = testutil::MakeDamageSubject(Path("subject"), masterKey);
    ASSERT_TRUE(l.ok()) << l.status();
    l_ = std::move(*l);
  }

  std::string CasePath(const std::string& file) const { return Path("case/" + file); }
  void Flip(const std::string& file, uint64_t offset, uint8_t mask = 0x01) const {
    CorruptByte(CasePath(file), offset, mask);
  }
  void Cut(const std::string& file, uint64_t size) const { Truncate(CasePath(file), size); }
  // Zeroes [from, to): a write that never reached the disk.
  void Zero(const std::string& file, uint64_t from, uint64_t to) const {
    std::string c = Contents(CasePath(file));
    std::fill(c.begin() + static_cast<long>(from), c.begin() + static_cast<long>(to), '\0');
    WriteFile(CasePath(file), c);
  }
  // Writes bytes at offset, growing the file if need be.
  void Overwrite(const std::string& file, uint64_t offset, const std::string& bytes) const {
    std::string c = Contents(CasePath(file));
    c.resize(std::max<size_t>(c.size(), offset + bytes.size()));
    c.replace(offset, bytes.size(), bytes);
    WriteFile(CasePath(file), c);
  }
  void PutU32(const std::string& file, uint64_t offset, uint32_t v) const {
    std::string c = Contents(CasePath(file));
    y::PutUint32BE(c.data() + offset, v);
    WriteFile(CasePath(file), c);
  }
  uint32_t GetU32(const std::string& file, uint64_t offset) const {
    return y::GetUint32BE(Contents(Path("subject/" + file)).data() + offset);
  }

  std::vector<std::string> Series(const std::string& firsts) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : l_.want) {
      for (size_t at = 0; at < firsts.size(); at = firsts.find(',', at) + 1) {
        std::string first = firsts.substr(at, firsts.find(',', at) - at);
        if (key[0] == first[0] && key >= first) out.push_back(key);
        if (firsts.find(',', at) == std::string::npos) break;
      }
    }
    return out;
  }
  // Removes the write-ahead log, as if its memtable had been flushed (the
  // keys "m..." are then gone): a read-only open refuses a log that would
  // need cutting, and every log of a killed process needs it.
  void NoLog() const { std::filesystem::remove(CasePath(l_.memFile)); }

  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      testutil::CopyDir(Path("subject"), Path("case"));
      c.damage();
      Options o = testutil::DamageOptions(Path("case"), l_.encryptionKey)
                      .WithChecksumVerificationMode(ChecksumVerificationMode::OnBlockRead)
                      .WithVerifyValueChecksum(true);
      if (c.tweak) o = c.tweak(o);
      DamageOutcome out = testutil::OpenAndReadAll(o, l_.want);
      EXPECT_TRUE(out.extra.empty()) << "first extra key: " << out.extra.front();
      switch (c.want) {
        case Want::kIntact:
          EXPECT_TRUE(out.error.ok()) << out.error;
          EXPECT_TRUE(out.lost.empty()) << out.lost.size() << " lost, first " << out.lost.front();
          EXPECT_TRUE(out.altered.empty()) << "first altered: " << out.altered.front();
          break;
        case Want::kLoss:
          EXPECT_TRUE(out.error.ok()) << out.error;
          EXPECT_EQ(out.lost, Series(c.detail));
          EXPECT_TRUE(out.altered.empty()) << "first altered: " << out.altered.front();
          break;
        case Want::kError:
          EXPECT_FALSE(out.error.ok()) << out.lost.size() << " lost";
          EXPECT_NE(out.error.message().find(c.detail), std::string::npos) << out.error;
          EXPECT_TRUE(out.altered.empty()) << "first altered: " << out.altered.front();
          break;
        case Want::kAltered:
          EXPECT_TRUE(out.error.ok()) << out.error;
          EXPECT_FALSE(out.altered.empty());
          break;
      }
    }
  }

  static Options ReadOnly(Options o) { return o.WithReadOnly(true); }
  static Options Synced(Options o) { return o.WithSyncWrites(true); }
  static Options Unverified(Options o) {
    return o.WithChecksumVerificationMode(ChecksumVerificationMode::NoVerification)
        .WithVerifyValueChecksum(false);
  }

  DamageLayout l_;
};

// Record layout in a log: meta, user meta, key length, value length and
// expiry (one byte each here), key, value, CRC-32C.
constexpr uint32_t kKeyAt = 5;

TEST_F(DamageTest, WriteAheadLog) {
  Make("");
  const std::string mem = l_.memFile;
  ASSERT_EQ(l_.memRecords.size(), 40u);
  const testutil::RecordSpan r = l_.memRecords[21];  // m0021, an inline value
  const testutil::RecordSpan last = l_.memRecords.back();
  const std::string path = mem;
  Run({
      {"intact", [] {}, Want::kIntact, ""},
      {"torn last record: cut inside it", [&] { Cut(mem, last.offset + last.len - 2); },
       Want::kLoss, "m0039"},
      {"torn last record: its second half never written",
       [&] { Zero(mem, last.offset + last.len / 2, last.offset + last.len); }, Want::kLoss,
       "m0039"},
      {"torn last finish marker", [&] { Cut(mem, last.offset + last.len + 3); }, Want::kLoss,
       "m0039"},
      {"cut to its header", [&] { Cut(mem, vlogHeaderSize); }, Want::kLoss, "m0000"},
      {"cut inside its header", [&] { Cut(mem, 10); }, Want::kLoss, "m0000"},
      {"empty", [&] { Cut(mem, 0); }, Want::kLoss, "m0000"},
      {"key id flipped", [&] { Flip(mem, 7); }, Want::kError, path},
      {"base IV flipped (unused without a key)", [&] { Flip(mem, 10); }, Want::kIntact, ""},
      {"meta of a middle record", [&] { Flip(mem, r.offset); }, Want::kLoss, "m0021"},
      {"user meta", [&] { Flip(mem, r.offset + 1); }, Want::kLoss, "m0021"},
      {"key length", [&] { Flip(mem, r.offset + 2, 0x40); }, Want::kLoss, "m0021"},
      {"key length as an overlong varint", [&] { Flip(mem, r.offset + 2, 0x80); }, Want::kLoss,
       "m0021"},
      {"value length", [&] { Flip(mem, r.offset + 3, 0x10); }, Want::kLoss, "m0021"},
      {"expiry", [&] { Flip(mem, r.offset + 4); }, Want::kLoss, "m0021"},
      {"key byte", [&] { Flip(mem, r.offset + kKeyAt + 2); }, Want::kLoss, "m0021"},
      {"value byte", [&] { Flip(mem, r.offset + r.len - 6); }, Want::kLoss, "m0021"},
      {"checksum byte", [&] { Flip(mem, r.offset + r.len - 1); }, Want::kLoss, "m0021"},
      {"finish marker of its transaction", [&] { Flip(mem, r.offset + r.len + kKeyAt + 1); },
       Want::kLoss, "m0021"},
      {"first record", [&] { Flip(mem, l_.memRecords[0].offset + kKeyAt); }, Want::kLoss, "m0000"},
      {"read-only open of a damaged log", [&] { Flip(mem, r.offset + r.len - 6); }, Want::kError,
       "Log truncate required", ReadOnly},
  });
}

TEST_F(DamageTest, ValueLogs) {
  Make("");
  const std::string v1 = l_.vlogFiles[0];  // values of the table's keys
  const std::string v2 = l_.vlogFiles[1];  // the newest: values of the log's keys
  const auto& r1 = l_.vlogRecords[v1];
  const auto& r2 = l_.vlogRecords[v2];
  ASSERT_EQ(r1.size(), 50u);
  ASSERT_EQ(r2.size(), 10u);
  const testutil::RecordSpan a = r1[10];  // t0040
  const testutil::RecordSpan b = r2[5];   // m0020
  Run({
      {"older file: value byte", [&] { Flip(v1, a.offset + a.len - 10); }, Want::kError,
       "checksum mismatch"},
      {"older file: value byte, values not verified", [&] { Flip(v1, a.offset + a.len - 10); },
       Want::kAltered, "", Unverified},
      {"older file: checksum byte", [&] { Flip(v1, a.offset + a.len - 1); }, Want::kError,
       "checksum mismatch"},
      {"older file: key length, values not verified", [&] { Flip(v1, a.offset + 2, 0x40); },
       Want::kError, "Invalid read", Unverified},
      {"older file: value length, values not verified", [&] { Flip(v1, a.offset + 3, 0x08); },
       Want::kError, "Invalid read", Unverified},
      {"older file: cut inside a record", [&] { Cut(v1, a.offset + 7); }, Want::kError, v1},
      // A file holding no more than its header holds no value: the open
      // removes it, and the pointers into it fail.
      {"older file: cut to its header", [&] { Cut(v1, vlogHeaderSize); }, Want::kError,
       "file with ID: 1 not found"},
      {"older file: cut inside its header", [&] { Cut(v1, 9); }, Want::kError,
       "file with ID: 1 not found"},
      {"older file: value byte, read-only",
       [&] {
         NoLog();
         Flip(v1, a.offset + a.len - 10);
       },
       Want::kError, "checksum mismatch", ReadOnly},
      {"older file: key id flipped", [&] { Flip(v1, 7); }, Want::kError, v1},
      {"older file: base IV flipped (unused without a key)", [&] { Flip(v1, 12); }, Want::kIntact,
       ""},
      // Written with SyncWrites, a log record follows its value to the
      // disk: a value gone from under it is damage.
      {"newest file: torn last record", [&] { Cut(v2, r2.back().offset + r2.back().len - 3); },
       Want::kError, v2, Synced},
      {"newest file: value byte of a middle record", [&] { Flip(v2, b.offset + b.len - 10); },
       Want::kError, v2, Synced},
      {"newest file: header of a middle record", [&] { Flip(v2, b.offset + 2); }, Want::kError, v2,
       Synced},
      {"newest file: empty", [&] { Cut(v2, 0); }, Want::kError, v2, Synced},
      // Without it, the two logs reach the disk apart and a crash can keep
      // a log record whose value it lost: the replay ends there, as at a
      // torn tail of the log itself.
      {"newest file: torn last record, not synced",
       [&] { Cut(v2, r2.back().offset + r2.back().len - 3); }, Want::kLoss, "m0036"},
      {"newest file: value byte of a middle record, not synced",
       [&] { Flip(v2, b.offset + b.len - 10); }, Want::kLoss, "m0020"},
      // A stale tail reading as a header varint that never ends is cut
      // like any other tail, not a reason to refuse the open.
      {"newest file: stale tail with an endless varint",
       [&] {
         Overwrite(v2, r2.back().offset + r2.back().len,
                   std::string(2, '\0') + std::string(12, '\x80') + "stale");
       },
       Want::kIntact, ""},
  });
}

TEST_F(DamageTest, Manifest) {
  Make("");
  const std::string m = manifestFilename;
  ASSERT_EQ(l_.manifestRecords.size(), 2u);  // the empty change set, then the table
  const testutil::RecordSpan r = l_.manifestRecords[1];
  const uint32_t len = r.len - manifestRecordHeadSize;
  Run({
      {"torn last record", [&] { Cut(m, r.offset + r.len - 1); }, Want::kLoss, "t0000"},
      {"torn head of the last record", [&] { Cut(m, r.offset + 5); }, Want::kLoss, "t0000"},
      {"torn last record, read-only",
       [&] {
         NoLog();
         Cut(m, r.offset + r.len - 1);
       },
       Want::kLoss, "t0000,m0000", ReadOnly},
      {"length one more: the last record reads as torn", [&] { PutU32(m, r.offset, len + 1); },
       Want::kLoss, "t0000"},
      {"cut to its header", [&] { Cut(m, manifestHeaderSize); }, Want::kLoss, "t0000"},
      {"cut inside its header", [&] { Cut(m, 5); }, Want::kError, "manifest has bad magic"},
      {"empty", [&] { Cut(m, 0); }, Want::kError, "manifest has bad magic"},
      {"magic", [&] { Flip(m, 1); }, Want::kError, "manifest has bad magic"},
      {"external magic", [&] { Flip(m, 5); }, Want::kError, "external magic number"},
      {"version", [&] { Flip(m, 7); }, Want::kError, "unsupported version"},
      {"length beyond the file", [&] { Flip(m, r.offset, 0x80); }, Want::kError,
       "greater than file size"},
      {"length one less", [&] { PutU32(m, r.offset, len - 1); }, Want::kError,
       "manifest has checksum mismatch"},
      {"first record's length reaching into the next", [&] { PutU32(m, 8, 8); }, Want::kError,
       "manifest has checksum mismatch"},
      {"checksum", [&] { Flip(m, r.offset + 6); }, Want::kError, "manifest has checksum mismatch"},
      {"change set", [&] { Flip(m, r.offset + 9); }, Want::kError,
       "manifest has checksum mismatch"},
  });
}

TEST_F(DamageTest, KeyRegistry) {
  Make(kMasterKey);
  const std::string k(KeyRegistryFileName);
  ASSERT_EQ(l_.registryRecords.size(), 1u);
  const testutil::RecordSpan r = l_.registryRecords[0];
  Run({
      {"intact", [] {}, Want::kIntact, ""},
      {"empty", [&] { Cut(k, 0); }, Want::kError, "key registry"},
      {"cut inside the IV", [&] { Cut(k, 8); }, Want::kError, "key registry"},
      {"cut inside the sanity text", [&] { Cut(k, 20); }, Want::kError, "sanity text"},
      {"IV flipped", [&] { Flip(k, 3); }, Want::kError, "Encryption key mismatch"},
      {"sanity text flipped", [&] { Flip(k, 20); }, Want::kError, "Encryption key mismatch"},
      // The data key is gone with the torn record: every file it encrypts
      // fails to open.
      {"torn last record", [&] { Cut(k, r.offset + r.len - 1); }, Want::kError,
       "Invalid datakey id"},
      {"torn head of the last record", [&] { Cut(k, r.offset + 3); }, Want::kError,
       "Invalid datakey id"},
      {"record length beyond the file: reads as torn", [&] { Flip(k, r.offset, 0x10); },
       Want::kError, "Invalid datakey id"},
      {"record length one less", [&] { PutU32(k, r.offset, r.len - 9); }, Want::kError, "checksum"},
      {"record checksum", [&] { Flip(k, r.offset + 5); }, Want::kError,
       "Error while checking checksum for data key"},
      {"record body", [&] { Flip(k, r.offset + 12); }, Want::kError,
       "Error while checking checksum for data key"},
      {"wrong master key", [] {}, Want::kError, "Encryption key mismatch",
       [](Options o) { return o.WithEncryptionKey(std::string(32, 'x')); }},
      {"no master key", [] {}, Want::kError, "Encryption key mismatch",
       [](Options o) { return o.WithEncryptionKey(""); }},
  });
}

TEST_F(DamageTest, KeyRegistryWithoutKey) {
  Make("");
  const std::string k(KeyRegistryFileName);
  Run({
      {"sanity text flipped", [&] { Flip(k, 18); }, Want::kError, "Encryption key mismatch"},
      {"cut inside the sanity text", [&] { Cut(k, keyRegistryHeaderSize - 1); }, Want::kError,
       "sanity text"},
      {"a master key for a database made without one", [] {}, Want::kError,
       "Encryption key mismatch",
       [](Options o) { return o.WithEncryptionKey(kMasterKey).WithIndexCacheSize(1 << 20); }},
  });
}

TEST_F(DamageTest, Table) {
  Make("");
  const std::string t = l_.tableFile;
  ASSERT_GE(l_.blocks.size(), 3u);
  const testutil::BlockSpan b = l_.blocks[1];
  const uint64_t size = l_.tableSize;
  auto atOpen = [](Options o) {
    return o.WithChecksumVerificationMode(ChecksumVerificationMode::OnTableRead);
  };
  Run({
      {"first entry's header", [&] { Flip(t, b.offset + 2); }, Want::kError, t},
      {"first entry's overlap", [&] { Flip(t, b.offset); }, Want::kError, t},
      {"key byte", [&] { Flip(t, b.offset + 4 + 3); }, Want::kError, t},
      {"value byte", [&] { Flip(t, b.entryOffsets - 1); }, Want::kError, t},
      {"entry offset", [&] { Flip(t, b.entryOffsets + 4); }, Want::kError, t},
      {"entry count", [&] { Flip(t, b.count + 3); }, Want::kError, t},
      {"entry count, huge", [&] { Flip(t, b.count, 0x80); }, Want::kError, t},
      {"block checksum record", [&] { Flip(t, b.checksum + 3); }, Want::kError, t},
      {"block checksum length", [&] { Flip(t, b.checksumLen + 3, 0x40); }, Want::kError, t},
      {"block checksum length, huge", [&] { Flip(t, b.checksumLen, 0x80); }, Want::kError, t},
      {"first block's first byte", [&] { Flip(t, 0); }, Want::kError, t},
      {"index", [&] { Flip(t, l_.indexStart + l_.indexLen / 2); }, Want::kError, t},
      {"index start", [&] { Flip(t, l_.indexStart); }, Want::kError, t},
      {"index length", [&] { Flip(t, l_.indexStart + l_.indexLen + 3); }, Want::kError, t},
      {"index length, huge", [&] { Flip(t, l_.indexStart + l_.indexLen, 0x80); }, Want::kError, t},
      {"index checksum record", [&] { Flip(t, size - 6); }, Want::kError, t},
      {"index checksum length", [&] { Flip(t, size - 1); }, Want::kError, t},
      {"index checksum length, huge", [&] { Flip(t, size - 4, 0x80); }, Want::kError, t},
      {"last byte cut", [&] { Cut(t, size - 1); }, Want::kError, t},
      {"cut to half", [&] { Cut(t, size / 2); }, Want::kError, t},
      {"cut to three bytes", [&] { Cut(t, 3); }, Want::kError, t},
      {"empty", [&] { Cut(t, 0); }, Want::kError, t},
      {"value byte, blocks verified at open", [&] { Flip(t, b.entryOffsets - 1); }, Want::kError, t,
       atOpen},
      {"entry offset, blocks not verified", [&] { Flip(t, b.entryOffsets + 4, 0x40); },
       Want::kError, t, Unverified},
      {"entry count, blocks not verified", [&] { Flip(t, b.count + 3); }, Want::kError, t,
       Unverified},
      // The default verifies no block: the flipped byte reads back.
      {"value byte, blocks not verified", [&] { Flip(t, b.entryOffsets - 1); }, Want::kAltered, "",
       Unverified},
  });
}

// With a master key every file is encrypted and tables are compressed:
// damage to ciphertext is caught by the checksums over the stored bytes.
TEST_F(DamageTest, EncryptedFiles) {
  Make(kMasterKey);
  const std::string mem = l_.memFile;
  const std::string v1 = l_.vlogFiles[0];
  const std::string t = l_.tableFile;
  const testutil::RecordSpan r = l_.memRecords[21];
  const testutil::RecordSpan a = l_.vlogRecords[v1][10];
  Run({
      {"log: value byte of a middle record", [&] { Flip(mem, r.offset + r.len - 6); }, Want::kLoss,
       "m0021"},
      {"log: key byte", [&] { Flip(mem, r.offset + kKeyAt); }, Want::kLoss, "m0021"},
      {"log: key id flipped to none", [&] { Flip(mem, 7); }, Want::kError, mem},
      {"log: key id flipped to an unknown one", [&] { Flip(mem, 7, 0x02); }, Want::kError,
       "Invalid datakey id"},
      {"value log: key id flipped to none", [&] { Flip(v1, 7); }, Want::kError, "vlog file 1"},
      {"value log: value byte", [&] { Flip(v1, a.offset + a.len - 10); }, Want::kError,
       "checksum mismatch"},
      {"value log: value byte, values not verified", [&] { Flip(v1, a.offset + a.len - 10); },
       Want::kAltered, "", Unverified},
      {"table: a block byte", [&] { Flip(t, 100); }, Want::kError, t},
      {"table: a block byte, blocks not verified", [&] { Flip(t, 100); }, Want::kError, t,
       Unverified},
      {"table: the first block's IV", [&] { Flip(t, l_.indexStart - 1); }, Want::kError, t},
      {"table: index", [&] { Flip(t, l_.indexStart + 5); }, Want::kError, t},
      {"table: index IV", [&] { Flip(t, l_.indexStart + l_.indexLen - 2); }, Want::kError, t},
  });
}

// The discard statistics hold only hints for value-log collection: damage
// there must neither fail the open nor crash, nor make a collection delete
// a live value.
TEST_F(DamageTest, DiscardStats) {
  Make("");
  const std::string d(discardFname);
  auto slots = [&](std::vector<std::pair<uint64_t, uint64_t>> s, size_t len) {
    std::string c(len, '\0');
    for (size_t i = 0; i < s.size() && (i + 1) * 16 <= len; ++i) {
      y::PutUint64BE(c.data() + i * 16, s[i].first);
      y::PutUint64BE(c.data() + i * 16 + 8, s[i].second);
    }
    WriteFile(CasePath(d), c);
  };
  Run({
      {"empty", [&] { Cut(d, 0); }, Want::kIntact, ""},
      {"length not a multiple of a slot", [&] { Cut(d, 1000); }, Want::kIntact, ""},
      {"one slot, used",
       [&] {
         slots({{1, 100}}, 16);
       },
       Want::kIntact, ""},
      {"every slot used, length torn",
       [&] {
         slots({{1, 100}, {2, 5}}, 37);
       },
       Want::kIntact, ""},
      {"unsorted and repeated ids",
       [&] {
         slots({{2, 5}, {1, 100}, {2, 7}, {9, 1}}, 4096);
       },
       Want::kIntact, ""},
      {"ids and counts beyond 32 and 63 bits",
       [&] {
         slots({{~uint64_t{0}, ~uint64_t{0}}, {uint64_t{1} << 40, 1}}, 4096);
       },
       Want::kIntact, ""},
      {"a huge count for a live file",
       [&] {
         slots({{1, uint64_t{1} << 62}}, 4096);
       },
       Want::kIntact, ""},
  });
}

// Collection driven by damaged statistics: it may decline or rewrite a
// file, but every key still reads back.
TEST_F(DamageTest, CollectionAfterDamagedDiscardStats) {
  Make("");
  struct GCCase {
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> slots;
  };
  const std::vector<GCCase> cases = {
      {"a count for a missing file", {{77, 1 << 20}}},
      {"a count above the file's size", {{1, uint64_t{1} << 40}}},
      {"a count that reads negative", {{1, ~uint64_t{0}}}},
      {"an id beyond 32 bits", {{(uint64_t{1} << 32) + 1, 1 << 20}}},
  };
  for (const GCCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CopyDir(Path("subject"), Path("case"));
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < c.slots.size(); ++i) {
      y::PutUint64BE(bytes.data() + i * 16, c.slots[i].first);
      y::PutUint64BE(bytes.data() + i * 16 + 8, c.slots[i].second);
    }
    WriteFile(CasePath(std::string(discardFname)), bytes);
    Options o = testutil::DamageOptions(Path("case"), "").WithVerifyValueChecksum(true);
    {
      auto db = DB::Open(o);
      ASSERT_TRUE(db.ok()) << db.status();
      Status gc = (*db)->RunValueLogGC(0.01);
      (void)gc;  // declining is fine; what matters is what reads back
      ASSERT_TRUE((*db)->Close().ok());
    }
    DamageOutcome out = testutil::OpenAndReadAll(o, l_.want);
    EXPECT_TRUE(out.error.ok()) << out.error;
    EXPECT_TRUE(out.lost.empty()) << out.lost.front();
    EXPECT_TRUE(out.altered.empty()) << out.altered.front();
  }
}

}  // namespace
}  // namespace fendra
