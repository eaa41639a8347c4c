// The steps every mode is made of: open a database (watched), close it
// (watched), and run a workload for a while.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "fendra/db.h"
#include "stress/fendra_stress/context.h"

namespace fendra::stress {

using Clock = std::chrono::steady_clock;

// The database's directory under the run's directory.
std::string DatabaseDir(const Flags& f);

// Opens the database at o.Dir under the watchdog; null after a failed open
// (reported: every directory a run opens must open).
std::unique_ptr<DB> OpenDatabase(Context& ctx, const Options& o, const std::string& when);

// Closes db under the watchdog and drops it. A failed close is reported
// when mustSucceed; false then.
bool CloseDatabase(Context& ctx, std::unique_ptr<DB>& db, bool mustSucceed,
                   const std::string& when);

// Runs a workload on db for d (less when a failure comes); interrupt, when
// given, runs while the workload still runs, just before it stops.
void RunWorkload(Context& ctx, DB& db, uint64_t seed, std::chrono::milliseconds d,
                 const std::function<void()>& interrupt = nullptr);

// Milliseconds from now until end, at least 0.
std::chrono::milliseconds Remaining(Clock::time_point end);

}  // namespace fendra::stress
