// The named workloads: one table of them, each run on one engine in a
// fresh directory of its own.
//
// Thread safety: a workload runs on the calling thread and the threads it
// starts, and returns only after they end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bench/engine_bench/engine.h"
#include "bench/engine_bench/flags.h"
#include "bench/engine_bench/result.h"

namespace engine_bench {

struct Workload {
  const char* name;
  const char* summary;
  bool inDefault;
  // User bytes (keys and values) the workload writes, loads included.
  int64_t (*dataBytes)(const Flags& f);
  // Runs on engine e in dir (fresh, created by the caller).
  void (*run)(const Flags& f, Engine& e, const std::string& dir, Result* r);
  // Set when the workload reads what another one (named here) left: it
  // runs in that workload's directory, which is kept for it.
  const char* continues = nullptr;
  // Set when only this engine has what the workload measures: the others
  // are skipped.
  const char* onlyEngine = nullptr;
};

std::span<const Workload> AllWorkloads();
const Workload* FindWorkload(std::string_view name);

}  // namespace engine_bench
