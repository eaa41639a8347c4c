// Compaction inside a running database: a model of every key checked while
// the compactors work, snapshots that must not move, reopening, and the
// level-0 compaction at close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "fendra/db_impl.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

class DBCompactionTest : public testutil::DBFixture {
 protected:
  Options TinyOpts() const { return testutil::WithSmallLevels(Opts()); }
  levelsController& Levels() { return *internals(db_.get())->levels(); }

  // The values of every model key at the transaction's snapshot.
  void ExpectSnapshot(Txn* txn, const std::map<std::string, std::string>& want,
                      const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      auto item = txn->Get(k);
      auto it = want.find(k);
      if (it == want.end()) {
        EXPECT_TRUE(Is(item.status(), ErrKeyNotFound)) << k << ": " << item.status();
        continue;
      }
      ASSERT_TRUE(item.ok()) << k << ": " << item.status();
      auto v = (*item)->ValueCopy();
      ASSERT_TRUE(v.ok()) << v.status();
      EXPECT_EQ(*v, it->second) << k;
    }
  }
};

// Writes, overwrites and deletes many times what the memtables hold while
// the compactors run; every read matches a map of the latest values, and
// snapshots taken on the way keep seeing theirs.
TEST_F(DBCompactionTest, ModelWithCompactionsSnapshotsAndReopen) {
  Open(TinyOpts());
  std::mt19937_64 rng(42);
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back(fmt::format("key{:05}", i));
  std::map<std::string, std::string> model;
  struct Snapshot {
    std::unique_ptr<Txn> txn;
    std::map<std::string, std::string> want;
  };
  std::vector<Snapshot> snapshots;

  constexpr int kBatches = 600, kPerBatch = 40;
  for (int b = 0; b < kBatches; ++b) {
    ASSERT_TRUE(db_->Update([&](Txn* txn) {
                     for (int i = 0; i < kPerBatch; ++i) {
                       const std::string& k = keys[rng() % keys.size()];
                       if (rng() % 10 == 0) {
                         RETURN_IF_ERROR(txn->Delete(k));
                         model.erase(k);
                         continue;
                       }
                       // One value in twenty goes to the value log.
                       size_t n = rng() % 20 == 0 ? 1500 : 20 + rng() % 180;
                       std::string v = fmt::format("{}-{}-{}", k, b, std::string(n, 'a' + b % 26));
                       RETURN_IF_ERROR(txn->Set(k, v));
                       model[k] = v;
                     }
                     return OkStatus();
                   })
                    .ok());
    if (b % 150 == 75) snapshots.push_back({db_->NewTransaction(false), model});
    if (b % 200 == 199) {
      SCOPED_TRACE(b);
      auto now = db_->NewTransaction(false);
      ExpectSnapshot(now.get(), model, keys);
    }
  }
  for (Snapshot& s : snapshots) ExpectSnapshot(s.txn.get(), s.want, keys);
  snapshots.clear();

  testutil::WaitForCompactions(*db_);
  std::vector<LevelInfo> levels = db_->Levels();
  int deepest = 0;
  for (const LevelInfo& l : levels) {
    if (l.NumTables > 0) deepest = l.Level;
  }
  EXPECT_GE(deepest, 2) << db_->LevelsToString();
  EXPECT_TRUE(Levels().validate().ok()) << "no two tables of a level above 0 overlap";
  for (const LevelInfo& l : levels) {
    if (l.Level == 0 || l.Level == levels.back().Level) continue;
    EXPECT_LT(l.Size, 2 * l.TargetSize) << db_->LevelsToString();
  }

  Reopen(TinyOpts());
  auto txn = db_->NewTransaction(false);
  ExpectSnapshot(txn.get(), model, keys);
}

// With level 0 past its stall count and the compactors at work, writes go
// on: a flush waits only until a compaction made room.
TEST_F(DBCompactionTest, WritesGoOnPastTheLevelZeroStall) {
  Open(TinyOpts().WithNumLevelZeroTablesStall(3));
  std::unique_ptr<WriteBatch> wb = db_->NewWriteBatch();
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(wb->Set(fmt::format("k{:06}", i), std::string(300, 'v')).ok());
  }
  ASSERT_TRUE(wb->Flush().ok());
  size_t tables = db_->Tables().size();
  EXPECT_GT(tables, 3u) << "more than level 0 may hold";
  Reopen(TinyOpts());
  EXPECT_EQ(GetValue("k019999"), std::string(300, 'v'));
  EXPECT_EQ(GetValue("k000000"), std::string(300, 'v'));
}

// With no compactor to make room, level 0 at its stall count and the flush
// queue full, a write waits for room that never comes. Close still
// returns: it lifts the stall before it waits for the writes in flight
// (and for a running collection), and every write acknowledged before it
// is there after a reopen.
TEST_F(DBCompactionTest, CloseReturnsWhileLevelZeroIsStalled) {
  const Options o = TinyOpts()
                        .WithNumCompactors(0)
                        .WithNumLevelZeroTables(1)
                        .WithNumLevelZeroTablesStall(2)
                        .WithNumMemtables(2);
  Open(o);
  std::atomic<int> acked{0};
  std::thread writer([&] {
    for (int i = 0;; ++i) {
      if (!Put(fmt::format("k{:06}", i), std::string(2000, 'v')).ok()) return;
      acked.store(i + 1);
    }
  });
  // Stuck: the flush waits for room in level 0, the queue behind it is
  // full, and the mutable memtable has taken a write since it came.
  dbImpl* d = internals(db_.get());
  while (Levels().numL0Stalls() == 0 || d->numImmutableMemtables() < 3) std::this_thread::yield();
  const int before = acked.load();
  while (acked.load() == before) std::this_thread::yield();

  auto closed = std::async(std::launch::async, [&] { return db_->Close(); });
  if (closed.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "Close does not return";
    std::_Exit(1);  // the hung threads cannot be joined
  }
  EXPECT_TRUE(closed.get().ok());
  writer.join();
  const int written = acked.load();
  Open(o);
  for (int i = 0; i < written; ++i) {
    ASSERT_EQ(GetValue(fmt::format("k{:06}", i)), std::string(2000, 'v')) << i;
  }
}

// CompactL0OnClose moves level 0's overlapping chain, from the oldest
// table, into the base level: with tables that all overlap, level 0 ends
// empty.
TEST_F(DBCompactionTest, CompactL0OnCloseEmptiesOverlappingLevelZero) {
  const Options o =
      TinyOpts().WithNumCompactors(0).WithNumLevelZeroTablesStall(50).WithNumLevelZeroTables(40);
  Open(o);
  for (int round = 0; round < 4; ++round) {
    std::unique_ptr<WriteBatch> wb = db_->NewWriteBatch();
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(
          wb->Set(fmt::format("k{:05}", i), fmt::format("v{}{}", round, std::string(100, 'x')))
              .ok());
    }
    ASSERT_TRUE(wb->Flush().ok());
  }
  Reopen(o.WithCompactL0OnClose(true));
  ASSERT_GE(db_->Levels()[0].NumTables, 2) << "nothing compacted without compactors";
  Reopen(o);  // the close compacted level 0
  EXPECT_EQ(db_->Levels()[0].NumTables, 0) << db_->LevelsToString();
  EXPECT_EQ(GetValue("k01999"), "v3" + std::string(100, 'x'));
  EXPECT_EQ(GetValue("k00000"), "v3" + std::string(100, 'x'));
}

}  // namespace
}  // namespace fendra
