/*
 * Maps key numbers to names and back, and makes values whose length and bytes can be recomputed
 * from key, generation and threshold. MakeValue takes its length from ValueSize and its filler
 * from Mix; DecodeValue reads key and generation from the header, then rebuilds the value and
 * compares. Writer and reader must therefore use the same threshold.
 */
#include "stress/fendra_stress/key_space.h"

#include <charconv>

#include <fmt/format.h>

namespace fendra::stress {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr uint64_t kGenMask = (uint64_t{1} << 40) - 1;

}  // namespace

uint64_t Mix(uint64_t a, uint64_t b) {
  uint64_t z = a * 0x9e3779b97f4a7c15ULL + b + 0x632be59bd9b4e5f5ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

KeySpace::KeySpace(int numKeys, int groupSize) : numKeys_(numKeys), groupSize_(groupSize) {}

int KeySpace::groupEnd(int group) const {
  const int end = (group + 1) * groupSize_;
  return end < numKeys_ ? end : numKeys_;
}

std::string KeySpace::Key(int key) const {
  return fmt::format("g{:04d}/k{:06d}", groupOf(key), key);
}

std::string KeySpace::GroupPrefix(int group) const { return fmt::format("g{:04d}/", group); }

std::optional<int> KeySpace::KeyIndex(std::string_view key) const {
  // "g" 4 digits "/k" 6 digits.
  if (key.size() != 13 || key[0] != 'g' || key[5] != '/' || key[6] != 'k') return std::nullopt;
  int group = 0, index = 0;
  auto g = std::from_chars(key.data() + 1, key.data() + 5, group);
  auto k = std::from_chars(key.data() + 7, key.data() + 13, index);
  if (g.ec != std::errc() || g.ptr != key.data() + 5 || k.ec != std::errc() ||
      k.ptr != key.data() + 13) {
    return std::nullopt;
  }
  // With groups of 20 keys, key 245 belongs to group 12; the same number under another group's
  // prefix is refused.
  if (index < 0 || index >= numKeys_ || groupOf(index) != group) return std::nullopt;
  return index;
}

// For a threshold of 1024 the four bands give 0 to 511, 1016 to 1032, 1024 to 4095 and 8192 to
// 16383 bytes, and results below the header size become 8. The threshold must be at least 8, or t
// - 8 wraps.
size_t ValueSize(int key, uint64_t gen, int64_t threshold) {
  const uint64_t h = Mix(static_cast<uint64_t>(key), gen);
  const uint64_t r = h % 100, s = h >> 8;
  const uint64_t t = static_cast<uint64_t>(threshold);
  uint64_t n;
  if (r < 35) {
    n = s % (t / 2);  // inline
  } else if (r < 50) {
    n = t - 8 + s % 17;  // either side of the threshold
  } else if (r < 95) {
    n = t + s % (3 * t);  // value log
  } else {
    n = 8 * t + s % (8 * t);  // large
  }
  return n < kHeaderSize ? kHeaderSize : static_cast<size_t>(n);
}

std::string MakeValue(int key, uint64_t gen, int64_t threshold) {
  const size_t n = ValueSize(key, gen, threshold);
  std::string v(n, '\0');
  // Key 3 at gen 5 gives the bytes 05 00 00 00 00 03 00 00. The key has 24 bits, so numbers must
  // stay below 16777216.
  const uint64_t head = (gen & kGenMask) | (static_cast<uint64_t>(key) << 40);
  for (size_t i = 0; i < kHeaderSize; ++i) v[i] = static_cast<char>(head >> (8 * i));
  // Four words repeated: random enough to tell writes apart, and
  // compressible, as real values often are.
  uint64_t words[4];
  for (uint64_t w = 0; w < 4; ++w) words[w] = Mix(head, w);
  for (size_t i = kHeaderSize; i < n; ++i) {
    const size_t j = i - kHeaderSize;
    v[i] = static_cast<char>(words[(j / 8) % 4] >> (8 * (j % 8)));
  }
  return v;
}

DecodedValue DecodeValue(std::string_view value, int64_t threshold) {
  DecodedValue d;
  if (value.size() < kHeaderSize) return d;
  uint64_t head = 0;
  for (size_t i = 0; i < kHeaderSize; ++i)
    head |= static_cast<uint64_t>(static_cast<unsigned char>(value[i])) << (8 * i);
  d.gen = head & kGenMask;
  d.key = static_cast<int>(head >> 40);
  // Generation 0 is refused as no write's; comparing with the rebuilt value covers length and
  // filler at once.
  d.valid = d.gen != 0 && value == MakeValue(d.key, d.gen, threshold);
  return d;
}

}  // namespace fendra::stress
