// engine_bench: named workloads on fendra, RocksDB and LevelDB in the same
// run, with aligned settings, ending in one table of ops/s, MB/s, fendra's
// ratio to each comparator, latency percentiles, write and space
// amplification and peak memory. `engine_bench --help` lists the
// workloads; the default set runs in well under 15 minutes on 2 cores.
//
// Every store is reached through its public API only. fendra writes are
// transactions: a single-entry write is one Update, an atomic batch of
// 1000 is one transaction of 1000 Sets and a Commit (the equivalent of the
// comparators' 1000-entry WriteBatch; fendra's WriteBatch is not atomic as
// a whole), the collector's batches go through fendra's WriteBatch as the
// daemon writes them. Point reads are one View each.
//
// Each (workload, engine) runs in a child process of its own (runner.h);
// each workload opens a fresh store. Nothing syncs unless the workload
// says so, and the data is far smaller than memory: figures of unsynced
// writes and of reads measure the page cache, not the disk, except in
// fillsync* and largevalue_* (timed up to a final sync; the disk's own dd
// figure is printed beside them).
//
// The sustained workloads (20M entries written past the memtables and the
// block cache, then random reads over them) take minutes per engine and
// are off by default: --workloads=sustained,sustained_read.
#include <string>
#include <vector>

#include "bench/engine_bench/flags.h"
#include "bench/engine_bench/measure.h"
#include "bench/engine_bench/report.h"
#include "bench/engine_bench/runner.h"
#include "bench/engine_bench/workloads.h"

namespace {

using namespace engine_bench;

bool IsLargeValue(const Workload* w) { return std::string_view(w->name).starts_with("largevalue"); }

}  // namespace

int main(int argc, char** argv) {
  const Flags f = ParseFlags(argc, argv);
  std::string commandLine = argv[0];
  for (int i = 1; i < argc; ++i) commandLine += std::string(" ") + argv[i];

  std::vector<const Workload*> workloads;
  if (f.workloads.empty()) {
    for (const Workload& w : AllWorkloads()) {
      if (w.inDefault) workloads.push_back(&w);
    }
  } else {
    for (const std::string& name : f.workloads) workloads.push_back(FindWorkload(name));
  }
  PrintHeader(f, workloads, commandLine);

  std::vector<Row> rows;
  for (size_t i = 0; i < workloads.size(); ++i) {
    const Workload& w = *workloads[i];
    for (const std::string& engine : f.engines) {
      if (w.onlyEngine != nullptr && engine != w.onlyEngine) {
        rows.push_back(Row{w.name,
                           engine,
                           Row::State::kSkipped,
                           std::string("only ") + w.onlyEngine + " has what it measures",
                           {}});
        continue;
      }
      std::fprintf(stderr, "engine_bench: %s on %s ...\n", w.name, engine.c_str());
      const Clock::time_point start = Clock::now();
      bool continued = false;
      for (size_t j = i + 1; j < workloads.size(); ++j) {
        const char* c = workloads[j]->continues;
        continued = continued || (c != nullptr && std::string_view(c) == w.name);
      }
      rows.push_back(RunInChild(w, engine, f, continued));
      std::fprintf(stderr, "engine_bench: %s on %s: %.1f s\n", w.name, engine.c_str(),
                   SecondsSince(start));
    }
    const bool lastLarge =
        IsLargeValue(&w) && (i + 1 == workloads.size() || !IsLargeValue(workloads[i + 1]));
    if (lastLarge) rows.push_back(RunDd(f));
  }
  PrintTable(rows);
  return 0;
}
