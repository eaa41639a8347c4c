#include "fendra/y/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace fendra::y {
namespace {

// A value that knows which Set made it, so exits can be matched to Sets.
struct Tagged {
  uint64_t id = 0;
  int64_t cost = 0;
};

// A single-shard cache whose exits are recorded in order.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(100); }

  void Make(int64_t maxCost) {
    cache_ = std::make_unique<Cache<Tagged>>(
        maxCost, [this](Tagged t) { exits_.push_back(t.id); }, /*numShards=*/1);
  }
  bool Put(uint64_t key, uint64_t id, int64_t cost) { return cache_->Set(key, {id, cost}, cost); }
  std::optional<uint64_t> IdAt(uint64_t key) {
    auto v = cache_->Get(key);
    if (!v) return std::nullopt;
    return v->id;
  }

  std::vector<uint64_t> exits_;  // outlives the cache, whose Close still reports exits
  std::unique_ptr<Cache<Tagged>> cache_;
};

TEST_F(CacheTest, GetSetDeleteAndReplace) {
  EXPECT_FALSE(IdAt(1));
  ASSERT_TRUE(Put(1, 10, 5));
  EXPECT_EQ(IdAt(1), 10u);
  ASSERT_TRUE(Put(1, 11, 7));  // replacement: the old value exits
  EXPECT_EQ(exits_, std::vector<uint64_t>{10});
  EXPECT_EQ(IdAt(1), 11u);
  EXPECT_EQ(cache_->Cost(), 7);
  cache_->Delete(1);
  EXPECT_EQ(exits_, (std::vector<uint64_t>{10, 11}));
  EXPECT_FALSE(IdAt(1));
  cache_->Delete(1);  // absent: nothing exits
  EXPECT_EQ(exits_.size(), 2u);
  EXPECT_EQ(cache_->Cost(), 0);
}

TEST_F(CacheTest, EvictsLeastRecentlyUsedWithinBudget) {
  ASSERT_TRUE(Put(1, 1, 40));
  ASSERT_TRUE(Put(2, 2, 40));
  EXPECT_TRUE(IdAt(1));        // 1 is now the most recently used
  ASSERT_TRUE(Put(3, 3, 40));  // needs room: 2 goes
  EXPECT_EQ(exits_, std::vector<uint64_t>{2});
  EXPECT_TRUE(IdAt(1));
  EXPECT_FALSE(IdAt(2));
  EXPECT_TRUE(IdAt(3));
  EXPECT_LE(cache_->Cost(), cache_->MaxCost());
  CacheMetrics m = cache_->Metrics();
  EXPECT_EQ(m.KeysEvicted, 1u);
  EXPECT_EQ(m.CostEvicted, 40u);
  EXPECT_EQ(m.LifeExpectancy.Count, 1);
}

TEST_F(CacheTest, AHitProtectsAnEntryForOnePassOnly) {
  ASSERT_TRUE(Put(1, 1, 40));
  ASSERT_TRUE(Put(2, 2, 40));
  EXPECT_TRUE(IdAt(1));
  ASSERT_TRUE(Put(3, 3, 40));  // 1 is spared, 2 goes
  ASSERT_TRUE(Put(4, 4, 40));  // 1 was not hit again: now it is the coldest
  EXPECT_EQ(exits_, (std::vector<uint64_t>{2, 1}));
  EXPECT_TRUE(IdAt(3));
  EXPECT_TRUE(IdAt(4));
}

TEST_F(CacheTest, RefusedSetsNeverExit) {
  struct Case {
    const char* name;
    int64_t cost;
  };
  for (const Case& c : {Case{"above budget", 101}, Case{"negative", -1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Put(7, 7, c.cost));
    EXPECT_FALSE(IdAt(7));
  }
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(cache_->Metrics().SetsRejected, 2u);

  ASSERT_TRUE(Put(1, 1, 100));  // exactly the budget fits
  cache_->Close();
  EXPECT_EQ(exits_, std::vector<uint64_t>{1});
  EXPECT_FALSE(Put(2, 2, 1));  // closed: refused, no exit
  EXPECT_FALSE(IdAt(2));
  cache_->UpdateMaxCost(500);  // a new budget does not reopen it
  EXPECT_FALSE(Put(2, 2, 1));
  cache_->Close();
  EXPECT_EQ(exits_, std::vector<uint64_t>{1});
}

TEST_F(CacheTest, ClearEmptiesButKeepsServing) {
  ASSERT_TRUE(Put(1, 1, 10));
  ASSERT_TRUE(Put(2, 2, 10));
  cache_->Clear();
  EXPECT_EQ(exits_.size(), 2u);
  EXPECT_EQ(cache_->Len(), 0u);
  EXPECT_TRUE(Put(3, 3, 10));
  EXPECT_EQ(IdAt(3), 3u);
}

TEST_F(CacheTest, LoweringTheBudgetEvictsAtOnce) {
  for (uint64_t k = 1; k <= 5; ++k) ASSERT_TRUE(Put(k, k, 20));
  cache_->UpdateMaxCost(50);
  EXPECT_EQ(cache_->MaxCost(), 50);
  EXPECT_LE(cache_->Cost(), 50);
  EXPECT_EQ(exits_, (std::vector<uint64_t>{1, 2, 3}));  // the oldest go first
}

TEST_F(CacheTest, HitRatioAndAcquireThatDeclines) {
  ASSERT_TRUE(Put(1, 1, 1));
  EXPECT_TRUE(IdAt(1));
  EXPECT_FALSE(IdAt(2));
  // A value that can no longer be taken counts as a miss.
  EXPECT_FALSE(cache_->Get(1, [](const Tagged&) { return false; }));
  CacheMetrics m = cache_->Metrics();
  EXPECT_EQ(m.Hits, 1u);
  EXPECT_EQ(m.Misses, 2u);
  EXPECT_NEAR(m.Ratio(), 1.0 / 3, 1e-9);
  EXPECT_NE(m.String().find("hit-ratio: 0.33"), std::string::npos);
}

TEST(CacheShardsTest, ShardCountFollowsBudget) {
  struct Case {
    int64_t maxCost;
    int want;
  };
  for (const Case& c : {Case{1000, 1}, Case{4 << 20, 4}, Case{256 << 20, 64}}) {
    Cache<int> cache(c.maxCost);
    EXPECT_EQ(cache.NumShards(), c.want) << c.maxCost;
    EXPECT_EQ(cache.MaxCost(), c.maxCost);
  }
}

// Many threads set, get and delete at once: the total cost never exceeds
// the budget, and every accepted value exits exactly once by the end.
TEST(CacheConcurrencyTest, CostBoundAndExitsHoldUnderContention) {
  constexpr int64_t kMaxCost = 8 << 20;
  std::mutex mu;
  std::map<uint64_t, int> exitCount;  // guarded by mu
  std::atomic<uint64_t> nextId{1};
  std::atomic<int64_t> accepted{0};
  Cache<Tagged> cache(
      kMaxCost,
      [&](Tagged t) {
        std::lock_guard lock(mu);
        ++exitCount[t.id];
      },
      /*numShards=*/8);
  std::atomic<bool> overBudget{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 20000; ++i) {
        uint64_t key = rng() % 2000;
        switch (rng() % 8) {
          case 0:
            cache.Delete(key);
            break;
          case 1:
          case 2:
            cache.Get(key).reset();
            break;
          default: {
            // Costs up to 1.5 x a shard's share, so some Sets are refused.
            int64_t cost = static_cast<int64_t>(rng() % (kMaxCost / 8 * 3 / 2 / 64)) * 64;
            uint64_t id = nextId.fetch_add(1, std::memory_order_relaxed);
            if (cache.Set(key, {id, cost}, cost)) accepted.fetch_add(1, std::memory_order_relaxed);
          }
        }
        if (i % 512 == 0 && cache.Cost() > kMaxCost) overBudget = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overBudget);
  EXPECT_LE(cache.Cost(), kMaxCost);
  cache.Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(static_cast<int64_t>(exitCount.size()), accepted.load());
  for (const auto& [id, n] : exitCount) ASSERT_EQ(n, 1) << "value " << id;
}

TEST(LifeHistogramTest, BucketsByPowerOfTwo) {
  LifeHistogram h;
  for (int64_t s : {0, 1, 3, 100}) h.Update(s);
  EXPECT_EQ(h.Count, 4);
  EXPECT_EQ(h.Sum, 104);
  EXPECT_EQ(h.Min, 0);
  EXPECT_EQ(h.Max, 100);
  EXPECT_EQ(h.CountPerBucket[0], 1);  // [0, 1)
  EXPECT_EQ(h.CountPerBucket[1], 1);  // [1, 2)
  EXPECT_EQ(h.CountPerBucket[2], 1);  // [2, 4)
  EXPECT_EQ(h.CountPerBucket[7], 1);  // [64, 128)
}

}  // namespace
}  // namespace fendra::y
