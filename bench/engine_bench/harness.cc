/*
 * Shared steps of a workload's run: fill a store, drive worker threads, and put the figures into a
 * Result. OpenLoaded leaves a reopened store filled by Load, the workload times its own phase and
 * hands the numbers to SetTimed, and CloseAndMeasure comes last because it closes the engine.
 */
#include "bench/engine_bench/harness.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace engine_bench {

EngineConfig BaseConfig(const Flags& f) {
  EngineConfig c;
  c.blockCacheBytes = f.cacheMiB << 20;
  return c;
}

Histogram RunThreads(int n, const std::function<void(int, Histogram*)>& fn) {
  // Sized once before any thread starts, so the pointers handed out stay valid; each thread
  // records into its own element and needs no lock.
  std::vector<Histogram> hs(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int t = 0; t < n; ++t) threads.emplace_back(fn, t, &hs[static_cast<size_t>(t)]);
  for (std::thread& t : threads) t.join();
  Histogram all;
  for (const Histogram& h : hs) all.Merge(h);
  return all;
}

std::vector<int64_t> Permutation(int64_t n, uint64_t seed) {
  std::vector<int64_t> p(static_cast<size_t>(n));
  std::iota(p.begin(), p.end(), 0);
  std::mt19937_64 rng(seed);
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

void Load(Engine& e, const Flags& f, int64_t n, uint64_t seed) {
  const std::vector<int64_t> order = Permutation(n, seed);
  ValueGen gen(seed);
  for (int64_t i = 0; i < n; i += kBatch) {
    std::vector<KV> batch;
    batch.reserve(static_cast<size_t>(kBatch));
    // The last batch may be short: n = 2500 gives 1000, 1000 and 500.
    for (int64_t j = i; j < std::min(n, i + kBatch); ++j) {
      batch.push_back(
          KV{Key(order[static_cast<size_t>(j)]), gen.Value(static_cast<size_t>(f.valueSize))});
    }
    e.Write(std::move(batch));
  }
}

void OpenLoaded(const Flags& f, Engine& e, const std::string& dir, const EngineConfig& config) {
  e.Open(dir, BaseConfig(f));
  Load(e, f, f.entries, 7);
  e.FlushMemtable();
  e.Close();
  e.Open(dir, config);
}

void SetTimed(Result* r, int64_t ops, int64_t bytes, double seconds, const Histogram* h) {
  r->ops = ops;
  r->bytes = bytes;
  r->seconds = seconds;
  if (h != nullptr && h->Count() > 0) {
    r->hasLatency = true;
    r->p50 = h->PercentileMicros(0.5);
    r->p99 = h->PercentileMicros(0.99);
    r->p999 = h->PercentileMicros(0.999);
  }
}

void AppendNote(Result* r, const std::string& text) {
  if (text.empty()) return;
  std::string note = r->note;
  note += note.empty() ? text : ", " + text;
  // The note is a fixed array, so longer text is cut to leave room for the terminator.
  const size_t n = std::min(note.size(), sizeof(r->note) - 1);
  std::memcpy(r->note, note.data(), n);
  r->note[n] = '\0';
}

void CloseAndMeasure(Engine& e, const std::string& dir, int64_t writeStart, Result* r) {
  // Read before Close, since an engine may need its open store to answer, as LevelDB's does.
  AppendNote(r, e.Note());
  e.Close();
  // Taken after Close so that what closing writes is counted too.
  if (r->userWriteBytes > 0) r->diskWriteBytes = ProcessWriteBytes() - writeStart;
  r->dirBytes = DirBytes(dir);
}

}  // namespace engine_bench
