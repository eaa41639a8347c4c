/*
 * Drives an open database from many threads at once until told to stop. Start launches the workers
 * and five helpers: value-log collection, a racer that replaces old keys during a collection,
 * syncs, quiet or purge phases, and a sampler of level statistics. All of them watch stopping_,
 * and the collector signals the racer through collecting_. Stop and SetCollecting change these
 * flags under mu_ and notify cv_, so sleeping threads react without waiting out their time. Once
 * Stop has joined the threads, Start may run again.
 */
#include "stress/fendra_stress/workload.h"

#include <random>
#include <set>

#include "fendra/errors.h"
#include "stress/fendra_stress/operations.h"

namespace fendra::stress {

namespace {

// Background threads' generator seeds: after the workers'.
constexpr uint64_t kCollectorSeed = 1000, kSyncerSeed = 1001, kPhasesSeed = 1002, kRacerSeed = 1003;

}  // namespace

// Worker i passes its own index and the helpers pass 1000 to 1003, so the inputs stay distinct
// with up to 1000 workers.
uint64_t Workload::ThreadSeed(uint64_t index) const { return Mix(seed_, index); }

void Workload::Start() {
  // Cleared before the first thread starts, or threads launched after an earlier Stop would return
  // at once.
  stopping_.store(false, std::memory_order_release);
  for (int i = 0; i < ctx_.flags.threads; ++i) threads_.emplace_back([this, i] { RunWorker(i); });
  threads_.emplace_back([this] { RunCollector(); });
  threads_.emplace_back([this] { RunRacer(); });
  threads_.emplace_back([this] { RunSyncer(); });
  threads_.emplace_back([this] { RunPhases(); });
  threads_.emplace_back([this] { RunSampler(); });
}

void Workload::Stop() {
  {
    // Without the lock, a thread that had just found stopping() false but was not yet asleep would
    // miss the notification; RunRacer, which waits with no time limit, could then hang the join
    // below.
    std::lock_guard l(mu_);
    stopping_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// Sleeps for d unless Stop cuts it short: true when stopping, false when d has passed, so it can
// serve as a loop condition.
bool Workload::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [this] { return stopping(); });
}

void Workload::RunWorker(int index) {
  Worker w(ctx_, db_, ThreadSeed(static_cast<uint64_t>(index)));
  while (!stopping()) w.RunOne();
}

void Workload::RunCollector() {
  std::mt19937_64 rng(ThreadSeed(kCollectorSeed));
  while (!WaitFor(std::chrono::milliseconds(60 + rng() % 80))) {
    // Another file while one was rewritten, up to a few per round.
    for (int i = 0; i < 4 && !stopping(); ++i) {
      // Ranges from 0.1 to just under 0.5; a draw of 500 gives 0.1 + 0.4 * 0.5 = 0.3.
      const double ratio = 0.1 + 0.4 * static_cast<double>(rng() % 1000) / 1000.0;
      Status s;
      {
        Watchdog::Scope scope(ctx_.watchdog, "value-log collection");
        SetCollecting(true);
        s = db_.RunValueLogGC(ratio);
        SetCollecting(false);
      }
      if (s.ok()) {
        ctx_.counters().gcRewrites.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (!Is(s, ErrNoRewrite) && !Is(s, ErrRejected) &&
          !ctx_.errorsExpected.load(std::memory_order_acquire)) {
        ctx_.report.Failf("value-log collection with discard ratio {:.2f}: {}", ratio, s);
      }
      break;
    }
  }
}

void Workload::SetCollecting(bool on) {
  {
    std::lock_guard l(mu_);
    collecting_ = on;
  }
  cv_.notify_all();
}

bool Workload::collecting() {
  std::lock_guard l(mu_);
  return collecting_;
}

void Workload::RunRacer() {
  Worker w(ctx_, db_, ThreadSeed(kRacerSeed));
  for (;;) {
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return stopping() || collecting_; });
    }
    if (stopping()) return;
    // A few per collection, so that cold keys stay mostly cold.
    for (int i = 0; i < 3 && collecting(); ++i) w.ReplaceOld(64);
    std::unique_lock l(mu_);
    // Waits out the current collection, which would otherwise get a second batch of replacements.
    cv_.wait(l, [this] { return stopping() || !collecting_; });
  }
}

void Workload::RunSyncer() {
  std::mt19937_64 rng(ThreadSeed(kSyncerSeed));
  const int n = ctx_.keys.numKeys();
  std::vector<KeyState> acked(static_cast<size_t>(n));
  while (!WaitFor(std::chrono::milliseconds(100 + rng() % 200))) {
    // What was acknowledged before the Sync() began is durable after it.
    if (!ctx_.durableAcks) {
      for (int k = 0; k < n; ++k) acked[static_cast<size_t>(k)] = ctx_.state.Acked(k);
    }
    Status s;
    {
      Watchdog::Scope scope(ctx_.watchdog, "sync");
      s = db_.Sync();
    }
    if (!s.ok()) {
      if (!ctx_.errorsExpected.load(std::memory_order_acquire)) ctx_.report.Failf("sync: {}", s);
      continue;
    }
    ctx_.counters().syncs.fetch_add(1, std::memory_order_relaxed);
    // Once a power cut is flagged, an ok from Sync() no longer raises the floors.
    if (ctx_.durableAcks || ctx_.powerCut.load(std::memory_order_acquire)) continue;
    for (int k = 0; k < n; ++k) {
      KeyLocks::Guard g(ctx_.locks, {k});
      ctx_.state.RaiseFloor(k, acked[static_cast<size_t>(k)]);
    }
  }
}

void Workload::RunPhases() {
  std::mt19937_64 rng(ThreadSeed(kPhasesSeed));
  Worker w(ctx_, db_, rng());
  // Quiet phases last longer than level 0's merge age: only in runs long
  // enough to spare them.
  const bool quietAllowed = ctx_.flags.seconds >= 60;
  if (WaitFor(std::chrono::milliseconds(1000 + rng() % 2000))) return;
  do {
    if (quietAllowed && rng() % 4 == 0) {
      ctx_.quiet.store(true, std::memory_order_release);
      const bool stop = WaitFor(std::chrono::milliseconds(11000 + rng() % 2000));
      // Reset before the stop check, so that quiet does not stay on after this thread ends.
      ctx_.quiet.store(false, std::memory_order_release);
      if (stop) return;
    } else {
      w.Purge([this] { return stopping(); });
    }
  } while (!WaitFor(std::chrono::milliseconds(2000 + rng() % 3000)));
}

void Workload::RunSampler() {
  int lastBase = -1;
  std::vector<int64_t> lastSizes;
  std::set<uint64_t> merged;  // level-0 tables seen to come from merging level 0
  Counters& c = ctx_.counters();
  // A failed exchange reloads cur, so the loop ends once v is stored or the value found is at
  // least as high.
  auto raise = [](std::atomic<uint64_t>& a, uint64_t v) {
    for (uint64_t cur = a.load(); v > cur && !a.compare_exchange_weak(cur, v);) {
    }
  };
  auto lower = [](std::atomic<uint64_t>& a, uint64_t v) {
    for (uint64_t cur = a.load(); v < cur && !a.compare_exchange_weak(cur, v);) {
    }
  };
  while (!WaitFor(std::chrono::milliseconds(200))) {
    std::vector<LevelInfo> levels;
    std::vector<TableInfo> tables;
    {
      Watchdog::Scope scope(ctx_.watchdog, "level report");
      levels = db_.Levels();
      tables = db_.Tables();
    }
    for (const LevelInfo& l : levels) {
      const size_t i = static_cast<size_t>(l.Level);
      if (l.IsBaseLevel) {
        // The first base level seen is a starting point, not a move: samples of 6, 6, 5 count one
        // move. A move undone between two samples goes unnoticed.
        if (lastBase >= 0 && l.Level != lastBase) c.baseLevelMoves.fetch_add(1);
        lastBase = l.Level;
        raise(c.deepestBaseLevel, static_cast<uint64_t>(l.Level));
        lower(c.shallowestBaseLevel, static_cast<uint64_t>(l.Level));
      }
      if (l.Level == 0) raise(c.maxLevelZeroTables, static_cast<uint64_t>(l.NumTables));
      // Needs an earlier sample with data in the level; lastSizes is empty in the first round, so
      // nothing counts then.
      if (l.Level > 0 && i < lastSizes.size() && lastSizes[i] > 0 && l.Size == 0)
        c.levelsEmptied.fetch_add(1);
    }
    lastSizes.assign(levels.size(), 0);
    // Relies on the level numbers being below levels.size().
    for (const LevelInfo& l : levels) lastSizes[static_cast<size_t>(l.Level)] = l.Size;
    // Flushes number level-0 tables in the order of their data; a table
    // numbered after one holding newer data was written by merging older
    // level-0 tables into one.
    for (const TableInfo& t : tables) {
      if (t.Level != 0 || merged.contains(t.ID)) continue;
      for (const TableInfo& u : tables) {
        // If table 7 reaches version 90 and table 9 only version 50, table 9 counts; its ID goes
        // into merged, so later samples skip it.
        if (u.Level == 0 && u.ID < t.ID && u.MaxVersion > t.MaxVersion) {
          merged.insert(t.ID);
          c.levelZeroMerges.fetch_add(1);
          break;
        }
      }
    }
  }
}

}  // namespace fendra::stress
