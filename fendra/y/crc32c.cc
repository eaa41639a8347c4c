#include "fendra/y/crc32c.h"

#include <array>
#include <cstring>

namespace fendra::y::crc32c {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;

struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};
constexpr Tables kTables;

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian host (x86-64)
  return v;
}

// The register after n zero bytes, from register c, by the slicing
// tables: eight zero bytes at a time (their lookups of data bytes are
// t[k][0] == 0), then one at a time. Evaluated at compile time; eight at
// a time keeps it well inside compilers' step limits.
constexpr uint32_t ShiftByZerosSlow(uint32_t c, size_t n) {
  const auto& t = kTables.t;
  for (; n >= 8; n -= 8) {
    c = t[7][c & 0xff] ^ t[6][(c >> 8) & 0xff] ^ t[5][(c >> 16) & 0xff] ^ t[4][c >> 24];
  }
  for (; n > 0; --n) c = t[0][c & 0xff] ^ (c >> 8);
  return c;
}

// Moving a CRC register over n zero bytes is linear in its 32 bits, so it
// is four table lookups, one per byte of the register: t[k][b] is the
// register b << 8k becomes over n zero bytes.
struct ZeroShift {
  std::array<std::array<uint32_t, 256>, 4> t{};
  constexpr explicit ZeroShift(size_t n) {
    std::array<uint32_t, 32> bit{};
    for (int j = 0; j < 32; ++j) bit[j] = ShiftByZerosSlow(uint32_t{1} << j, n);
    for (int k = 0; k < 4; ++k) {
      for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (int j = 0; j < 8; ++j) {
          if (b & (1u << j)) v ^= bit[8 * k + j];
        }
        t[k][b] = v;
      }
    }
  }
  uint32_t operator()(uint32_t c) const {
    return t[0][c & 0xff] ^ t[1][(c >> 8) & 0xff] ^ t[2][(c >> 16) & 0xff] ^ t[3][c >> 24];
  }
};

// The crc32 instruction takes three cycles and issues one a cycle, so one
// chain of them runs at a third of the core's speed. Blocks of three
// stripes are summed as three independent chains and joined after: the
// register over A then B is the register over A moved across |B| zero
// bytes, xor the register over B from zero (the CRC is linear).
constexpr size_t kLongStripe = 2048;  // bytes per stripe: 6 KiB blocks
constexpr size_t kShortStripe = 256;  // 768-byte blocks, for what is left
constexpr ZeroShift kShiftLong(kLongStripe);
constexpr ZeroShift kShiftShort(kShortStripe);

__attribute__((target("sse4.2"))) inline uint64_t ThreeStripes(uint64_t c, const char*& p,
                                                               size_t& n, size_t stripe,
                                                               const ZeroShift& shift) {
  while (n >= 3 * stripe) {
    uint64_t c1 = 0, c2 = 0;
    const char* a = p;
    const char* b = p + stripe;
    const char* d = p + 2 * stripe;
    for (size_t i = 0; i < stripe; i += 8) {
      c = __builtin_ia32_crc32di(c, Load64(a + i));
      c1 = __builtin_ia32_crc32di(c1, Load64(b + i));
      c2 = __builtin_ia32_crc32di(c2, Load64(d + i));
    }
    c = shift(shift(static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c1)) ^
        static_cast<uint32_t>(c2);
    p += 3 * stripe;
    n -= 3 * stripe;
  }
  return c;
}

__attribute__((target("sse4.2"))) uint32_t ExtendSse42(uint32_t crc, const char* p, size_t n) {
  uint64_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = __builtin_ia32_crc32qi(static_cast<uint32_t>(c), static_cast<uint8_t>(*p++));
    --n;
  }
  c = ThreeStripes(c, p, n, kLongStripe, kShiftLong);
  c = ThreeStripes(c, p, n, kShortStripe, kShiftShort);
  while (n >= 8) {
    c = __builtin_ia32_crc32di(c, Load64(p));
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = __builtin_ia32_crc32qi(static_cast<uint32_t>(c), static_cast<uint8_t>(*p++));
    --n;
  }
  return ~static_cast<uint32_t>(c);
}

bool DetectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
}  // namespace

bool HasHardware() {
  // Function-local so that callers in other static initialisers see it set.
  static const bool has = DetectHardware();
  return has;
}

uint32_t ExtendPortable(uint32_t crc, const char* p, size_t n) {
  const auto& t = kTables.t;
  uint32_t c = ~crc;
  while (n >= 8) {
    uint64_t v = Load64(p) ^ c;
    c = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
        t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = t[0][(c ^ static_cast<uint8_t>(*p++)) & 0xff] ^ (c >> 8);
    --n;
  }
  return ~c;
}

uint32_t ExtendHardware(uint32_t crc, const char* data, size_t n) {
  return ExtendSse42(crc, data, n);
}

uint32_t Extend(uint32_t crc, const char* data, size_t n) {
  return HasHardware() ? ExtendSse42(crc, data, n) : ExtendPortable(crc, data, n);
}

}  // namespace fendra::y::crc32c
