/*
 * Exercises the metrics that static initialisation registered, through both the named objects and
 * the lookups. Several threads then count at once, and the exact totals show that no add was lost.
 * The metrics are shared by the whole process, so a test either measures a difference or counts
 * under a key of its own.
 */
#include "fendra/y/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fendra::metrics {
namespace {

TEST(MetricsTest, RegisteredByNameAndCountConcurrently) {
  for (const char* name : {"fendra_read_num_vlog", "fendra_write_bytes_l0", "fendra_put_num_user",
                           "fendra_compaction_current_num_lsm"}) {
    EXPECT_NE(FindCounter(name), nullptr) << name;
  }
  for (const char* name :
       {"fendra_get_num_lsm", "fendra_size_bytes_vlog", "fendra_write_pending_num_memtable"}) {
    EXPECT_NE(FindCounterMap(name), nullptr) << name;
  }
  EXPECT_EQ(FindCounter("nope"), nullptr);
  // 13 counters and 6 maps; a new metric changes this number.
  EXPECT_EQ(Names().size(), 19u);
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  for (const auto& n : Names()) EXPECT_EQ(n.rfind("fendra_", 0), 0u) << n;

  int64_t before = NumPuts.Value();
  int64_t mapBefore = NumLSMGets.Get("l0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        NumPuts.Add(1);
        NumLSMGets.Add("l0", 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(NumPuts.Value() - before, 4000);
  EXPECT_EQ(NumLSMGets.Get("l0") - mapBefore, 8000);
  PendingWrites.Set("/db", 5);
  EXPECT_EQ(PendingWrites.Snapshot().at("/db"), 5);
}

TEST(MetricsTest, SlotCountsWithoutTheMapLock) {
  std::atomic<int64_t>* slot = NumLSMGets.Slot("slot-test");
  EXPECT_EQ(slot, NumLSMGets.Slot("slot-test"));  // one counter per key
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([slot] {
      for (int i = 0; i < 1000; ++i) {
        slot->fetch_add(1, std::memory_order_relaxed);
        NumLSMGets.Add("slot-test", 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Both ways of adding reach one atomic: 4 threads * 1000 rounds * 2 adds.
  EXPECT_EQ(NumLSMGets.Get("slot-test"), 8000);
  EXPECT_EQ(NumLSMGets.Snapshot().at("slot-test"), 8000);
}

}  // namespace
}  // namespace fendra::metrics
