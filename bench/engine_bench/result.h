// Result: what one workload measured on one engine. Filled in a child
// process and sent to the parent as raw bytes through a pipe, so it holds
// only plain values.
#pragma once

#include <cstdint>
#include <type_traits>

namespace engine_bench {

struct Result {
  // The timed phase: operations, the user bytes they moved (keys and
  // values), and its length.
  int64_t ops = 0;
  int64_t bytes = 0;
  double seconds = 0;
  // Per-call latency percentiles in microseconds (a call is one entry, one
  // read, or one batch of the batch workloads); valid when hasLatency.
  bool hasLatency = false;
  double p50 = 0, p99 = 0, p999 = 0;
  // Write amplification: bytes the process made the disk write from the
  // start of the timed phase to the end of the close after it, over the
  // user bytes written in the timed phase; 0 user bytes: not reported.
  int64_t diskWriteBytes = 0;
  int64_t userWriteBytes = 0;
  // Space amplification: the store directory's size after the close over
  // the user bytes of the live data; 0 live bytes: not reported.
  int64_t dirBytes = 0;
  int64_t liveBytes = 0;
  // The child's peak resident set (wait4), filled by the parent.
  int64_t peakRssKiB = 0;
  // A short remark (level-0 tables, cache size), NUL-terminated.
  char note[80] = {};
};
static_assert(std::is_trivially_copyable_v<Result>);

}  // namespace engine_bench
