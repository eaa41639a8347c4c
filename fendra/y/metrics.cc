/*
 * Keeps a process-wide index from names to metric objects, filled by the metrics' own constructors
 * and read by the lookup functions. The index stores pointers only; counts live in the metrics, so
 * adding to one never takes the registry's lock. A map's updates go through Slot, which holds the
 * map's lock just long enough to find or create the counter. The definitions at the end register
 * the engine's metrics during static initialisation.
 */
#include "fendra/y/metrics.h"

namespace fendra::metrics {

namespace {

// Entries are never removed, so a registered metric must live as long as lookups can happen.
// Counters and maps have separate name spaces.
struct Registry {
  Mutex mu;
  std::map<std::string, Counter*, std::less<>> counters FENDRA_GUARDED_BY(mu);
  std::map<std::string, CounterMap*, std::less<>> maps FENDRA_GUARDED_BY(mu);
};

// Function-local: metrics are registered by other static initialisers.
Registry& registry() {
  // Never freed, so it outlives static destructors that may still look up a metric.
  static auto* r = new Registry;
  return *r;
}

}  // namespace

Counter::Counter(std::string_view name) : name_(name) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  // emplace keeps an existing entry: a second counter under the same name still counts, but
  // lookups find the first.
  r.counters.emplace(name_, this);
}

CounterMap::CounterMap(std::string_view name) : name_(name) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.maps.emplace(name_, this);
}

std::atomic<int64_t>* CounterMap::Slot(std::string_view key) {
  MutexLock lock(mu_);
  auto it = values_.find(key);
  // The key is copied into a string only when it is absent. try_emplace builds the atomic in
  // place, as it can be neither copied nor moved.
  if (it == values_.end()) it = values_.try_emplace(std::string(key), 0).first;
  return &it->second;
}

void CounterMap::Add(std::string_view key, int64_t delta) {
  // The map's lock is already released when the add runs; this holds because values_ never erases
  // a node.
  Slot(key)->fetch_add(delta, std::memory_order_relaxed);
}

void CounterMap::Set(std::string_view key, int64_t value) {
  Slot(key)->store(value, std::memory_order_relaxed);
}

int64_t CounterMap::Get(std::string_view key) const {
  MutexLock lock(mu_);
  auto it = values_.find(key);
  // Reading an absent key gives 0 without creating it, unlike Add and Set.
  return it == values_.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

std::map<std::string, int64_t> CounterMap::Snapshot() const {
  MutexLock lock(mu_);
  std::map<std::string, int64_t> out;
  // Slot holders may add during the copy, so the values need not belong to one moment.
  for (const auto& [k, v] : values_) out.emplace(k, v.load(std::memory_order_relaxed));
  return out;
}

Counter* FindCounter(std::string_view name) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  auto it = r.counters.find(name);
  return it == r.counters.end() ? nullptr : it->second;
}

CounterMap* FindCounterMap(std::string_view name) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  auto it = r.maps.find(name);
  return it == r.maps.end() ? nullptr : it->second;
}

std::vector<std::string> Names() {
  Registry& r = registry();
  MutexLock lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, c] : r.counters) out.push_back(name);
  for (const auto& [name, m] : r.maps) out.push_back(name);
  return out;
}

Counter NumReadsVlog("fendra_read_num_vlog");
Counter NumBytesReadVlog("fendra_read_bytes_vlog");
Counter NumWritesVlog("fendra_write_num_vlog");
Counter NumBytesWrittenVlog("fendra_write_bytes_vlog");
Counter NumBytesReadLSM("fendra_read_bytes_lsm");
Counter NumBytesWrittenToL0("fendra_write_bytes_l0");
CounterMap NumBytesCompactionWritten("fendra_write_bytes_compaction");
CounterMap NumLSMGets("fendra_get_num_lsm");
CounterMap NumLSMBloomHits("fendra_hit_num_lsm_bloom_filter");
Counter NumGetsMemtable("fendra_get_num_memtable");
Counter NumGets("fendra_get_num_user");
Counter NumPuts("fendra_put_num_user");
Counter NumBytesWrittenUser("fendra_write_bytes_user");
Counter NumGetsWithResults("fendra_get_with_result_num_user");
Counter NumIteratorsCreated("fendra_iterator_num_user");
CounterMap LSMSize("fendra_size_bytes_lsm");
CounterMap VlogSize("fendra_size_bytes_vlog");
CounterMap PendingWrites("fendra_write_pending_num_memtable");
Counter NumCompactionTables("fendra_compaction_current_num_lsm");

}  // namespace fendra::metrics
