// Runs each (workload, engine) pair in a child process of its own, so that
// the figures of one engine never carry another's state: its peak resident
// memory (the child's, from wait4), its /proc/self/io counters, its
// background threads and caches all start fresh and end with the child.
//
// Thread safety: call from the main thread only, before any other thread
// exists (fork copies only the calling thread).
#pragma once

#include <string>
#include <vector>

#include "bench/engine_bench/flags.h"
#include "bench/engine_bench/result.h"
#include "bench/engine_bench/workloads.h"

namespace engine_bench {

struct Row {
  std::string workload;
  std::string engine;
  enum class State { kOk, kFailed, kSkipped } state = State::kOk;
  // Why the row failed or was skipped.
  std::string reason;
  Result result;
};

// Runs w on engine in a fresh directory under f.dir (or, for a workload
// that continues another, in that one's directory), removed afterwards
// unless f.keep or keepDir (a later workload continues from it).
Row RunInChild(const Workload& w, const std::string& engine, const Flags& f, bool keepDir);

// The disk's own sequential figure: dd of --large_mib MiB in 1 MiB blocks
// with fdatasync, into f.dir.
Row RunDd(const Flags& f);

}  // namespace engine_bench
