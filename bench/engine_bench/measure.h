// What the benchmark measures besides time: latency histograms, the bytes
// the process made the disk write, directory sizes, and the machine.
//
// Thread safety: a Histogram belongs to one thread (merge them after the
// threads end); the free functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace engine_bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Latencies in nanoseconds, in log-linear buckets: exact below 256 ns,
// then 128 buckets per power of two (under 1% error), up to about 18
// minutes. Recording is an index computation and an increment.
class Histogram {
 public:
  Histogram();
  void Record(int64_t nanos);
  void Merge(const Histogram& other);
  int64_t Count() const { return count_; }
  // The latency in microseconds below which a fraction q of the records lie.
  double PercentileMicros(double q) const;

 private:
  std::vector<int64_t> buckets_;
  int64_t count_ = 0;
};

// Bytes this process (every thread, past and present) caused to be written
// to storage so far: /proc/self/io write_bytes less cancelled_write_bytes
// (dirty pages of files truncated or removed before they reached the disk).
int64_t ProcessWriteBytes();

// Bytes the files under dir take on disk (allocated blocks), recursively.
int64_t DirBytes(const std::string& dir);

int64_t TotalMemoryBytes();
int CoreCount();

}  // namespace engine_bench
