/*
 * Gathers entry lifetimes into a histogram and renders cache statistics as text. In the cache,
 * removeLocked calls Update under the shard lock, and Metrics later folds the shards' histograms
 * into one snapshot with Merge. Nothing here takes a lock, so callers guard shared instances
 * themselves.
 */
#include "fendra/y/cache.h"

#include <fmt/format.h>

namespace fendra::y {

std::vector<int64_t> LifeHistogram::DefaultBounds() {
  std::vector<int64_t> b;
  for (int64_t s = 1; s <= 65536; s *= 2) b.push_back(s);
  return b;
}

void LifeHistogram::Update(int64_t seconds) {
  if (Count == 0 || seconds < Min) Min = seconds;
  if (Count == 0 || seconds > Max) Max = seconds;
  ++Count;
  Sum += seconds;
  // upper_bound finds the first bound above seconds, so a life equal to a bound falls in the
  // bucket that starts there: 2 and 3 both give index 2, [2, 4), while 65536 gives 17, the
  // open-ended last bucket.
  size_t i =
      static_cast<size_t>(std::upper_bound(Bounds.begin(), Bounds.end(), seconds) - Bounds.begin());
  ++CountPerBucket[i];
}

void LifeHistogram::Merge(const LifeHistogram& o) {
  // An empty histogram's Min and Max are placeholder zeros; merging them could wrongly pull Min
  // down to 0.
  if (o.Count == 0) return;
  if (Count == 0 || o.Min < Min) Min = o.Min;
  if (Count == 0 || o.Max > Max) Max = o.Max;
  Count += o.Count;
  Sum += o.Sum;
  for (size_t i = 0; i < CountPerBucket.size() && i < o.CountPerBucket.size(); ++i) {
    CountPerBucket[i] += o.CountPerBucket[i];
  }
}

std::string LifeHistogram::String() const {
  std::string out =
      fmt::format("Count: {} Min: {} Max: {} Mean: {:.2f} Buckets:", Count, Min, Max, Mean());
  for (size_t i = 0; i < CountPerBucket.size(); ++i) {
    if (CountPerBucket[i] == 0) continue;
    int64_t lo = i == 0 ? 0 : Bounds[i - 1];
    if (i < Bounds.size()) {
      out += fmt::format(" [{}, {}) {}", lo, Bounds[i], CountPerBucket[i]);
    } else {
      out += fmt::format(" [{}, inf) {}", lo, CountPerBucket[i]);
    }
  }
  return out;
}

double CacheMetrics::Ratio() const {
  uint64_t total = Hits + Misses;
  return total == 0 ? 0 : static_cast<double>(Hits) / static_cast<double>(total);
}

std::string CacheMetrics::String() const {
  return fmt::format(
      "hit: {} miss: {} keys-added: {} keys-updated: {} keys-evicted: {} cost-added: {} "
      "cost-evicted: {} sets-rejected: {} hit-ratio: {:.2f}",
      Hits, Misses, KeysAdded, KeysUpdated, KeysEvicted, CostAdded, CostEvicted, SetsRejected,
      Ratio());
}

}  // namespace fendra::y
