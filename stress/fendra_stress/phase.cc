/*
 * Carries one database through open, workload and close, each step that might hang held in a named
 * watchdog scope. OpenDatabase gives the caller the only pointer, RunWorkload borrows it, and
 * CloseDatabase leaves it null.
 */
#include "stress/fendra_stress/phase.h"

#include "stress/fendra_stress/workload.h"

namespace fendra::stress {

std::string DatabaseDir(const Flags& f) { return f.dir + "/db"; }

std::unique_ptr<DB> OpenDatabase(Context& ctx, const Options& o, const std::string& when) {
  // The lambda ends the watchdog scope when the open returns, so reporting a failure is not timed.
  StatusOr<std::unique_ptr<DB>> db = [&] {
    Watchdog::Scope scope(ctx.watchdog, "open");
    return DB::Open(o);
  }();
  if (!db.ok()) {
    ctx.report.Failf("open {} failed: {}", when, db.status());
    return nullptr;
  }
  return std::move(*db);
}

bool CloseDatabase(Context& ctx, std::unique_ptr<DB>& db, bool mustSucceed,
                   const std::string& when) {
  Status s;
  {
    Watchdog::Scope scope(ctx.watchdog, "close");
    s = db->Close();
    // Inside the scope, so a destructor that hangs is watched too.
    db.reset();
  }
  if (!s.ok() && mustSucceed) {
    ctx.report.Failf("close {} failed: {}", when, s);
    return false;
  }
  return true;
}

void RunWorkload(Context& ctx, DB& db, uint64_t seed, std::chrono::milliseconds d,
                 const std::function<void()>& interrupt) {
  Workload w(ctx, db, seed);
  w.Start();
  ctx.report.WaitFailedFor(d);
  if (interrupt) interrupt();
  // Starts only now, so neither the wait nor interrupt counts as stopping time.
  Watchdog::Scope scope(ctx.watchdog, "stopping the workload");
  w.Stop();
}

std::chrono::milliseconds Remaining(Clock::time_point end) {
  const auto now = Clock::now();
  if (now >= end) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
}

}  // namespace fendra::stress
