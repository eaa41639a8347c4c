/*
 * Runs one child's share of kill mode on the database its predecessor left. The ready byte goes
 * out after the open and the verification have both passed, so a child that fails either one does
 * not report ready.
 */
#include <unistd.h>

#include <fmt/format.h>

#include "stress/fendra_stress/modes.h"
#include "stress/fendra_stress/verify.h"

namespace fendra::stress {

int RunKillCycle(Context& ctx, int cycle, bool final, Clock::time_point end, int readyFd) {
  const Options o = OptionsFor(ctx.profile, DatabaseDir(ctx.flags), ctx.log);
  const std::string when =
      cycle == 0 ? std::string("of a new database") : fmt::format("after kill {}", cycle);
  std::unique_ptr<DB> db = OpenDatabase(ctx, o, when);
  if (!db) return 1;
  if (!VerifyAll(ctx, *db, Basis::kFloor, /*resolve=*/true, when)) return 1;
  const char ready = 1;
  if (::write(readyFd, &ready, 1) != 1) {
    ctx.report.Fail("could not tell the supervisor that the child is ready");
    return 1;
  }
  ::close(readyFd);
  // Mixing in the cycle number gives each child its own workload from the one seed of the run.
  const uint64_t seed = Mix(ctx.flags.seed, static_cast<uint64_t>(cycle));
  if (!final) {
    // Until the supervisor's SIGKILL; returning means a failure.
    RunWorkload(ctx, *db, seed, std::chrono::hours(24));
    return 1;
  }
  // The final cycle has a deadline instead of a kill, so it can also check that a proper close
  // keeps the data.
  RunWorkload(ctx, *db, seed, Remaining(end));
  if (ctx.report.failed()) return 1;
  if (!CloseDatabase(ctx, db, true, "at the end")) return 1;
  ctx.counters().reopens.fetch_add(1);
  db = OpenDatabase(ctx, o, "after the last close");
  if (!db) return 1;
  if (!VerifyAll(ctx, *db, Basis::kFloor, /*resolve=*/true, "after the last close")) return 1;
  return CloseDatabase(ctx, db, true, "at the end") ? 0 : 1;
}

}  // namespace fendra::stress
