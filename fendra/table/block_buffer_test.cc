/*
 * Checks that pooled and heap buffers hold their full size, get reused by class, survive moves and
 * stay apart between threads. The pool is process-wide, so buffers freed by one test may serve a
 * later one. Overlap shows up by filling buffers and reading them back.
 */
#include "fendra/table/block_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace fendra::table {
namespace {

TEST(BlockBufferTest, SizesAtTheClassEdgesHoldTheirBytes) {
  // 256 ends the first class and 257 starts the second; 65536 is the last pooled size, so 65537
  // comes from the heap.
  for (size_t size : {size_t{0}, size_t{1}, kBlockClassBytes, kBlockClassBytes + 1, size_t{4096},
                      kMaxPooledBlock, kMaxPooledBlock + 1}) {
    SCOPED_TRACE(size);
    blockBuffer b(size);
    ASSERT_EQ(b.size(), size);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b.pooled(), kPoolsBlockBuffers && size <= kMaxPooledBlock);
    std::memset(b.data(), 0x5a, size);
    EXPECT_EQ(b.view(), std::string(size, 0x5a));
  }
}

TEST(BlockBufferTest, AReleasedBufferServesTheNextOfItsClassOnly) {
  if (!kPoolsBlockBuffers)
    GTEST_SKIP() << "AddressSanitizer builds take every buffer from the heap";
  char* first;
  {
    blockBuffer b(4000);
    first = b.data();
  }
  // 4200 rounds up to 4352 bytes, one class above b's 4096, so b's freed buffer stays on its list
  // for sameClass.
  blockBuffer otherClass(4200);
  EXPECT_NE(otherClass.data(), first);
  blockBuffer sameClass(3900);  // 3841..4096 share a class
  EXPECT_EQ(sameClass.data(), first);
}

TEST(BlockBufferTest, MovedBuffersReleaseOnce) {
  blockBuffer a(100);
  std::memcpy(a.data(), "abc", 3);
  blockBuffer b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.view().substr(0, 3), "abc");
  blockBuffer c(200);
  // c still owns its 200-byte buffer, which the assignment must release first.
  c = std::move(b);
  EXPECT_EQ(c.size(), 100u);
  EXPECT_EQ(c.view().substr(0, 3), "abc");
}

// Threads taking and giving back buffers of mixed classes never see one
// another's bytes change under them.
TEST(BlockBufferTest, ConcurrentUseKeepsBuffersApart) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::vector<blockBuffer> held;
      for (int i = 0; i < 2000; ++i) {
        blockBuffer b(static_cast<size_t>(1000 + (i * 37 + t * 11) % 6000));
        std::memset(b.data(), t, b.size());
        held.push_back(std::move(b));
        if (held.size() > 16) {
          for (const blockBuffer& h : held) {
            ASSERT_EQ(h.view(), std::string(h.size(), static_cast<char>(t)));
          }
          // Erasing shifts the younger buffers down by move assignment and frees eight that other
          // threads may take at once.
          held.erase(held.begin(), held.begin() + 8);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace fendra::table
