#include "fendra/table/bloom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fendra::table {
namespace {

TEST(HashTest, CheckValues) {
  struct Case {
    std::string input;
    uint32_t want;
  };
  const Case cases[] = {
      {"", 0xbc9f1d34},
      {"abc", 0x855d012f},
      // Tail bytes at or above 0x80 count as unsigned.
      {"\x80\xff\xfe", 0x04137373},
      {"\xc3\xa9t\xc3\xa9\xe2\x82\xac", 0x1cfb4079},
      {"hello world", 0x008dfddb},
  };
  for (const Case& c : cases) EXPECT_EQ(Hash(c.input), c.want) << c.input;
}

TEST(BloomBitsPerKeyTest, SizingByRate) {
  struct Case {
    double fp;
    int want;
  };
  for (const Case& c : {Case{0.01, 7}, Case{0.001, 10}, Case{0.05, 5}}) {
    EXPECT_EQ(BloomBitsPerKey(1000, c.fp), c.want) << c.fp;
    EXPECT_EQ(BloomBitsPerKey(1, c.fp), c.want) << c.fp;
  }
}

std::string Key(int i) { return "key" + std::to_string(i); }

std::string FilterOver(int n, double fp) {
  std::vector<uint32_t> hashes;
  for (int i = 0; i < n; ++i) hashes.push_back(Hash(Key(i)));
  std::string f;
  appendFilter(&f, hashes, BloomBitsPerKey(n, fp));
  return f;
}

TEST(BloomTest, SmallFilterLayout) {
  // One key at the default rate: 64 bits of array, then k = 4.
  std::string f = FilterOver(1, 0.01);
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(f[8], 4);
  EXPECT_TRUE(MayContain(f, Hash(Key(0))));
  // Exactly the four probe bits of the key are set.
  uint32_t h = Hash(Key(0)), delta = (h >> 17) | (h << 15);
  std::string want(9, '\0');
  want[8] = 4;
  for (int j = 0; j < 4; ++j, h += delta) want[(h % 64) / 8] |= static_cast<char>(1 << (h % 8));
  EXPECT_EQ(f, want);
}

TEST(BloomTest, DegenerateFilters) {
  EXPECT_FALSE(MayContain("", 1));
  EXPECT_FALSE(MayContain("x", 1));
  std::string reserved(9, '\0');
  reserved[8] = 31;  // probe counts above 30 are reserved: everything may be present
  EXPECT_TRUE(MayContain(reserved, 1));
  std::string f;
  appendFilter(&f, {Hash("a")}, -3);  // negative bits per key count as 0: k clamps to 1
  EXPECT_EQ(f.size(), 9u);
  EXPECT_EQ(f[8], 1);
}

// The measured false-positive rate on absent keys matches the sizing:
// about 3.6 % at 7 bits per key (k = 4) and 0.8 % at 10 (k = 6).
TEST(BloomTest, FalsePositiveRateMatchesSizing) {
  struct Case {
    double fp;
    double want;
    double tolerance;
  };
  constexpr int kKeys = 20000;
  for (const Case& c : {Case{0.01, 0.036, 0.008}, Case{0.001, 0.008, 0.003}}) {
    std::string f = FilterOver(kKeys, c.fp);
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(MayContain(f, Hash(Key(i))));
    int positives = 0;
    constexpr int kProbes = 100000;
    for (int i = 0; i < kProbes; ++i)
      positives += MayContain(f, Hash("absent" + std::to_string(i)));
    double rate = static_cast<double>(positives) / kProbes;
    EXPECT_NEAR(rate, c.want, c.tolerance) << "rate " << c.fp;
  }
}

}  // namespace
}  // namespace fendra::table
