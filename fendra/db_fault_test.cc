// I/O failures and power cuts, injected through the file-system seam: every
// writer's failure reaches the caller naming its file, nothing acknowledged
// is lost, a reopen holds the acknowledged writes, and writes resume once
// the fault is gone.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "fendra/compaction.h"
#include "fendra/levels_controller.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/testing/faulty_fs.h"
#include "fendra/testing/line_log.h"
#include "fendra/txn.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;
using testutil::FaultRule;
using testutil::FaultyFileSystem;
using testutil::FsOp;

class DBFaultTest : public testutil::DBFixture {
 protected:
  // Synced writes, no background compaction (tests compact by hand).
  Options FOpts() const {
    return SmallOpts().WithFileSystem(fs_).WithLogger(log_).WithSyncWrites(true).WithNumCompactors(
        0);
  }

  static std::string Key(int i) { return fmt::format("key{:05d}", i); }
  // Large values (past the 1 KiB threshold) go to the value log.
  static std::string Value(int i, bool large) {
    return std::string(large ? 2000 : 20, static_cast<char>('a' + i % 26)) + std::to_string(i);
  }

  // Puts keys [from, from + n), remembering which were acknowledged and
  // which were refused. Returns the first failure.
  Status PutRange(int from, int n, bool large) {
    Status first;
    for (int i = from; i < from + n; ++i) {
      Status s = Put(Key(i), Value(i, large));
      if (s.ok()) {
        acked_[Key(i)] = Value(i, large);
        refused_.erase(Key(i));
      } else {
        refused_.insert(Key(i));
        if (first.ok()) first = s;
      }
    }
    return first;
  }

  void ExpectAcknowledged() {
    for (const auto& [k, v] : acked_) EXPECT_EQ(GetValue(k), v) << k;
  }
  void ExpectRefusedAbsent() {
    for (const std::string& k : refused_) EXPECT_EQ(GetValue(k), std::nullopt) << k;
  }

  size_t CountFiles(std::string_view ext) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir())) n += e.path().extension() == ext;
    return n;
  }

  Status CompactLevel0() {
    compactionPriority p;
    p.level = 0;
    p.score = 1;
    return internals(db_.get())->levels()->doCompact(1, p);
  }

  std::shared_ptr<FaultyFileSystem> fs_ = std::make_shared<FaultyFileSystem>();
  std::shared_ptr<testutil::LineLog> log_ = std::make_shared<testutil::LineLog>();
  std::map<std::string, std::string> acked_;
  std::set<std::string> refused_;
};

// How a case makes the faulty writer run.
enum class Trigger {
  kSmallWrite,  // one synced write into the memtable log
  kLargeWrite,  // one synced write whose value goes to the value log
  kClose,       // Close, which flushes the memtable into a table
  kCompaction,  // a compaction of level 0 (two tables)
};

struct WriterCase {
  const char* name;
  FaultRule rule;
  Trigger trigger;
  // Text the error must hold: the file's name (or its directory's).
  const char* names;
  // A refused write never reached the memtable, so it is absent after
  // reopen; otherwise (a failed sync) its outcome is unknown.
  bool refusedAbsent;
};

class WriterFaultTest : public DBFaultTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(WriterFaultTest, ErrorNamesTheFileAndNothingAcknowledgedIsLost) {
  const WriterCase& c = GetParam();
  Open(FOpts());
  ASSERT_TRUE(PutRange(0, 20, false).ok());
  ASSERT_TRUE(PutRange(20, 5, true).ok());
  if (c.trigger == Trigger::kCompaction) {
    Reopen();  // two level-0 tables
    ASSERT_TRUE(PutRange(25, 20, false).ok());
    Reopen();
  }

  fs_->AddFault(c.rule);
  Status err;
  switch (c.trigger) {
    case Trigger::kSmallWrite:
      err = PutRange(100, 1, false);
      break;
    case Trigger::kLargeWrite:
      err = PutRange(100, 1, true);
      break;
    case Trigger::kClose:
      err = db_->Close();
      db_.reset();
      break;
    case Trigger::kCompaction:
      err = CompactLevel0();
      break;
  }
  ASSERT_GT(fs_->Injected(), 0) << "the fault was never met";
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find(c.names), std::string::npos) << err;
  fs_->ClearFaults();

  if (db_ != nullptr) {
    // Writes resume once the fault is gone.
    ASSERT_TRUE(PutRange(200, 3, false).ok());
    ASSERT_TRUE(PutRange(210, 3, true).ok());
    ExpectAcknowledged();
    Reopen();
  } else {
    Open(FOpts());
  }
  ExpectAcknowledged();
  if (c.refusedAbsent) ExpectRefusedAbsent();
  ASSERT_TRUE(PutRange(300, 3, true).ok());
  Reopen();
  ExpectAcknowledged();
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriterFaultTest,
    ::testing::Values(
        WriterCase{"MemtableLogSync",
                   {.op = FsOp::kSync, .path = ".mem"},
                   Trigger::kSmallWrite,
                   ".mem",
                   false},
        WriterCase{"ValueLogWrite",
                   {.op = FsOp::kWrite, .path = ".vlog"},
                   Trigger::kLargeWrite,
                   ".vlog",
                   true},
        WriterCase{"ValueLogFull",
                   {.op = FsOp::kWrite, .path = ".vlog", .err = ENOSPC, .shortWrite = true},
                   Trigger::kLargeWrite,
                   ".vlog",
                   true},
        WriterCase{"ValueLogSync",
                   {.op = FsOp::kSync, .path = ".vlog"},
                   Trigger::kLargeWrite,
                   ".vlog",
                   false},
        WriterCase{"TableWrite",
                   {.op = FsOp::kWrite, .path = ".sst", .err = ENOSPC},
                   Trigger::kClose,
                   ".sst",
                   false},
        WriterCase{
            "TableSync", {.op = FsOp::kSync, .path = ".sst"}, Trigger::kClose, ".sst", false},
        WriterCase{"ManifestWrite",
                   {.op = FsOp::kWrite, .path = "MANIFEST"},
                   Trigger::kClose,
                   "MANIFEST",
                   false},
        WriterCase{"ManifestSync",
                   {.op = FsOp::kSync, .path = "MANIFEST"},
                   Trigger::kClose,
                   "MANIFEST",
                   false},
        WriterCase{"DirectorySyncAtFlush",
                   {.op = FsOp::kSyncDir, .path = ""},
                   Trigger::kClose,
                   "While syncing directory",
                   false},
        WriterCase{"DiscardSync",
                   {.op = FsOp::kSync, .path = "DISCARD"},
                   Trigger::kClose,
                   "DISCARD",
                   false},
        WriterCase{"CompactionOutput",
                   {.op = FsOp::kWrite, .path = ".sst", .err = ENOSPC},
                   Trigger::kCompaction,
                   ".sst",
                   false},
        WriterCase{"CompactionManifest",
                   {.op = FsOp::kWrite, .path = "MANIFEST"},
                   Trigger::kCompaction,
                   "MANIFEST",
                   false}),
    [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

// Creating the next memtable (its log is allocated whole: a full disk is an
// error here, never a signal later) or the next value-log file fails the
// write that needed it, leaves no file behind, and the next write creates
// the file under the same or the next id.
struct CreationCase {
  const char* name;
  FaultRule rule;
  const char* ext;
  bool large;
};

class CreationFaultTest : public DBFaultTest, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(CreationFaultTest, FailedCreationLeavesNothingBehind) {
  const CreationCase& c = GetParam();
  // Tiny rotation limits: every few writes need a new file.
  // Unsynced writes: reaching the next creation takes hundreds of them.
  Open(FOpts().WithSyncWrites(false).WithMemTableSize(64 << 10).WithValueLogMaxEntries(4));
  ASSERT_TRUE(PutRange(0, 3, c.large).ok());
  fs_->AddFault(c.rule);
  auto files = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().extension() == c.ext) out.insert(e.path().filename().string());
    }
    return out;
  };
  Status err;
  for (int i = 1000; i < 5000 && err.ok(); ++i) {
    std::set<std::string> before = files();
    err = PutRange(i, 1, c.large);
    if (!err.ok()) {
      EXPECT_EQ(files(), before) << "a leftover of the failed creation";
    }
  }
  ASSERT_GT(fs_->Injected(), 0) << "no creation met the fault";
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find(c.ext), std::string::npos) << err;
  fs_->ClearFaults();
  // The failed creation left no current file: the next write creates it.
  ASSERT_TRUE(PutRange(5000, 8, c.large).ok());
  Reopen();
  ExpectAcknowledged();
}

INSTANTIATE_TEST_SUITE_P(
    Creations, CreationFaultTest,
    ::testing::Values(
        CreationCase{"MemtableAllocate",
                     {.op = FsOp::kFallocate, .path = ".mem", .err = ENOSPC},
                     ".mem",
                     false},
        CreationCase{"MemtableMap", {.op = FsOp::kMmap, .path = ".mem"}, ".mem", false},
        CreationCase{"ValueLogAllocate",
                     {.op = FsOp::kFallocate, .path = ".vlog", .err = ENOSPC},
                     ".vlog",
                     true},
        CreationCase{"ValueLogMap", {.op = FsOp::kMmap, .path = ".vlog"}, ".vlog", true}),
    [](const ::testing::TestParamInfo<CreationCase>& info) { return info.param.name; });

// A flush whose manifest append fails and cannot be cut back: the manifest
// may name the table, so its file stays; the flush stops retrying and
// Close reports the failure instead of never returning; the next open
// finds every acknowledged write (in the table or in the kept log).
TEST_F(DBFaultTest, FlushAgainstABrokenManifestKeepsTheTableAndCloseReports) {
  Open(FOpts());
  ASSERT_TRUE(PutRange(0, 50, false).ok());
  fs_->AddFault({.op = FsOp::kSync, .path = "MANIFEST", .times = -1});
  fs_->AddFault({.op = FsOp::kTruncate, .path = "MANIFEST", .times = -1});
  Status s = db_->Close();
  db_.reset();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("MANIFEST"), std::string::npos) << s;
  EXPECT_EQ(CountFiles(".sst"), 1u) << "the table the manifest may name is kept";
  fs_->ClearFaults();
  Open(FOpts());
  ExpectAcknowledged();
}

// Failed key rotation on a read-write database (here: the key registry
// cannot grow) is an error for what needed the key, not a process exit.
TEST_F(DBFaultTest, FailedKeyRotationIsAnError) {
  const Options o = FOpts()
                        .WithEncryptionKey(std::string(16, 'k'))
                        .WithIndexCacheSize(1 << 20)
                        .WithEncryptionKeyRotationDuration(std::chrono::nanoseconds(1));
  Open(o);
  ASSERT_TRUE(PutRange(0, 20, false).ok());
  fs_->AddFault({.op = FsOp::kWrite, .path = "KEYREGISTRY", .times = -1, .err = ENOSPC});
  Status s = db_->Close();  // the flush needs a fresh key for its table
  db_.reset();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("KEYREGISTRY"), std::string::npos) << s;
  fs_->ClearFaults();
  Open(o);
  ExpectAcknowledged();
}

// A failed listing of the directory at open fails the open with an error.
TEST_F(DBFaultTest, DirectoryListingErrorFailsTheOpen) {
  Open(FOpts());
  ASSERT_TRUE(PutRange(0, 5, false).ok());
  Close();
  // The first listing is the size accounting's, which only logs: the
  // memtable logs', the tables' and the value log's follow.
  for (int skip : {1, 2, 3}) {
    fs_->AddFault({.op = FsOp::kListDir, .path = "", .skip = skip});
    auto db = DB::Open(FOpts());
    EXPECT_FALSE(db.ok()) << "listing " << skip;
    fs_->ClearFaults();
  }
  Open(FOpts());
  ExpectAcknowledged();
}

// Logs and tables named without zero padding ("2.mem", "1.sst") are opened,
// replayed and removed under the names found on disk.
TEST_F(DBFaultTest, UnpaddedNamesAreUsedAsFound) {
  Open(FOpts());
  ASSERT_TRUE(PutRange(0, 10, false).ok());
  Reopen();                                   // the first ten in a table
  ASSERT_TRUE(PutRange(10, 10, false).ok());  // synced into the memtable log

  // A copy of the open database (its log is synced) with every id unpadded.
  const fs::path copy = dir().string() + "-unpadded";
  fs::remove_all(copy);
  fs::create_directories(copy);
  size_t renamed = 0;
  for (const auto& e : fs::directory_iterator(dir())) {
    std::string name = e.path().filename().string();
    if (name == "LOCK") continue;
    if (e.path().extension() == ".mem" || e.path().extension() == ".sst") {
      name.erase(0, name.find_first_not_of('0'));
      ++renamed;
    }
    fs::copy_file(e.path(), copy / name);
  }
  ASSERT_EQ(renamed, 2u);
  fs::copy_file(copy / "1.sst", copy / "99.sst");  // named by no manifest
  db_.reset();

  const Options o = FOpts().WithDir(copy.string()).WithValueDir(copy.string());
  Open(o);
  ExpectAcknowledged();
  EXPECT_FALSE(fs::exists(copy / "99.sst")) << "the unreferenced table is removed by its name";
  Close();  // flushes the replayed log and removes it under its own name
  size_t logs = 0;
  for (const auto& e : fs::directory_iterator(copy)) logs += e.path().extension() == ".mem";
  EXPECT_EQ(logs, 0u);
  Open(o);
  ExpectAcknowledged();
  Close();
  fs::remove_all(copy);
}

// A batch in which a later request fails (it needed a new memtable, whose
// log cannot be allocated) still acknowledges the requests the memtable
// took before it; each request learns its own outcome.
TEST_F(DBFaultTest, EachRequestOfABatchLearnsItsOwnOutcome) {
  Open(FOpts().WithMemTableSize(64 << 10));
  dbImpl* db = internals(db_.get());
  auto entries = [](const std::string& prefix, int n, size_t vlen) {
    std::vector<Entry> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(NewEntry(y::KeyWithTs(prefix + std::to_string(i), 1), std::string(vlen, 'v')));
    }
    return out;
  };
  // Fill the memtable until request A (8 KiB) will fill it: full is when
  // the skiplist or the log reaches the size.
  auto used = [&] {
    memTableRef mt = db->getMemTables().front();
    return std::max<int64_t>(mt->sl()->MemSize(), mt->wal()->writeOffset());
  };
  for (int i = 0; used() < (64 << 10) - 7000; ++i) {
    ASSERT_TRUE(db->batchSet(entries("fill" + std::to_string(i) + "-", 1, 200)).ok());
  }
  fs_->AddFault({.op = FsOp::kFallocate, .path = ".mem", .times = -1, .err = ENOSPC});
  // Sent for their senders to lead, neither wakes the writer task: a's
  // writeAndWait takes both as one batch (the queue holds nothing else).
  auto a = db->sendToWriteCh(entries("a", 8, 1000), /*senderLeads=*/true);
  auto b = db->sendToWriteCh(entries("b", 1, 10), /*senderLeads=*/true);
  ASSERT_TRUE(a.ok() && b.ok());
  Status sa = db->writeAndWait(a->get());
  Status sb = db->writeAndWait(b->get());
  EXPECT_TRUE(sa.ok()) << "the memtable took it before the failure: " << sa;
  ASSERT_FALSE(sb.ok());
  EXPECT_NE(sb.message().find(".mem"), std::string::npos) << sb;
  fs_->ClearFaults();
  Reopen();
  auto all = ReadAll();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(all.contains(y::KeyWithTs("a" + std::to_string(i), 1)));
  EXPECT_FALSE(all.contains(y::KeyWithTs("b0", 1)));
}

// A failed value-log append leaves its partial record behind; the shorter
// record written at the same offset next is followed by zeros, so that a
// replay after a crash stops there instead of reading the stale bytes (here
// 0xff: a varint that never ends) as a damaged header.
TEST_F(DBFaultTest, StaleTailOfAFailedValueLogAppendIsNotReplayed) {
  fs::create_directories(dir());
  fs_->StartTracking({Dir()});
  const Options o = FOpts().WithBypassLockGuard(true);
  Open(o);
  ASSERT_TRUE(Put("a", std::string(3000, 'a')).ok());
  fs_->AddFault({.op = FsOp::kWrite, .path = ".vlog", .err = ENOSPC, .shortWrite = true});
  EXPECT_FALSE(Put("b", std::string(6000, '\xff')).ok());
  fs_->ClearFaults();
  ASSERT_TRUE(Put("c", std::string(1100, 'c')).ok());
  fs_->Crash(FaultyFileSystem::CrashMode::kDropUnsynced, 1);
  db_.reset();
  fs_->Restart();
  Open(o);
  EXPECT_EQ(GetValue("a"), std::string(3000, 'a'));
  EXPECT_EQ(GetValue("b"), std::nullopt);
  EXPECT_EQ(GetValue("c"), std::string(1100, 'c'));
}

// ---- power loss ----

// With SyncWrites on, every write acknowledged before a power cut is there
// after it, whatever the cut keeps of unsynced bytes.
TEST_F(DBFaultTest, PowerLossKeepsEveryAcknowledgedWrite) {
  fs::create_directories(dir());
  fs_->StartTracking({Dir()});
  std::mt19937_64 rnd(20261216);
  int next = 0;
  for (int cycle = 0; cycle < 4; ++cycle) {
    Open(FOpts().WithBypassLockGuard(true));
    ExpectAcknowledged();
    const int n = 1 + static_cast<int>(rnd() % 120);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(PutRange(next++, 1, rnd() % 4 == 0).ok());
      if (rnd() % 50 == 0) Reopen(FOpts().WithBypassLockGuard(true));  // flushes a table
    }
    fs_->Crash(cycle % 2 ? FaultyFileSystem::CrashMode::kTearUnsynced
                         : FaultyFileSystem::CrashMode::kDropUnsynced,
               rnd());
    db_.reset();  // every call fails now: nothing more reaches the disk
    fs_->Restart();
  }
  Open(FOpts().WithBypassLockGuard(true));
  ExpectAcknowledged();
}

// With SyncWrites off, every write before the last successful Sync
// survives a power cut.
TEST_F(DBFaultTest, PowerLossKeepsEverythingBeforeTheLastSync) {
  fs::create_directories(dir());
  fs_->StartTracking({Dir()});
  std::mt19937_64 rnd(7);
  const Options o = FOpts().WithSyncWrites(false).WithBypassLockGuard(true);
  int next = 0;
  for (int cycle = 0; cycle < 4; ++cycle) {
    Open(o);
    ExpectAcknowledged();
    std::map<std::string, std::string> synced = acked_;
    const int n = 1 + static_cast<int>(rnd() % 120);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(PutRange(next++, 1, rnd() % 4 == 0).ok());
      if (rnd() % 10 == 0) {
        ASSERT_TRUE(db_->Sync().ok());
        synced = acked_;
      }
    }
    fs_->Crash(FaultyFileSystem::CrashMode::kTearUnsynced, rnd());
    db_.reset();
    fs_->Restart();
    acked_ = synced;  // what was written after the last Sync may be gone
  }
  Open(o);
  ExpectAcknowledged();
}

// Without SyncWrites, a flush makes a table durable and lets its memtable's
// log go: the values the table points to must be durable first, or a power
// cut leaves keys whose newest version can never be read.
TEST_F(DBFaultTest, AFlushedTableNeverPointsAtValuesAPowerCutTakes) {
  fs::create_directories(dir());
  fs_->StartTracking({Dir()});
  // One value-log file for everything: its bytes are synced by nothing else.
  const Options o = FOpts()
                        .WithSyncWrites(false)
                        .WithMemTableSize(64 << 10)
                        .WithValueLogFileSize(4 << 20)
                        .WithBypassLockGuard(true);
  Open(o);
  int n = 0;
  while (internals(db_.get())->levels()->level(0).numTables() == 0) {
    ASSERT_TRUE(PutRange(n++, 1, /*large=*/true).ok());
  }
  fs_->Crash(FaultyFileSystem::CrashMode::kDropUnsynced, 1);
  db_.reset();
  fs_->Restart();
  Open(o);
  int found = 0;
  for (int i = 0; i < n; ++i) {
    std::optional<std::string> v = GetValue(Key(i));  // absent or whole, never an error
    if (!v) continue;
    EXPECT_EQ(*v, Value(i, true)) << Key(i);
    ++found;
  }
  EXPECT_GT(found, 0) << "the flushed table's keys survive";
}

// Without SyncWrites the memtable log and the value log reach the disk
// apart: a log record can survive the cut while the value it points to
// does not. The replay ends at that record, as at a torn tail, instead of
// leaving a key that fails every read.
TEST_F(DBFaultTest, ReplayEndsAtARecordWhoseValueAPowerCutTook) {
  fs::create_directories(dir());
  fs_->StartTracking({Dir()});
  const Options o = FOpts().WithSyncWrites(false).WithBypassLockGuard(true);
  Open(o);
  ASSERT_TRUE(PutRange(0, 1, /*large=*/false).ok());
  ASSERT_TRUE(PutRange(1, 1, /*large=*/true).ok());
  ASSERT_TRUE(PutRange(2, 1, /*large=*/false).ok());
  // The memtable log alone reaches the disk.
  for (const memTableRef& m : internals(db_.get())->getMemTables()) ASSERT_TRUE(m->SyncWAL().ok());
  fs_->Crash(FaultyFileSystem::CrashMode::kDropUnsynced, 1);
  db_.reset();
  fs_->Restart();
  Open(o);
  EXPECT_EQ(GetValue(Key(0)), Value(0, false));
  EXPECT_EQ(GetValue(Key(1)), std::nullopt);
  EXPECT_EQ(GetValue(Key(2)), std::nullopt) << "nothing after the lost value is replayed";
  // Written again, the keys read as usual.
  ASSERT_TRUE(PutRange(1, 2, /*large=*/true).ok());
  Reopen(o);
  ExpectAcknowledged();
}

// A write that waits for a memtable while every flush fails (a disk that
// fails each new table) fails with the flush's error instead of waiting
// for ever; once the disk works again the flush goes through and writes
// succeed.
TEST_F(DBFaultTest, AWriteWaitingForRoomFailsWhileEveryFlushFails) {
  fs::create_directories(dir());
  Open(FOpts().WithMemTableSize(64 << 10));
  fs_->AddFault({.op = FsOp::kOpen, .path = ".sst", .times = -1});
  Status err;
  for (int i = 0; err.ok(); ++i) err = PutRange(i, 1, /*large=*/false);
  EXPECT_NE(err.message().find("no room for writes"), std::string::npos) << err;
  EXPECT_NE(err.message().find(".sst"), std::string::npos) << err;
  fs_->ClearFaults();
  ASSERT_TRUE(PutRange(100000, 1, /*large=*/false).ok());
  Reopen();
  ExpectAcknowledged();
  ExpectRefusedAbsent();
}

// A flushed memtable's log is dead, and a power cut must not bring back
// the part of it that had been synced (its removal was not durable):
// replayed above the table that holds all of it, that part outlives the
// deletion written after it as soon as a compaction drops the deletion
// (nothing older lies below it).
TEST_F(DBFaultTest, AFlushedMemtableLogNeverComesBackInPart) {
  fs::create_directories(dir());
  fs_->StartTracking({Dir()});
  const Options o =
      FOpts().WithSyncWrites(false).WithMemTableSize(64 << 10).WithBypassLockGuard(true);
  Open(o);
  ASSERT_TRUE(PutRange(0, 1, /*large=*/false).ok());
  ASSERT_TRUE(db_->Sync().ok());  // the value's record is durable in the log
  ASSERT_TRUE(db_->Update([](Txn* t) { return t->Delete(Key(0)); }).ok());
  acked_.erase(Key(0));
  int n = 1;
  while (internals(db_.get())->levels()->level(0).numTables() == 0) {
    ASSERT_TRUE(PutRange(n++, 1, /*large=*/false).ok());
  }
  fs_->Crash(FaultyFileSystem::CrashMode::kDropUnsynced, 1);
  db_.reset();
  fs_->Restart();
  Open(o);
  EXPECT_EQ(GetValue(Key(0)), std::nullopt);
  ASSERT_TRUE(CompactLevel0().ok());  // into the last level: the deletion goes
  EXPECT_EQ(GetValue(Key(0)), std::nullopt) << "the deleted value is back";
}

}  // namespace
}  // namespace fendra
