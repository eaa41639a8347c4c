/*
 * Counts latencies in buckets and reads sizes and machine facts from the system. Index maps
 * nanoseconds to a bucket for Record, and Middle maps a bucket back for PercentileMicros, so the
 * two must change together. Written bytes and total memory come from /proc, where a field that is
 * not found reads as 0.
 */
#include "bench/engine_bench/measure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace engine_bench {
namespace {

constexpr int kSubBits = 7;  // 128 buckets per power of two
constexpr int64_t kSub = int64_t{1} << kSubBits;
constexpr int64_t kExact = 2 * kSub;  // values below are their own bucket
constexpr int kMaxShift = 33;

// For v = 1000, shift is 2, v >> 2 is 250 and sub is 122, giving bucket 256 + 128 + 122 = 506.
// Negative values land in bucket 0, and values past the range share the last one.
size_t Index(int64_t v) {
  if (v < kExact) return static_cast<size_t>(std::max<int64_t>(v, 0));
  const int shift = std::min(
      static_cast<int>(std::bit_width(static_cast<uint64_t>(v))) - 1 - kSubBits, kMaxShift);
  const int64_t sub = std::min(v >> shift, 2 * kSub - 1) - kSub;
  return static_cast<size_t>(kExact + (shift - 1) * kSub + sub);
}

// The middle of bucket i, in nanoseconds.
double Middle(size_t i) {
  const auto n = static_cast<int64_t>(i);
  if (n < kExact) return static_cast<double>(n);
  // Undoes Index: bucket 506 gives shift 2 and low 1000, and half its width of 4 makes 1002.
  const int64_t shift = (n - kExact) / kSub + 1;
  const int64_t low = (kSub + (n - kExact) % kSub) << shift;
  return static_cast<double>(low) + static_cast<double>(int64_t{1} << shift) / 2;
}

// The value of `field` in a "name: value" (or "name value") proc file.
int64_t ProcField(const char* path, const std::string& field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      std::istringstream rest(line.substr(field.size() + 1));
      int64_t v = 0;
      rest >> v;
      return v;
    }
  }
  return 0;
}

}  // namespace

// Sized for the highest result of Index, 4480 buckets in all, so Record needs no bounds check and
// Merge can rely on equal sizes.
Histogram::Histogram() : buckets_(Index(INT64_MAX) + 1) {}

void Histogram::Record(int64_t nanos) {
  ++buckets_[Index(nanos)];
  ++count_;
}

void Histogram::Merge(const Histogram& other) {
  for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
}

double Histogram::PercentileMicros(double q) const {
  if (count_ == 0) return 0;
  // Ranks count from 1: with 1000 records, q = 0.99 gives 990.
  const auto rank = static_cast<int64_t>(q * static_cast<double>(count_ - 1)) + 1;
  int64_t seen = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen >= rank) return Middle(i) / 1000;
  }
  return Middle(buckets_.size() - 1) / 1000;
}

int64_t ProcessWriteBytes() {
  return ProcField("/proc/self/io", "write_bytes") -
         ProcField("/proc/self/io", "cancelled_write_bytes");
}

int64_t DirBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  int64_t n = 0;
  std::error_code ec;
  // With ec, a directory that cannot be opened yields no entries and the sum stays 0.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    struct stat st {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) {
      // st_blocks counts 512-byte units, whatever the file system's block size.
      n += static_cast<int64_t>(st.st_blocks) * 512;
    }
  }
  return n;
}

int64_t TotalMemoryBytes() { return ProcField("/proc/meminfo", "MemTotal") * 1024; }

int CoreCount() { return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)); }

}  // namespace engine_bench
