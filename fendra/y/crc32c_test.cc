/*
 * Checks the CRC against fixed values, then uses the portable version as the reference for the
 * hardware one. The comparisons vary length, alignment and split point, because the hardware path
 * handles leading bytes, striped blocks, words and trailing bytes in separate loops. The fixed
 * seeds make a failure repeatable.
 */
#include "fendra/y/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace fendra::y::crc32c {
namespace {

TEST(Crc32cTest, StandardCheckValues) {
  struct Case {
    std::string data;
    uint32_t crc;
  };
  Case cases[] = {
      {"", 0x00000000},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xff'), 0x62A8AB43},
      {"a", 0xC1D04330},
  };
  std::string ascending(32, '\0');
  for (int i = 0; i < 32; ++i) ascending[i] = static_cast<char>(i);
  for (const auto& c : cases) {
    // Value runs whichever implementation the CPU selects, so the portable one is also called by
    // name.
    EXPECT_EQ(Value(c.data), c.crc);
    EXPECT_EQ(ExtendPortable(0, c.data.data(), c.data.size()), c.crc);
  }
  EXPECT_EQ(Value(ascending), 0x46DD794Eu);
}

TEST(Crc32cTest, HardwareAgreesWithPortableAtEveryLengthAndAlignment) {
  if (!HasHardware()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937 rng(42);
  std::string buf(300 + 16, '\0');
  for (auto& c : buf) c = static_cast<char>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    // Lengths up to 300 stay below the smallest striped block of 768 bytes, so this covers the
    // byte and word loops.
    for (size_t len = 0; len + offset <= 300; ++len) {
      const char* p = buf.data() + offset;
      uint32_t want = ExtendPortable(0, p, len);
      ASSERT_EQ(ExtendHardware(0, p, len), want) << "offset " << offset << " len " << len;
      // Incremental form at a random split point, both implementations.
      size_t split = len == 0 ? 0 : rng() % (len + 1);
      // The second call starts at p + split, which also changes its alignment.
      EXPECT_EQ(ExtendHardware(ExtendHardware(0, p, split), p + split, len - split), want);
      EXPECT_EQ(ExtendPortable(ExtendPortable(0, p, split), p + split, len - split), want);
    }
  }
}

// Long inputs go through blocks of three stripes (768 bytes and 6 KiB)
// whose sums are joined: lengths at and around those blocks, from every
// alignment, whole and split.
TEST(Crc32cTest, HardwareAgreesWithPortableAcrossStripedBlocks) {
  if (!HasHardware()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937 rng(7);
  std::string buf((80 << 10) + 16, '\0');
  for (auto& c : buf) c = static_cast<char>(rng());
  // 1543 is two short blocks plus 7 bytes, and 6143 is one byte short of a long block. From an
  // unaligned start up to 7 bytes are consumed first, so 768 bytes no longer fill a block there.
  for (size_t len : {767, 768, 769, 1543, 6143, 6144, 6145, 6144 + 768 + 9, 3 * 6144 + 2 * 768,
                     65536, 65536 + 777, 80 << 10}) {
    for (size_t offset = 0; offset < 8; ++offset) {
      const char* p = buf.data() + offset;
      uint32_t want = ExtendPortable(0, p, len);
      ASSERT_EQ(ExtendHardware(0, p, len), want) << "offset " << offset << " len " << len;
      size_t split = rng() % (len + 1);
      EXPECT_EQ(ExtendHardware(ExtendHardware(0, p, split), p + split, len - split), want);
    }
  }
}

}  // namespace
}  // namespace fendra::y::crc32c
