// Unsigned LEB128 varints (the Protocol Buffers encoding): 7 bits a byte,
// least significant group first, high bit set on every byte but the last.
// At most 10 bytes for 64 bits, 5 for 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fendra::y {

inline constexpr size_t kMaxVarintLen64 = 10;
inline constexpr size_t kMaxVarintLen32 = 5;

inline size_t VarintLength(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes v at dst (room for VarintLength(v) bytes); returns the length.
inline size_t PutUvarint(char* dst, uint64_t v) {
  size_t i = 0;
  while (v >= 0x80) {
    dst[i++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  dst[i++] = static_cast<char>(v);
  return i;
}

inline void AppendUvarint(std::string* dst, uint64_t v) {
  char buf[kMaxVarintLen64];
  dst->append(buf, PutUvarint(buf, v));
}

// Reads a varint from the front of buf. Returns the bytes consumed, or 0
// when buf ends inside the varint or it overflows 64 bits.
inline size_t Uvarint(std::string_view buf, uint64_t* out) {
  uint64_t v = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < buf.size() && i < kMaxVarintLen64; ++i) {
    uint8_t b = static_cast<uint8_t>(buf[i]);
    if (i == kMaxVarintLen64 - 1 && b > 1) return 0;  // overflow
    if (b < 0x80) {
      *out = v | (static_cast<uint64_t>(b) << shift);
      return i + 1;
    }
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return 0;
}

}  // namespace fendra::y
