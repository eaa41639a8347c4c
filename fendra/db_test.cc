#include "fendra/db_impl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>

#include "fendra/testing/db_fixture.h"
#include "fendra/testing/faulty_fs.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;

std::vector<Entry> Entries(int from, int n, uint64_t version, size_t valueSize = 10) {
  std::vector<Entry> out;
  for (int i = from; i < from + n; ++i) {
    std::string v(valueSize, static_cast<char>('a' + i % 26));
    out.push_back(NewEntry(y::KeyWithTs(fmt::format("key{:08}", i), version), v));
  }
  return out;
}

// Tests that hold several handles, or none, keep their own; ReadAll and
// the directory come from the fixture.
class DBTest : public testutil::DBFixture {
 protected:
  // For the kill cycles: small memtables, tables and level targets, so
  // that kills land inside flushes and compactions too.
  Options CrashOpts() const {
    return SmallOpts()
        .WithMemTableSize(1 << 20)
        .WithBaseTableSize(256 << 10)
        .WithBaseLevelSize(1 << 20)
        .WithNumLevelZeroTables(2)
        .WithNumLevelZeroTablesStall(6);
  }
  std::unique_ptr<DB> OpenDB(const Options& o) {
    auto db = DB::Open(o);
    EXPECT_TRUE(db.ok()) << db.status();
    return db.ok() ? std::move(*db) : nullptr;
  }
  size_t CountFiles(const std::string& ext) const { return Files(ext).size(); }
};

TEST_F(DBTest, FreshDirectoryFilesAndLock) {
  auto db = OpenDB(Opts());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(fs::file_size(dir() / "MANIFEST"), 16u);
  EXPECT_TRUE(fs::exists(dir() / "KEYREGISTRY"));
  EXPECT_TRUE(fs::exists(dir() / "00001.mem"));
  EXPECT_TRUE(fs::exists(dir() / "000001.vlog"));
  EXPECT_TRUE(fs::exists(dir() / "DISCARD"));
  std::ifstream pid(dir() / "LOCK");
  std::string text((std::istreambuf_iterator<char>(pid)), {});
  EXPECT_EQ(text, std::to_string(::getpid()) + "\n");

  auto second = DB::Open(Opts());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.status().message().find("Cannot acquire directory lock on \"" + Dir() +
                                           "\".  Another process is using this Fendra database."),
            std::string::npos)
      << second.status();

  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Close().ok()) << "a second Close succeeds at once";
  EXPECT_FALSE(fs::exists(dir() / "LOCK"));
  EXPECT_EQ(CountFiles(".sst"), 0u) << "an empty memtable writes no table";
}

TEST_F(DBTest, ReadOnlyOpensOfMissingThings) {
  auto missing = DB::Open(Opts().WithReadOnly(true));
  EXPECT_EQ(missing.status().message(),
            "Cannot find directory \"" + Dir() + "\" for read-only open");
  fs::create_directories(dir());
  auto noManifest = DB::Open(Opts().WithReadOnly(true));
  EXPECT_EQ(noManifest.status().message(), "no manifest found, required for read-only db");
  EXPECT_TRUE(fs::is_empty(dir())) << "a read-only open writes nothing";
}

TEST_F(DBTest, InMemoryTouchesNoFiles) {
  auto db = OpenDB(DefaultOptions("").WithLogger(nullptr).WithInMemory(true).WithValueDir(""));
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(db->Opts().SyncWrites);
  EXPECT_EQ(db->Opts().ValueThreshold, 2147483647);
  ASSERT_TRUE(internals(db.get())->batchSet(Entries(0, 100, 1, 5000)).ok());
  EXPECT_EQ(ReadAll(*db).size(), 100u);
  ASSERT_TRUE(db->Close().ok());
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(DBTest, WritesSurviveCloseAndReopenAsTables) {
  {
    auto db = OpenDB(Opts());
    ASSERT_TRUE(internals(db.get())->batchSet(Entries(0, 1, 5)).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  EXPECT_EQ(CountFiles(".sst"), 1u) << "one entry makes exactly one table";
  auto db = OpenDB(Opts());
  auto all = ReadAll(*db);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, y::KeyWithTs("key00000000", 5));
  EXPECT_EQ(db->MaxVersion(), 5u);
  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(Is(internals(db.get())->batchSet(Entries(0, 1, 6)), ErrBlockedWrites))
      << "writes after close";
}

// A read-only open of an encrypted database whose newest data key is due
// for rotation uses that key: it opens, reads, and writes nothing.
TEST_F(DBTest, ReadOnlyOpenOfAnEncryptedDatabaseNeverRotates) {
  const std::string master(32, 'm');
  {
    auto db = OpenDB(Opts().WithEncryptionKey(master).WithIndexCacheSize(1 << 20));
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(internals(db.get())->batchSet(Entries(0, 3, 5)).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  const std::string registry = Contents("KEYREGISTRY");
  auto db = OpenDB(Opts()
                       .WithEncryptionKey(master)
                       .WithIndexCacheSize(1 << 20)
                       .WithEncryptionKeyRotationDuration(std::chrono::nanoseconds(1))
                       .WithReadOnly(true));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ReadAll(*db).size(), 3u);
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(Contents("KEYREGISTRY"), registry) << "no key was added";
}

// Without its key registry file, a read-only open of an encrypted database
// cannot read its tables: the open fails with an error naming the missing
// key (it used to try a rotation on the read-only registry, and end the
// process when that failed).
TEST_F(DBTest, ReadOnlyOpenWithoutTheKeyRegistryFailsWithAnError) {
  const Options o = Opts().WithEncryptionKey(std::string(16, 'm')).WithIndexCacheSize(1 << 20);
  {
    auto db = OpenDB(o);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(internals(db.get())->batchSet(Entries(0, 3, 5)).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  fs::remove(Path("KEYREGISTRY"));
  auto db = DB::Open(o.WithReadOnly(true));
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.status().message().find("Invalid datakey id"), std::string::npos) << db.status();
  EXPECT_FALSE(Exists("KEYREGISTRY")) << "a read-only open creates nothing";
}

TEST_F(DBTest, FlushesFullMemtablesAndKeepsLargeValuesInTheValueLog) {
  std::map<std::string, std::string> want;
  {
    auto db = OpenDB(SmallOpts());
    for (int round = 0; round < 60; ++round) {
      auto small = Entries(round * 1000, 1000, 1 + round, 100);
      auto large = Entries(100000 + round * 3, 3, 1 + round, 4000);  // above the threshold
      for (auto* batch : {&small, &large}) {
        for (const Entry& e : *batch) want[e.Key] = e.Value;
        ASSERT_TRUE(internals(db.get())->batchSet(std::move(*batch)).ok());
      }
    }
    EXPECT_GE(CountFiles(".sst"), 1u) << "full memtables were flushed while writing";
    EXPECT_EQ(ReadAll(*db), want);
    ASSERT_TRUE(db->Close().ok());
  }
  auto db = OpenDB(SmallOpts());
  EXPECT_EQ(ReadAll(*db), want);
  EXPECT_EQ(db->MaxVersion(), 60u);
  EXPECT_LT(internals(db.get())->levels()->level(0).numTables(), 10);
}

TEST_F(DBTest, RequestLimits) {
  auto db = OpenDB(Opts());
  auto tooMany = Entries(0, 104857, 1, 1);
  EXPECT_TRUE(Is(internals(db.get())->batchSet(std::move(tooMany)), ErrTxnTooBig));
  ASSERT_TRUE(internals(db.get())->batchSet(Entries(0, 104856, 1, 1)).ok());
  // Concurrent requests are grouped and all acknowledged.
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!internals(db.get())->batchSet(Entries(t * 1000 + i * 10, 10, 2, 20)).ok()) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(db->Sync().ok());
}

TEST_F(DBTest, BlockedWritesAsyncWritesAndCacheBudgets) {
  auto db = OpenDB(Opts());
  ASSERT_TRUE(internals(db.get())->blockWrite().ok());
  EXPECT_TRUE(Is(internals(db.get())->blockWrite(), ErrBlockedWrites)) << "already blocked";
  EXPECT_TRUE(Is(internals(db.get())->batchSet(Entries(0, 1, 1)), ErrBlockedWrites));
  internals(db.get())->unblockWrite();

  std::promise<Status> done;
  ASSERT_TRUE(internals(db.get())
                  ->batchSetAsync(Entries(0, 5, 1), [&](Status s) { done.set_value(s); })
                  .ok());
  EXPECT_TRUE(done.get_future().get().ok());
  EXPECT_EQ(ReadAll(*db).size(), 5u);

  EXPECT_EQ(*db->CacheMaxCost(0, -1), 256 << 20);
  EXPECT_EQ(*db->CacheMaxCost(0, 1 << 20), 1 << 20);
  EXPECT_EQ(*db->CacheMaxCost(1, -1), 0) << "no index cache";
  EXPECT_EQ(db->CacheMaxCost(2, -1).status().message(), "invalid cache type");
  EXPECT_TRUE(db->BlockCacheMetrics().has_value());
  EXPECT_FALSE(db->IndexCacheMetrics().has_value());
}

// A batch that fails in the value log (here: a full disk on its second
// record) fails its request and writes nothing into the memtable; later
// writes go on.
TEST_F(DBTest, ValueLogFailureFailsTheRequest) {
  auto faulty = std::make_shared<testutil::FaultyFileSystem>();
  auto db = OpenDB(SmallOpts().WithFileSystem(faulty));
  ASSERT_TRUE(internals(db.get())->batchSet(Entries(0, 1, 1, 10)).ok());
  faulty->AddFault(
      {.op = testutil::FsOp::kWrite, .path = ".vlog", .skip = 1, .times = -1, .err = ENOSPC});
  Status s = internals(db.get())->batchSet(Entries(100, 3, 1, 5000));  // above the threshold
  faulty->ClearFaults();
  EXPECT_FALSE(s.ok());
  auto all = ReadAll(*db);
  EXPECT_EQ(all.size(), 1u) << "nothing of the failed request reached the memtable";
  ASSERT_TRUE(internals(db.get())->batchSet(Entries(200, 3, 1, 5000)).ok());
  EXPECT_EQ(ReadAll(*db).size(), 4u);
}

TEST_F(DBTest, StrayTableWithoutManifestRefusesToOpen) {
  {
    auto db = OpenDB(Opts());
    ASSERT_TRUE(internals(db.get())->batchSet(Entries(0, 10, 1)).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  fs::remove(dir() / "MANIFEST");
  auto db = DB::Open(Opts());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(CountFiles(".sst"), 1u) << "a lost manifest never deletes tables";
}

// Replay reads a transaction's commit timestamp from the value of its
// finish marker: the marker stays in the write-ahead log even when the
// value threshold would send a value of its length to the value log.
TEST_F(DBTest, CommitSurvivesAKillWithATinyValueThreshold) {
  const Options o = SmallOpts().WithValueThreshold(1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = DB::Open(o);
    if (!db.ok()) ::_exit(3);
    if (!(*db)->Update([](Txn* t) { return t->Set("key", "value"); }).ok()) ::_exit(4);
    ::kill(::getpid(), SIGKILL);
    ::_exit(5);
  }
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << WEXITSTATUS(status);

  auto db = OpenDB(o);
  ASSERT_NE(db, nullptr);
  std::string value;
  Status s = db->View([&](Txn* t) {
    auto item = t->Get("key");
    if (!item.ok()) return item.status();
    auto v = (*item)->ValueCopy();
    if (v.ok()) value = *v;
    return v.status();
  });
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(value, "value");
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A read-only handle replays the memtable logs it finds and never flushes
// them; closing it still releases them (their logs stay on disk). A
// read-only open replays a log only once a read-write replay has cut it to
// its last record, and that process died before the flush.
TEST_F(DBTest, ReadOnlyCloseReleasesReplayedMemtables) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = DB::Open(SmallOpts());
    if (!db.ok() || !internals(db->get())->batchSet(Entries(0, 10, 1)).ok()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << WEXITSTATUS(status);
  {
    Options o = SmallOpts();
    ASSERT_TRUE(checkAndSetOptions(o).ok());
    KeyRegistryOptions ko;
    ko.Dir = Dir();
    auto registry = OpenKeyRegistry(ko);
    ASSERT_TRUE(registry.ok()) << registry.status();
    auto replayed = openMemTables(o, registry->get());  // cuts the log
    ASSERT_TRUE(replayed.ok()) << replayed.status();
    ASSERT_EQ(replayed->imm.size(), 1u);
    replayed->imm[0]->keepLogFile();
    replayed->imm.clear();
    ASSERT_TRUE((*registry)->Close().ok());
  }

  const size_t before = OpenDescriptors();
  {
    auto reader = OpenDB(SmallOpts().WithReadOnly(true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(ReadAll(*reader).size(), 10u);
    ASSERT_TRUE(reader->Close().ok());
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(CountFiles(".mem"), 1u) << "a read-only close keeps the log";
}

// A child writes as fast as it can and reports every acknowledged request;
// the parent kills it at a random moment and checks that everything
// acknowledged is there after reopening.
TEST_F(DBTest, KilledWriterLosesNothingAcknowledged) {
  std::mt19937 rng(std::random_device{}());
  for (int cycle = 0; cycle < 3; ++cycle) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto db = DB::Open(CrashOpts());
      if (!db.ok()) ::_exit(3);
      for (int i = 0;; ++i) {
        auto batch = Entries(cycle * 10000000 + i * 10, 10, 1 + cycle, i % 7 == 0 ? 3000 : 50);
        if (!internals(db->get())->batchSet(std::move(batch)).ok()) ::_exit(4);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
    }
    ::close(fds[1]);
    // Opening replays what earlier cycles left, which takes a while: the
    // random moment counts from the first acknowledged write.
    int acked = -1, i;
    if (::read(fds[0], &i, sizeof i) == sizeof i) acked = i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << WEXITSTATUS(status);
    while (::read(fds[0], &i, sizeof i) == sizeof i) acked = i;
    ::close(fds[0]);
    ASSERT_GE(acked, 0);

    auto db = OpenDB(CrashOpts());
    ASSERT_NE(db, nullptr);
    auto all = ReadAll(*db);
    for (int r = 0; r <= acked; ++r) {
      for (const Entry& e :
           Entries(cycle * 10000000 + r * 10, 10, 1 + cycle, r % 7 == 0 ? 3000 : 50)) {
        auto it = all.find(e.Key);
        ASSERT_NE(it, all.end()) << "cycle " << cycle << " request " << r << " of " << acked;
        ASSERT_EQ(it->second, e.Value);
      }
    }
    EXPECT_TRUE(internals(db.get())->levels()->validate().ok());
    ASSERT_TRUE(db->Close().ok());
  }
}

TEST(HumanBytesTest, Units) {
  EXPECT_EQ(humanBytes(0), "0 B");
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1024), "1.0 KiB");
  EXPECT_EQ(humanBytes(10 << 20), "10 MiB");
  EXPECT_EQ(humanBytes(2097152), "2.0 MiB");
  EXPECT_EQ(humanBytes(67108864), "64 MiB");
}

}  // namespace
}  // namespace fendra
