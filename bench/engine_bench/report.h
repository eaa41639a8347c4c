// The report: a header that says what ran where, and one table at the end
// with a row per (workload, engine).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "bench/engine_bench/flags.h"
#include "bench/engine_bench/runner.h"
#include "bench/engine_bench/workloads.h"

namespace engine_bench {

// The machine, the settings, the command line, and each workload's data
// size against memory.
void PrintHeader(const Flags& f, std::span<const Workload* const> workloads,
                 const std::string& commandLine);

// The table. Ratios are fendra's figure over the comparator's (ops/s of
// the same workload); above 1 favours fendra.
void PrintTable(const std::vector<Row>& rows);

}  // namespace engine_bench
