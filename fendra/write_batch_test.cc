/*
 * Drives write batches against a real database and checks where a batch cuts its entries into
 * transactions, which errors stick, and what can be read afterwards. The tests open a database
 * through the fixture, fill a batch, flush or cancel it, then read keys back. Cuts can't be seen
 * from outside, so they are inferred from the advance of the oracle's next timestamp or from the
 * versions of the stored entries. Limits are lowered through options or internal handles, set
 * before the batch is created, so that small inputs reach them.
 */
#include "fendra/write_batch.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "fendra/table/table_iterator.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/y/errors.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {
namespace {

class WriteBatchTest : public testutil::DBFixture {
 protected:
  // The difference between two readings tells how many commit timestamps were handed out between
  // them, which stands for the number of transactions a batch was cut into.
  uint64_t NextTs() { return internals(db_.get())->oracleHandle()->nextTs(); }

  // Stored versions of keys starting with prefix.
  size_t CountStored(std::string_view prefix) {
    size_t n = 0;
    // Each match adds 1, and a longer key that shares the prefix counts too, so a test needs a
    // prefix its other keys don't start with.
    for (const auto& [key, value] : ReadAll()) n += key.starts_with(prefix);
    return n;
  }
};

TEST_F(WriteBatchTest, MillionSmallEntriesAreAllWrittenWhenFlushReturns) {
  Open(Opts());
  constexpr int kEntries = 1000000;
  const uint64_t before = NextTs();
  auto wb = db_->NewWriteBatch();
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(wb->Set(fmt::format("big{:08}", i), fmt::format("v{}", i)).ok()) << i;
  }
  ASSERT_TRUE(wb->Flush().ok());
  // 104857 entries at most per transaction.
  EXPECT_GE(NextTs() - before, 10u) << "committed in several transactions";
  EXPECT_EQ(CountStored("big"), size_t{kEntries});
  // Besides both ends, this samples the keys around the first cut, where an entry refused by a
  // full transaction must be carried into the next. A million entries at 104857 each need at least
  // ten transactions, as nine hold only 943713.
  for (int i : {0, 1, 104856, 104857, 500000, kEntries - 1}) {
    EXPECT_EQ(GetValue(fmt::format("big{:08}", i)), fmt::format("v{}", i));
  }
}

TEST_F(WriteBatchTest, KeyTooLongIsRefusedAloneAndTheBatchGoesOn) {
  Open(Opts());
  auto wb = db_->NewWriteBatch();
  ASSERT_TRUE(wb->Set("before", "v").ok());
  // One byte over the limit. The refusal is not ErrTxnTooBig, so handleEntry returns it without
  // committing or storing it, and "before" stays pending in the same transaction.
  Status s = wb->Set(std::string(65001, 'k'), "v");
  EXPECT_TRUE(s.message().starts_with("Key with size 65001 exceeded 65000 limit. Key:\n")) << s;
  EXPECT_TRUE(wb->Error().ok()) << "not sticky";
  ASSERT_TRUE(wb->Set("after", "v").ok());
  ASSERT_TRUE(wb->Flush().ok());
  EXPECT_EQ(GetValue("before"), "v");
  EXPECT_EQ(GetValue("after"), "v");
}

TEST_F(WriteBatchTest, EntryTooBigForAnEmptyTransactionFailsTheBatch) {
  // maxBatchSize 157286; the value stays inline (below the threshold) and
  // with key, marker and overheads exceeds the limit on its own.
  Open(Opts().WithMemTableSize(1 << 20).WithValueThreshold(157286));
  auto wb = db_->NewWriteBatch();
  ASSERT_TRUE(wb->Set("small", "v").ok());
  // The first attempt finds the transaction too full, so "small" is committed; the second, in an
  // empty transaction, fails as well, and that makes the error sticky. At 157285 bytes the value
  // is one below the threshold.
  Status s = wb->Set("huge", std::string(157285, 'v'));
  EXPECT_TRUE(Is(s, ErrTxnTooBig)) << s;
  EXPECT_TRUE(Is(wb->Error(), ErrTxnTooBig));
  // Accepted only until the transaction fills; then every commit fails.
  Status filling;
  // The values alone could reach 1000000 bytes, far over 157286, so the transaction fills well
  // before the loop ends. The commit this triggers returns the stored error before sending
  // anything, which is why later00000, though accepted, is not found below.
  for (int i = 0; i < 10000 && filling.ok(); ++i) {
    filling = wb->Set(fmt::format("later{:05}", i), std::string(100, 'v'));
  }
  EXPECT_TRUE(Is(filling, ErrTxnTooBig)) << filling;
  EXPECT_TRUE(Is(wb->Flush(), ErrTxnTooBig));
  EXPECT_EQ(GetValue("small"), "v") << "committed before the failure";
  EXPECT_EQ(GetValue("later00000"), std::nullopt);
}

// With the value-log bound lowered, mixed inline and value-log entries are
// split by it; the write pipeline, which checks the same bound, refuses no
// commit.
TEST_F(WriteBatchTest, ValueLogBoundSplitsTransactions) {
  Open(SmallOpts());
  constexpr int64_t kLimit = 64 << 10;
  internals(db_.get())->setVlogRequestLimit(kLimit);
  const uint64_t before = NextTs();
  auto wb = db_->NewWriteBatch();
  int64_t total = 0;
  for (int i = 0; i < 400; ++i) {
    std::string v(i % 2 == 0 ? 3000 : 50, static_cast<char>('a' + i % 26));  // threshold 1 KiB
    total += static_cast<int64_t>(v.size());
    ASSERT_TRUE(wb->Set(fmt::format("mixed{:04}", i), v).ok());
  }
  ASSERT_TRUE(wb->Flush().ok());
  // The values sum to 200 × 3000 + 200 × 50 = 610000 bytes, and 610000 / 65536 is 9 in whole
  // numbers, so at least ten commits are expected.
  EXPECT_GT(NextTs() - before, static_cast<uint64_t>(total / kLimit));
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(GetValue(fmt::format("mixed{:04}", i)),
              std::string(i % 2 == 0 ? 3000 : 50, static_cast<char>('a' + i % 26)));
  }

  // A request beyond the bound is what sendToWriteCh would refuse.
  std::vector<Entry> tooMuch;
  // The values make 90000 bytes, over the 65536 bound. batchSet has no transaction to split them
  // or to add versions, so the keys carry a timestamp already.
  for (int i = 0; i < 30; ++i)
    tooMuch.push_back(NewEntry(y::KeyWithTs("x", 1), std::string(3000, 'x')));
  EXPECT_TRUE(Is(internals(db_.get())->batchSet(std::move(tooMuch)), ErrTxnTooBig));
}

TEST_F(WriteBatchTest, LaterWriteOfAKeyWins) {
  Open(Opts());
  auto wb = db_->NewWriteBatch();
  ASSERT_TRUE(wb->Set("k", "first").ok());
  ASSERT_TRUE(wb->Set("k", "second").ok());
  ASSERT_TRUE(wb->Set("gone", "v").ok());
  ASSERT_TRUE(wb->Delete("gone").ok());
  ASSERT_TRUE(wb->Flush().ok());
  EXPECT_EQ(GetValue("k"), "second");
  EXPECT_EQ(GetValue("gone"), std::nullopt);
  // Both writes of "k" fell into one transaction and so share one version; only the later is
  // stored.
  EXPECT_EQ(CountStored("k"), 1u);
}

TEST_F(WriteBatchTest, FinishingRules) {
  Open(Opts());
  {
    auto empty = db_->NewWriteBatch();
    EXPECT_TRUE(empty->Flush().ok());
    // The first Flush set the finished flag, so commit refuses before it asks the throttle for a
    // slot.
    EXPECT_TRUE(Is(empty->Flush(), y::ErrCommitAfterFinish));
    EXPECT_EQ(empty->Flush().message(), "Batch commit not permitted after finish");
    // Adding an entry doesn't look at the finished flag; the refusal comes from the discarded
    // transaction, hence a different error than Flush gives.
    EXPECT_TRUE(Is(empty->Set("k", "v"), ErrDiscardedTxn));
    empty->Cancel();
  }
  {
    auto cancelled = db_->NewWriteBatch();
    ASSERT_TRUE(cancelled->Set("cancelled", "v").ok());
    cancelled->Cancel();
    EXPECT_TRUE(Is(cancelled->Flush(), y::ErrCommitAfterFinish));
    EXPECT_EQ(GetValue("cancelled"), std::nullopt);
  }
  {
    auto one = db_->NewWriteBatch();
    one->SetMaxPendingTxns(1);
    // More than two full transactions (2 × 104857 = 209714), so with one slot a later commit has
    // to wait for the one before it.
    for (int i = 0; i < 300000; ++i) ASSERT_TRUE(one->Set(fmt::format("one{:06}", i), "v").ok());
    ASSERT_TRUE(one->Flush().ok());
    one->Cancel();  // after Flush: nothing more happens
    EXPECT_EQ(GetValue("one299999"), "v");
  }
}

TEST_F(WriteBatchTest, FailedCommitReachesFlush) {
  Open(Opts());
  ASSERT_TRUE(internals(db_.get())->blockWrite().ok());
  auto wb = db_->NewWriteBatch();
  // Succeeds although writes are blocked, because it only fills the transaction; the refusal
  // appears when Flush commits.
  ASSERT_TRUE(wb->Set("k", "v").ok());
  Status s = wb->Flush();
  EXPECT_TRUE(Is(s, ErrBlockedWrites)) << s;
  EXPECT_TRUE(Is(wb->Error(), ErrBlockedWrites));
  internals(db_.get())->unblockWrite();
  EXPECT_EQ(GetValue("k"), std::nullopt);
  ASSERT_TRUE(Put("k", "v").ok()) << "the database writes again";
}

// SetEntries keeps each group in one transaction and cuts the batch only
// between groups; a group too big for any transaction is split alone.
TEST_F(WriteBatchTest, SetEntriesCutsOnlyBetweenGroups) {
  // maxBatchSize 157286: fifteen entries of 10 KB (kept inline) fill a
  // transaction.
  Open(Opts().WithMemTableSize(1 << 20).WithValueThreshold(157286));
  // Six and six make 120 KB and share a transaction; six more would make 180 KB, so a cut comes
  // first. The single entry joins the third group, the forty start afresh and split, and the last
  // three fit beside their remainder.
  const std::vector<int> groups = {6, 6, 6, 1, 40, 3};
  auto wb = db_->NewWriteBatch();
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<Entry> group;
    for (int i = 0; i < groups[g]; ++i) {
      group.push_back(NewEntry(fmt::format("g{}-{:02}", g, i), std::string(10000, 'v')));
    }
    ASSERT_TRUE(wb->SetEntries(group).ok()) << g;
  }
  ASSERT_TRUE(wb->Flush().ok());

  // Entries of one transaction share its commit timestamp as their version, so the size of a
  // group's set is the number of transactions it was spread over.
  std::vector<std::set<uint64_t>> versions(groups.size());
  ASSERT_TRUE(db_->View([&](Txn* txn) {
                   for (size_t g = 0; g < groups.size(); ++g) {
                     for (int i = 0; i < groups[g]; ++i) {
                       auto item = txn->Get(fmt::format("g{}-{:02}", g, i));
                       if (!item.ok()) return item.status();
                       versions[g].insert((*item)->Version());
                     }
                   }
                   return OkStatus();
                 }).ok());
  for (size_t g : {0, 1, 2, 3, 5}) EXPECT_EQ(versions[g].size(), 1u) << "group " << g;
  EXPECT_EQ(versions[0], versions[1]) << "twelve entries fit in one transaction";
  EXPECT_LT(*versions[1].begin(), *versions[2].begin()) << "the third group came after a cut";
  EXPECT_EQ(versions[2], versions[3]);
  EXPECT_GE(versions[4].size(), 3u) << "forty entries need three transactions";
  EXPECT_LT(*versions[3].begin(), *versions[4].begin());

  // A refused entry stops the group; the entries before it stay.
  auto refusing = db_->NewWriteBatch();
  std::vector<Entry> bad;
  bad.push_back(NewEntry("ok-before", "v"));
  bad.push_back(NewEntry("!fendra!x", "v"));
  bad.push_back(NewEntry("never", "v"));
  // An invalid key is no size error, so it doesn't stick and the Flush below still commits the
  // entry before it.
  EXPECT_TRUE(Is(refusing->SetEntries(bad), ErrInvalidKey));
  ASSERT_TRUE(refusing->Flush().ok());
  EXPECT_EQ(GetValue("ok-before"), "v");
  EXPECT_EQ(GetValue("never"), std::nullopt);
}

// Batches in several threads at once, and readers beside them.
TEST_F(WriteBatchTest, ConcurrentBatches) {
  Open(SmallOpts());
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto wb = db_->NewWriteBatch();
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(
            wb->Set(fmt::format("t{}-{:06}", t, i), std::string(i % 50 == 0 ? 2000 : 20, 'v'))
                .ok());
      }
      ASSERT_TRUE(wb->Flush().ok());
    });
  }
  std::thread reader([&] {
    // Multiples of 100 are also multiples of 50, so these reads aim at the 2000-byte values.
    // Results are ignored because a key may not be written yet.
    for (int i = 0; i < 200; ++i) (void)GetValue(fmt::format("t0-{:06}", i * 100));
  });
  for (auto& t : threads) t.join();
  reader.join();
  for (int t = 0; t < kThreads; ++t) {
    // Index 19999 is no multiple of 50 and has the short value; index 0 has the long one, so both
    // sizes are checked for each thread.
    EXPECT_EQ(GetValue(fmt::format("t{}-{:06}", t, kPerThread - 1)), std::string(20, 'v'));
    EXPECT_EQ(GetValue(fmt::format("t{}-{:06}", t, 0)), std::string(2000, 'v'));
  }
}

}  // namespace
}  // namespace fendra
