// Versioned keys and the engine's key order.
//
// A versioned key is the user key followed by 8 bytes: the big-endian
// encoding of (2^64 - 1 - version), the bitwise complement of the version.
// Complementing makes newer versions of one user key sort first.
//
//   +-------------------+-------------------------------+
//   | user key (n)      | ~version, big-endian (8)      |
//   +-------------------+-------------------------------+
//
// Key order everywhere in the engine (CompareKeys): user keys ascending as
// unsigned byte strings, then versions descending.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace fendra::y {

inline constexpr size_t kTsSize = 8;

inline void PutUint64BE(char* dst, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    dst[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}
inline uint64_t GetUint64BE(const char* src) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(src[i]);
  return v;
}
inline void PutUint32BE(char* dst, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    dst[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}
inline uint32_t GetUint32BE(const char* src) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(src[i]);
  return v;
}
inline void PutUint32LE(char* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    dst[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}
inline uint32_t GetUint32LE(const char* src) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(src[i]);
  return v;
}
inline void PutUint16LE(char* dst, uint16_t v) {
  dst[0] = static_cast<char>(v & 0xff);
  dst[1] = static_cast<char>(v >> 8);
}
inline uint16_t GetUint16LE(const char* src) {
  return static_cast<uint16_t>(static_cast<uint8_t>(src[0]) |
                               (static_cast<uint16_t>(static_cast<uint8_t>(src[1])) << 8));
}

// key followed by the complemented version.
std::string KeyWithTs(std::string_view key, uint64_t ts);

// Appends the versioned form of key to dst.
void AppendKeyWithTs(std::string* dst, std::string_view key, uint64_t ts);

// The version of a versioned key; 0 for a key of 8 bytes or fewer.
inline uint64_t ParseTs(std::string_view key) {
  if (key.size() <= kTsSize) return 0;
  return ~GetUint64BE(key.data() + key.size() - kTsSize);
}

// The user key: everything but the last 8 bytes (empty for shorter keys).
inline std::string_view ParseKey(std::string_view key) {
  if (key.size() < kTsSize) return {};
  return key.substr(0, key.size() - kTsSize);
}

// Same user key, any versions.
inline bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return ParseKey(a) == ParseKey(b);
}

// Unsigned byte-wise comparison, as std::string_view::compare: negative,
// zero or positive. Keys are short and usually differ early, so the common
// case compares eight bytes at a time as big-endian words, inline, instead
// of calling memcmp for every step of a search.
[[gnu::always_inline]] inline int CompareBytes(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  if (n <= 64) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
  }
  if (i < n) {
    int c = std::memcmp(a.data() + i, b.data() + i, n - i);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Negative, zero or positive, in the engine's key order. Forced inline: it
// is the innermost step of every search (skiplist, blocks, merges).
[[gnu::always_inline]] inline int CompareKeys(std::string_view a, std::string_view b) {
  std::string_view ua = ParseKey(a), ub = ParseKey(b);
  int c = CompareBytes(ua, ub);
  if (c != 0) return c;
  return CompareBytes(a.substr(ua.size()), b.substr(ub.size()));
}

}  // namespace fendra::y
