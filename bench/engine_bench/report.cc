/*
 * Prints the run's text output in two stages: a preamble before the workloads start, then one
 * aligned table once the rows are in. The table needs the whole row set at once, because a fendra
 * row looks up the rocksdb and leveldb rows of its workload and a largevalue row looks up the disk
 * row. Rates are worked out at print time from the ops, bytes and seconds in each Result, and a
 * ratio with a zero denominator prints as a dash.
 */
#include "bench/engine_bench/report.h"

#include <fmt/format.h>

#include "bench/engine_bench/measure.h"

namespace engine_bench {
namespace {

// KiB is the smallest unit, so 512 bytes print as "0.5 KiB". The unit is picked before rounding:
// one byte short of 1 MiB prints as "1024.0 KiB".
std::string Bytes(int64_t n) {
  const double d = static_cast<double>(n);
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GiB", d / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MiB", d / (1 << 20));
  return fmt::format("{:.1f} KiB", d / (1 << 10));
}

// The flag decides, not the value: a measured 0 prints as "0.0", while a row without latencies
// prints a dash.
std::string Micros(const Result& r, double us) {
  if (!r.hasLatency) return "-";
  return us < 100 ? fmt::format("{:.1f}", us) : fmt::format("{:.0f}", us);
}

std::string Ratio(double num, double den) {
  return den > 0 ? fmt::format("{:.2f}", num / den) : "-";
}

// An untimed row gives 0, which Ratio turns into a dash when this is the denominator.
double OpsPerSecond(const Row& row) {
  return row.result.seconds > 0 ? static_cast<double>(row.result.ops) / row.result.seconds : 0;
}

// Decimal megabytes, unlike the binary units of Bytes: 1 GiB in 2 seconds is 536.9 MB/s, not 512.
double MegabytesPerSecond(const Row& row) {
  return row.result.seconds > 0 ? static_cast<double>(row.result.bytes) / 1e6 / row.result.seconds
                                : 0;
}

// The row of engine in workload (any workload when workload is empty).
const Row* Find(const std::vector<Row>& rows, const std::string& workload, const char* engine) {
  // Failed and skipped rows are passed over, so their zeroed results never enter a ratio. The
  // pointer returned points into rows and lasts only as long as that vector is unchanged.
  for (const Row& r : rows) {
    if ((workload.empty() || r.workload == workload) && r.engine == engine &&
        r.state == Row::State::kOk) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

void PrintHeader(const Flags& f, std::span<const Workload* const> workloads,
                 const std::string& commandLine) {
  const int64_t mem = TotalMemoryBytes();
  fmt::print("engine_bench: {} cores, {} memory, dir {}\n", CoreCount(), Bytes(mem), f.dir);
  fmt::print("  command: {}\n", commandLine);
  fmt::print(
      "  aligned settings: write-ahead log on, no sync unless the workload syncs, Snappy, 4 KiB "
      "blocks,\n  bloom 10 bits/key (fendra false positive 0.001), 64 MiB memtables, {} MiB block "
      "cache,\n  16-byte keys, {}-byte values (half compressible); fendra's value threshold in "
      "largevalue_*: {} bytes\n",
      f.cacheMiB, f.valueSize, f.valueThreshold);
  fmt::print("  data written per engine (loads included), against memory:\n");
  for (const Workload* w : workloads) {
    const int64_t n = w->dataBytes(f);
    fmt::print("    {:<22} {:>10}  {:5.1f}% of memory\n", w->name, Bytes(n),
               100.0 * static_cast<double>(n) / static_cast<double>(mem));
  }
  std::fflush(stdout);
}

void PrintTable(const std::vector<Row>& rows) {
  fmt::print(
      "\n/rocks, /level: fendra's ops/s over the comparator's (above 1 favours fendra)\n"
      "latency: per call (one entry, one read, or one batch of the batch workloads)\n"
      "w-amp: bytes the engine's process made the disk write, from the timed phase through the "
      "close,\n  over the user bytes written (dirty pages of files removed before write-back "
      "count as not written)\n"
      "s-amp: directory size after the close over the live user bytes\n"
      "RSS: peak resident memory of the engine's child process; L0: level-0 tables before the "
      "close;\n\"of dd\": MB/s over the disk's own dd figure\n\n");
  // The widths here must match those of the row format at the end of the loop, or the columns
  // drift apart.
  fmt::print("{:<22} {:<8} {:>10} {:>8} {:>6} {:>6} {:>8} {:>8} {:>8} {:>6} {:>6} {:>7}  {}\n",
             "workload", "engine", "ops/s", "MB/s", "/rocks", "/level", "p50 µs", "p99 µs",
             "p99.9 µs", "w-amp", "s-amp", "RSS MiB", "note");
  for (const Row& row : rows) {
    if (row.state != Row::State::kOk) {
      fmt::print("{:<22} {:<8} {}: {}\n", row.workload, row.engine,
                 row.state == Row::State::kSkipped ? "skipped" : "failed", row.reason);
      continue;
    }
    const Result& r = row.result;
    const double ops = OpsPerSecond(row);
    const double mbs = MegabytesPerSecond(row);
    std::string vsRocks = "", vsLevel = "";
    // Comparator rows leave both ratio columns blank; a dash on a fendra row means the comparator
    // has no successful row or no rate. 300000 ops/s against 200000 prints "1.50".
    if (row.engine == "fendra") {
      const Row* rocks = Find(rows, row.workload, "rocksdb");
      const Row* level = Find(rows, row.workload, "leveldb");
      vsRocks = rocks != nullptr ? Ratio(ops, OpsPerSecond(*rocks)) : "-";
      vsLevel = level != nullptr ? Ratio(ops, OpsPerSecond(*level)) : "-";
    }
    const std::string wamp =
        r.userWriteBytes > 0
            ? fmt::format("{:.2f}", static_cast<double>(r.diskWriteBytes) / r.userWriteBytes)
            : "-";
    const std::string samp =
        r.liveBytes > 0 ? fmt::format("{:.2f}", static_cast<double>(r.dirBytes) / r.liveBytes)
                        : "-";
    std::string note = r.note;
    // The dd row carries a workload name of its own, so it is found by engine alone.
    const Row* dd = Find(rows, "", "disk");
    if (row.workload.starts_with("largevalue") && dd != nullptr) {
      // A note "1 writer" with 400 MB/s against dd's 500 becomes "1 writer, 0.80 of dd".
      note +=
          fmt::format("{}{} of dd", note.empty() ? "" : ", ", Ratio(mbs, MegabytesPerSecond(*dd)));
    }
    // Whole MiB, rounded down: 2047 KiB prints as 1.
    const std::string rss = r.peakRssKiB > 0 ? fmt::format("{}", r.peakRssKiB / 1024) : "-";
    // Rates under 1 MB/s get three decimals, so that a slow synced run shows 0.042 rather than
    // 0.0.
    fmt::print(
        "{:<22} {:<8} {:>10.0f} {:>8} {:>6} {:>6} {:>8} {:>8} {:>8} {:>6} {:>6} {:>7}  {}\n",
        row.workload, row.engine, ops,
        r.bytes > 0 ? (mbs < 1 ? fmt::format("{:.3f}", mbs) : fmt::format("{:.1f}", mbs)) : "-",
        vsRocks, vsLevel, Micros(r, r.p50), Micros(r, r.p99), Micros(r, r.p999), wamp, samp, rss,
        note);
  }
  std::fflush(stdout);
}

}  // namespace engine_bench
