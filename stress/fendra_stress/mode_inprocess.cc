/*
 * Alternates verification and workload over one database in a single process, closing and
 * reopening it after each phase. The time check comes after the verification, so the last reopen
 * is still checked before the loop ends.
 */
#include <random>

#include <fmt/format.h>

#include "stress/fendra_stress/modes.h"
#include "stress/fendra_stress/verify.h"

namespace fendra::stress {

int RunInProcess(Context& ctx, Clock::time_point end) {
  const Options o = OptionsFor(ctx.profile, DatabaseDir(ctx.flags), ctx.log);
  std::mt19937_64 rng(Mix(ctx.flags.seed, 0x696e70726f63ULL));
  std::unique_ptr<DB> db = OpenDatabase(ctx, o, "of a new database");
  if (!db) return 1;
  for (uint64_t phase = 0;; ++phase) {
    const std::string when =
        phase == 0 ? std::string("after the first open") : fmt::format("after reopen {}", phase);
    if (!VerifyAll(ctx, *db, Basis::kFloor, /*resolve=*/true, when)) break;
    if (Remaining(end).count() == 0) break;
    const auto d = std::min(Remaining(end), std::chrono::milliseconds(1000 + rng() % 4000));
    RunWorkload(ctx, *db, Mix(ctx.flags.seed, phase), d);
    if (ctx.report.failed()) break;
    if (!CloseDatabase(ctx, db, true, fmt::format("after phase {}", phase))) break;
    ctx.counters().reopens.fetch_add(1);
    db = OpenDatabase(ctx, o, fmt::format("after close {}", phase + 1));
    if (!db) break;
  }
  // After a failed open db is null and there is nothing to close. Once a failure is on record,
  // this close is no longer required to succeed.
  if (db) CloseDatabase(ctx, db, !ctx.report.failed(), "at the end");
  return ctx.report.failed() ? 1 : 0;
}

}  // namespace fendra::stress
