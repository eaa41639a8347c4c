/*
 * Checks the byte layouts and the ordering that stored data depends on: versioned keys, varints
 * and encoded values. Exact bytes are compared where the format matters, and round trips cover the
 * decoding side. Ordering is checked twice, against hand-picked pairs and against an independent
 * model built from std::string comparison. Truncated and overflowing input must be refused rather
 * than decoded to something.
 */
#include "fendra/y/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fendra/y/value_struct.h"
#include "fendra/y/varint.h"

namespace fendra::y {
namespace {

TEST(KeysTest, VersionedKeyBytes) {
  std::string k = KeyWithTs("k", 1);
  // The complement of 1 has every bit set but the lowest, hence seven FF bytes and a final FE.
  EXPECT_EQ(k, std::string("k\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 9));
  EXPECT_EQ(ParseTs(k), 1u);
  EXPECT_EQ(ParseKey(k), "k");
  EXPECT_EQ(ParseTs(KeyWithTs("", 77)), 0u) << "an 8-byte key yields version 0";
  EXPECT_EQ(ParseTs(KeyWithTs("a", UINT64_MAX)), UINT64_MAX);
  EXPECT_EQ(ParseTs(KeyWithTs("a", 0)), 0u);
}

TEST(KeysTest, CompareKeysOrder) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // The pairs where one user key is a prefix of the other tell this order from a plain comparison
  // of whole keys: for "" against a zero byte, the latter would compare the version byte FF with
  // 00 and put the empty key last.
  Case cases[] = {
      {KeyWithTs("a", 5), KeyWithTs("a", 3), -1},   // newer first
      {KeyWithTs("a", 1), KeyWithTs("ab", 9), -1},  // user key decides before version
      {KeyWithTs("a", 3), KeyWithTs("a", 3), 0},
      {KeyWithTs("b", 9), KeyWithTs("a", 1), 1},
      {KeyWithTs("", 1), KeyWithTs(std::string(1, '\0'), 1), -1},
      {KeyWithTs("\x7f", 1), KeyWithTs("\x80", 1), -1},  // unsigned bytes
      {KeyWithTs("\xff", 1), KeyWithTs(std::string("\xff\0", 2), 1), -1},
  };
  for (const auto& c : cases) {
    int got = CompareKeys(c.a, c.b);
    // Only the sign is specified; memcmp may return any magnitude, so both directions are reduced
    // to -1, 0 or 1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    int rev = CompareKeys(c.b, c.a);
    EXPECT_EQ((rev > 0) - (rev < 0), -c.sign);
  }
}

// The word-at-a-time comparison agrees with a plain byte comparison for
// every length and every position of the first difference.
TEST(KeysTest, CompareBytesMatchesByteOrder) {
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  // The lengths sit around the edges of the comparison: 7, 8 and 9 around one word, 23 for two
  // words and a tail of 7, 64 as the last length compared by words, 65 and 100 for memcmp alone.
  for (size_t len : {0, 1, 7, 8, 9, 16, 23, 64, 65, 100}) {
    std::string base(len, '\x80');
    // Gives values from 65 to 254, on both sides of 0x80, so a delta of -1 or 1 never wraps and a
    // signed comparison would show. The delta 0x80 flips the top bit.
    for (size_t i = 0; i < len; ++i) base[i] = static_cast<char>(0x41 + i * 37 % 190);
    for (size_t pos = 0; pos < len; ++pos) {
      for (int delta : {-1, 1, 0x80}) {
        std::string other = base;
        other[pos] = static_cast<char>(static_cast<uint8_t>(other[pos]) + delta);
        ASSERT_EQ(sign(CompareBytes(base, other)), sign(std::string_view(base).compare(other)))
            << len << " " << pos << " " << delta;
      }
    }
    EXPECT_EQ(CompareBytes(base, base), 0);
    EXPECT_LT(CompareBytes(base, base + "x"), 0) << "a prefix sorts first";
    EXPECT_GT(CompareBytes(base + '\0', base), 0);
  }
}

TEST(KeysTest, SameKey) {
  EXPECT_TRUE(SameKey(KeyWithTs("abc", 1), KeyWithTs("abc", 99)));
  EXPECT_FALSE(SameKey(KeyWithTs("ab", 1), KeyWithTs("abc", 1)));
  EXPECT_FALSE(SameKey(KeyWithTs("abd", 1), KeyWithTs("abc", 1)));
}

TEST(KeysTest, SortingMatchesUserKeyThenNewestFirst) {
  std::vector<std::pair<std::string, uint64_t>> model;
  std::vector<std::string> keys;
  // "a\x80" belongs after "ab" because bytes compare unsigned; the user keys must come out as a,
  // ab, a\x80, b, ba.
  for (std::string k : {"b", "a", "ab", "a\x80", "ba"}) {
    for (uint64_t v : {1ULL, 7ULL, 300ULL}) {
      model.emplace_back(k, v);
      keys.push_back(KeyWithTs(k, v));
    }
  }
  std::sort(keys.begin(), keys.end(),
            [](const std::string& a, const std::string& b) { return CompareKeys(a, b) < 0; });
  std::sort(model.begin(), model.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second > b.second;
  });
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(ParseKey(keys[i]), model[i].first);
    EXPECT_EQ(ParseTs(keys[i]), model[i].second);
  }
}

TEST(VarintTest, Sizes) {
  struct Case {
    uint64_t v;
    size_t len;
  };
  // A varint holds 7 bits per byte, so lengths change at powers of 128: 127 fits one byte, 16383
  // two, and 2^35 needs 36 bits and so six.
  Case cases[] = {{0, 1},     {127, 1},        {128, 2},        {300, 2},        {16383, 2},
                  {16384, 3}, {UINT32_MAX, 5}, {1ULL << 35, 6}, {UINT64_MAX, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(VarintLength(c.v), c.len) << c.v;
    std::string buf;
    AppendUvarint(&buf, c.v);
    ASSERT_EQ(buf.size(), c.len);
    uint64_t back = 0;
    EXPECT_EQ(Uvarint(buf, &back), c.len);
    EXPECT_EQ(back, c.v);
    uint64_t ignored;
    // Without its last byte the encoding ends on a byte that promises another, or is empty; both
    // give 0.
    EXPECT_EQ(Uvarint(std::string_view(buf).substr(0, c.len - 1), &ignored), 0u) << "truncated";
  }
  uint64_t ignored;
  EXPECT_EQ(Uvarint(std::string(10, '\xff') + '\x01', &ignored), 0u) << "overflow";
  // Nine bytes carry 63 bits, which leaves one bit for the tenth: 1 would fit, 2 does not.
  EXPECT_EQ(Uvarint(std::string(9, '\xff') + '\x02', &ignored), 0u) << "overflow in 10th byte";
}

TEST(ValueStructTest, Encoding) {
  ValueStruct empty;
  EXPECT_EQ(empty.EncodedSize(), 3u);
  std::string out;
  empty.EncodeTo(&out);
  EXPECT_EQ(out, std::string("\0\0\0", 3));

  ValueStruct v{.Meta = 2, .UserMeta = 9, .ExpiresAt = 300, .Value = "hello"};
  EXPECT_EQ(v.EncodedSize(), 2u + 2u + 5u);
  out.clear();
  v.EncodeTo(&out);
  // 300 is 2 * 128 + 44, so the expiry is 0x2C with the continuation bit, AC, followed by 02. The
  // value follows without a length of its own.
  EXPECT_EQ(out, std::string("\x02\x09\xac\x02hello", 9));
  ValueStruct back;
  ASSERT_TRUE(back.Decode(out));
  EXPECT_EQ(back, v);
  EXPECT_EQ(back.Value.data(), out.data() + 4) << "decode aliases the buffer";

  ValueStruct bad;
  EXPECT_FALSE(bad.Decode(std::string_view("\x01", 1)));
  // Both fixed bytes are present here, but the expiry stops at a continuation byte.
  EXPECT_FALSE(bad.Decode(std::string_view("\x01\x02\x80", 3)));
  EXPECT_TRUE(bad.Value.empty());
}

}  // namespace
}  // namespace fendra::y
