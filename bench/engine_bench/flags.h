// The benchmark's command line: --name=value flags, parsed once in main.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine_bench {

struct Flags {
  // Workloads to run, in order; empty runs the default set.
  std::vector<std::string> workloads;
  std::vector<std::string> engines = {"fendra", "rocksdb", "leveldb"};
  // Entries of the fill workloads, and keys loaded for the read workloads.
  int64_t entries = 1000000;
  // Timed reads (point reads, seeks) of the read workloads.
  int64_t reads = 1000000;
  // Value size of the small-value workloads (keys are always 16 bytes).
  int64_t valueSize = 100;
  // Synced writes of fillsync and fillsync8 (all writers together): enough
  // for half a second of fillsync8, so that thread start-up and the first
  // group do not weigh in its rate.
  int64_t syncEntries = 8000;
  // Concurrent writers of fillsync8.
  int syncThreads = 8;
  // Threads of readwhilewriting: one writer, the rest read (at least one).
  int threads = 2;
  // Writes per second of readwhilewriting's writer.
  int64_t writeRate = 10000;
  // MiB written by each largevalue workload.
  int64_t largeMiB = 1024;
  // fendra's value threshold in the largevalue workloads: every value of
  // 4 KiB and more goes to the value log.
  int64_t valueThreshold = 1 << 10;
  // Pairs of the collector workload, in batches of collectorBatch.
  int64_t collectorPairs = 2000000;
  int64_t collectorBatch = 4000;
  // Entries of the sustained workload.
  int64_t sustainedEntries = 20000000;
  // Entries seekrandom reads after each seek (Next calls).
  int64_t seekNexts = 10;
  // Scans of prefixscan, each over the 100 keys of a random 14-byte prefix.
  int64_t prefixScans = 100000;
  // MiB of 1 MiB values vlog_gc writes before it overwrites half of them.
  int64_t gcMiB = 512;
  // Block cache of every workload but readrandom_halfcache.
  int64_t cacheMiB = 256;
  std::string dir = "/tmp/engine_bench";
  // Keep each store's directory after its run.
  bool keep = false;
};

// Parses argv; prints usage and exits 0 on --help, exits 2 on a bad flag.
Flags ParseFlags(int argc, char** argv);

}  // namespace engine_bench
