/*
 * Exercises the in-memory write buffer and its write-ahead log through real files in a temporary
 * directory, each parameterized case once plain and once encrypted. The usual path is to create a
 * memtable, put records, drop the handle with its log kept as after a crash, sometimes damage the
 * file, then reopen the directory and compare keys, file sizes or error text. The fixture's
 * options, key registry, next file id and reopened handles are shared by these steps. Reference
 * counts matter throughout: dropping the last handle in read-write mode deletes the log, so a test
 * that needs the file later has to mark it kept first.
 */
#include "fendra/memtable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "fendra/errors.h"
#include "fendra/meta.h"
#include "fendra/table/bloom.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;
using y::KeyWithTs;
using y::ValueStruct;

// 1 MiB, so a new log is 2 MiB (2097152 bytes). That is the size the tests expect of a file that
// replay has not cut.
constexpr int64_t kMemTableSize = 1 << 20;

// The result views v instead of copying it, so the bytes must outlive every use of the struct.
// UserMeta and ExpiresAt keep their defaults.
ValueStruct Val(std::string_view v, uint8_t meta = 0) {
  ValueStruct vs;
  vs.Value = v;
  vs.Meta = meta;
  return vs;
}

// Memtables in a temp directory, as the database opens them: options,
// key registry, next file id. Parameter: encryption on.
class MemTableTest : public testing::TestWithParam<bool>, public testutil::TempDir {
 protected:
  // The options come first because OpenRegistry takes its directory and encryption key from opt_.
  void SetUp() override {
    opt_ = TestOptions(kMemTableSize);
    OpenRegistry();
  }

  // Small memtables; encryption by the test parameter.
  Options TestOptions(int64_t memTableSize) {
    Options o = DefaultOptions(Dir())
                    .WithMemTableSize(memTableSize)
                    .WithValueThreshold(1024)
                    .WithIndexCacheSize(1 << 20)
                    .WithLogger(nullptr);
    if (GetParam()) o = o.WithEncryptionKey(std::string(32, 'm'));
    // Has to run before the options reach a memtable: arenaSize requires it, and a different
    // MemTableSize needs a fresh call.
    Status s = checkAndSetOptions(o);
    EXPECT_TRUE(s.ok()) << s;
    return o;
  }
  // The memtables were opened with a raw pointer to the registry, so their handles are dropped
  // before it. In read-write mode this also deletes the logs of those not marked with keepLogFile.
  void TearDown() override {
    imm_.clear();
    registry_.reset();
  }

  // An ASSERT leaves just this helper, so after a failed open the test goes on with registry_
  // still null.
  void OpenRegistry() {
    KeyRegistryOptions ko;
    ko.Dir = opt_.Dir;
    ko.ReadOnly = opt_.ReadOnly;
    ko.EncryptionKey = opt_.EncryptionKey;
    auto reg = OpenKeyRegistry(ko);
    ASSERT_TRUE(reg.ok()) << reg.status();
    registry_ = std::move(*reg);
  }

  // Uses and advances nextFid_, so a test picks a file id by setting that field beforehand. A
  // failure is recorded and gives a null handle.
  memTableRef NewMem() {
    auto mt = newMemTable(opt_, registry_.get(), &nextFid_);
    EXPECT_TRUE(mt.ok()) << mt.status();
    return mt.ok() ? std::move(*mt) : nullptr;
  }
  // Leaves the memtable as a crash would: its log stays behind.
  void Crash(memTableRef mt) { mt->keepLogFile(); }
  // Opens the directory as the database does; the memtables found are
  // released at TearDown.
  StatusOr<openedMemTables> Reopen() {
    imm_.clear();
    imm_.clear();
    auto r = openMemTables(opt_, registry_.get());
    if (r.ok()) {
      // Copies the handles, so r and imm_ each hold a reference and a log is released once both
      // have let go. After a failed open imm_ is empty and nextFid_ keeps its value.
      imm_ = r->imm;
      nextFid_ = r->nextMemFid;
    }
    return r;
  }
  // Maps each internal key, version included, to a copy of its value, so two versions of one user
  // key count as two entries and the result outlives the memtable. The iterator's own reference
  // ends with this call.
  std::map<std::string, std::string> Contents(const memTableRef& mt) {
    std::map<std::string, std::string> out;
    skl::UniIterator it = mt->sl()->NewUniIterator(false);
    for (it.Rewind(); it.Valid(); it.Next()) out[std::string(it.Key())] = it.Value().Value;
    return out;
  }
  std::string Path(uint32_t fid) { return mtFilePath(opt_.Dir, fid); }
  void CorruptByte(uint32_t fid, uint64_t offset) { TempDir::CorruptByte(Path(fid), offset, 0x20); }
  void Truncate(uint32_t fid, uint64_t size) { TempDir::Truncate(Path(fid), size); }
  Options opt_;
  std::unique_ptr<KeyRegistry> registry_;
  uint32_t nextFid_ = 1;
  std::vector<memTableRef> imm_;
};

// Two instantiations with one value each, so that a failing test's name says Plain or Encrypted.
INSTANTIATE_TEST_SUITE_P(Plain, MemTableTest, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Encrypted, MemTableTest, testing::Values(true));

TEST(MemTableFormatTest, NamesAndArenaSize) {
  EXPECT_EQ(mtFilePath("/db", 1), "/db/00001.mem");
  EXPECT_EQ(mtFilePath("/db", 100000), "/db/100000.mem");
  Options opt = DefaultOptions("/db");
  ASSERT_TRUE(checkAndSetOptions(opt).ok());
  // The literal pins the sum for the default options: a change to the default memtable size, the
  // batch limits or the node size shows up here. It is valid only after checkAndSetOptions.
  EXPECT_EQ(arenaSize(opt), 87241465);
}

TEST_P(MemTableTest, NewLogIsPreallocatedWithItsHeader) {
  memTableRef mt = NewMem();
  ASSERT_NE(mt, nullptr);
  EXPECT_EQ(nextFid_, 2u);
  EXPECT_EQ(mt->wal()->path(), Path(1));
  EXPECT_EQ(fs::file_size(Path(1)), 2u * kMemTableSize);
  char head[8];
  std::ifstream(Path(1), std::ios::binary).read(head, 8);
  EXPECT_EQ(y::GetUint64BE(head), GetParam() ? 1u : 0u) << "the key id, 0 when not encrypted";
  ASSERT_TRUE(mt->Put(KeyWithTs("a", 1), Val("v")).ok());
  // Starts at 0 so that the check below also fails when the callback is not called at all.
  uint32_t firstRecord = 0;
  ASSERT_TRUE(mt->wal()
                  ->iterate(0,
                            [&](const Entry& e, const valuePointer&) {
                              firstRecord = e.offset;
                              return OkStatus();
                            })
                  .ok());
  // The first record starts at byte 20, so the file header is 20 bytes long, the 8-byte key id
  // read above included.
  EXPECT_EQ(firstRecord, 20u);
  EXPECT_TRUE(mt->SyncWAL().ok());
  mt.reset();
  EXPECT_FALSE(fs::exists(Path(1))) << "the last reference deletes the log";
}

TEST_P(MemTableTest, PutsSurviveACrash) {
  memTableRef mt = NewMem();
  std::map<std::string, std::string> want;
  for (int i = 0; i < 200; ++i) {
    // i % 150 gives key0 to key49 a second version: key0 is written at version 1 (i = 0) and at
    // 151 (i = 150). The version differs on every put, so there are 200 distinct internal keys.
    std::string key = KeyWithTs("key" + std::to_string(i % 150), i + 1);
    // Lengths run from 0 to 39, so i = 0, 40, 80, 120 and 160 write empty values.
    std::string value(i % 40, static_cast<char>('a' + i % 26));
    // The bytes are no real value pointer. Replay accepts them because Reopen passes no
    // valuePresent check.
    ValueStruct v = Val(value, i % 5 == 0 ? bitValuePointer : 0);
    v.UserMeta = static_cast<uint8_t>(i);
    v.ExpiresAt = i % 7 ? 0 : 1800000000;
    ASSERT_TRUE(mt->Put(key, v).ok());
    want[key] = value;
  }
  EXPECT_EQ(mt->maxVersion(), 200u);
  Crash(std::move(mt));

  auto r = Reopen();
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->imm.size(), 1u);
  EXPECT_EQ(r->nextMemFid, 2u);
  memTableRef back = r->imm[0];
  EXPECT_EQ(back->maxVersion(), 200u);
  std::map<std::string, std::string> got = Contents(back);
  // The count matters for the loop below: got[k] creates an empty string for a missing key, which
  // would equal the empty values written above.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;
  // Version 1000 is above both versions of key0, so Get answers with the newer one, 151. It was
  // written at i = 150, a multiple of 5, and so carries bitValuePointer.
  ValueStruct v = back->sl()->Get(KeyWithTs("key0", 1000));
  EXPECT_EQ(v.Meta, bitValuePointer) << "meta bits kept on replay";
  EXPECT_LT(fs::file_size(Path(1)), 2u * kMemTableSize) << "cut to its valid end";
}

// Point reads ask the filter once the list is large; every key put, and
// every key replayed, is still found, and absent ones are not.
TEST_P(MemTableTest, PointReadsFindEveryKeyBelowAndAboveTheFilterSize) {
  memTableRef mt = NewMem();
  // The hash covers the user key without its version, as get requires; a hash of the full internal
  // key would miss in the filter.
  auto get = [](const memTableRef& m, const std::string& user, uint64_t ts) {
    return m->get(KeyWithTs(user, ts), table::Hash(user));
  };
  const std::string value(100, 'v');
  int n = 0;
  // 4 KiB and 400 KiB lie on either side of kFilterFromBytes (256 KiB). n carries over, so the
  // second round also reads keys put before the filter was in use, which works only if the filter
  // has been filled from the first put.
  for (int64_t target : {int64_t{4} << 10, int64_t{400} << 10}) {
    for (; mt->sl()->MemSize() < target; ++n) {
      ASSERT_TRUE(mt->Put(KeyWithTs("key" + std::to_string(n), 5), Val(value, 0)).ok());
    }
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(get(mt, "key" + std::to_string(i), 9).Value, value) << i;
      // Version 4 is below the 5 that was written, so the user key exists but no version
      // qualifies. A null data pointer tells a missing key from one with an empty value.
      EXPECT_EQ(get(mt, "key" + std::to_string(i), 4).Value.data(), nullptr) << "older version";
      EXPECT_EQ(get(mt, "absent" + std::to_string(i), 9).Value.data(), nullptr) << i;
    }
  }
  Crash(std::move(mt));
  auto r = Reopen();
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->imm.size(), 1u);
  // The replayed list is again larger than 256 KiB, so these reads depend on replay having filled
  // the filter too.
  for (int i = 0; i < n; ++i) EXPECT_EQ(get(r->imm[0], "key" + std::to_string(i), 9).Value, value);
}

TEST_P(MemTableTest, FinishMarkerIsLoggedButNeverInTheSkiplist) {
  memTableRef mt = NewMem();
  ASSERT_TRUE(mt->Put(KeyWithTs("x", 7), Val("vx", bitTxn)).ok());
  ASSERT_TRUE(mt->Put(KeyWithTs("y", 7), Val("vy", bitTxn)).ok());
  std::string marker = KeyWithTs(std::string(txnKey), 9);
  ASSERT_TRUE(mt->Put(marker, Val("9", bitFinTxn)).ok());
  EXPECT_EQ(mt->maxVersion(), 7u) << "only keys that reach the skiplist count";
  EXPECT_EQ(mt->sl()->Get(marker), ValueStruct{});
  EXPECT_EQ(Contents(mt).size(), 2u);
  // The marker names commit 9 but the entries are of 7: replay refuses the
  // transaction.
  uint32_t n = 0;
  // iterate hands over a transaction's entries only when a finish marker of the same version
  // closes them. With entries at 7 and a marker at 9 the callback does not run, yet the iteration
  // itself succeeds.
  ASSERT_TRUE(mt->wal()
                  ->iterate(0,
                            [&](const Entry&, const valuePointer&) {
                              ++n;
                              return OkStatus();
                            })
                  .ok());
  EXPECT_EQ(n, 0u);

  ASSERT_TRUE(mt->Put(KeyWithTs("z", 11), Val("vz", bitTxn)).ok());
  ASSERT_TRUE(mt->Put(KeyWithTs(std::string(txnKey), 11), Val("11", bitFinTxn)).ok());
  mt.reset();
}

// Replay of damaged logs keeps the records before the damage, cuts the
// file there, and never fails the open for a torn tail.
TEST_P(MemTableTest, ReplayOfDamagedLogs) {
  struct Written {
    std::vector<uint32_t> ends;  // offset just past each record
  };
  // Writes log 1 and returns where each record ends, reading the append offset straight after each
  // Put. The handle is dropped before returning, so the log is closed by the time a case damages
  // the file.
  auto writeLog = [&](bool txnTail) {
    memTableRef mt = NewMem();
    Written w;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(mt->Put(KeyWithTs("k" + std::to_string(i), 1), Val("value")).ok());
      w.ends.push_back(mt->wal()->writeOffset());
    }
    if (txnTail) {
      EXPECT_TRUE(mt->Put(KeyWithTs("t1", 5), Val("v", bitTxn)).ok());
      w.ends.push_back(mt->wal()->writeOffset());
      EXPECT_TRUE(mt->Put(KeyWithTs("t2", 5), Val("v", bitTxn)).ok());
      w.ends.push_back(mt->wal()->writeOffset());
    }
    Crash(std::move(mt));
    return w;
  };
  // Damage to the third record leaves two keys and a cut at ends[1]. Garbage after it, or an
  // unfinished transaction, leaves three keys and a cut at ends[2], even though txnTail adds
  // ends[3] and ends[4].
  struct Case {
    const char* name;
    bool txnTail;
    std::function<void(const Written&)> damage;
    size_t wantKeys;
    int wantEndIndex;  // the file is cut at ends[wantEndIndex]
  } cases[] = {
      {"flipped byte in the last record", false,
       [&](const Written& w) { CorruptByte(1, w.ends[2] - 2); }, 2, 1},
      {"file cut inside the last record", false,
       [&](const Written& w) { Truncate(1, w.ends[2] - 1); }, 2, 1},
      {"garbage after the last record", false,
       [&](const Written& w) {
         // Opening for both input and output keeps the existing contents; output alone would
         // truncate the file. The bytes land in the preallocated space just past the last record.
         std::fstream f(Path(1), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(w.ends[2]);
         f << "\x05\x01garbage";
       },
       3, 2},
      {"transaction without its finish marker", true, [](const Written&) {}, 3, 2},
  };
  for (const auto& c : cases) {
    // Reopen moved the id on to 2, while every case writes and damages log 1.
    nextFid_ = 1;
    Written w = writeLog(c.txnTail);
    c.damage(w);
    auto r = Reopen();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status();
    ASSERT_EQ(r->imm.size(), 1u) << c.name;
    EXPECT_EQ(Contents(r->imm[0]).size(), c.wantKeys) << c.name;
    EXPECT_EQ(fs::file_size(Path(1)), w.ends[c.wantEndIndex]) << c.name;
    // Done with it: flushed, so its log goes.
    r->imm.clear();
    // r and imm_ both hold the memtable, so its log is deleted only after this second clear. The
    // next case needs the name free, since newMemTable refuses an existing file.
    imm_.clear();
    EXPECT_FALSE(fs::exists(Path(1))) << c.name;
  }
}

// Unlike a torn tail, which ends replay quietly, a length that cannot be decoded is returned as an
// error and fails the whole open.
TEST_P(MemTableTest, HeaderVarintOverflowFailsTheOpen) {
  memTableRef mt = NewMem();
  ASSERT_TRUE(mt->Put(KeyWithTs("a", 1), Val("v")).ok());
  uint32_t end = mt->wal()->writeOffset();
  Crash(std::move(mt));
  {
    std::fstream f(Path(1), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(end);
    // The explicit length 2 is needed because a plain literal would end at its first zero byte.
    // Ten bytes with the continuation bit and an eleventh follow, while a 64-bit varint has at
    // most ten.
    f << std::string("\0\0", 2) << std::string(10, '\x80') << '\x01';
  }
  auto r = Reopen();
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix, so the text after the path is left open.
  EXPECT_EQ(r.status().message().rfind("while opening fid: 1 error: while updating skiplist "
                                       "error: while iterating wal: " +
                                           Path(1),
                                       0),
            0u)
      << r.status();
  EXPECT_TRUE(Is(r.status(), errVarintOverflow));
  EXPECT_EQ(fs::file_size(Path(1)), 2u * kMemTableSize) << "a failed open changes nothing";
}

TEST_P(MemTableTest, ReadOnlyNeverTruncates) {
  memTableRef mt = NewMem();
  ASSERT_TRUE(mt->Put(KeyWithTs("a", 1), Val("v")).ok());
  uint32_t end = mt->wal()->writeOffset();
  Crash(std::move(mt));

  opt_.ReadOnly = true;
  auto r = Reopen();
  EXPECT_TRUE(Is(r.status(), ErrTruncateNeeded)) << r.status();
  // The message names the end of the last accepted record and the uncut size, 2097152 bytes.
  EXPECT_NE(r.status().message().find(fmt::format(
                "end offset: {} < size: {} error: Log truncate required to run DB. This might "
                "result in data loss",
                end, 2 * kMemTableSize)),
            std::string::npos)
      << r.status();
  EXPECT_EQ(fs::file_size(Path(1)), 2u * kMemTableSize);

  opt_.ReadOnly = false;  // a read-write open repairs it ...
  ASSERT_TRUE(Reopen().ok());
  EXPECT_EQ(fs::file_size(Path(1)), end);
  // The next Reopen drops this handle, the last one, while the memtable is still a read-write one.
  // Without the mark that would delete the log the read-only open is to read.
  imm_[0]->keepLogFile();
  opt_.ReadOnly = true;  // ... and a read-only open then reads it as is
  r = Reopen();
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->imm.size(), 1u);
  EXPECT_EQ(Contents(r->imm[0]).size(), 1u);
  imm_[0].reset();
  imm_.clear();
  EXPECT_EQ(fs::file_size(Path(1)), end) << "read-only releases close, never delete";
}

TEST_P(MemTableTest, OpenOrdersByFidAndSkipsEmptyLogs) {
  // Log 7 is created before log 3, so creation order cannot pass for id order.
  nextFid_ = 7;
  memTableRef seven = NewMem();
  ASSERT_TRUE(seven->Put(KeyWithTs("b", 2), Val("7")).ok());
  Crash(std::move(seven));
  nextFid_ = 3;
  memTableRef three = NewMem();
  ASSERT_TRUE(three->Put(KeyWithTs("a", 1), Val("3")).ok());
  Crash(std::move(three));
  nextFid_ = 4;
  Crash(NewMem());  // a header and no records
  auto crashedLogs = [&] {
    std::ofstream(Path(5)).close();          // zero length: a crash at creation
    std::ofstream(Path(6)) << "0123456789";  // a torn header
  };
  crashedLogs();
  std::ofstream((dir() / "000001.vlog").string()) << "not a log of ours";

  auto r = Reopen();
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->imm.size(), 2u);
  EXPECT_EQ(r->imm[0]->wal()->fid(), 3u);
  EXPECT_EQ(r->imm[1]->wal()->fid(), 7u);
  // One past the largest id found, 7. The gaps and the removed logs 4 to 6 are not reused.
  EXPECT_EQ(r->nextMemFid, 8u);
  for (uint32_t fid : {4, 5, 6}) EXPECT_FALSE(fs::exists(Path(fid))) << fid;
  memTableRef next = NewMem();
  EXPECT_EQ(next->wal()->path(), Path(8));
  // Deletes log 8 again, so the second open below also arrives at 8 as the next id.
  next.reset();

  // Read-only: the same result, and the empty logs stay where they are.
  for (memTableRef& mt : imm_) mt->keepLogFile();
  // Recreates logs 5 and 6, which the read-write open deleted; log 4 stays gone.
  crashedLogs();
  opt_.ReadOnly = true;
  // Succeeds without ErrTruncateNeeded because the first open already cut logs 3 and 7 to their
  // valid ends.
  r = Reopen();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->imm.size(), 2u);
  EXPECT_EQ(r->nextMemFid, 8u);
  EXPECT_EQ(fs::file_size(Path(5)), 0u);
  EXPECT_EQ(fs::file_size(Path(6)), 10u);
}

TEST_P(MemTableTest, OpenErrors) {
  // A .mem file whose name is not a number fails the open instead of being skipped, unlike the
  // .vlog file in the test above.
  std::ofstream((dir() / "abc.mem").string()) << "x";
  auto r = Reopen();
  EXPECT_EQ(r.status().message(), "Unable to parse log id.. Path=" + (dir() / "abc.mem").string() +
                                      ". Error=not a decimal file id");
  fs::remove(dir() / "abc.mem");

  opt_.Dir = (dir() / "missing").string();
  r = Reopen();
  EXPECT_EQ(r.status().message().rfind("Unable to open mem dir.. Path=" + opt_.Dir, 0), 0u)
      << r.status();
}

TEST_P(MemTableTest, NewMemTableRefusesAnExistingLog) {
  memTableRef mt = NewMem();
  ASSERT_TRUE(mt->Put(KeyWithTs("a", 1), Val("v")).ok());
  Crash(std::move(mt));
  // Points back at the id whose log was just left behind, to make the creation collide.
  nextFid_ = 1;
  auto again = newMemTable(opt_, registry_.get(), &nextFid_);
  EXPECT_EQ(again.status().message(), "File " + Path(1) + " already exists");
  EXPECT_EQ(nextFid_, 2u) << "the next attempt takes the next id instead of meeting it again";
  auto next = newMemTable(opt_, registry_.get(), &nextFid_);
  ASSERT_TRUE(next.ok()) << next.status();
  // Deletes log 2, leaving log 1 as the one file for the reopen.
  next->reset();
  auto r = Reopen();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Contents(r->imm[0]).size(), 1u) << "the refused log keeps its records";
}

// A log written with a larger MemTableSize than the options of the next
// open fails that open with an error instead of running the arena out.
TEST_P(MemTableTest, ReplayIntoATooSmallArenaIsAnError) {
  memTableRef mt = NewMem();
  // 900 values of 1000 bytes are about 900 KB: under the 1 MiB of this memtable, but more than the
  // arena of a 64 KiB one, even with its room for one more request.
  std::string value(1000, 'v');
  for (int i = 0; i < 900; ++i)
    ASSERT_TRUE(mt->Put(KeyWithTs(std::to_string(i), 1), Val(value)).ok());
  Crash(std::move(mt));

  // Rebuilt through TestOptions instead of changing MemTableSize in place, because the arena size
  // also depends on the batch limits that checkAndSetOptions has to settle.
  opt_ = TestOptions(64 << 10);
  auto r = Reopen();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("while updating skiplist error: while iterating wal"),
            std::string::npos)
      << r.status();
  EXPECT_NE(r.status().message().find("too small to replay the log"), std::string::npos);
  EXPECT_EQ(fs::file_size(Path(1)), 2u * kMemTableSize) << "left for a larger open";
}

TEST_P(MemTableTest, IsFullAtMemTableSize) {
  memTableRef mt = NewMem();
  EXPECT_FALSE(mt->isFull());
  std::string value(4000, 'v');
  int puts = 0;
  while (!mt->isFull()) {
    ASSERT_TRUE(mt->Put(KeyWithTs(std::to_string(puts++), 1), Val(value)).ok());
  }
  // Either measure may reach the limit first, so the larger of the two is compared.
  EXPECT_GE(std::max<int64_t>(mt->sl()->MemSize(), mt->wal()->writeOffset()), kMemTableSize);
  // 1048576 / 4000 is about 262, and keys and record overhead lower that a little. More than 200
  // puts shows that the memtable did not report itself full far too early.
  EXPECT_GT(puts, 200);
  // Full at MemTableSize, yet a whole write request still fits.
  ASSERT_TRUE(mt->Put(KeyWithTs("one more", 1), Val(value)).ok());
  mt.reset();
}

TEST_P(MemTableTest, OverlongAndEmptyKeysAreRefusedBeforeTheLog) {
  memTableRef mt = NewMem();
  uint32_t before = mt->wal()->writeOffset();
  EXPECT_FALSE(mt->Put(std::string(70000, 'k'), Val("v")).ok());
  EXPECT_FALSE(mt->Put("", Val("v")).ok()) << "replay would stop at it";
  // An unchanged append offset shows that the refusal came before the append. Otherwise the log
  // would hold a record that the skiplist did not get.
  EXPECT_EQ(mt->wal()->writeOffset(), before);
  EXPECT_TRUE(mt->sl()->Empty());
  mt.reset();
}

// A request's records, out of key order and with one key twice, then its
// finish marker: the skiplist holds them in order with the last value of
// the repeated key; the log keeps the given order, so replay finds the
// marker last and restores the transaction. One bad key refuses the whole
// request before anything is logged.
TEST_P(MemTableTest, PutAllLogsInOrderAndInsertsSorted) {
  memTableRef mt = NewMem();
  const std::vector<std::string> keys = {KeyWithTs("m", 5), KeyWithTs("c", 5), KeyWithTs("x", 5),
                                         KeyWithTs("c", 5), KeyWithTs("a", 5)};
  const std::string marker = KeyWithTs(std::string(txnKey), 5);
  // The records view these values.
  std::vector<std::string> values;
  // All values are built before any record views one: growing the vector moves its strings, and
  // views of short ones would be left dangling.
  for (size_t i = 0; i < keys.size(); ++i) values.push_back("v" + std::to_string(i));
  std::vector<memTable::record> recs;
  for (size_t i = 0; i < keys.size(); ++i) recs.push_back({keys[i], Val(values[i], bitTxn)});
  recs.push_back({marker, Val("5", bitFinTxn)});

  const uint32_t before = mt->wal()->writeOffset();
  std::vector<memTable::record> bad = recs;
  // The bad record sits in the middle, after two good ones, so the unchanged offset below proves
  // that every key is checked before the first append.
  bad[2].key = "";
  EXPECT_FALSE(mt->PutAll(bad).ok());
  EXPECT_EQ(mt->wal()->writeOffset(), before);
  EXPECT_TRUE(mt->sl()->Empty());

  ASSERT_TRUE(mt->PutAll(recs).ok());
  // The key c occurs at indexes 1 and 3, so the later value v3 wins over v1.
  const std::map<std::string, std::string> want = {{KeyWithTs("a", 5), "v4"},
                                                   {KeyWithTs("c", 5), "v3"},
                                                   {KeyWithTs("m", 5), "v0"},
                                                   {KeyWithTs("x", 5), "v2"}};
  EXPECT_EQ(Contents(mt), want);
  Crash(std::move(mt));

  auto r = Reopen();
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->imm.size(), 1u);
  // Replay inserts in log order, so the repeated key ends at v3 again only because the log kept
  // the given order.
  EXPECT_EQ(Contents(r->imm[0]), want) << "replayed as one committed transaction";
}

TEST_P(MemTableTest, CountsBytesWrittenToL0) {
  memTableRef mt = NewMem();
  // The counter is shared by the whole process and other tests add to it, so the difference is
  // what gets compared.
  int64_t before = metrics::NumBytesWrittenToL0.Value();
  std::string key = KeyWithTs("key", 1);
  ASSERT_TRUE(mt->Put(key, Val("value")).ok());
  EXPECT_EQ(metrics::NumBytesWrittenToL0.Value() - before,
            static_cast<int64_t>(key.size()) + 5 + 2);
  mt.reset();
}

TEST_P(MemTableTest, IteratorKeepsTheLogUntilClosed) {
  memTableRef mt = NewMem();
  ASSERT_TRUE(mt->Put(KeyWithTs("a", 1), Val("v")).ok());
  // The iterator takes its own reference on the skiplist, so resetting the handle below releases
  // neither the list nor the log. Closing the iterator then drops the last reference and deletes
  // the file.
  skl::UniIterator it = mt->sl()->NewUniIterator(false);
  mt.reset();
  EXPECT_TRUE(fs::exists(Path(1)));
  it.Rewind();
  EXPECT_EQ(it.Value().Value, "v");
  EXPECT_TRUE(it.Close().ok());
  EXPECT_FALSE(fs::exists(Path(1)));
}

TEST(MemTableInMemoryTest, NoLog) {
  Options opt = DefaultOptions("").WithInMemory(true);
  ASSERT_TRUE(checkAndSetOptions(opt).ok()) << checkAndSetOptions(opt);
  KeyRegistryOptions ko;
  ko.InMemory = true;
  auto registry = OpenKeyRegistry(ko).value();
  uint32_t next = 1;
  auto mt = newMemTable(opt, registry.get(), &next);
  ASSERT_TRUE(mt.ok()) << mt.status();
  EXPECT_EQ((*mt)->wal(), nullptr);
  ASSERT_TRUE((*mt)->Put(KeyWithTs("a", 3), Val("v")).ok());
  EXPECT_EQ((*mt)->sl()->Get(KeyWithTs("a", 3)).Value, "v");
  // With no log there is nothing to sync, and the call reports success instead of an error.
  EXPECT_TRUE((*mt)->SyncWAL().ok());
  mt->reset();
  // An in-memory open yields an empty set, whereas a missing directory fails the open of an
  // on-disk database.
  auto none = openMemTables(opt, registry.get());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->imm.empty());
}

}  // namespace
}  // namespace fendra
