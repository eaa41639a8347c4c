/*
 * Turns the command line into a Flags value or ends the process: whatever cannot be parsed goes to
 * Bad, so the caller has no error to handle. ParseFlags reads the arguments left to right, with
 * List splitting names and Number converting counts, and a repeated flag replaces its earlier
 * value. Engine and workload names are checked after the last argument, so a later --help still
 * prints usage when an earlier name is unknown.
 */
#include "bench/engine_bench/flags.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "bench/engine_bench/measure.h"
#include "bench/engine_bench/workloads.h"

namespace engine_bench {
namespace {

void Usage() {
  std::printf(
      "engine_bench [--workloads=a,b,...] [--engines=fendra,rocksdb,leveldb]\n"
      "             [--entries=N] [--reads=N] [--value_size=N] [--sync_entries=N]\n"
      "             [--sync_threads=N] [--threads=N] [--write_rate=N] [--large_mib=N]\n"
      "             [--value_threshold=N] [--collector_pairs=N] [--collector_batch=N]\n"
      "             [--sustained_entries=N] [--seek_nexts=N] [--prefix_scans=N]\n"
      "             [--gc_mib=N] [--cache_mib=N] [--dir=PATH] [--keep]\n\n"
      "workloads (* = in the default set):\n");
  for (const Workload& w : AllWorkloads()) {
    std::printf("  %c %-21s %s\n", w.inDefault ? '*' : ' ', w.name, w.summary);
  }
}

// Empty pieces are dropped: "a,,b," gives a and b, and an empty value gives an empty list. Spaces
// are kept, so "a, b" yields " b", which then fails the name check.
std::vector<std::string> List(std::string_view v) {
  std::vector<std::string> out;
  std::stringstream ss{std::string(v)};
  for (std::string w; std::getline(ss, w, ',');) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

[[noreturn]] void Bad(std::string_view arg) {
  std::fprintf(stderr, "engine_bench: bad flag %.*s (try --help)\n", static_cast<int>(arg.size()),
               arg.data());
  std::exit(2);
}

template <typename T>
T Number(std::string_view arg, std::string_view v, T min) {
  T n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be a number: "10k" stops at the k, an empty value or one too large for T
  // sets ec, and min itself is accepted.
  if (ec != std::errc() || end != v.data() + v.size() || n < min) Bad(arg);
  return n;
}

}  // namespace

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  // Set before the loop so that --threads can still override it.
  f.threads = CoreCount();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage();
      std::exit(0);
    }
    if (arg == "--keep") {
      f.keep = true;
      continue;
    }
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string_view::npos) Bad(arg);
    // Splits at the first '=', so --dir=/a=b gives the name dir and the value /a=b. The "--" check
    // above keeps eq at 2 or more, so eq - 2 cannot wrap.
    const std::string_view name = arg.substr(2, eq - 2), v = arg.substr(eq + 1);
    if (name == "workloads") {
      f.workloads = List(v);
    } else if (name == "engines") {
      f.engines = List(v);
    } else if (name == "entries") {
      f.entries = Number<int64_t>(arg, v, 1);
    } else if (name == "reads") {
      f.reads = Number<int64_t>(arg, v, 1);
    } else if (name == "value_size") {
      f.valueSize = Number<int64_t>(arg, v, 1);
    } else if (name == "sync_entries") {
      f.syncEntries = Number<int64_t>(arg, v, 1);
    } else if (name == "sync_threads") {
      f.syncThreads = Number<int>(arg, v, 1);
    } else if (name == "threads") {
      f.threads = Number<int>(arg, v, 1);
    } else if (name == "write_rate") {
      // Zero is refused because the writer's period is a division by this rate.
      f.writeRate = Number<int64_t>(arg, v, 1);
    } else if (name == "large_mib") {
      f.largeMiB = Number<int64_t>(arg, v, 1);
    } else if (name == "value_threshold") {
      f.valueThreshold = Number<int64_t>(arg, v, 1);
    } else if (name == "collector_pairs") {
      f.collectorPairs = Number<int64_t>(arg, v, 1);
    } else if (name == "collector_batch") {
      f.collectorBatch = Number<int64_t>(arg, v, 1);
    } else if (name == "sustained_entries") {
      f.sustainedEntries = Number<int64_t>(arg, v, 1);
    } else if (name == "seek_nexts") {
      // Zero is allowed: each seek then reads just the entry it lands on.
      f.seekNexts = Number<int64_t>(arg, v, 0);
    } else if (name == "prefix_scans") {
      f.prefixScans = Number<int64_t>(arg, v, 1);
    } else if (name == "gc_mib") {
      f.gcMiB = Number<int64_t>(arg, v, 1);
    } else if (name == "cache_mib") {
      f.cacheMiB = Number<int64_t>(arg, v, 1);
    } else if (name == "dir") {
      f.dir = std::string(v);
    } else {
      Bad(arg);
    }
  }
  for (const std::string& e : f.engines) {
    if (e != "fendra" && e != "rocksdb" && e != "leveldb") Bad("--engines=" + e);
  }
  for (const std::string& w : f.workloads) {
    // main dereferences what FindWorkload returns, so an unknown name has to stop here.
    if (FindWorkload(w) == nullptr) Bad("--workloads=" + w);
  }
  return f;
}

}  // namespace engine_bench
