/*
 * Checks the log file's framing against real files in a temporary directory, with each test run
 * once plain and once encrypted. The fixture opens a fresh file, appends records through the write
 * helpers and reads them back through iterate. Damage is done by changing bytes directly in the
 * mapping, and a test peer gives access to private state such as the append offset. Many
 * expectations compare the offset iterate returns with the offsets the write helpers returned,
 * since that is where a log would be continued.
 */
#include "fendra/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "fendra/meta.h"
#include "fendra/testing/log_peer.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/y/encryption.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;
using y::KeyWithTs;

// 65536 bytes, which holds what each test writes without growing the file; the largest set, 50
// records, needs less than 11000.
constexpr int64_t kFileSize = 1 << 16;

// A copy of what iterate passes to its callback, kept because the entry there is a reference that
// does not outlive the iteration.
struct Record {
  std::string key;
  std::string value;
  valuePointer vp;
};

// A log file in a temp directory, with or without encryption.
class LogFileTest : public testing::TestWithParam<bool>, public testutil::TempDir {
 protected:
  void SetUp() override {
    KeyRegistryOptions ko;
    ko.InMemory = true;  // keys in memory are enough for framing tests
    // The test parameter decides whether there is a master key, and with it whether the registry
    // hands out a data key for new files.
    if (GetParam()) ko.EncryptionKey = std::string(16, 'm');
    registry_ = OpenKeyRegistry(ko).value();
    opt_ = DefaultOptions(Dir());
    lf_ = Open(O_CREAT | O_RDWR, kFileSize);
  }

  // Uses one fixed path and file id, so a second call reaches the same file. A failed open is
  // reported but the object is still returned.
  std::unique_ptr<logFile> Open(int flags, int64_t size) {
    auto lf = std::make_unique<logFile>(1, (dir() / "000001.vlog").string(), registry_.get(),
                                        logFileSettings::From(opt_));
    StatusOr<bool> isNew = lf->open(flags, size, size);
    EXPECT_TRUE(isNew.ok()) << isNew.status();
    return lf;
  }
  void Reopen() {
    // The old object goes first, so its mapping is released before the file is opened again. The
    // new object's append offset starts at 20 once more: a Write after this would overwrite the
    // first record.
    lf_.reset();
    lf_ = Open(O_RDWR, 0);
  }

  // Appends a record; returns the offset just past it.
  uint32_t Write(const std::string& key, const std::string& value, uint8_t meta = 0) {
    Entry e = NewEntry(key, value);
    e.meta = meta;
    EXPECT_TRUE(lf_->writeEntry(&buf_, e).ok());
    return lf_->writeOffset();
  }
  uint32_t WriteTxn(const std::string& user, uint64_t ts) {
    // The timestamp is part of the key, and iterate takes the commit it compares from there.
    return Write(KeyWithTs(user, ts), "v" + user, bitTxn);
  }
  // Timestamp and value are passed separately so that a test can give a marker a value that is no
  // number.
  uint32_t WriteFin(uint64_t ts, const std::string& value) {
    return Write(KeyWithTs(std::string(txnKey), ts), value, bitFinTxn);
  }
  char* Data() { return logFileTestPeer::mf(*lf_).Data(); }
  // Puts bytes into the mapping without framing, bounds check or zeros behind them, then moves the
  // append offset past them.
  void WriteRaw(const std::string& bytes) {
    std::memcpy(Data() + lf_->writeOffset(), bytes.data(), bytes.size());
    logFileTestPeer::setWriteOffset(*lf_, lf_->writeOffset() + static_cast<uint32_t>(bytes.size()));
  }
  // Flips the lowest bit, so the byte is certain to change whatever it held.
  void CorruptByte(uint32_t offset) { Data()[offset] ^= 0x01; }

  // Reads from the first record and expects no error. *end is left alone if iterate fails.
  std::vector<Record> Iterate(uint32_t* end) {
    std::vector<Record> out;
    StatusOr<uint32_t> e = lf_->iterate(0, [&](const Entry& en, const valuePointer& vp) {
      out.push_back({en.Key, en.Value, vp});
      return OkStatus();
    });
    EXPECT_TRUE(e.ok()) << e.status();
    if (e.ok()) *end = *e;
    return out;
  }
  std::vector<std::string> IteratedKeys(uint32_t* end) {
    std::vector<std::string> keys;
    for (const auto& r : Iterate(end)) keys.push_back(r.key);
    return keys;
  }
  // Declared before lf_, so it is destroyed after it; the log file keeps a plain pointer to the
  // registry.
  std::unique_ptr<KeyRegistry> registry_;
  Options opt_;
  std::unique_ptr<logFile> lf_;
  std::string buf_;
};

INSTANTIATE_TEST_SUITE_P(Plain, LogFileTest, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Encrypted, LogFileTest, testing::Values(true));

TEST_P(LogFileTest, NewFileHeader) {
  EXPECT_EQ(logFileTestPeer::mf(*lf_).Size(), static_cast<size_t>(kFileSize));
  // Right after open the logical size is the whole mapping, not the end of the data.
  EXPECT_EQ(lf_->size(), kFileSize);
  uint64_t keyID = y::GetUint64BE(Data());
  // The first data key of a fresh registry has id 1; without a master key the header says 0.
  EXPECT_EQ(keyID, GetParam() ? 1u : 0u);
  EXPECT_EQ(lf_->keyID(), keyID);
  // Expected in the plain run as well, since the IV is written either way. Twelve random bytes are
  // all zero with a chance of 1 in 2^96.
  EXPECT_NE(std::string_view(Data() + 8, 12), std::string(12, '\0')) << "random base IV";
  EXPECT_EQ(lf_->writeOffset(), vlogHeaderSize);
  Write("k", "v");
  uint32_t end;
  std::vector<Record> got = Iterate(&end);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].vp.Offset, 20u) << "the first record starts after the header";

  Reopen();
  EXPECT_EQ(lf_->keyID(), keyID);
  EXPECT_EQ(logFileTestPeer::baseIV(*lf_), std::string_view(Data() + 8, 12));
}

TEST_P(LogFileTest, RecordsRoundTripWithTheirPointers) {
  std::vector<Entry> entries;
  // The value lengths run from 0 to 343, so the empty value is covered, and from i = 19 (133
  // bytes) the length takes two varint bytes.
  for (int i = 0; i < 50; ++i) {
    Entry e =
        NewEntry(KeyWithTs("key" + std::to_string(i), i + 1), std::string(i * 7, 'a' + i % 26));
    e.UserMeta = static_cast<uint8_t>(i);
    // Each third record gets an expiry, which needs five varint bytes where 0 needs one, so header
    // sizes vary between neighbours.
    e.ExpiresAt = i % 3 ? 0 : 1700000000 + i;
    e.meta = i % 2 ? bitValuePointer : 0;
    entries.push_back(e);
    ASSERT_TRUE(lf_->writeEntry(&buf_, e).ok());
  }
  uint32_t writeEnd = lf_->writeOffset();
  // Forces the key and base IV to come from the file's header rather than from the object that
  // wrote it.
  Reopen();
  uint32_t offset = vlogHeaderSize;
  size_t i = 0;
  StatusOr<uint32_t> end = lf_->iterate(0, [&](const Entry& got, const valuePointer& vp) {
    const Entry& want = entries[i++];
    EXPECT_EQ(got.Key, want.Key);
    EXPECT_EQ(got.Value, want.Value);
    EXPECT_EQ(got.UserMeta, want.UserMeta);
    EXPECT_EQ(got.ExpiresAt, want.ExpiresAt);
    EXPECT_EQ(got.meta, want.meta);
    EXPECT_EQ(vp.Fid, 1u);
    EXPECT_EQ(vp.Offset, offset);
    EXPECT_EQ(got.offset, offset);
    // The 4 is the checksum. Summing these lengths must lead from one record to the start of the
    // next, which the offset checks above rely on.
    EXPECT_EQ(vp.Len, got.hlen + got.Key.size() + got.Value.size() + 4);
    offset += vp.Len;
    return OkStatus();
  });
  ASSERT_TRUE(end.ok()) << end.status();
  EXPECT_EQ(i, entries.size());
  EXPECT_EQ(*end, writeEnd);
}

TEST_P(LogFileTest, EncryptionPerRecordWithClearHeaders) {
  uint32_t second = Write("same key", "same value");
  Write("same key", "same value");
  std::string first(Data() + 20, second - 20);
  // Both records have equal lengths, so the length of the first cuts out the second exactly.
  std::string other(Data() + second, second - 20);
  header h;
  size_t hlen = h.Decode(first);
  EXPECT_EQ(h.klen, 8u) << "headers are in clear";
  EXPECT_EQ(h.vlen, 10u);
  // 18 is 8 key bytes plus 10 value bytes; the checksum behind them is left out.
  std::string_view storedKV = std::string_view(first).substr(hlen, 18);
  if (!GetParam()) {
    // Without encryption nothing in a record depends on its offset, so even the checksums agree.
    EXPECT_EQ(first, other);
    EXPECT_EQ(storedKV, "same keysame value");
    return;
  }
  EXPECT_NE(first, other) << "the offset enters the counter block";
  EXPECT_EQ(first.substr(0, hlen), other.substr(0, hlen));
  EXPECT_EQ(storedKV.find("same"), std::string::npos);

  // The counter block is the base IV followed by the big-endian offset;
  // the stored bytes decrypt with it alone, as a value-log read does.
  std::array<char, 16> iv = lf_->generateIV(0x01020304);
  EXPECT_EQ(std::string_view(iv.data(), 12), logFileTestPeer::baseIV(*lf_));
  EXPECT_EQ(std::string_view(iv.data() + 12, 4), "\x01\x02\x03\x04");
  // 20 is where the first record starts, and storedKV was cut from that record.
  iv = lf_->generateIV(20);
  auto plain = y::XORBlockAllocate(storedKV, logFileTestPeer::dataKey(*lf_),
                                   std::string_view(iv.data(), 16));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "same keysame value");
  EXPECT_EQ(*lf_->decryptKV(storedKV, 20), "same keysame value");
}

// How records of transactions are grouped: delivered only once their finish
// marker verifies; the end offset is just past the last accepted record.
TEST_P(LogFileTest, TransactionGrouping) {
  struct Step {
    char kind;  // 'p' plain, 't' transaction entry, 'f' finish marker
    std::string key;
    uint64_t ts;
    std::string fin;  // the marker's value
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;  // user keys delivered
    // An index into the steps, used to look up the offset noted after writing that step. With -1
    // the expected end is the end of the file header, 20.
    int endAfter;                   // index of the last accepted step; -1 = none
  } cases[] = {
      {"plain records", {{'p', "a", 1, ""}, {'p', "b", 2, ""}}, {"a", "b"}, 1},
      {"whole transaction",
       {{'t', "x", 5, ""}, {'t', "y", 5, ""}, {'f', "", 5, "5"}},
       {"x", "y"},
       2},
      {"no finish marker", {{'p', "a", 1, ""}, {'t', "x", 5, ""}, {'t', "y", 5, ""}}, {"a"}, 0},
      {"plain record inside a transaction",
       {{'p', "a", 1, ""}, {'t', "x", 5, ""}, {'p', "b", 2, ""}, {'f', "", 5, "5"}},
       {"a"},
       0},
      {"marker of another commit", {{'t', "x", 5, ""}, {'f', "", 6, "6"}}, {}, -1},
      {"entries of two commits", {{'t', "x", 5, ""}, {'t', "y", 6, ""}, {'f', "", 6, "6"}}, {}, -1},
      {"marker value not a number", {{'t', "x", 5, ""}, {'f', "", 5, "5x"}}, {}, -1},
      {"marker without entries", {{'p', "a", 1, ""}, {'f', "", 5, "5"}}, {"a"}, 0},
      {"transactions back to back",
       {{'t', "x", 5, ""}, {'f', "", 5, "5"}, {'p', "a", 6, ""}, {'t', "y", 7, ""}},
       {"x", "a"},
       2},
  };
  for (const auto& c : cases) {
    // Each case gets a new file. The old one must be closed before Clear empties the directory.
    lf_.reset();
    Clear();
    lf_ = Open(O_CREAT | O_RDWR, kFileSize);
    std::vector<uint32_t> ends;
    for (const auto& s : c.steps) {
      if (s.kind == 'p') ends.push_back(Write(KeyWithTs(s.key, s.ts), "v"));
      if (s.kind == 't') ends.push_back(WriteTxn(s.key, s.ts));
      if (s.kind == 'f') ends.push_back(WriteFin(s.ts, s.fin));
    }
    uint32_t end = 0;
    std::vector<std::string> got;
    // Strips the timestamp, so the expected lists can hold bare user keys.
    for (const auto& k : IteratedKeys(&end)) got.emplace_back(y::ParseKey(k));
    EXPECT_EQ(got, c.want) << c.name;
    // In the back-to-back case this is the end of "a": the record of "y" behind it is intact but
    // has no marker, so it does not count.
    EXPECT_EQ(end, c.endAfter < 0 ? vlogHeaderSize : ends[c.endAfter]) << c.name;
  }
}

// Damaged tails end reading at the last good record, without an error;
// only a header varint that overflows is an error.
TEST_P(LogFileTest, DamagedTails) {
  uint32_t end1 = Write(KeyWithTs("a", 1), "first");
  uint32_t end2 = Write(KeyWithTs("b", 1), "second");
  uint32_t end3 = Write(KeyWithTs("c", 1), "third");
  // A snapshot of the whole file, so each case starts from three intact records whatever the one
  // before did.
  std::string good(Data(), kFileSize);
  auto restore = [&] {
    std::memcpy(Data(), good.data(), good.size());
    // WriteRaw moved the append offset, so it has to go back as well.
    logFileTestPeer::setWriteOffset(*lf_, end3);
  };
  // Takes ints because values such as 0x80 in a braced list would be a narrowing error where char
  // is signed.
  auto headerBytes = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    // The last record ends with "third" and a 4-byte checksum, so end3 - 6 is the "r". Flipping
    // the byte at end1 turns the second record's meta from 0 into 1, which its checksum exposes.
    uint32_t wantEnd;
  } cases[] = {
      {"intact", [] {}, end3},
      {"flipped byte in the last value", [&] { CorruptByte(end3 - 6); }, end2},
      {"flipped checksum of the middle record", [&] { CorruptByte(end2 - 1); }, end1},
      {"flipped header byte", [&] { CorruptByte(end1); }, end1},
      {"key length above 65536",
       [&] {
         // The bytes 81 80 04 decode to 1 + 4 * 16384 = 65537, one more than the longest key
         // length accepted.
         WriteRaw(headerBytes({0, 0, 0x81, 0x80, 0x04, 1, 0}) + "kkkk");
       },
       end3},
      {"key and value past the end of the file",
       [&] {
         // A key length of 10 and a value length of 4294967295, the largest 32-bit number, so the
         // record cannot fit in the mapping.
         WriteRaw(headerBytes({0, 0, 10, 0xff, 0xff, 0xff, 0xff, 0x0f, 0}));
       },
       end3},
      {"length beyond 32 bits",
       [&] {
         // Five continuation bytes and a 1 spell 2^35. That is a valid varint but no 32-bit
         // length, and it ends the data without an error.
         WriteRaw(headerBytes({0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 1, 0}));
       },
       end3},
      {"garbage", [&] { WriteRaw("\x13\x37garbage bytes that are no record"); }, end3},
  };
  for (const auto& c : cases) {
    restore();
    c.damage();
    uint32_t end = 0;
    Iterate(&end);
    EXPECT_EQ(end, c.wantEnd) << c.name;
  }

  restore();
  // Ten continuation bytes and one more make eleven, while a 64-bit varint has at most ten.
  // iterate is called without overflowEnds, so the error comes through.
  WriteRaw(headerBytes({0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}));
  StatusOr<uint32_t> end =
      lf_->iterate(0, [](const Entry&, const valuePointer&) { return OkStatus(); });
  EXPECT_TRUE(Is(end.status(), errVarintOverflow)) << end.status();

  // A file cut inside the last record.
  restore();
  Data()[end3] = 0;
  // Leaves one of the last record's four checksum bytes, so the record no longer fits and reading
  // ends after the second.
  ASSERT_TRUE(lf_->Truncate(end3 - 3).ok());
  uint32_t cutEnd = 0;
  EXPECT_EQ(Iterate(&cutEnd).size(), 2u);
  EXPECT_EQ(cutEnd, end2);
}

TEST_P(LogFileTest, IterationFunctionErrorNamesTheFile) {
  Write(KeyWithTs("a", 1), "v");
  Status stop = Status::Error("stop here");
  StatusOr<uint32_t> end = lf_->iterate(0, [&](const Entry&, const valuePointer&) { return stop; });
  EXPECT_EQ(end.status().message(),
            "Iteration function. Path=" + lf_->path() + ". Error=stop here");
  // The message is rebuilt with the path, yet the original status stays attached as the cause and
  // can still be recognised.
  EXPECT_TRUE(Is(end.status(), stop));
}

TEST_P(LogFileTest, DoneWritingCutsTheFile) {
  uint32_t end = Write(KeyWithTs("a", 1), "v");
  ASSERT_TRUE(lf_->doneWriting(end).ok());
  // The length on disk, the logical size and the mapping must all agree after the cut.
  EXPECT_EQ(fs::file_size(lf_->path()), end);
  EXPECT_EQ(lf_->size(), end);
  EXPECT_EQ(logFileTestPeer::mf(*lf_).Size(), end);
  uint32_t got = 0;
  // No zeros follow the record any more, so here reading stops at the end of the mapping itself.
  EXPECT_EQ(Iterate(&got).size(), 1u);
  EXPECT_EQ(got, end);
  EXPECT_TRUE(lf_->Truncate(end).ok()) << "already at that length";
}

TEST_P(LogFileTest, UnknownDataKeyFailsTheOpen) {
  // Overwrites the key id in the header through the mapping; the registry holds no key 9 in either
  // run.
  y::PutUint64BE(Data(), 9);
  lf_.reset();
  // The id 7 differs from the file name on purpose: the message must show the id passed to the
  // constructor.
  logFile lf(7, (dir() / "000001.vlog").string(), registry_.get(), logFileSettings::From(opt_));
  StatusOr<bool> r = lf.open(O_RDWR, 0, 0);
  EXPECT_EQ(r.status().message(),
            "While opening vlog file 7 error: Error for the KEY ID 9 error: Invalid datakey id");
}

}  // namespace
}  // namespace fendra
