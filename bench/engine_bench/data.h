// The keys and values every engine gets, byte for byte the same.
//
// Keys are 16-byte zero-padded decimal numbers; a missing key is a present
// key's neighbour that was never written, inside the key range, so that a
// read of it must consult the bloom filters rather than only the tables'
// key ranges. Values compress to about half: a slice of random lowercase
// letters, then as many 'v's. Collector pairs are shaped like the daemon's:
// path-like keys of 26 to 34 printable bytes, JSON values of 17 to 59 bytes.
//
// Thread safety: the free functions are; a generator belongs to one thread.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/engine_bench/engine.h"

namespace engine_bench {

inline constexpr size_t kKeySize = 16;

std::string Key(int64_t i);
// Key(i) with its last digit replaced by 'x': sorts among the written keys,
// never equal to one.
std::string MissingKey(int64_t i);

// Half-compressible values, and random key numbers, from one seed.
class ValueGen {
 public:
  explicit ValueGen(uint64_t seed);
  // n bytes: n/2 random lowercase letters from a shared pool of random
  // text, then n - n/2 'v's.
  std::string Value(size_t n);
  // Uniform in [0, n).
  int64_t Uniform(int64_t n) { return static_cast<int64_t>(rng_() % static_cast<uint64_t>(n)); }

 private:
  std::mt19937_64 rng_;
};

// Batches of pairs as the collector daemon writes them.
class CollectorGen {
 public:
  explicit CollectorGen(uint64_t seed) : rng_(seed) {}
  std::vector<KV> Batch(size_t n);

 private:
  std::mt19937_64 rng_;
  int64_t step_ = 0;
};

}  // namespace engine_bench
