// The statistics of a Cache (cache.h), as a plain snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fendra::y {

// How long entries lived in the cache, in whole seconds, as counts per
// power-of-two bucket: bucket i counts lives in [Bounds[i-1], Bounds[i]).
struct LifeHistogram {
  static std::vector<int64_t> DefaultBounds();  // 1, 2, 4, ... 65536 seconds

  std::vector<int64_t> Bounds = DefaultBounds();
  std::vector<int64_t> CountPerBucket = std::vector<int64_t>(Bounds.size() + 1, 0);
  int64_t Count = 0;
  int64_t Sum = 0;  // seconds
  int64_t Min = 0;
  int64_t Max = 0;

  void Update(int64_t seconds);
  void Merge(const LifeHistogram& other);
  double Mean() const { return Count == 0 ? 0 : static_cast<double>(Sum) / Count; }
  std::string String() const;
};

// A snapshot of a cache's statistics.
struct CacheMetrics {
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t KeysAdded = 0;    // accepted Sets of a new key
  uint64_t KeysUpdated = 0;  // accepted Sets replacing a key's value
  uint64_t KeysEvicted = 0;  // entries pushed out by the budget
  uint64_t SetsRejected = 0;
  uint64_t CostAdded = 0;
  uint64_t CostEvicted = 0;
  // Lives of the entries that left by eviction, replacement or Delete.
  LifeHistogram LifeExpectancy;

  // Hits / (Hits + Misses); 0 without lookups.
  double Ratio() const;
  std::string String() const;
};

}  // namespace fendra::y
