/*
 * Checks the arena by filling buffers with known bytes and reading them back once all are written,
 * so an overlap shows up as a wrong byte. The pool tests watch NumIdle and pointer identity to see
 * what is kept, reused or freed.
 */
#include "fendra/y/allocator_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace fendra::y {
namespace {

TEST(AllocatorTest, BuffersAreDistinctAlignedAndGrowPastTheFirstChunk) {
  Allocator a(100);
  std::vector<std::pair<char*, size_t>> bufs;
  // The first three take 8, 8 and 64 of the 104 bytes. The 24 left can't hold 1000, so that size
  // and 5000 each get an exact chunk, and the final 3 opens another.
  for (size_t n : {1, 7, 64, 1000, 5000, 3}) {
    char* p = a.Allocate(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    std::memset(p, static_cast<int>(n), n);
    bufs.emplace_back(p, n);
  }
  for (auto [p, n] : bufs) {
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], static_cast<char>(n));
  }
  EXPECT_GE(a.Allocated(), 1 + 7 + 64 + 1000 + 5000 + 3u);
  a.Reset();
  EXPECT_EQ(a.Allocated(), 0u);
  EXPECT_EQ(a.Capacity(), 104u);  // only the first chunk stays
}

TEST(AllocatorTest, ConcurrentAllocationsDoNotOverlap) {
  Allocator a(1 << 10);
  std::vector<std::thread> threads;
  std::vector<std::vector<char*>> got(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; each thread appends only to its own
    // got[t], which needs no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        char* p = a.Allocate(64);
        std::memset(p, t, 64);
        got[t].push_back(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (char* p : got[t]) {
      for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], t);
    }
  }
}

TEST(AllocatorPoolTest, KeepsAtMostItsCapacityAndReuses) {
  AllocatorPool pool(2);
  auto a = pool.Get(128);
  auto b = pool.Get(128);
  auto c = pool.Get(128);
  Allocator* first = a.get();
  pool.Return(std::move(a));
  pool.Return(std::move(b));
  pool.Return(std::move(c));  // no room: freed
  EXPECT_EQ(pool.NumIdle(), 2u);
  auto d = pool.Get(128);
  auto e = pool.Get(128);
  // Get pops the latest return first, so d receives b's allocator and e receives a's; the check
  // accepts either order.
  EXPECT_TRUE(d.get() == first || e.get() == first);
  EXPECT_EQ(pool.NumIdle(), 0u);
  pool.Release();
  pool.Return(std::move(d));  // released: freed at once
  EXPECT_EQ(pool.NumIdle(), 0u);
}

TEST(AllocatorPoolTest, ReaperFreesIdleAllocators) {
  AllocatorPool pool(8, std::chrono::milliseconds(5));
  pool.Return(pool.Get(64));
  // Freed after one or two reaper passes; poll instead of timing it.
  for (int i = 0; i < 2000 && pool.NumIdle() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.NumIdle(), 0u);
}

}  // namespace
}  // namespace fendra::y
