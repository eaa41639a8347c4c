#include "fendra/mem_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace fendra {
namespace {

// Sized for a 1 MiB memtable: 256 lines, 131,072 bits.
constexpr int64_t kMemTableSize = 1 << 20;

TEST(MemFilterTest, NoFalseNegativesAndFewFalsePositives) {
  struct Case {
    const char* name;
    int keys;
    double maxFalsePositive;
  };
  // 16 and 8 bits per key: about 0.1% and 2% in theory, a little more for
  // the blocking.
  for (const Case& c : {Case{"sparse", 8192, 0.01}, Case{"crowded", 16384, 0.05}}) {
    SCOPED_TRACE(c.name);
    memFilter f(kMemTableSize);
    std::mt19937 rng(7);
    std::vector<uint32_t> added;
    for (int i = 0; i < c.keys; ++i) added.push_back(static_cast<uint32_t>(rng()));
    for (uint32_t h : added) f.add(h);
    for (uint32_t h : added) ASSERT_TRUE(f.mayContain(h)) << h;
    int positives = 0;
    const int probes = 100000;
    for (int i = 0; i < probes; ++i) positives += f.mayContain(static_cast<uint32_t>(rng()));
    EXPECT_LT(static_cast<double>(positives) / probes, c.maxFalsePositive);
  }
}

TEST(MemFilterTest, TinyBudgetStillFilters) {
  memFilter f(0);  // one line
  f.add(42);
  EXPECT_TRUE(f.mayContain(42));
  int positives = 0;
  for (uint32_t h = 1000; h < 2000; ++h) positives += f.mayContain(h);
  EXPECT_LT(positives, 100);
}

// A reader that learns of a hash through a release store (as a read learns
// its timestamp after the write it covers) always finds it, while the
// writer goes on adding.
TEST(MemFilterTest, ReadersSeeWhatWasPublishedBeforeThem) {
  memFilter f(kMemTableSize);
  constexpr uint32_t kN = 20000;
  std::atomic<uint32_t> published{0};
  std::thread writer([&] {
    for (uint32_t i = 0; i < kN; ++i) {
      f.add(i * 2654435761u);
      published.store(i + 1, std::memory_order_release);
    }
  });
  uint32_t misses = 0;
  for (uint32_t seen = 0; seen < kN;) {
    seen = published.load(std::memory_order_acquire);
    for (uint32_t i = seen > 64 ? seen - 64 : 0; i < seen; ++i) {
      misses += !f.mayContain(i * 2654435761u);
    }
  }
  writer.join();
  EXPECT_EQ(misses, 0u);
}

}  // namespace
}  // namespace fendra
