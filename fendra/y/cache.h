// Cache<V>: a concurrent cache of values under 64-bit keys, bounded by the
// total cost of what it holds. The engine uses two: table blocks (keyed by
// table id and block index) and decrypted table indexes (keyed by table id).
//
// Policy: sharded LRU with a strict budget per shard, approximated by
// second chance. The key's hash picks one of up to 64 shards; each shard
// keeps its entries in a list (the newest, or the last spared, at the hot
// end) and never lets their cost exceed its share of the budget, so the
// total cost is never above MaxCost, not even for a moment, whatever the
// concurrency. A hit only marks its entry as used, in the entry's hash
// slot; eviction takes the entry at the cold end, but one marked since it
// last got there is unmarked and moved to the hot end instead. A hit so
// touches one slot and the value, where moving a list node to the front on
// every hit cost three more cache misses on the point-read path. We chose
// recency because block reads in this engine are recency-driven (point
// reads hit the same hot blocks; bulk reads such as compaction bypass the
// cache), every operation stays O(1) amortised under one short shard lock,
// and its behaviour is easy to predict and to test.
// A frequency-based admission filter would protect the cache from one-off
// reads, but the reads that would pollute it already bypass it. Admission
// is by cost: a value whose cost exceeds a shard's share of the budget (or
// that arrives after Close) is refused and Set returns false; everything
// else is admitted, evicting from the cold end of its shard.
//
// Exit callback: OnExit runs exactly once for every entry the cache
// accepted, whenever it leaves for any reason (eviction, replacement under
// the same key, Delete, Clear, Close), and never for a refused Set. It runs
// on the thread that caused the exit, after that thread released the shard
// lock, so it may take its own locks but must not expect ordering with
// other callbacks.
//
// Thread-safe: every operation may be called from any thread. Each shard has
// one mutex guarding its list, map, cost and statistics; no two shard locks
// are ever held at once. Values are copied out under the shard lock (Get) or
// handed to a caller's acquire function there, so a value that leaves the
// cache concurrently is still valid while it is taken.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendra/y/cache_metrics.h"
#include "fendra/y/mutex.h"
#include "fendra/y/u64_index.h"

namespace fendra::y {

template <typename V>
class Cache {
 public:
  using ExitFunc = std::function<void(V)>;

  // Shards are only created while each can hold this much.
  static constexpr int64_t kMinShardCost = int64_t{1} << 20;
  static constexpr int kMaxShards = 64;

  // A cache with a total budget of maxCost and an optional exit callback.
  // numShards is rounded down to a power of two up to 64; 0 picks it from
  // maxCost so that each shard gets at least kMinShardCost.
  explicit Cache(int64_t maxCost, ExitFunc onExit = {}, int numShards = 0)
      : onExit_(std::move(onExit)) {
    int n = numShards;
    if (n <= 0) {
      n = 1;
      while (n < kMaxShards && maxCost / (2 * n) >= kMinShardCost) n *= 2;
    }
    n = std::clamp(static_cast<int>(std::bit_floor(static_cast<unsigned>(n))), 1, kMaxShards);
    shards_ = std::vector<Shard>(static_cast<size_t>(n));
    shardBits_ = std::countr_zero(static_cast<unsigned>(n));
    UpdateMaxCost(maxCost);
  }
  ~Cache() { Close(); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A copy of the value under key, counting a hit or a miss.
  std::optional<V> Get(uint64_t key) {
    std::optional<V> out;
    Get(key, [&out](const V& v) {
      out = v;
      return true;
    });
    return out;
  }

  // Runs acquire(value) under the shard lock when key is present; the lookup
  // is a hit when it returns true, a miss otherwise (absent key, or a value
  // that can no longer be taken). acquire must be quick and must not call
  // back into the cache.
  template <typename F>
  bool Get(uint64_t key, F&& acquire) {
    Shard& s = shardFor(key);
    MutexLock lock(s.mu);
    Slot* slot = s.map.find(key);
    if (slot == nullptr || !acquire(static_cast<const V&>(slot->value))) {
      ++s.misses;
      return false;
    }
    slot->used = true;
    ++s.hits;
    return true;
  }

  // Inserts or replaces the value under key with the given cost. Returns
  // false when refused: cost negative or above the shard's share of the
  // budget, or the cache closed. A refused value is dropped without OnExit.
  bool Set(uint64_t key, V value, int64_t cost) {
    std::vector<V> exited;
    Shard& s = shardFor(key);
    {
      MutexLock lock(s.mu);
      if (s.closed || cost < 0 || cost > s.budget) {
        ++s.rejected;
        return false;
      }
      auto now = Clock::now();
      if (Slot* slot = s.map.find(key); slot != nullptr) {
        ++s.updated;
        removeLocked(s, slot->node, now, &exited);
      } else {
        ++s.added;
      }
      while (s.used + cost > s.budget) evictLocked(s, now, &exited);
      s.lru.push_front(Entry{key, cost, now});
      s.map.insert(key, Slot{s.lru.begin(), std::move(value), false});
      s.used += cost;
      s.costAdded += static_cast<uint64_t>(cost);
    }
    runExits(exited);
    return true;
  }

  // Removes key if present (OnExit runs for it).
  void Delete(uint64_t key) {
    std::vector<V> exited;
    Shard& s = shardFor(key);
    {
      MutexLock lock(s.mu);
      Slot* slot = s.map.find(key);
      if (slot == nullptr) return;
      removeLocked(s, slot->node, Clock::now(), &exited);
    }
    runExits(exited);
  }

  // Removes every entry (OnExit runs for each); the cache stays usable.
  void Clear() { dropAll(/*close=*/false); }

  // Removes every entry and refuses all later Sets; Gets then miss.
  // Idempotent; the destructor closes.
  void Close() { dropAll(/*close=*/true); }

  int64_t MaxCost() const {
    int64_t total = 0;
    for (Shard& s : shards_) {
      MutexLock lock(s.mu);
      total += s.budget;
    }
    return total;
  }

  // Sets a new budget (> 0), split evenly over the shards; shards above
  // their new share evict down to it at once.
  void UpdateMaxCost(int64_t maxCost) {
    maxCost = std::max<int64_t>(maxCost, 0);
    const int64_t n = static_cast<int64_t>(shards_.size());
    for (int64_t i = 0; i < n; ++i) {
      std::vector<V> exited;
      Shard& s = shards_[static_cast<size_t>(i)];
      {
        MutexLock lock(s.mu);
        s.budget = maxCost / n + (i < maxCost % n ? 1 : 0);
        auto now = Clock::now();
        while (s.used > s.budget) evictLocked(s, now, &exited);
      }
      runExits(exited);
    }
  }

  // Total cost of the entries held now.
  int64_t Cost() const {
    int64_t total = 0;
    for (Shard& s : shards_) {
      MutexLock lock(s.mu);
      total += s.used;
    }
    return total;
  }

  // Number of entries held now.
  size_t Len() const {
    size_t total = 0;
    for (Shard& s : shards_) {
      MutexLock lock(s.mu);
      total += s.map.size();
    }
    return total;
  }

  int NumShards() const { return static_cast<int>(shards_.size()); }

  CacheMetrics Metrics() const {
    CacheMetrics m;
    for (Shard& s : shards_) {
      MutexLock lock(s.mu);
      m.Hits += s.hits;
      m.Misses += s.misses;
      m.KeysAdded += s.added;
      m.KeysUpdated += s.updated;
      m.KeysEvicted += s.evicted;
      m.SetsRejected += s.rejected;
      m.CostAdded += s.costAdded;
      m.CostEvicted += s.costEvicted;
      m.LifeExpectancy.Merge(s.life);
    }
    return m;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The eviction order, cold end last; the values live in the slots, so
  // that a hit reads no list node.
  struct Entry {
    uint64_t key;
    int64_t cost;
    Clock::time_point added;
  };
  using List = std::list<Entry>;

  struct Slot {
    typename List::iterator node;
    V value{};
    bool used = false;  // hit since the entry last reached the cold end
  };

  struct Shard {
    mutable Mutex mu;
    List lru FENDRA_GUARDED_BY(mu);  // inserted or given a second chance most recently first
    u64Index<Slot> map FENDRA_GUARDED_BY(mu);
    int64_t used FENDRA_GUARDED_BY(mu) = 0;
    int64_t budget FENDRA_GUARDED_BY(mu) = 0;  // this shard's share of MaxCost
    bool closed FENDRA_GUARDED_BY(mu) = false;
    uint64_t hits FENDRA_GUARDED_BY(mu) = 0;
    uint64_t misses FENDRA_GUARDED_BY(mu) = 0;
    uint64_t added FENDRA_GUARDED_BY(mu) = 0;
    uint64_t updated FENDRA_GUARDED_BY(mu) = 0;
    uint64_t evicted FENDRA_GUARDED_BY(mu) = 0;
    uint64_t rejected FENDRA_GUARDED_BY(mu) = 0;
    uint64_t costAdded FENDRA_GUARDED_BY(mu) = 0;
    uint64_t costEvicted FENDRA_GUARDED_BY(mu) = 0;
    LifeHistogram life FENDRA_GUARDED_BY(mu);
  };

  Shard& shardFor(uint64_t key) const {
    if (shardBits_ == 0) return shards_[0];
    // Fibonacci hashing: table ids and block indexes are small and dense,
    // the multiplication spreads them over the high bits.
    return shards_[(key * 0x9E3779B97F4A7C15ULL) >> (64 - shardBits_)];
  }

  void removeLocked(Shard& s, typename List::iterator it, Clock::time_point now,
                    std::vector<V>* exited) FENDRA_REQUIRES(s.mu) {
    s.life.Update(std::chrono::duration_cast<std::chrono::seconds>(now - it->added).count());
    s.used -= it->cost;
    Slot* slot = s.map.find(it->key);
    exited->push_back(std::move(slot->value));
    s.map.erase(it->key);
    s.lru.erase(it);
  }

  // Evicts the coldest entry not hit since it last reached the cold end;
  // the hit ones on the way lose their mark and move to the hot end. Ends:
  // every pass over a marked entry clears a mark. REQUIRES: s is not empty.
  void evictLocked(Shard& s, Clock::time_point now, std::vector<V>* exited) FENDRA_REQUIRES(s.mu) {
    for (;;) {
      typename List::iterator coldest = std::prev(s.lru.end());
      Slot* slot = s.map.find(coldest->key);
      if (!slot->used) break;
      slot->used = false;
      s.lru.splice(s.lru.begin(), s.lru, coldest);
    }
    ++s.evicted;
    s.costEvicted += static_cast<uint64_t>(s.lru.back().cost);
    removeLocked(s, std::prev(s.lru.end()), now, exited);
  }

  void runExits(std::vector<V>& exited) {
    if (onExit_) {
      for (V& v : exited) onExit_(std::move(v));
    }
    exited.clear();
  }

  void dropAll(bool close) {
    for (Shard& s : shards_) {
      std::vector<V> exited;
      {
        MutexLock lock(s.mu);
        if (close) s.closed = true;
        exited.reserve(s.lru.size());
        for (Entry& e : s.lru) exited.push_back(std::move(s.map.find(e.key)->value));
        s.lru.clear();
        s.map.clear();
        s.used = 0;
      }
      runExits(exited);
    }
  }

  const ExitFunc onExit_;
  mutable std::vector<Shard> shards_;
  int shardBits_ = 0;
};

}  // namespace fendra::y
