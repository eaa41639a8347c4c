// Supervisor: the process a run starts in. It prepares the run's directory
// and expected state, runs the mode in child processes, watches them, and
// prints the summary.
//
// The database never runs in the supervisor: a child that crashes (an
// engine assertion, a sanitizer report, a signal) or hangs past every
// bound is a failure the supervisor still reports, with the summary line
// last. The supervisor itself starts no thread, so forking it is safe
// under every sanitizer.
#pragma once

#include "stress/fendra_stress/flags.h"

namespace fendra::stress {

// The whole run; its exit status (0 when every check held, else 1).
int Supervise(const Flags& flags);

}  // namespace fendra::stress
