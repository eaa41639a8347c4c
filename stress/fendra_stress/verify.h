// Full verification of an open database against the expected state.
//
// Every key is read by a point read, all in one snapshot, and the whole
// key space is scanned forward and in reverse in later snapshots. Each
// key is judged against its expected state (Basis: acked, or floor after a
// crash), and the scans must agree with the point reads, but for values
// expiring meanwhile. With resolve, the state found by the point reads
// becomes each key's expected state, settling every write in doubt.
//
// Called with no workload running: nothing else writes meanwhile, though
// the engine's own background work (compaction, flushes) goes on.
#pragma once

#include "fendra/db.h"
#include "stress/fendra_stress/context.h"

namespace fendra::stress {

// False after a mismatch or a read error (both reported); when names the
// moment ("after reopen 3").
bool VerifyAll(Context& ctx, DB& db, Basis basis, bool resolve, const std::string& when);

}  // namespace fendra::stress
