// The modes of a run. Each runs in a child process of the supervisor
// (supervisor.h), with its own Context, and returns the child's exit
// status: 0 when every check held, 1 after a failure (reported).
//
//  inprocess  phases of workload with Close and reopen between them, and
//             a full verification after each open;
//  kill       one cycle of kill mode: open what the last killed child
//             left, verify it (writes in flight may be there or not),
//             signal readiness on readyFd, then run the workload until
//             the supervisor kills the process; the final cycle instead
//             runs until end, closes, reopens and verifies once more;
//  powerloss  over the fault-injecting file system: phases of workload
//             ended by a power cut (unsynced bytes dropped or torn) while
//             the workload runs, then a reopen and a verification by the
//             floor (SyncWrites on: every acknowledged write; off: what
//             was acknowledged before the last successful Sync());
//  ioerror    over the same file system: phases in which random calls
//             (writes, syncs, opens, renames, ...) fail partway, then a
//             close (its result may be an error), a reopen without faults
//             and a verification (a write that failed may be there or not).
#pragma once

#include "stress/fendra_stress/context.h"
#include "stress/fendra_stress/phase.h"

namespace fendra::stress {

int RunInProcess(Context& ctx, Clock::time_point end);
int RunKillCycle(Context& ctx, int cycle, bool final, Clock::time_point end, int readyFd);
int RunPowerLoss(Context& ctx, Clock::time_point end);
int RunIoError(Context& ctx, Clock::time_point end);

}  // namespace fendra::stress
