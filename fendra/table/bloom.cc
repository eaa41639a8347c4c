/*
 * Builds and queries Bloom filters over 32-bit key hashes. appendFilter writes a bit array
 * followed by one byte holding the probe count, and MayContain recovers both from the filter's
 * bytes alone. The two must derive the same bit positions from a hash, or stored keys would be
 * reported absent.
 */
#include "fendra/table/bloom.h"

#include <algorithm>
#include <cmath>

#include "fendra/y/keys.h"

namespace fendra::table {

uint32_t Hash(std::string_view b) {
  constexpr uint32_t seed = 0xbc9f1d34;
  constexpr uint32_t m = 0xc6a4a793;
  uint32_t h = seed ^ (static_cast<uint32_t>(b.size()) * m);
  size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) {
    h += y::GetUint32LE(b.data() + i);
    h *= m;
    h ^= h >> 16;
  }
  // The tail bytes are unsigned: a byte of 0x80 or more adds its own value,
  // not a sign-extended one.
  const auto* rest = reinterpret_cast<const uint8_t*>(b.data() + i);
  switch (b.size() - i) {
    case 3:
      h += static_cast<uint32_t>(rest[2]) << 16;
      [[fallthrough]];
    case 2:
      h += static_cast<uint32_t>(rest[1]) << 8;
      [[fallthrough]];
    case 1:
      h += rest[0];
      h *= m;
      h ^= h >> 24;
      break;
    default:
      break;
  }
  return h;
}

int BloomBitsPerKey(int numEntries, double fp) {
  constexpr double ln2 = 0.69314718056;
  double n = std::max(numEntries, 1);  // the sizing does not depend on n
  double size = -1 * n * std::log(fp) / (ln2 * ln2);
  // n cancels out, leaving log2(1/fp) rounded up: fp 0.01 gives about 6.64, so 7.
  double locs = std::ceil(ln2 * size / n);
  return static_cast<int>(locs);
}

void appendFilter(std::string* dst, const std::vector<uint32_t>& keyHashes, int bitsPerKey) {
  bitsPerKey = std::max(bitsPerKey, 0);
  // 0.69 is about ln 2: the probe count that minimises false positives.
  uint32_t k = static_cast<uint32_t>(static_cast<double>(bitsPerKey) * 0.69);
  // At least one probe, since zero would match every key; at most 30, since MayContain answers
  // true for anything larger.
  k = std::clamp<uint32_t>(k, 1, 30);

  uint64_t nBits = static_cast<uint64_t>(keyHashes.size()) * static_cast<uint64_t>(bitsPerKey);
  nBits = std::max<uint64_t>(nBits, 64);
  uint64_t nBytes = (nBits + 7) / 8;
  // Rounded to whole bytes because MayContain computes the modulus from the byte count: 100 keys
  // at 7 bits need 700 bits, stored as 88 bytes, so 704.
  nBits = nBytes * 8;

  size_t start = dst->size();
  dst->resize(start + nBytes + 1, '\0');
  auto* filter = reinterpret_cast<uint8_t*>(dst->data() + start);
  for (uint32_t h : keyHashes) {
    // The hash rotated right by 17 is the step between probes, so one hash yields all k positions;
    // the additions wrap at 32 bits.
    uint32_t delta = (h >> 17) | (h << 15);
    for (uint32_t j = 0; j < k; ++j) {
      uint64_t bitPos = h % nBits;
      filter[bitPos / 8] |= static_cast<uint8_t>(1u << (bitPos % 8));
      h += delta;
    }
  }
  filter[nBytes] = static_cast<uint8_t>(k);
}

bool MayContain(std::string_view f, uint32_t h) {
  // Without a byte of bits nBits would be 0 and the modulo undefined.
  if (f.size() < 2) return false;
  const auto* filter = reinterpret_cast<const uint8_t*>(f.data());
  uint32_t k = filter[f.size() - 1];
  if (k > 30) return true;  // reserved for other encodings
  uint64_t nBits = 8 * static_cast<uint64_t>(f.size() - 1);
  uint32_t delta = (h >> 17) | (h << 15);
  for (uint32_t j = 0; j < k; ++j) {
    uint64_t bitPos = h % nBits;
    // One clear bit proves the key was not added; all set means only that it may have been.
    if ((filter[bitPos / 8] & (1u << (bitPos % 8))) == 0) return false;
    h += delta;
  }
  return true;
}

}  // namespace fendra::table
