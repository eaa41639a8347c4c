// The pieces every workload is made of: the aligned configuration, the
// load of a key set, per-call timing, worker threads, and the measurements
// around a store's close.
//
// Thread safety: Timed and the histograms are per thread; RunThreads joins
// every thread it starts before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bench/engine_bench/data.h"
#include "bench/engine_bench/engine.h"
#include "bench/engine_bench/flags.h"
#include "bench/engine_bench/measure.h"
#include "bench/engine_bench/result.h"

namespace engine_bench {

// Entries of one atomic write batch in the batch workloads and loads.
inline constexpr int64_t kBatch = 1000;

// Bytes of one small entry: key and value.
inline int64_t EntryBytes(const Flags& f) { return static_cast<int64_t>(kKeySize) + f.valueSize; }

// The aligned settings with the block cache of --cache_mib.
EngineConfig BaseConfig(const Flags& f);

// Runs op and records how long it took.
template <typename Fn>
void Timed(Histogram* h, Fn&& op) {
  const Clock::time_point start = Clock::now();
  op();
  h->Record(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Runs fn(thread index, its histogram) on n threads and returns the merged
// histogram once all have ended.
Histogram RunThreads(int n, const std::function<void(int, Histogram*)>& fn);

// Writes keys [0, n) once each, in a shuffled order, in atomic batches of
// kBatch entries (untimed set-up of the read and overwrite workloads).
void Load(Engine& e, const Flags& f, int64_t n, uint64_t seed);

// Opens dir with the loaded key set [0, f.entries) in tables, reopened
// with config: loads, turns the memtable into tables, closes and reopens.
void OpenLoaded(const Flags& f, Engine& e, const std::string& dir, const EngineConfig& config);

// A shuffled order of [0, n).
std::vector<int64_t> Permutation(int64_t n, uint64_t seed);

// The timed phase's figures.
void SetTimed(Result* r, int64_t ops, int64_t bytes, double seconds, const Histogram* h);
void AppendNote(Result* r, const std::string& text);

// Ends a run: appends the engine's note, closes the store, and records the
// bytes written since writeStart (a ProcessWriteBytes reading; ignored
// when r->userWriteBytes is 0) and the directory's size.
void CloseAndMeasure(Engine& e, const std::string& dir, int64_t writeStart, Result* r);

}  // namespace engine_bench
