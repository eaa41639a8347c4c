// Value-log collection through a database: which file is picked, what is
// moved, what is deleted and when, and that no reader sees a difference.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "fendra/db_impl.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/testing/faulty_fs.h"
#include "fendra/testing/log_peer.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

class VlogGCTest : public testutil::DBFixture {
 protected:
  // Values of 20 KiB go to the value log; files of 1 MiB; compaction only
  // when a test asks for it.
  Options GCOpts() const { return SmallOpts().WithNumCompactors(0).WithNumVersionsToKeep(1); }
  valueLog& Vlog() { return *internals(db_.get())->vlogHandle(); }
  std::string Value(int key, int round) {
    return fmt::format("{}-{}-", key, round) + std::string(20 << 10, 'a' + round % 26);
  }
  void WriteRound(int from, int to, int round) {
    for (int k = from; k < to; ++k) {
      ASSERT_TRUE(Put(fmt::format("key{:04}", k), Value(k, round)).ok());
    }
  }
  // Flushes the memtable and compacts every level down, so that replaced
  // versions are dropped and their value-log bytes counted.
  void CompactAll() {
    Reopen();
    CompactLevels();
  }
  // Compacts what each level has to give, from level 0 down.
  void CompactLevels() {
    levelsController& lc = *internals(db_.get())->levels();
    for (int l = 0; l + 1 < lc.maxLevels(); ++l) {
      compactionPriority p;
      p.level = l;
      for (int i = 0; i < 50; ++i) {
        Status s = lc.doCompact(1, p);
        if (Is(s, errFillTables)) break;
        ASSERT_TRUE(s.ok()) << s;
      }
    }
  }
  size_t VlogFiles() { return Files(".vlog").size(); }
  // Values are 20 KiB: a mismatch shows their first bytes only.
  void ExpectRound(int from, int to, int round) {
    for (int k = from; k < to; ++k) {
      std::optional<std::string> got = GetValue(fmt::format("key{:04}", k));
      EXPECT_TRUE(got == Value(k, round))
          << "key " << k << ": " << (got ? got->substr(0, 16) : "(none)") << ", want "
          << Value(k, round).substr(0, 16);
    }
  }
};

TEST_F(VlogGCTest, RequestsThatCannotRun) {
  Open(GCOpts());
  EXPECT_TRUE(Is(db_->RunValueLogGC(0), ErrInvalidRequest));
  EXPECT_TRUE(Is(db_->RunValueLogGC(1.0), ErrInvalidRequest));
  EXPECT_TRUE(Is(db_->RunValueLogGC(-0.5), ErrInvalidRequest));
  EXPECT_TRUE(Is(db_->RunValueLogGC(0.5), ErrNoRewrite)) << "nothing counted yet";
  ASSERT_TRUE(valueLogTestPeer::takeGCPermit(Vlog()));
  EXPECT_TRUE(Is(db_->RunValueLogGC(0.5), ErrRejected)) << "a collection is running";
  valueLogTestPeer::releaseGCPermit(Vlog());
  Close();
  Open(Opts().WithInMemory(true).WithDir("").WithValueDir(""));
  EXPECT_TRUE(Is(db_->RunValueLogGC(0.5), ErrGCInMemoryMode));
}

// Files whose every value was overwritten move nothing and go; files
// below the ratio stay; the newest file is never collected.
TEST_F(VlogGCTest, CollectsOverwrittenFilesAndLeavesTheRest) {
  Open(GCOpts());
  WriteRound(0, 100, 0);  // about 2 MiB: the first files
  WriteRound(0, 100, 1);  // every key again
  CompactAll();
  // A read-only open refuses to collect and changes nothing.
  Close();
  const std::vector<std::string> files = Files();
  Open(GCOpts().WithReadOnly(true));
  EXPECT_TRUE(Is(db_->RunValueLogGC(0.5), ErrGCReadOnlyMode));
  Close();
  EXPECT_EQ(Files(), files);
  Open(GCOpts());
  const size_t before = VlogFiles();
  ASSERT_GE(before, 4u);
  int collected = 0;
  for (;;) {
    Status s = db_->RunValueLogGC(0.5);
    if (Is(s, ErrNoRewrite)) break;
    ASSERT_TRUE(s.ok()) << s;
    ++collected;
  }
  EXPECT_GE(collected, 2);
  EXPECT_EQ(VlogFiles(), before - static_cast<size_t>(collected));
  ExpectRound(0, 100, 1);
  const uint32_t newest = valueLogTestPeer::maxFid(Vlog());
  EXPECT_NE(valueLogTestPeer::file(Vlog(), newest), nullptr) << "the newest file stays";

  // A file with its count far below the ratio is not touched.
  discardStats* ds = valueLogTestPeer::discard(Vlog());
  ASSERT_NE(ds, nullptr);
  for (uint32_t fid = 1; fid <= newest; ++fid) {
    if (valueLogTestPeer::file(Vlog(), fid) != nullptr) ds->Update(fid, 10);
  }
  EXPECT_TRUE(Is(db_->RunValueLogGC(0.5), ErrNoRewrite));
  // The newest file, even with the largest count, is never collected.
  ds->Update(newest, 100 << 20);
  EXPECT_TRUE(Is(db_->RunValueLogGC(0.1), ErrNoRewrite));
}

// Live values are moved under their own versions and read back, after a
// reopen too; a key deleted after its value was written stays deleted.
TEST_F(VlogGCTest, MovesLiveValuesAndNeverBringsADeletedKeyBack) {
  Open(GCOpts());
  WriteRound(0, 60, 0);  // files 1.. hold keys 0..59
  WriteRound(0, 40, 1);  // 0..39 overwritten: their first values are garbage
  for (int k = 40; k < 45; ++k)
    ASSERT_TRUE(db_->Update([&](Txn* t) { return t->Delete(fmt::format("key{:04}", k)); }).ok());
  CompactAll();
  int collected = 0;
  for (Status s; !Is(s = db_->RunValueLogGC(0.01), ErrNoRewrite); ++collected) {
    ASSERT_TRUE(s.ok()) << s;
  }
  EXPECT_GE(collected, 1);
  auto check = [&] {
    ExpectRound(0, 40, 1);
    for (int k = 40; k < 45; ++k) EXPECT_EQ(GetValue(fmt::format("key{:04}", k)), std::nullopt);
    ExpectRound(45, 60, 0);
  };
  check();
  CompactAll();  // the moved copies go down too; the deletions stay effective
  check();
  Reopen();
  check();
}

// With SyncWrites off, the values collection moves are on disk before the
// file they came from goes: a power cut right after it loses nothing that
// was safe before it began. (A killed process keeps the page cache and
// cannot show this; the simulated power cut drops it.)
TEST_F(VlogGCTest, MovedValuesSurviveAPowerCutRightAfterCollection) {
  auto disk = std::make_shared<testutil::FaultyFileSystem>();
  std::filesystem::create_directories(dir());
  disk->StartTracking({Dir()});
  const Options o = GCOpts().WithFileSystem(disk).WithBypassLockGuard(true);
  Open(o);
  WriteRound(0, 60, 0);
  WriteRound(0, 40, 1);
  CompactAll();
  ASSERT_TRUE(db_->Sync().ok());
  int collected = 0;
  for (Status s; !Is(s = db_->RunValueLogGC(0.01), ErrNoRewrite); ++collected) {
    ASSERT_TRUE(s.ok()) << s;
  }
  ASSERT_GE(collected, 1);
  // The file system may make the unlink durable at any moment; the worst
  // case is that it does so before anything else reaches the disk.
  ASSERT_TRUE(y::SyncDir(disk.get(), Dir()).ok());
  disk->Crash(testutil::FaultyFileSystem::CrashMode::kDropUnsynced, 1);
  db_.reset();
  disk->Restart();
  Open(o);
  ExpectRound(0, 40, 1);
  ExpectRound(40, 60, 0);
}

// A collection that moves nothing still syncs before the file goes: its
// records counted as garbage because of newer versions, and those may not
// be on disk yet. Keys 0-29 were overwritten and synced, 30-39 overwritten
// without a sync; after a power cut 30-39 are back at their first values,
// which live in the collected file.
TEST_F(VlogGCTest, ACollectionThatMovesNothingStillSyncsBeforeTheFileGoes) {
  auto disk = std::make_shared<testutil::FaultyFileSystem>();
  std::filesystem::create_directories(dir());
  disk->StartTracking({Dir()});
  const Options o = GCOpts().WithFileSystem(disk).WithBypassLockGuard(true);
  Open(o);
  WriteRound(0, 40, 0);  // value-log file 1
  Reopen();
  WriteRound(0, 30, 1);
  CompactAll();
  ASSERT_TRUE(db_->Sync().ok());
  WriteRound(30, 40, 1);  // not synced
  const size_t before = VlogFiles();
  ASSERT_TRUE(db_->RunValueLogGC(0.5).ok());
  ASSERT_EQ(VlogFiles(), before - 1) << "file 1 went";
  ASSERT_TRUE(y::SyncDir(disk.get(), Dir()).ok());  // the unlink, at its worst moment
  disk->Crash(testutil::FaultyFileSystem::CrashMode::kDropUnsynced, 1);
  db_.reset();
  disk->Restart();
  Open(o);
  ExpectRound(0, 40, 1);
}

// An item found before its file was collected still reads its value: the
// read finds where the value moved.
TEST_F(VlogGCTest, AValueFoundBeforeItsFileWentIsStillRead) {
  Open(GCOpts());
  WriteRound(0, 60, 0);
  WriteRound(0, 40, 1);
  CompactAll();
  auto txn = db_->NewTransaction(false);
  auto item = txn->Get("key0045");  // a live value in the first file
  ASSERT_TRUE(item.ok());
  const size_t before = VlogFiles();
  ASSERT_TRUE(db_->RunValueLogGC(0.5).ok());
  ASSERT_EQ(VlogFiles(), before - 1) << "the first file went";
  auto v = (*item)->ValueCopy();
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(*v, Value(45, 0));
}

TEST_F(VlogGCTest, AnOpenIteratorKeepsACollectedFileOnDisk) {
  Open(GCOpts());
  WriteRound(0, 100, 0);
  WriteRound(0, 100, 1);
  CompactAll();
  const size_t before = VlogFiles();
  auto txn = db_->NewTransaction(false);
  auto it = txn->NewIterator(IteratorOptions{});
  const uint32_t collected = valueLogTestPeer::discard(Vlog())->MaxDiscard().first;
  ASSERT_TRUE(db_->RunValueLogGC(0.5).ok());
  EXPECT_EQ(VlogFiles(), before) << "deletion waits for the iterator";
  // Compaction may count more for the file meanwhile (older copies that
  // point into it): it is not picked again.
  valueLogTestPeer::discard(Vlog())->Update(collected, 100 << 20);
  Status again = db_->RunValueLogGC(0.5);
  ASSERT_TRUE(again.ok() || Is(again, ErrNoRewrite)) << again;
  it->Close();
  EXPECT_EQ(VlogFiles(), before - (again.ok() ? 2 : 1));
}

// Collection decides that a record is live while it walks the file and
// writes the copy later; a commit in between must win. The copy of k's
// first value, written after each of these, is dropped unless nothing
// newer came, and the file must stay when a reader may still need the
// original.
TEST_F(VlogGCTest, ACopyIsDroppedWhenANewerWriteCameFirst) {
  enum class Then { kNothing, kDelete, kDeleteCompacted, kDeleteUnderAReader, kOverwrite };
  struct Case {
    const char* name;
    Then then;
    bool written;     // the copy went in
    bool keepSource;  // the original's file must stay
    std::optional<int> visible;  // the round of k's value in the end
  };
  const Case cases[] = {
      {"nothing newer", Then::kNothing, true, false, 0},
      {"deleted", Then::kDelete, false, false, std::nullopt},
      {"deleted and compacted away with the original", Then::kDeleteCompacted, false, false,
       std::nullopt},
      {"deleted while a reader sees the original", Then::kDeleteUnderAReader, false, true,
       std::nullopt},
      {"overwritten", Then::kOverwrite, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(GCOpts());
    ASSERT_TRUE(Put("k", Value(0, 0)).ok());
    Reopen();  // the value in file 1, its version in a table
    uint64_t version = 0;
    ASSERT_TRUE(db_->View([&](Txn* t) {
                     auto item = t->Get("k");
                     if (item.ok()) version = (*item)->Version();
                     return item.status();
                   }).ok());
    Entry copy = NewEntry(y::KeyWithTs("k", version), Value(0, 0));
    std::unique_ptr<Txn> reader;
    if (c.then == Then::kDeleteUnderAReader) {
      reader = db_->NewTransaction(false);
      ASSERT_TRUE(reader->Get("k").ok());
    }
    if (c.then != Then::kNothing && c.then != Then::kOverwrite) {
      ASSERT_TRUE(db_->Update([](Txn* t) { return t->Delete("k"); }).ok());
    }
    if (c.then == Then::kOverwrite) {
      ASSERT_TRUE(Put("k", Value(0, 1)).ok());
    }
    if (c.then == Then::kDeleteCompacted) CompactAll();
    db_->NewTransaction(false)->Discard();  // the discard timestamp catches up with the commits

    bool keepSource = false;
    ASSERT_TRUE(internals(db_.get())->writeMovedCopies({copy}, &keepSource).ok());
    EXPECT_EQ(keepSource, c.keepSource);
    StatusOr<foundValue> at = internals(db_.get())->get(copy.Key);
    ASSERT_TRUE(at.ok());
    bool written = false;
    if (at->found && at->Version == version) {
      valuePointer vp;
      vp.Decode(at->Value);
      written = vp.Fid != 1;  // the copy points into a newer file
    }
    EXPECT_EQ(written, c.written);
    if (reader) {
      auto item = reader->Get("k");
      ASSERT_TRUE(item.ok());
      auto v = (*item)->ValueCopy();
      ASSERT_TRUE(v.ok());
      EXPECT_TRUE(*v == Value(0, 0));
      reader->Discard();
    }
    CompactAll();
    std::optional<std::string> got = GetValue("k");
    EXPECT_EQ(got.has_value(), c.visible.has_value());
    if (got && c.visible) {
      EXPECT_TRUE(*got == Value(0, *c.visible));
    }
    Close();
    std::filesystem::remove_all(dir());
  }
}

// A walk that stops at a damaged record, before the end of the file's
// data, fails the collection and keeps the file: the records after the
// damage were never moved.
TEST_F(VlogGCTest, AFileWhoseWalkStopsAtDamageIsKept) {
  Open(GCOpts());
  WriteRound(0, 40, 0);  // value-log file 1
  Reopen();
  WriteRound(0, 20, 1);
  CompactAll();
  Close();
  // A byte in the middle of file 1's records: records 0-19 are garbage,
  // so collection qualifies; 20-39 are live and lie partly after the damage.
  const std::string file1 = vlogFilePath(Dir(), 1);
  CorruptByte(file1, 10 * (20 << 10), 0x5a);
  Open(lastOpts_);
  Status s = db_->RunValueLogGC(0.3);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Is(s, y::ErrChecksumMismatch)) << s;
  EXPECT_TRUE(std::filesystem::exists(file1));
  ExpectRound(30, 40, 0);
}

// A collected file whose deletion waits for an open iterator is not
// forgotten when the process ends first: Close deletes it, and after a
// process that ended without Close the next collection finds it again (its
// discard count stays until the file is really gone). The process that
// collects is a child, which ends with _exit (no destructor runs).
TEST_F(VlogGCTest, ADeletionPutOffForAnIteratorSurvivesTheProcess) {
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "Close with the iterator open" : "the process ends without Close");
    Open(GCOpts());
    WriteRound(0, 100, 0);
    WriteRound(0, 100, 1);
    CompactAll();
    const std::string collected =
        vlogFilePath(Dir(), valueLogTestPeer::discard(Vlog())->MaxDiscard().first);
    Close();  // no thread of the database runs across the fork
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Open(lastOpts_);
      auto txn = db_->NewTransaction(false);
      auto it = txn->NewIterator(IteratorOptions{});
      const bool deferred = db_->RunValueLogGC(0.5).ok() && std::filesystem::exists(collected);
      if (closes && !db_->Close().ok()) _exit(3);
      _exit(deferred ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child: " << status;
    if (closes) {
      EXPECT_FALSE(std::filesystem::exists(collected)) << "Close deleted it";
      Open(lastOpts_);
    } else {
      ASSERT_TRUE(std::filesystem::exists(collected));
      Open(lastOpts_);
      ASSERT_TRUE(db_->RunValueLogGC(0.5).ok()) << "the file is found again";
      EXPECT_FALSE(std::filesystem::exists(collected));
    }
    ExpectRound(0, 100, 1);
    Close();
    std::filesystem::remove_all(dir());
  }
}

// Point reads of every key run beside collections: none fails, each sees
// the key's one value.
TEST_F(VlogGCTest, PointReadsBesideCollectionNeverFail) {
  Open(GCOpts());
  WriteRound(0, 80, 0);
  WriteRound(0, 40, 1);
  CompactAll();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop.load()) {
      for (int k = 0; k < 80; ++k) {
        std::optional<std::string> v = GetValue(fmt::format("key{:04}", k));
        if (v != Value(k, k < 40 ? 1 : 0)) failures.fetch_add(1);
      }
    }
  });
  for (int i = 0; i < 3; ++i) {
    Status s = db_->RunValueLogGC(0.01);
    ASSERT_TRUE(s.ok() || Is(s, ErrNoRewrite)) << s;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

// Large values, overwrites, deletions, compactions and collections at
// random, against a map of the latest values, through a reopen.
TEST_F(VlogGCTest, ModelWithCompactionAndCollection) {
  const Options o = GCOpts()
                        .WithNumCompactors(2)
                        .WithMemTableSize(64 << 10)
                        .WithBaseTableSize(16 << 10)
                        .WithBaseLevelSize(64 << 10)
                        .WithNumLevelZeroTables(2)
                        .WithNumLevelZeroTablesStall(6);
  Open(o);
  std::mt19937_64 rng(3);
  std::map<std::string, std::string> model;
  int collected = 0;
  for (int step = 0; step < 2000; ++step) {
    const std::string k = fmt::format("key{:03}", rng() % 150);
    if (rng() % 8 == 0) {
      ASSERT_TRUE(db_->Update([&](Txn* t) { return t->Delete(k); }).ok());
      model.erase(k);
    } else {
      std::string v = fmt::format("{}-{}-", k, step) + std::string(rng() % 2 ? 8000 : 500, 'v');
      ASSERT_TRUE(Put(k, v).ok());
      model[k] = v;
    }
    if (step % 100 == 99) {
      // The compactors start within a second; this loop is faster.
      CompactLevels();
      Status s = db_->RunValueLogGC(0.1);
      ASSERT_TRUE(s.ok() || Is(s, ErrNoRewrite)) << s;
      collected += s.ok();
    }
  }
  EXPECT_GT(collected, 0);
  auto check = [&] {
    for (int i = 0; i < 150; ++i) {
      const std::string k = fmt::format("key{:03}", i);
      auto it = model.find(k);
      EXPECT_EQ(GetValue(k), it == model.end() ? std::nullopt : std::optional(it->second)) << k;
    }
  };
  check();
  Reopen();
  for (int i = 0; i < 5; ++i) {
    Status s = db_->RunValueLogGC(0.1);
    ASSERT_TRUE(s.ok() || Is(s, ErrNoRewrite)) << s;
  }
  check();
}

}  // namespace
}  // namespace fendra
