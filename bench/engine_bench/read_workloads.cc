#include "bench/engine_bench/read_workloads.h"

#include <atomic>
#include <thread>

#include "bench/engine_bench/harness.h"

namespace engine_bench {
namespace {

// Reads every loaded key once, in a shuffled order: the caches hold what
// they can before the timed reads.
void Warm(const Flags& f, Engine& e) {
  std::string value;
  for (int64_t k : Permutation(f.entries, 8)) {
    if (!e.Get(Key(k), &value)) Die("warm read", "a loaded key is missing: " + Key(k));
  }
}

// `reads` point reads over `threads` threads, of uniformly random loaded
// keys (or of their missing neighbours), each answer checked.
Histogram PointReads(const Flags& f, Engine& e, int threads, int64_t reads, bool missing) {
  return RunThreads(threads, [&](int t, Histogram* h) {
    ValueGen gen(static_cast<uint64_t>(200 + t));
    std::string value;
    for (int64_t i = t; i < reads; i += threads) {
      const int64_t k = gen.Uniform(f.entries);
      const std::string key = missing ? MissingKey(k) : Key(k);
      bool found = false;
      Timed(h, [&] { found = e.Get(key, &value); });
      if (found == missing) Die("read", (missing ? "found missing key " : "missing key ") + key);
    }
  });
}

void TimedPointReads(const Flags& f, Engine& e, const std::string& dir, Result* r, bool missing) {
  Warm(f, e);
  const Clock::time_point start = Clock::now();
  Histogram h = PointReads(f, e, 1, f.reads, missing);
  const int64_t bytes = missing ? 0 : f.reads * EntryBytes(f);
  SetTimed(r, f.reads, bytes, SecondsSince(start), &h);
  r->liveBytes = f.entries * EntryBytes(f);
  CloseAndMeasure(e, dir, 0, r);
}

std::string MiB(int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A full walk in key order (or reverse), counting entries and bytes.
void Walk(const Flags& f, Engine& e, const std::string& dir, Result* r, bool reverse) {
  OpenLoaded(f, e, dir, BaseConfig(f));
  std::unique_ptr<Cursor> c = e.NewCursor();
  if (c == nullptr) Die("walk", std::string(e.Name()) + " has no public iterator");
  int64_t n = 0, bytes = 0;
  const Clock::time_point start = Clock::now();
  for (reverse ? c->SeekToLast() : c->SeekToFirst(); c->Valid(); reverse ? c->Prev() : c->Next()) {
    ++n;
    bytes += static_cast<int64_t>(c->key().size() + c->value().size());
  }
  SetTimed(r, n, bytes, SecondsSince(start), nullptr);
  if (n != f.entries) Die("walk", "walked " + std::to_string(n) + " entries");
  c.reset();
  r->liveBytes = f.entries * EntryBytes(f);
  CloseAndMeasure(e, dir, 0, r);
}

}  // namespace

// Reopened, every key read once, then random reads of present keys.
void ReadRandom(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  OpenLoaded(f, e, dir, BaseConfig(f));
  TimedPointReads(f, e, dir, r, false);
}

// As ReadRandom, with a block cache of half the store's table bytes, so
// that the working set is twice the cache (the rest comes from the page
// cache: memory is far larger than the data).
void ReadRandomHalfCache(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  OpenLoaded(f, e, dir, BaseConfig(f));
  EngineConfig c = BaseConfig(f);
  c.blockCacheBytes = std::max<int64_t>(e.TableBytes() / 2, 1 << 20);
  e.Close();
  e.Open(dir, c);
  AppendNote(r, "cache " + MiB(c.blockCacheBytes));
  TimedPointReads(f, e, dir, r, false);
}

// Random reads of keys that sort among the loaded ones but were never
// written.
void ReadMissing(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  OpenLoaded(f, e, dir, BaseConfig(f));
  TimedPointReads(f, e, dir, r, true);
}

// One writer overwriting random loaded keys at --write_rate single Puts a
// second, the other --threads - 1 threads (at least one) reading random
// keys; reported: the readers' figures.
void ReadWhileWriting(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  OpenLoaded(f, e, dir, BaseConfig(f));
  Warm(f, e);
  const int readers = std::max(1, f.threads - 1);
  // Relaxed: a stop signal; the writer's figures are read after the join.
  std::atomic<bool> stop{false};
  int64_t written = 0;
  std::thread writer([&] {
    ValueGen gen(22);
    const auto period = std::chrono::nanoseconds(1000000000 / f.writeRate);
    const Clock::time_point begin = Clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_until(begin + period * written);
      e.Put(Key(gen.Uniform(f.entries)), gen.Value(static_cast<size_t>(f.valueSize)));
      ++written;
    }
  });
  const Clock::time_point start = Clock::now();
  Histogram h = PointReads(f, e, readers, f.reads, false);
  const double seconds = SecondsSince(start);
  stop.store(true, std::memory_order_relaxed);
  writer.join();
  SetTimed(r, f.reads, f.reads * EntryBytes(f), seconds, &h);
  r->liveBytes = f.entries * EntryBytes(f);
  AppendNote(r, std::to_string(readers) + (readers == 1 ? " reader, " : " readers, ") +
                    std::to_string(static_cast<int64_t>(static_cast<double>(written) / seconds)) +
                    " writes/s");
  CloseAndMeasure(e, dir, 0, r);
}

void ReadSeq(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  Walk(f, e, dir, r, false);
}

void ReadReverse(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  Walk(f, e, dir, r, true);
}

// Random seeks to loaded keys, each reading the entry it lands on and the
// --seek_nexts entries after it.
void SeekRandom(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  OpenLoaded(f, e, dir, BaseConfig(f));
  std::unique_ptr<Cursor> c = e.NewCursor();
  ValueGen gen(23);
  Histogram h;
  int64_t bytes = 0;
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < f.reads; ++i) {
    const int64_t k = gen.Uniform(f.entries);
    const std::string key = Key(k);
    Timed(&h, [&] {
      c->Seek(key);
      for (int64_t n = 0; n <= f.seekNexts && k + n < f.entries; ++n) {
        if (!c->Valid() || c->key() != Key(k + n)) Die("seek", "landed off key " + Key(k + n));
        bytes += static_cast<int64_t>(c->key().size() + c->value().size());
        if (n < f.seekNexts) c->Next();
      }
    });
  }
  SetTimed(r, f.reads, bytes, SecondsSince(start), &h);
  AppendNote(r, "seek + " + std::to_string(f.seekNexts) + " next");
  c.reset();
  r->liveBytes = f.entries * EntryBytes(f);
  CloseAndMeasure(e, dir, 0, r);
}

// Walks of every key beginning with a random 14-byte prefix (100 keys of
// 16 bytes each, fewer at the end of the key set).
void PrefixScan(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  OpenLoaded(f, e, dir, BaseConfig(f));
  std::unique_ptr<Cursor> c = e.NewCursor();
  ValueGen gen(24);
  Histogram h;
  int64_t bytes = 0, entries = 0;
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < f.prefixScans; ++i) {
    const int64_t first = gen.Uniform(f.entries) / 100 * 100;
    const std::string prefix = Key(first).substr(0, kKeySize - 2);
    int64_t n = 0;
    Timed(&h, [&] {
      for (c->SeekPrefix(prefix); c->Valid() && c->key().starts_with(prefix); c->Next()) {
        bytes += static_cast<int64_t>(c->key().size() + c->value().size());
        ++n;
      }
    });
    if (n != std::min<int64_t>(100, f.entries - first)) {
      Die("prefix scan", "found " + std::to_string(n) + " keys under " + prefix);
    }
    entries += n;
  }
  SetTimed(r, f.prefixScans, bytes, SecondsSince(start), &h);
  AppendNote(r, std::to_string(entries / f.prefixScans) + " keys per scan");
  c.reset();
  r->liveBytes = f.entries * EntryBytes(f);
  CloseAndMeasure(e, dir, 0, r);
}

// --reads random reads over the store the sustained workload left (its
// keys were drawn at random from [0, --sustained_entries), so about two in
// three exist), cold: nothing warmed, far more data than the block cache.
void SustainedRead(const Flags& f, Engine& e, const std::string& dir, Result* r) {
  e.Open(dir, BaseConfig(f));
  ValueGen gen(24);
  Histogram h;
  std::string value;
  int64_t found = 0;
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < f.reads; ++i) {
    const std::string key = Key(gen.Uniform(f.sustainedEntries));
    Timed(&h, [&] { found += e.Get(key, &value); });
  }
  SetTimed(r, f.reads, found * EntryBytes(f), SecondsSince(start), &h);
  AppendNote(r, std::to_string(found * 100 / std::max<int64_t>(1, f.reads)) + "% found");
  CloseAndMeasure(e, dir, 0, r);
}

}  // namespace engine_bench
