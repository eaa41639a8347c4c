// The memtable's hot paths: the skiplist at 1M entries against a
// std::map behind a mutex (the familiar yardstick), and memtable Put (log
// append plus skiplist insert) with and without encryption.
//
// Skiplist workload: 16-byte user keys (24-byte versioned keys), 100-byte
// values, inserted in one fixed random order by one writer; point gets of
// present keys in another random order; one full iteration. The arena is
// sized for the run (200 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fendra/key_registry.h"
#include "fendra/memtable.h"
#include "fendra/options.h"
#include "fendra/skl/skl.h"
#include "fendra/y/keys.h"

namespace {

using fendra::y::ValueStruct;

// Times a skiplist and a locked std::map on the same million keys, then a memtable that also
// writes a log. W() builds the keys and the lookup order once, and the benchmarks share them
// read-only, so their results can be compared. Reading benchmarks fill their index before the
// timed loop, while inserting ones start from an empty index in each iteration. Containers are
// emptied under PauseTiming where their teardown would otherwise be timed.
constexpr size_t kEntries = 1'000'000;
// 209.7 million bytes. Keys and values take 124 of them (a million times 24 + 100), which leaves
// about 85 for the list's own overhead.
constexpr int64_t kArenaSize = 200LL << 20;

struct Workload {
  std::vector<std::string> keys;  // versioned, in insertion order
  std::vector<size_t> getOrder;   // indexes into keys
  std::string value = std::string(100, 'v');

  Workload() {
    // Both generators have fixed seeds, so the keys and the two orders are the same in every run.
    std::mt19937_64 rng(1);
    keys.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) {
      std::string user(16, '\0');
      // With 26^16 possible keys a repeat is practically ruled out. The iteration benchmarks
      // depend on that, as they expect exactly kEntries entries.
      for (char& c : user) c = static_cast<char>('a' + rng() % 26);
      // All keys get version 1; version 2 is left for the writer in GetsWhileInserting.
      keys.push_back(fendra::y::KeyWithTs(user, 1));
    }
    getOrder.resize(kEntries);
    std::iota(getOrder.begin(), getOrder.end(), 0);
    // A shuffle of its own, so that gets don't visit entries in the order they were inserted.
    std::shuffle(getOrder.begin(), getOrder.end(), std::mt19937_64(2));
  }
};

// Built at the first call and kept until exit. Initialization of a function's static is
// thread-safe.
const Workload& W() {
  static const Workload w;
  return w;
}

ValueStruct Val(std::string_view v) {
  ValueStruct vs;
  vs.Value = v;
  return vs;
}

// Inserts version 1 of all keys. A caller that adds more entries has to pass a larger arena.
fendra::y::Ref<fendra::skl::Skiplist> FilledList(int64_t arenaSize = kArenaSize) {
  fendra::y::Ref<fendra::skl::Skiplist> l = fendra::skl::NewSkiplist(arenaSize);
  for (const auto& k : W().keys) l->Put(k, Val(W().value));
  return l;
}

void BM_SkiplistInsert(benchmark::State& state) {
  const Workload& w = W();
  for (auto _ : state) {
    state.PauseTiming();
    fendra::y::Ref<fendra::skl::Skiplist> l = fendra::skl::NewSkiplist(kArenaSize);
    state.ResumeTiming();
    for (const auto& k : w.keys) l->Put(k, Val(w.value));
    state.PauseTiming();
    // Must be read before the reset releases the list.
    state.counters["arena_MiB"] = static_cast<double>(l->MemSize()) / (1 << 20);
    // Without this the list would be released at the end of the loop body, after timing has
    // resumed.
    l.reset();
    state.ResumeTiming();
  }
  // Items are entries and not iterations, so the reported rate is inserts per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_SkiplistInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same keys as write requests of 1000 entries (a transaction's batch),
// each request inserted in key order, as the memtable inserts a request.
void BM_SkiplistInsertSortedBatches(benchmark::State& state) {
  const Workload& w = W();
  constexpr size_t kBatch = 1000;
  // A copy, since the shared workload must keep its order for the other benchmarks. Sorting is
  // done before the timed loop.
  std::vector<std::string> sorted = w.keys;
  for (size_t i = 0; i < sorted.size(); i += kBatch) {
    // Only the 1000 keys within a batch are ordered; the batches still cover the whole key range
    // one after another. CompareKeys supplies the order of versioned keys.
    std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(i),
              sorted.begin() + static_cast<std::ptrdiff_t>(std::min(i + kBatch, sorted.size())),
              [](const std::string& a, const std::string& b) {
                return fendra::y::CompareKeys(a, b) < 0;
              });
  }
  for (auto _ : state) {
    state.PauseTiming();
    fendra::y::Ref<fendra::skl::Skiplist> l = fendra::skl::NewSkiplist(kArenaSize);
    state.ResumeTiming();
    for (size_t i = 0; i < sorted.size(); i += kBatch) {
      const size_t end = std::min(i + kBatch, sorted.size());
      for (size_t j = i; j < end; ++j) l->Put(sorted[j], Val(w.value));
    }
    state.PauseTiming();
    l.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_SkiplistInsertSortedBatches)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkiplistGet(benchmark::State& state) {
  const Workload& w = W();
  fendra::y::Ref<fendra::skl::Skiplist> l = FilledList();
  for (auto _ : state) {
    for (size_t i : w.getOrder) {
      ValueStruct v = l->Get(w.keys[i]);
      // Keeps the compiler from dropping the lookup as unused.
      benchmark::DoNotOptimize(v.Value.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_SkiplistGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkiplistIterate(benchmark::State& state) {
  fendra::y::Ref<fendra::skl::Skiplist> l = FilledList();
  for (auto _ : state) {
    fendra::skl::UniIterator it = l->NewUniIterator(false);
    size_t n = 0;
    for (it.Rewind(); it.Valid(); it.Next()) {
      benchmark::DoNotOptimize(it.Value().Value.data());
      ++n;
    }
    // A list that lost entries would finish sooner and look faster, so a short pass is reported as
    // an error.
    if (n != kEntries) state.SkipWithError("lost entries");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_SkiplistIterate)->Unit(benchmark::kMillisecond)->UseRealTime();

struct LockedMap {
  std::mutex mu;
  std::map<std::string, std::string> m;
};

void FillMap(LockedMap& lm) {
  for (const auto& k : W().keys) {
    // Locked once per insert and not once for the fill, so BM_MapInsert includes the cost of the
    // mutex.
    std::lock_guard l(lm.mu);
    lm.m[k] = W().value;
  }
}

void BM_MapInsert(benchmark::State& state) {
  for (auto _ : state) {
    auto lm = std::make_unique<LockedMap>();
    FillMap(*lm);
    state.PauseTiming();
    // Freeing a million map nodes takes time of its own and is kept out of the insert figure.
    lm.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MapGet(benchmark::State& state) {
  const Workload& w = W();
  LockedMap lm;
  FillMap(lm);
  for (auto _ : state) {
    for (size_t i : w.getOrder) {
      std::lock_guard l(lm.mu);
      // FillMap stored all these keys, so the result is used without a test for end().
      auto it = lm.m.find(w.keys[i]);
      benchmark::DoNotOptimize(it->second.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_MapGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MapIterate(benchmark::State& state) {
  LockedMap lm;
  FillMap(lm);
  for (auto _ : state) {
    // One lock for the whole pass, unlike the gets, which lock per key.
    std::lock_guard l(lm.mu);
    size_t n = 0;
    for (const auto& [k, v] : lm.m) {
      benchmark::DoNotOptimize(v.data());
      ++n;
    }
    if (n != kEntries) state.SkipWithError("lost entries");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_MapIterate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same gets while one writer keeps inserting fresh keys: what the
// skiplist is for. Its readers never wait; the map's wait for the writer.
template <typename Index>
void GetsWhileInserting(benchmark::State& state, Index& index) {
  const Workload& w = W();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // A new version of every key, once: a bounded amount of arena.
    for (size_t i = 0; i < kEntries && !stop.load(std::memory_order_relaxed); ++i) {
      index.put(fendra::y::KeyWithTs(fendra::y::ParseKey(w.keys[i]), 2), w.value);
    }
  });
  for (auto _ : state) {
    for (size_t i : w.getOrder) benchmark::DoNotOptimize(index.get(w.keys[i]));
  }
  // Relaxed reads in the writer are enough, as the flag hands over no data. The join must come
  // before returning, because the writer uses index, which belongs to the caller.
  stop.store(true);
  writer.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

struct ListIndex {
  // Twice the usual arena, since the writer may add a second version of all million keys.
  fendra::y::Ref<fendra::skl::Skiplist> l = FilledList(2 * kArenaSize);
  void put(const std::string& k, const std::string& v) { l->Put(k, Val(v)); }
  const char* get(const std::string& k) { return l->Get(k).Value.data(); }
};

struct MapIndex {
  LockedMap lm;
  MapIndex() { FillMap(lm); }
  void put(const std::string& k, const std::string& v) {
    std::lock_guard l(lm.mu);
    lm.m[k] = v;
  }
  const char* get(const std::string& k) {
    std::lock_guard l(lm.mu);
    // The pointer stays valid after the lock is released: map nodes don't move, and the writer
    // adds new keys without changing this value.
    return lm.m.find(k)->second.data();
  }
};

void BM_SkiplistGetWhileInserting(benchmark::State& state) {
  ListIndex index;
  GetsWhileInserting(state, index);
}
BENCHMARK(BM_SkiplistGetWhileInserting)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MapGetWhileInserting(benchmark::State& state) {
  MapIndex index;
  GetsWhileInserting(state, index);
}
BENCHMARK(BM_MapGetWhileInserting)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memtable Put with the default 64 MiB memtable: each iteration fills a
// fresh memtable (log and skiplist) until it reports full. Arg: encryption.
void BM_MemtablePut(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process number keeps concurrent runs apart; leftovers under the same name are removed
  // first.
  fs::path dir = fs::temp_directory_path() / ("skl_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fendra::Options opt = fendra::DefaultOptions(dir.string()).WithLogger(nullptr);
  if (state.range(0)) opt = opt.WithEncryptionKey(std::string(32, 'k')).WithIndexCacheSize(1 << 20);
  if (!fendra::checkAndSetOptions(opt).ok()) {
    state.SkipWithError("options");
    return;
  }
  fendra::KeyRegistryOptions ko;
  ko.Dir = opt.Dir;
  ko.EncryptionKey = opt.EncryptionKey;
  auto registry = fendra::OpenKeyRegistry(ko).value();
  // Lives outside the loop and is passed by pointer, so the number carries over from one memtable
  // to the next.
  uint32_t nextFid = 1;
  const Workload& w = W();
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fendra::memTableRef mt = *fendra::newMemTable(opt, registry.get(), &nextFid);
    state.ResumeTiming();
    // Fullness ends the loop, not a count of keys. The index starts at 0 for each memtable and
    // would wrap to the first key after a million.
    for (size_t i = 0; !mt->isFull(); i = (i + 1) % kEntries) {
      if (!mt->Put(w.keys[i], Val(w.value)).ok()) state.SkipWithError("put");
      // Counts 24 + 100 = 124 bytes per Put, without log or skiplist overhead, so the rate is that
      // of user data.
      bytes += static_cast<int64_t>(w.keys[i].size() + w.value.size());
    }
    state.PauseTiming();
    // Releases the memtable while timing is paused, so that only the Puts are measured.
    mt.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  fs::remove_all(dir);
}
// Arg(0) runs without encryption, Arg(1) with it.
BENCHMARK(BM_MemtablePut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
