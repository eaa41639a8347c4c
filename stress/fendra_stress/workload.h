// Workload: the threads that run against an open database for one phase
// of a run.
//
//  - workers (Flags.threads): the operation mix of Worker;
//  - collection: RunValueLogGC with a discard ratio of 0.1 to 0.5 every
//    100 ms or so, again while it rewrites files;
//  - a racer that, while a collection runs, deletes and overwrites keys
//    whose values in the value log are old (those collection moves), so
//    that writes land between its check of a record and its copy;
//  - sync: Sync() every 100 to 300 ms; with SyncWrites off under power
//    loss, a successful Sync() raises every key's floor to what was
//    acknowledged before it began;
//  - phases: every few seconds, a purge deletes most keys, so the last
//    level shrinks and the base level moves; in long runs, now and then a
//    quiet phase of reads only, long enough for the level-0 tables to
//    grow old enough to be merged into one;
//  - a sampler of the engine's level report, for the coverage counters
//    (base-level moves, levels emptied, level 0 merged into itself).
//
// Every thread stops at Stop() or at the first failure of the run.
//
// Thread safety: Start and Stop from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fendra/db.h"
#include "stress/fendra_stress/context.h"

namespace fendra::stress {

class Workload {
 public:
  // seed: this phase's own (each thread's generator derives from it).
  Workload(Context& ctx, DB& db, uint64_t seed) : ctx_(ctx), db_(db), seed_(seed) {}
  ~Workload() { Stop(); }
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  void Start();
  // Signals every thread and joins them. Idempotent.
  void Stop();

 private:
  void RunWorker(int index);
  void RunCollector();
  void RunRacer();
  // Tells the racer whether a collection runs.
  void SetCollecting(bool on);
  bool collecting();
  void RunSyncer();
  void RunPhases();
  void RunSampler();
  // Waits d, or less when the workload stops; true when it stops.
  bool WaitFor(std::chrono::milliseconds d);
  bool stopping() const {
    return stopping_.load(std::memory_order_acquire) || ctx_.report.failed();
  }
  uint64_t ThreadSeed(uint64_t index) const;

  Context& ctx_;
  DB& db_;
  const uint64_t seed_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  // Wakes the timed threads at Stop, and the racer when a collection
  // starts.
  std::condition_variable cv_;
  bool collecting_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace fendra::stress
