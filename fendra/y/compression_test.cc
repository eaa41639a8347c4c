/*
 * Checks the size bound, round trips through both decoding paths, and the refusal of damaged or
 * oversized frames. Frame builds the inputs in a buffer of exactly the bound's size, so the round
 * trips test the bound as well.
 */
#include "fendra/y/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace fendra::y {
namespace {

std::string Compressible(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox " + std::to_string(s.size() % 97);
  s.resize(n);
  return s;
}

std::string Frame(std::string_view src, int level) {
  std::string out(ZSTDCompressBound(src.size()), '\0');
  auto n = ZSTDCompress(out.data(), out.size(), src, level);
  EXPECT_TRUE(n.ok()) << n.status();
  out.resize(*n);
  return out;
}

TEST(ZSTDTest, CompressBoundFormula) {
  // The small-input term alone: 131072 / 2048 = 64.
  EXPECT_EQ(ZSTDCompressBound(0), 64u);
  // 4096 / 256 = 16, and (131072 - 4096) / 2048 = 62.
  EXPECT_EQ(ZSTDCompressBound(4096), 4096 + 16 + 62u);
  EXPECT_EQ(ZSTDCompressBound(256 << 10), (256u << 10) + 1024);
}

TEST(ZSTDTest, RoundTripsAtEveryHintAndLevel) {
  struct Case {
    size_t size;
    size_t hint;  // exact, far too small, far too large
    int level;
  };
  // The 100000-byte case is far above twice its hint of 16, so it is streamed from 64 bytes
  // through repeated doubling; the other three fit the one-step path.
  for (const Case& c :
       {Case{4000, 4096, 1}, Case{100000, 16, 3}, Case{10, 1 << 20, 19}, Case{0, 4096, 1}}) {
    std::string src = Compressible(c.size);
    auto got = ZSTDDecompress(Frame(src, c.level), c.hint, size_t{1} << 30);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, src) << c.size;
  }
}

TEST(ZSTDTest, DamagedFramesFail) {
  std::string src = Compressible(10000);
  std::string frame = Frame(src, 1);
  struct Case {
    const char* name;
    std::string input;
    size_t maxSize;
  };
  std::string flipped = frame;
  // Frames carry no content checksum by default, so a flipped byte may still decode; this input is
  // therefore kept out of the table of certain failures.
  flipped[flipped.size() / 2] ^= 0x5a;
  for (const Case& c :
       {Case{"truncated", frame.substr(0, frame.size() / 2), 1 << 20},
        Case{"trailing bytes", frame + "xx", 1 << 20}, Case{"not a frame", "hello world", 1 << 20},
        Case{"over the limit", frame, 100}}) {
    // With a hint of 64, the 10000-byte frame is streamed. Under the limit of 100 the buffer goes
    // from 76 to 100 bytes and is then refused.
    auto got = ZSTDDecompress(c.input, 64, c.maxSize);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.status().message().rfind("failed to decompress", 0), 0u) << c.name;
  }
  // A flipped byte must not crash the decoder, whatever it yields.
  ZSTDDecompress(flipped, 64, 1 << 20).status().IgnoreError();
}

}  // namespace
}  // namespace fendra::y
