#include "fendra/oracle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fendra/testing/db_fixture.h"

namespace fendra {
namespace {

class OracleTest : public testutil::DBFixture {
 protected:
  oracle& orc() { return *internals(db_.get())->oracleHandle(); }
};

TEST_F(OracleTest, FreshDatabaseReadsAtZeroAndCommitsAtOne) {
  Open(Opts());
  EXPECT_EQ(orc().nextTs(), 1u);
  auto txn = db_->NewTransaction(true);
  EXPECT_EQ(txn->ReadTs(), 0u);
  ASSERT_TRUE(txn->Set("k", "v").ok());
  ASSERT_TRUE(txn->Commit().ok());
  auto reader = db_->NewTransaction(false);
  EXPECT_EQ(reader->ReadTs(), 1u);
  auto item = reader->Get("k");
  ASSERT_TRUE(item.ok()) << item.status();
  EXPECT_EQ((*item)->Version(), 1u);
}

// T reads k (or not) and writes k; W writes k and commits before or after
// T's snapshot; then T commits.
TEST_F(OracleTest, ConflictRule) {
  struct Case {
    const char* name;
    bool detectConflicts;
    bool tReads;
    bool writerAfterSnapshot;
    bool wantConflict;
  };
  const Case cases[] = {
      {"read, written after the snapshot", true, true, true, true},
      {"write-only", true, false, true, false},
      {"detection off", false, true, true, false},
      {"written inside the snapshot", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    RemoveDir();
    Open(Opts().WithDetectConflicts(c.detectConflicts));
    auto writeK = [&] { ASSERT_TRUE(Put("k", "w").ok()); };
    if (!c.writerAfterSnapshot) writeK();
    auto t = db_->NewTransaction(true);
    if (c.tReads) {
      auto item = t->Get("k");
      EXPECT_TRUE(item.ok() || Is(item.status(), ErrKeyNotFound));
    }
    ASSERT_TRUE(t->Set("k", "t").ok());
    if (c.writerAfterSnapshot) writeK();
    const uint64_t next = orc().nextTs();
    Status s = t->Commit();
    if (c.wantConflict) {
      EXPECT_TRUE(Is(s, ErrConflict)) << s;
      EXPECT_EQ(s.message(), "Transaction Conflict. Please retry");
      EXPECT_EQ(orc().nextTs(), next) << "a conflict consumes no timestamp";
      EXPECT_EQ(GetValue("k"), "w");
    } else {
      EXPECT_TRUE(s.ok()) << s;
      EXPECT_EQ(orc().nextTs(), next + 1);
      EXPECT_EQ(GetValue("k"), "t");
    }
    if (!c.detectConflicts) {
      EXPECT_EQ(orc().numCommittedTxns(), 0u);
    }
  }
}

TEST_F(OracleTest, HistoryIsPrunedOnceOlderReadersFinish) {
  Open(Opts());
  auto reader = db_->NewTransaction(true);  // holds the read mark at 0
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Put("w" + std::to_string(i), "v").ok());
  EXPECT_EQ(orc().numCommittedTxns(), 3u) << "an open reader may still conflict with all three";
  EXPECT_EQ(orc().discardAtOrBelow(), 0u);

  reader->Discard();
  // Every reader up to the third writer's snapshot (2) is done.
  ASSERT_TRUE(orc().readMark.WaitForMark(2).ok());
  EXPECT_GE(orc().discardAtOrBelow(), 2u);
  ASSERT_TRUE(Put("w3", "v").ok());
  EXPECT_LE(orc().numCommittedTxns(), 2u) << "the writers at 1 and 2 are pruned";
  EXPECT_GE(orc().numCommittedTxns(), 1u) << "the newest commit stays";
}

// A commit that has its timestamp but is still being written (held here at
// the oracle) is inside the snapshot of every transaction begun after it.
// Such a transaction only waits for it once it looks into the database: a
// write-only one commits without waiting, a reader's Get waits and then
// sees every write of its snapshot.
TEST_F(OracleTest, OnlyReadsWaitForCommitsInFlightInsideTheSnapshot) {
  Open(Opts());
  ASSERT_TRUE(Put("k", "before").ok());
  auto held = db_->NewTransaction(true);
  uint64_t inFlight;
  {
    MutexLock l(orc().writeChLock);
    auto [ts, conflict] = orc().newCommitTs(held.get());
    ASSERT_FALSE(conflict);
    inFlight = ts;
  }

  auto writer = db_->NewTransaction(true);
  EXPECT_EQ(writer->ReadTs(), inFlight);
  ASSERT_TRUE(writer->Set("k", "after").ok());
  ASSERT_TRUE(writer->Commit().ok()) << "a write-only transaction does not wait";

  auto reader = db_->NewTransaction(false);
  EXPECT_EQ(reader->ReadTs(), inFlight + 1);
  std::atomic<bool> read{false};
  std::thread get([&] {
    auto item = reader->Get("k");
    ASSERT_TRUE(item.ok()) << item.status();
    EXPECT_EQ(*(*item)->ValueCopy(), "after");
    read = true;
  });
  while (orc().txnMark.numWaiters() == 0 && !read.load()) std::this_thread::yield();
  EXPECT_FALSE(read.load()) << "the read waits for the commit in flight";
  orc().doneCommit(inFlight);
  get.join();
  EXPECT_TRUE(read.load());
}

// Concurrent increments of one counter: each Update reads and writes it, so
// of two overlapping increments one conflicts and is retried. No increment
// is lost and readers see the counter only grow.
TEST_F(OracleTest, ConcurrentIncrementsConflictAndRetry) {
  Open(Opts());
  ASSERT_TRUE(Put("counter", "0").ok());
  constexpr int kThreads = 4, kIncrements = 50;
  std::atomic<int> conflicts{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        while (true) {
          Status s = db_->Update([](Txn* txn) {
            auto item = txn->Get("counter");
            if (!item.ok()) return item.status();
            auto v = (*item)->ValueCopy();
            if (!v.ok()) return v.status();
            return txn->Set("counter", std::to_string(std::stoi(*v) + 1));
          });
          if (s.ok()) break;
          ASSERT_TRUE(Is(s, ErrConflict)) << s;
          conflicts++;
        }
      }
    });
  }
  std::thread reader([&] {
    int last = 0;
    while (!stop.load()) {
      auto txn = db_->NewTransaction(false);
      auto first = txn->Get("counter");
      ASSERT_TRUE(first.ok());
      int a = std::stoi(*(*first)->ValueCopy());
      std::this_thread::yield();
      auto again = txn->Get("counter");
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(std::stoi(*(*again)->ValueCopy()), a) << "a snapshot does not move";
      EXPECT_GE(a, last);
      last = a;
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(GetValue("counter"), std::to_string(kThreads * kIncrements));
}

}  // namespace
}  // namespace fendra
