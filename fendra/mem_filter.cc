#include "fendra/mem_filter.h"

#include <algorithm>

namespace fendra {

memFilter::memFilter(int64_t memTableSize)
    : lines_(std::max<size_t>(
          1, static_cast<size_t>(std::max<int64_t>(memTableSize, 0)) / 8 / (8 * sizeof(line)))),
      lineArray_(new line[lines_]()) {}

uint64_t memFilter::mix(uint32_t hash) {
  // A 64-bit finaliser: the probes take bits 0 to 53 (nine each).
  uint64_t k = hash;
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

size_t memFilter::lineOf(uint64_t mixed) const {
  // The high half of a multiplicative hash of all 64 bits, scaled to the
  // line count without a division.
  const uint64_t h = (mixed * 0x9E3779B97F4A7C15ULL) >> 32;
  return static_cast<size_t>((h * lines_) >> 32);
}

void memFilter::add(uint32_t hash) {
  const uint64_t m = mix(hash);
  std::atomic<uint64_t>* words = lineArray_[lineOf(m)].words;
  for (int j = 0; j < kProbes; ++j) {
    const unsigned bit = static_cast<unsigned>(m >> (9 * j)) & 511;  // within the line's 512
    std::atomic<uint64_t>& w = words[bit / 64];
    // The only writer: a load and a store, no read-modify-write needed.
    w.store(w.load(std::memory_order_relaxed) | (uint64_t{1} << (bit % 64)),
            std::memory_order_relaxed);
  }
}

bool memFilter::mayContain(uint32_t hash) const {
  const uint64_t m = mix(hash);
  const std::atomic<uint64_t>* words = lineArray_[lineOf(m)].words;
  for (int j = 0; j < kProbes; ++j) {
    const unsigned bit = static_cast<unsigned>(m >> (9 * j)) & 511;
    if ((words[bit / 64].load(std::memory_order_relaxed) & (uint64_t{1} << (bit % 64))) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace fendra
