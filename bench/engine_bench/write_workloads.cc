#include "bench/engine_bench/write_workloads.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench/harness.h"

namespace engine_bench {
namespace {

// n entries on keys drawn uniformly from [0, keySpace) (repeats overwrite),
// batch entries per write: single Puts when batch is 1, else atomic
// batches. Live data is the distinct keys written.
void FillRandomKeys(const Flags& f, Engine& e, const std::string& dir, Result* r, int64_t n,
                    int64_t keySpace, int64_t batch) {
  e.Open(dir, BaseConfig(f));
  ValueGen gen(11);
  std::vector<bool> seen(static_cast<size_t>(keySpace));
  int64_t distinct = 0;
  auto next = [&] {
    const int64_t k = gen.Uniform(keySpace);
    if (!seen[static_cast<size_t>(k)]) {
      seen[static_cast<size_t>(k)] = true;
      ++distinct;
    }
    return KV{Key(k), gen.Value(static_cast<size_t>(f.valueSize))};
  };
  Histogram h;
  const int64_t writeStart = ProcessWriteBytes();
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < n; i += batch) {
    if (batch == 1) {
      KV kv = next();
      Timed(&h, [&] { e.Put(std::move(kv.key), std::move(kv.value)); });
      continue;
    }
    std::vector<KV> pairs;
    pairs.reserve(static_cast<size_t>(batch));
    for (int64_t j = i; j < std::min(n, i + batch); ++j) pairs.push_back(next());
    Timed(&h, [&] { e.Write(std::move(pairs)); });
  }
  SetTimed(r, n, n * EntryBytes(f), SecondsSince(start), &h);
  r->userWriteBytes = r->bytes;
  r->liveBytes = distinct * EntryBytes(f);
  CloseAndMeasure(e, dir, writeStart, r);
}

// syncEntries single synced Puts spread over `threads` writers, each on
// keys of its own.
void FillSyncWith(const Flags& f, Engine& e, const std::string& dir, Result* r, int threads) {
  EngineConfig c = BaseConfig(f);
  c.syncWrites = true;
  e.Open(dir, c);
  const int64_t perThread = std::max<int64_t>(1, f.syncEntries / threads);
  const int64_t n = perThread * threads;
  const int64_t writeStart = ProcessWriteBytes();
  const Clock::time_point start = Clock::now();
  Histogram h = RunThreads(threads, [&](int t, Histogram* th) {
    ValueGen gen(static_cast<uint64_t>(100 + t));
    for (int64_t j = 0; j < perThread; ++j) {
      std::string k = Key(j * threads + t), v = gen.Value(static_cast<size_t>(f.valueSize));
      Timed(th, [&] { e.Put(std::move(k), std::move(v)); });
    }
  });
  SetTimed(r, n, n * EntryBytes(f), SecondsSince(start), &h);
  r->userWriteBytes = r->liveBytes = r->bytes;
  AppendNote(r, threads == 1 ? "1 writer" : std::to_string(threads) + " writers");
  CloseAndMeasure(e, dir, writeStart, r);
}

// --large_mib MiB of valueSize-byte values, one Put each, timed up to a
// final sync of everything. fendra keeps them in its value log
// (--value_threshold); the others keep them in their tables.
void LargeValue(const Flags& f, Engine& e, const std::string& dir, Result* r, size_t valueSize) {
  EngineConfig c = BaseConfig(f);
  c.valueThreshold = f.valueThreshold;
  e.Open(dir, c);
  const int64_t n = std::max<int64_t>(1, (f.largeMiB << 20) / static_cast<int64_t>(valueSize));
  ValueGen gen(13);
  Histogram h;
  const int64_t writeStart = ProcessWriteBytes();
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    std::string k = Key(i), v = gen.Value(valueSize);
    Timed(&h, [&] { e.Put(std::move(k), std::move(v)); });
  }
  e.Sync();
  SetTimed(r, n, n * static_cast<int64_t>(kKeySize + valueSize), SecondsSince(start), &h);
  r->userWriteBytes = r->liveBytes = r->bytes;
  if (e.Name() == "fendra") AppendNote(r, "vthreshold " + std::to_string(f.valueThreshold));
  CloseAndMeasure(e, dir, writeStart, r);
}

}  // namespace

void FillSeq(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  e.Open(dir, BaseConfig(f));
  ValueGen gen(10);
  Histogram h;
  const int64_t writeStart = ProcessWriteBytes();
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < f.entries; ++i) {
    std::string k = Key(i), v = gen.Value(static_cast<size_t>(f.valueSize));
    Timed(&h, [&] { e.Put(std::move(k), std::move(v)); });
  }
  SetTimed(r, f.entries, f.entries * EntryBytes(f), SecondsSince(start), &h);
  r->userWriteBytes = r->liveBytes = r->bytes;
  CloseAndMeasure(e, dir, writeStart, r);
}

void FillRandom(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  FillRandomKeys(f, e, dir, r, f.entries, f.entries, 1);
}

void FillRandomBatch(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  FillRandomKeys(f, e, dir, r, f.entries, f.entries, kBatch);
}

void Sustained(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  FillRandomKeys(f, e, dir, r, f.sustainedEntries, f.sustainedEntries, kBatch);
}

// Single Puts on random keys of a loaded key set, all present already.
void Overwrite(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  OpenLoaded(f, e, dir, BaseConfig(f));
  ValueGen gen(12);
  Histogram h;
  const int64_t writeStart = ProcessWriteBytes();
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < f.entries; ++i) {
    std::string k = Key(gen.Uniform(f.entries)), v = gen.Value(static_cast<size_t>(f.valueSize));
    Timed(&h, [&] { e.Put(std::move(k), std::move(v)); });
  }
  SetTimed(r, f.entries, f.entries * EntryBytes(f), SecondsSince(start), &h);
  r->userWriteBytes = r->liveBytes = r->bytes;
  CloseAndMeasure(e, dir, writeStart, r);
}

void FillSync(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  FillSyncWith(f, e, dir, r, 1);
}

void FillSyncThreads(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  FillSyncWith(f, e, dir, r, f.syncThreads);
}

void LargeValue4K(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  LargeValue(f, e, dir, r, 4 << 10);
}

void LargeValue64K(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  LargeValue(f, e, dir, r, 64 << 10);
}

void LargeValue1M(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  LargeValue(f, e, dir, r, 1 << 20);
}

namespace {

int64_t ValueLogBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    if (f.path().extension() == ".vlog") n += static_cast<int64_t>(f.file_size());
  }
  return n;
}

}  // namespace

// Value-log collection (stores with a value log): --gc_mib values of 1 MiB
// in value-log files of 64 MiB, every other key overwritten, level 0
// compacted at the close (which counts the overwritten values as discarded
// in their files), reopened. Timed: collection at a discard ratio of 0.4
// until no file qualifies. MB/s is value-log bytes reclaimed per second.
void ValueLogGC(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  constexpr size_t kValue = 1 << 20;
  EngineConfig c = BaseConfig(f);
  c.valueThreshold = f.valueThreshold;
  c.valueLogFileBytes = 64 << 20;
  c.compactOnClose = true;
  e.Open(dir, c);
  ValueGen gen(15);
  for (int64_t i = 0; i < f.gcMiB; ++i) e.Put(Key(i), gen.Value(kValue));
  for (int64_t i = 0; i < f.gcMiB; i += 2) e.Put(Key(i), gen.Value(kValue));
  e.Close();
  e.Open(dir, c);
  const int64_t before = ValueLogBytes(dir);
  const int64_t writeStart = ProcessWriteBytes();
  const Clock::time_point start = Clock::now();
  int64_t files = 0;
  while (e.CollectValueLog(0.4)) ++files;
  const double seconds = SecondsSince(start);
  const int64_t written = ProcessWriteBytes() - writeStart;
  const int64_t reclaimed = before - ValueLogBytes(dir);
  SetTimed(r, files, reclaimed, seconds, nullptr);
  const std::string perByte =
      reclaimed > 0 ? fmt::format("{:.2f}", static_cast<double>(written) / reclaimed) : "-";
  AppendNote(r, fmt::format("{} files, {} MiB reclaimed, {} B written/B reclaimed", files,
                            reclaimed >> 20, perByte));
  r->liveBytes = f.gcMiB * static_cast<int64_t>(kKeySize + kValue);
  CloseAndMeasure(e, dir, 0, r);
}

// The daemon's flushes: batches of --collector_batch pairs, each written
// as the daemon writes it (fendra: one WriteBatch, flushed).
void Collector(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  e.Open(dir, BaseConfig(f));
  CollectorGen gen(14);
  Histogram h;
  int64_t bytes = 0;
  const int64_t writeStart = ProcessWriteBytes();
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < f.collectorPairs; i += f.collectorBatch) {
    std::vector<KV> pairs =
        gen.Batch(static_cast<size_t>(std::min(f.collectorBatch, f.collectorPairs - i)));
    for (const KV& kv : pairs) bytes += static_cast<int64_t>(kv.key.size() + kv.value.size());
    Timed(&h, [&] { e.WriteCollectorBatch(std::move(pairs)); });
  }
  SetTimed(r, f.collectorPairs, bytes, SecondsSince(start), &h);
  r->userWriteBytes = r->liveBytes = bytes;
  CloseAndMeasure(e, dir, writeStart, r);
}

}  // namespace engine_bench
