// The engine's process-wide metrics: named integer counters and named maps
// of counters, all named "fendra_...". Registered once, before main.
//
// Updates are the callers' to skip when Options.MetricsEnabled is off; the
// registry itself always counts what it is given.
//
// They live in the toolkit so that every layer (tables, the engine core)
// can count without depending on the core.
//
// Thread-safe: counters are relaxed atomics (totals, no ordering implied);
// maps take their own mutex to find or add a key, and hold relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/y/mutex.h"

namespace fendra::metrics {

class Counter {
 public:
  explicit Counter(std::string_view name);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  std::atomic<int64_t> value_{0};
};

class CounterMap {
 public:
  explicit CounterMap(std::string_view name);
  CounterMap(const CounterMap&) = delete;
  CounterMap& operator=(const CounterMap&) = delete;

  void Add(std::string_view key, int64_t delta);
  void Set(std::string_view key, int64_t value);
  int64_t Get(std::string_view key) const FENDRA_EXCLUDES(mu_);
  std::map<std::string, int64_t> Snapshot() const FENDRA_EXCLUDES(mu_);
  const std::string& name() const { return name_; }

  // The counter under key, created at 0 when absent. It stays valid for the
  // map's life, so a hot path counting under a fixed key looks it up once
  // and then adds with one relaxed atomic add, without the map's lock.
  std::atomic<int64_t>* Slot(std::string_view key) FENDRA_EXCLUDES(mu_);

 private:
  const std::string name_;
  mutable Mutex mu_;
  // mu_ guards the map's shape; the values are relaxed atomics so that Slot
  // holders may add without the lock. std::map nodes never move.
  std::map<std::string, std::atomic<int64_t>, std::less<>> values_ FENDRA_GUARDED_BY(mu_);
};

// Lookup by name; null when there is no such metric.
Counter* FindCounter(std::string_view name);
CounterMap* FindCounterMap(std::string_view name);
std::vector<std::string> Names();

extern Counter NumReadsVlog;                  // fendra_read_num_vlog
extern Counter NumBytesReadVlog;              // fendra_read_bytes_vlog
extern Counter NumWritesVlog;                 // fendra_write_num_vlog
extern Counter NumBytesWrittenVlog;           // fendra_write_bytes_vlog
extern Counter NumBytesReadLSM;               // fendra_read_bytes_lsm
extern Counter NumBytesWrittenToL0;           // fendra_write_bytes_l0
extern CounterMap NumBytesCompactionWritten;  // fendra_write_bytes_compaction
extern CounterMap NumLSMGets;                 // fendra_get_num_lsm
extern CounterMap NumLSMBloomHits;            // fendra_hit_num_lsm_bloom_filter
extern Counter NumGetsMemtable;               // fendra_get_num_memtable
extern Counter NumGets;                       // fendra_get_num_user
extern Counter NumPuts;                       // fendra_put_num_user
extern Counter NumBytesWrittenUser;           // fendra_write_bytes_user
extern Counter NumGetsWithResults;            // fendra_get_with_result_num_user
extern Counter NumIteratorsCreated;           // fendra_iterator_num_user
extern CounterMap LSMSize;                    // fendra_size_bytes_lsm
extern CounterMap VlogSize;                   // fendra_size_bytes_vlog
extern CounterMap PendingWrites;              // fendra_write_pending_num_memtable
extern Counter NumCompactionTables;           // fendra_compaction_current_num_lsm

}  // namespace fendra::metrics
