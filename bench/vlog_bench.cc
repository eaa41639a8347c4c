// The value log against dd, in one run, in the benchmark's own folder.
//
//  1. SyncWrites off: --total MiB of 1 MiB values through valueLog::write,
//     one value per request and 16 requests per call, timed up to a final
//     sync(); against `dd bs=1M conv=fdatasync` of the same size.
//  2. SyncWrites on: the same writes, each call synced by write itself;
//     against `dd bs=16M oflag=dsync` (one synchronous 16 MiB write per
//     call).
//  3. Random reads of 4 KiB values (ValueThreshold 1024, so that they go to
//     the log) from a log of --read-log MiB just written (warm page cache):
//     reads/s on one thread and on two.
//
//   vlog_bench [--dir=PATH] [--total=MiB] [--read-log=MiB] [--reads=N] [--rounds=N]
//              [--only=write|read]
//
// --rounds repeats the write comparisons (each round runs fendra, then dd):
// on a shared machine the spread says as much as any one figure.
//
// The folder (default /tmp/vlog_bench.<pid>) is created, and removed at the
// end. Flags the other benchmarks take (--benchmark_*) are ignored.
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fendra/key_registry.h"
#include "fendra/options.h"
#include "fendra/request.h"
#include "fendra/value_log.h"
#include "fendra/vlog_threshold.h"
#include "fendra/y/keys.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fendra::Options;
using fendra::Status;

constexpr int64_t kMiB = 1 << 20;
constexpr int kRequestsPerCall = 16;

struct Flags {
  std::string dir;
  int64_t totalMiB = 2048;
  int64_t readLogMiB = 1024;
  int64_t reads = 1000000;
  std::string only;
  int rounds = 1;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Die(const Status& s, const char* what) {
  if (s.ok()) return;
  std::fprintf(stderr, "vlog_bench: %s: %s\n", what, s.ToString().c_str());
  std::exit(1);
}

void ClearDir(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  ::sync();  // nothing of the last phase is left to write back during the next
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

std::string Key(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "key%012lld", static_cast<long long>(i));
  return fendra::y::KeyWithTs(buf, 1);
}

// A value log and the pieces it needs, opened in dir.
struct Vlog {
  std::unique_ptr<fendra::KeyRegistry> registry;
  std::unique_ptr<fendra::vlogThreshold> threshold;
  fendra::valueLog vlog;

  explicit Vlog(const Options& opt) {
    fendra::KeyRegistryOptions ko;
    ko.InMemory = true;
    registry = fendra::OpenKeyRegistry(ko).value();
    threshold = fendra::initVlogThreshold(opt);
    threshold->Start();
    Die(vlog.init(opt, registry.get(), threshold.get()), "init");
    Die(vlog.open(), "open");
  }
  ~Vlog() {
    Die(vlog.Close(), "close");
    threshold->Stop();
  }
};

Options BenchOptions(const std::string& dir, bool syncWrites, int64_t valueThreshold) {
  Options opt = fendra::DefaultOptions(dir);
  opt.Logger = nullptr;
  opt.SyncWrites = syncWrites;
  opt.ValueThreshold = valueThreshold;
  Die(fendra::checkAndSetOptions(opt), "options");
  return opt;
}

// MiB/s of totalMiB 1 MiB values through write, 16 requests per call,
// timed up to a final sync; *syncSecs is the time of that sync alone.
double WriteValues(const std::string& dir, bool syncWrites, int64_t totalMiB, double* syncSecs) {
  Options opt = BenchOptions(dir, syncWrites, 1 << 20);
  Vlog v(opt);
  fendra::requests reqs;
  for (int i = 0; i < kRequestsPerCall; ++i) {
    fendra::requestRef r = fendra::newRequest();
    r->Entries.push_back(fendra::NewEntry(Key(i), RandomBytes(kMiB, i)));
    reqs.push_back(std::move(r));
  }
  int64_t calls = totalMiB / kRequestsPerCall;
  auto start = Clock::now();
  for (int64_t c = 0; c < calls; ++c) {
    for (int i = 0; i < kRequestsPerCall; ++i)
      reqs[i]->Entries[0].Key = Key(c * kRequestsPerCall + i);
    Die(v.vlog.write(reqs), "write");
  }
  auto syncStart = Clock::now();
  Die(v.vlog.sync(), "sync");
  auto end = Clock::now();
  *syncSecs = Seconds(end - syncStart);
  double secs = Seconds(end - start);
  return static_cast<double>(calls * kRequestsPerCall) / secs;
}

// MiB/s of the dd command (its own timing of the whole process).
double RunDd(const std::string& dir, const std::string& args, int64_t totalMiB, std::string* cmd) {
  *cmd = "dd if=/dev/zero of=" + dir + "/dd.out " + args + " status=none";
  auto start = Clock::now();
  int rc = std::system(cmd->c_str());
  double secs = Seconds(Clock::now() - start);
  if (rc != 0) {
    std::fprintf(stderr, "vlog_bench: %s failed (%d)\n", cmd->c_str(), rc);
    std::exit(1);
  }
  return static_cast<double>(totalMiB) / secs;
}

void WritePhase(const Flags& f) {
  std::printf(
      "write: %lld MiB of 1 MiB values, one value per request, %d requests per write call\n",
      static_cast<long long>(f.totalMiB), kRequestsPerCall);
  struct Phase {
    const char* name;
    bool sync;
    std::string ddArgs;
  } phases[] = {
      {"SyncWrites off, timed to a final sync", false,
       "bs=1M count=" + std::to_string(f.totalMiB) + " conv=fdatasync"},
      {"SyncWrites on (synced by every write call)", true,
       "bs=16M count=" + std::to_string(f.totalMiB / 16) + " oflag=dsync"},
  };
  for (const Phase& p : phases) {
    ClearDir(f.dir);
    double syncSecs = 0;
    double ours = WriteValues(f.dir, p.sync, f.totalMiB, &syncSecs);
    ClearDir(f.dir);
    std::string cmd;
    double dd = RunDd(f.dir, p.ddArgs, f.totalMiB, &cmd);
    std::printf("  %-44s fendra %8.1f MiB/s   dd %8.1f MiB/s   ratio %.2f\n", p.name, ours, dd,
                ours / dd);
    std::printf("    fendra: %.2f s in write calls, %.2f s in the final sync\n",
                static_cast<double>(f.totalMiB) / ours - syncSecs, syncSecs);
    std::printf("    dd: %s\n", cmd.c_str());
  }
  ClearDir(f.dir);
}

void ReadPhase(const Flags& f) {
  constexpr size_t kValue = 4096;
  Options opt = BenchOptions(f.dir, false, 1024);
  ClearDir(f.dir);
  Vlog v(opt);
  std::vector<fendra::valuePointer> ptrs;
  int64_t n = f.readLogMiB * kMiB / static_cast<int64_t>(kValue + 40);
  std::string value = RandomBytes(kValue, 99);
  constexpr int kPerRequest = 1000;
  for (int64_t i = 0; i < n; i += kPerRequest) {
    fendra::requests reqs{fendra::newRequest()};
    for (int64_t j = i; j < std::min(n, i + kPerRequest); ++j) {
      reqs[0]->Entries.push_back(fendra::NewEntry(Key(j), value));
    }
    Die(v.vlog.write(reqs), "write");
    ptrs.insert(ptrs.end(), reqs[0]->Ptrs.begin(), reqs[0]->Ptrs.end());
  }
  Die(v.vlog.sync(), "sync");
  std::printf(
      "read: random Read of 4 KiB values from a %lld MiB log (%zu values, %zu files, warm "
      "page cache)\n",
      static_cast<long long>(f.readLogMiB), ptrs.size(), v.vlog.sortedFids().size());

  for (int threads : {1, 2}) {
    std::vector<std::thread> ts;
    int64_t per = f.reads / threads;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        std::mt19937_64 rng(t + 1);
        uint64_t sum = 0;
        for (int64_t i = 0; i < per; ++i) {
          auto r = v.vlog.Read(ptrs[rng() % ptrs.size()]);
          if (!r.ok() || r->value().size() != kValue) Die(r.status(), "read");
          sum += static_cast<uint8_t>(r->value()[kValue / 2]);
        }
        if (sum == 1) std::printf(" ");
      });
    }
    for (auto& t : ts) t.join();
    double secs = Seconds(Clock::now() - start);
    std::printf("  %d thread%s: %10.0f reads/s\n", threads, threads == 1 ? " " : "s",
                static_cast<double>(per * threads) / secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto val = [&](std::string_view name) -> const char* {
      return a.starts_with(name) ? argv[i] + name.size() : nullptr;
    };
    if (const char* v = val("--dir=")) {
      f.dir = v;
    } else if (const char* v = val("--total=")) {
      f.totalMiB = std::atoll(v);
    } else if (const char* v = val("--read-log=")) {
      f.readLogMiB = std::atoll(v);
    } else if (const char* v = val("--reads=")) {
      f.reads = std::atoll(v);
    } else if (const char* v = val("--rounds=")) {
      f.rounds = std::max(1, std::atoi(v));
    } else if (const char* v = val("--only=")) {
      f.only = v;
    } else if (!a.starts_with("--benchmark_")) {
      std::fprintf(stderr,
                   "usage: vlog_bench [--dir=PATH] [--total=MiB] [--read-log=MiB] [--reads=N] "
                   "[--rounds=N] [--only=write|read]\n");
      return 2;
    }
  }
  bool ownDir = f.dir.empty();
  if (ownDir) f.dir = "/tmp/vlog_bench." + std::to_string(::getpid());
  f.totalMiB = std::max<int64_t>(16, f.totalMiB / 16 * 16);
  fs::create_directories(f.dir);

  struct statvfs st;
  if (::statvfs(f.dir.c_str(), &st) == 0) {
    double freeGiB = static_cast<double>(st.f_bavail) * st.f_frsize / (1 << 30);
    double needGiB = (2.0 * std::max(f.totalMiB, f.readLogMiB) + 64) / 1024;
    std::printf("folder %s: %.1f GiB free, needs about %.1f GiB\n", f.dir.c_str(), freeGiB,
                needGiB);
    if (freeGiB < needGiB) {
      std::fprintf(stderr, "vlog_bench: not enough free space in %s\n", f.dir.c_str());
      return 1;
    }
  }
  for (int r = 0; r < f.rounds && (f.only.empty() || f.only == "write"); ++r) WritePhase(f);
  if (f.only.empty() || f.only == "read") ReadPhase(f);
  ClearDir(f.dir);
  if (ownDir) fs::remove_all(f.dir);
  return 0;
}
