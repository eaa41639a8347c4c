// The daemon's read path under load: Scan throughput, Get latency beside
// full-speed uploads, and a follow stream beside full-speed uploads.
//
//   reader_bench --scan   [--pairs=N]      N pairs stored (10 million), then one
//                                          Scan of all of them to this client:
//                                          pairs/s, and the daemon's resident
//                                          memory before and at its peak during
//                                          the Scan (anonymous and file-backed)
//   reader_bench --get    [--seconds=S]    uploads at full speed for S seconds
//                                          alone, then S seconds beside one
//                                          client calling Get of 100 stored keys
//                                          100 times a second: Get latency p50,
//                                          p99, max, and how much the uploads
//                                          slowed
//   reader_bench                           all three, with 1 million pairs and
//                                          10 seconds unless sizes are given
//   reader_bench --follow [--seconds=S]    -ack=stored, uploads at full speed
//                                          for S seconds (60) beside one follow
//                                          stream: every pair answered "ok"
//                                          delivered exactly once (counted), the
//                                          delay from "ok" to delivery p50/p99,
//                                          and the daemon's memory every 5 s
//
// Common: [--connections=C] (8) x [--inflight=K] (32) upload calls in flight,
// [--request-pairs=P] (100) pairs per request, [--daemon-cpu=N] and
// [--client-cpu=M] pin the daemon and this program (sched_setaffinity).
// Each mode starts the real daemon (core) in a fresh directory under /tmp
// and removes it at the end.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/collector/v1/collector_service.grpc.pb.h"
#include "core/reader/v1/reader_service.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace cpb = trelvin::proto::core::collector::v1;
namespace rpb = trelvin::proto::core::reader::v1;
using Clock = std::chrono::steady_clock;

// Measures a real daemon from outside, over gRPC, in three independent modes that main picks from
// the arguments. A mode starts its own daemon with Spawn, drives it with Upload, reads back
// through Scan or Get, prints its figures and ends the daemon with Stop. Keys carry connection,
// request and pair numbers, so a received key can be traced to the upload that wrote it. Upload
// returns only after its threads have joined, which lets a mode read what the callbacks collected
// without locks. Memory figures come from /proc, so the daemon has to run on the same machine.
struct Config {
  std::string mode;
  // Sizes the load of RunScan alone; RunGet preloads a fixed million and RunFollow runs by time.
  int64_t pairs = 10'000'000;
  // The length of one RunGet phase, so a get run uploads for twice this, and of RunFollow's
  // uploads. RunScan ignores it.
  int seconds = 60;
  int connections = 8;
  int inflight = 32;
  int requestPairs = 100;
  int daemonCpu = -1;
  int clientCpu = -1;
};

// Restricts the calling thread to one CPU. Threads it starts afterwards inherit the mask and it
// survives exec, so the call has to come before threads are created or the daemon's binary is
// loaded. A negative number leaves the mask as it is.
void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

struct Daemon {
  pid_t pid = -1;
  std::string work;
  std::string target;
};

// Returns an empty string when the file can't be opened, which Spawn relies on while the port file
// doesn't exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Forks and executes the daemon inside work, then polls until its reader service reports SERVING.
// Returning only then keeps start-up time out of the measurements. After 60 seconds without an
// answer the whole program exits with 1.
Daemon Spawn(const std::string& work, const std::string& ack, int cpu) {
  fs::create_directories(work);
  std::vector<std::string> a = {CORE_BINARY, "-port-file", "port.txt", "-ack", ack};
  // The pointers lead into the strings of a, so a must stay alive and unchanged until execv. The
  // array is built before the fork, which leaves the child little to do but system calls.
  std::vector<char*> argv;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string err = work + "/../stderr.log";
  Daemon d{::fork(), work, ""};
  // The child leaves through _exit, so it doesn't flush stdio buffers copied from the parent or
  // run its exit handlers. Status 120 means the set-up failed, 121 that execv did.
  if (d.pid == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The change of directory makes the relative port.txt land in work, where the parent looks for
    // it. It also comes before execv, so a relative CORE_BINARY would be resolved against work.
    if (e < 0 || ::dup2(e, 2) < 0 || ::chdir(work.c_str()) != 0) ::_exit(120);
    Pin(cpu);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::string line = ReadFile(work + "/port.txt");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // An address in the file isn't taken as readiness: the service must also answer a health
    // check. When either is lacking, the loop sleeps 20 ms and reads the file again.
    if (!line.empty()) {
      auto stub = grpc::health::v1::Health::NewStub(
          grpc::CreateChannel(line, grpc::InsecureChannelCredentials()));
      grpc::ClientContext ctx;
      // Bounds one attempt, so that a daemon which accepts the call but doesn't answer can't hold
      // up the check of the overall deadline.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
      grpc::health::v1::HealthCheckRequest req;
      req.set_service("reader");
      grpc::health::v1::HealthCheckResponse resp;
      if (stub->Check(&ctx, req, &resp).ok() &&
          resp.status() == grpc::health::v1::HealthCheckResponse::SERVING) {
        d.target = line;
        return d;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "the daemon did not start\n");
  std::exit(1);
}

// Asks the daemon to end with SIGTERM and waits for it, retrying when a signal interrupts the
// wait. The result follows the shell's convention: the exit status, or 128 plus the signal number,
// so a daemon ended by SIGKILL (9) gives 137. Call it once per daemon, since waitpid reaps the
// process.
int Stop(const Daemon& d) {
  ::kill(d.pid, SIGTERM);
  int st = 0;
  while (::waitpid(d.pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Resident memory in KiB: total, anonymous, file-backed.
struct Rss {
  int64_t total = 0, anon = 0, file = 0;
};

// Picks three values out of /proc/<pid>/status, reading it word by word. A process that is gone
// leaves the file unopened and all three values at 0.
Rss ReadRss(pid_t pid) {
  Rss r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int64_t v;
  std::string unit;
  while (in >> key) {
    // The number and unit are read only after the name has matched, and key itself stays
    // unchanged, so the two tests below fail for this word and the loop goes on with the next
    // line's name.
    if (key == "VmRSS:" && in >> v >> unit) r.total = v;
    if (key == "RssAnon:" && in >> v >> unit) r.anon = v;
    if (key == "RssFile:" && in >> v >> unit) r.file = v;
  }
  return r;
}

// Samples a process's memory on a thread of its own until stopped.
class RssSampler {
 public:
  // Sampling begins in the constructor. Finish must be called before the object is destroyed,
  // because destroying a joinable std::thread terminates the program.
  RssSampler(pid_t pid, std::chrono::milliseconds every)
      : t_([this, pid, every] {
          while (!stop_.load()) {
            Rss r = ReadRss(pid);
            // The sample is kept whole, so the peak's anon and file parts belong to the moment of
            // the highest total and aren't maxima of their own.
            if (r.total > peak_.total) peak_ = r;
            samples_.push_back(r);
            std::this_thread::sleep_for(every);
          }
        }) {}
  // Joins; the peak sample and every sample.
  std::pair<Rss, std::vector<Rss>> Finish() {
    // The thread sees the flag after its current sleep, so this can take up to one sampling
    // interval. Only after the join may peak_ and samples_ be read, as they have no lock.
    stop_ = true;
    t_.join();
    return {peak_, samples_};
  }

 private:
  std::atomic<bool> stop_{false};
  Rss peak_;
  std::vector<Rss> samples_;
  // Declared last because members are initialized in order of declaration: the thread uses stop_,
  // peak_ and samples_ as soon as it starts.
  std::thread t_;
};

// Key(3, 42, 7) gives "c03-0000000042-007". The zero padding makes byte order equal numeric order
// as long as the numbers fit their widths: connections below 100, pairs per request up to 1000.
std::string Key(int c, int64_t r, int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "c%02d-%010lld-%03d", c, static_cast<long long>(r), i);
  return buf;
}

// The inverse of Key: "c03-0000000042-007" gives 3, 42 and 7, the padding being read as decimal.
// On false the outputs may be partly written and mustn't be used.
bool ParseKey(const std::string& k, int* c, int64_t* r, int* i) {
  long long rr;
  if (std::sscanf(k.c_str(), "c%d-%lld-%d", c, &rr, i) != 3) return false;
  *r = rr;
  return true;
}

// Builds the same request for the same c and r, so repeating a request number overwrites the
// earlier keys and adds none.
cpb::CollectorUploadRequest Request(const Config& cfg, int c, int64_t r) {
  cpb::CollectorUploadRequest req;
  for (int i = 0; i < cfg.requestPairs; ++i) {
    auto* kv = req.mutable_data()->add_values();
    kv->set_key(Key(c, r, i));
    // Request 12 stores 12034 for its pair 34. The values within a connection differ as long as a
    // request has at most 1000 pairs.
    kv->mutable_value()->set_int_value(r * 1000 + i);
  }
  return req;
}

// Uploads from C connections with K calls in flight each, until `until`
// returns true (checked before each call) or `total` requests per
// connection are sent; onOk(c, r) for every "ok".
struct Uploads {
  // Counts requests, not pairs; callers multiply by requestPairs. A failed call and a response
  // without success both go to other.
  std::atomic<int64_t> ok{0}, other{0};
};

// Runs a closed loop per connection: a finished call starts the next, which keeps K in flight
// until the limit is reached. Calls already in flight are then waited for, so the function returns
// somewhat after until turns true. Both callbacks run on the connections' threads, at the same
// time for different c, and must allow for that. A failed request is counted and not sent again.
void Upload(const Config& cfg, const std::string& target, int64_t total,
            const std::function<bool()>& until, const std::function<void(int, int64_t)>& onOk,
            Uploads* out) {
  std::vector<std::thread> threads;
  for (int c = 0; c < cfg.connections; ++c) {
    threads.emplace_back([&, c] {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", c);
      // Channels to one target may otherwise share a connection from gRPC's global pool. A pool of
      // its own gives the channel a TCP connection of its own.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto stub = cpb::Collector::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      grpc::CompletionQueue cq;
      // Holds what gRPC writes to until the call completes, so it lives on the heap and is deleted
      // only once its tag has come back.
      struct Call {
        grpc::ClientContext ctx;
        cpb::CollectorUploadResponse resp;
        grpc::Status status;
        std::unique_ptr<grpc::ClientAsyncResponseReader<cpb::CollectorUploadResponse>> rpc;
        int64_t r = 0;
      };
      // Touched by this connection's thread alone, so neither needs to be atomic. Request numbers
      // count from 0 in every call of Upload.
      int64_t next = 0, pending = 0;
      auto start = [&] {
        auto* call = new Call;
        call->r = next++;
        call->rpc = stub->AsyncUpload(&call->ctx, Request(cfg, c, call->r), &cq);
        // The call's own address is the tag, which is how the loop below finds its data again.
        call->rpc->Finish(&call->resp, &call->status, call);
        ++pending;
      };
      for (int k = 0; k < cfg.inflight && next < total && !until(); ++k) start();
      void* tag;
      bool okNext;
      // Next blocks while the queue is open and empty, so pending has to be tested first;
      // otherwise the thread would hang after its last call.
      while (pending > 0 && cq.Next(&tag, &okNext)) {
        auto* call = static_cast<Call*>(tag);
        --pending;
        if (call->status.ok() && call->resp.success()) {
          out->ok.fetch_add(1);
          if (onOk) onOk(c, call->r);
        } else {
          out->other.fetch_add(1);
        }
        delete call;
        if (next < total && !until()) start();
      }
      // A completion queue must be shut down and drained before its destructor runs, even when no
      // call is left.
      cq.Shutdown();
      while (cq.Next(&tag, &okNext)) {
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

rpb::ReaderStatsResponse Stats(const std::string& target) {
  auto stub = rpb::Reader::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  rpb::ReaderStatsResponse s;
  (void)stub->Stats(&ctx, rpb::ReaderStatsRequest(), &s);
  return s;
}

// Polls until the daemon reports no pending pairs, so that a load has settled before anything is
// measured against it.
void WaitNothingPending(const std::string& target) {
  while (Stats(target).pairs_pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Takes the element at the rounded-down rank, without interpolating. For 100 values p99 is index
// 98 (0.99 * 99 = 98.01) and p = 1.0 is index 99, the maximum. The vector is passed by value, so
// sorting leaves the caller's order alone.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double Mib(int64_t kib) { return static_cast<double>(kib) / 1024; }

// User plus system time of the whole process, so a difference includes gRPC's threads and the
// memory sampler as well as the caller.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Loads the pairs, then times one Scan with a client that does nothing but count. It returns 1
// unless the Scan ends OK and delivers exactly as many pairs as were answered ok.
int RunScan(const Config& cfg, const std::string& root) {
  // Loaded with -ack=stored: its calls wait instead of meeting "queue
  // full", so every pair is stored.
  Daemon d = Spawn(root + "/scan/work", "stored", cfg.daemonCpu);
  // Both divisions round down. 10 million pairs make 12500 requests on each of 8 connections; with
  // --pairs=1000 there are 10 requests, one per connection, and 800 pairs are loaded.
  const int64_t perConn = cfg.pairs / cfg.requestPairs / cfg.connections;
  const auto l0 = Clock::now();
  Uploads up;
  Upload(cfg, d.target, perConn, [] { return false; }, nullptr, &up);
  WaitNothingPending(d.target);
  const double load = std::chrono::duration<double>(Clock::now() - l0).count();
  // Counted from the answers and not from cfg.pairs, so rounding and failed requests don't make
  // the final comparison fail.
  const int64_t stored = up.ok.load() * cfg.requestPairs;
  std::printf("loaded %lld pairs in %.1f s (%lld requests not ok)\n",
              static_cast<long long>(stored), load, static_cast<long long>(up.other.load()));

  const Rss before = ReadRss(d.pid);
  RssSampler sampler(d.pid, std::chrono::milliseconds(20));
  grpc::ChannelArguments args;
  // Lifts gRPC's default limit of 4 MB per received message, beyond which the Scan would end with
  // an error.
  args.SetMaxReceiveMessageSize(-1);
  auto stub = rpb::Reader::NewStub(
      grpc::CreateCustomChannel(d.target, grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  auto stream = stub->Scan(&ctx, rpb::ReaderScanRequest());
  rpb::ReaderScanResponse m;
  int64_t pairs = 0, bytes = 0, messages = 0;
  while (stream->Read(&m)) {
    pairs += m.pairs_size();
    // Counts key and value bytes only, without the encoding around them, so MB/s is lower than the
    // traffic on the wire.
    for (const auto& p : m.pairs()) bytes += static_cast<int64_t>(p.key().size() + p.value().size());
    ++messages;
  }
  grpc::Status st = stream->Finish();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  auto [peak, samples] = sampler.Finish();
  std::printf("Scan of every pair: %lld pairs (%lld messages, %.1f MB of keys and values) in "
              "%.2f s: %.0f pairs/s, %.1f MB/s; status %s\n",
              static_cast<long long>(pairs), static_cast<long long>(messages),
              static_cast<double>(bytes) / 1e6, secs, static_cast<double>(pairs) / secs,
              static_cast<double>(bytes) / 1e6 / secs, st.ok() ? "OK" : st.error_message().c_str());
  std::printf("  client CPU %.2f s (%.2f us per pair)\n", cpu, cpu / static_cast<double>(pairs) * 1e6);
  std::printf("  daemon RSS before the Scan %.1f MiB (anon %.1f, file %.1f); peak during it %.1f "
              "MiB (anon %.1f, file %.1f)\n",
              Mib(before.total), Mib(before.anon), Mib(before.file), Mib(peak.total),
              Mib(peak.anon), Mib(peak.file));
  std::printf("  daemon exit status %d\n", Stop(d));
  return pairs == stored && st.ok() ? 0 : 1;
}

// Compares upload speed without and with a client calling Get, on one daemon and the same
// preloaded keys. It only reports: the result is 0 whatever the figures are.
int RunGet(const Config& cfg, const std::string& root) {
  Daemon d = Spawn(root + "/get/work", "queued", cfg.daemonCpu);
  // Keys to read: 1 million pairs stored first.
  Uploads loaded;
  std::mutex okMu;
  // Only requests answered ok are listed, so the Gets ask for keys that were accepted. Callbacks
  // of several connections append to it, hence the mutex; after Upload has returned it is only
  // read, without the lock.
  std::vector<std::pair<int, int64_t>> okRequests;
  Upload(cfg, d.target, 1'000'000 / cfg.requestPairs / cfg.connections, [] { return false; },
         [&](int c, int64_t r) {
           std::lock_guard l(okMu);
           okRequests.push_back({c, r});
         },
         &loaded);
  WaitNothingPending(d.target);
  std::printf("preloaded %lld pairs\n", static_cast<long long>(loaded.ok.load() * cfg.requestPairs));

  // Phase 1: uploads alone; phase 2: uploads beside Gets.
  int64_t found = 0;
  // Runs one timed round of uploads and returns the accepted pairs per second. getUs may be null
  // only when withGets is false.
  auto phase = [&](bool withGets, std::vector<double>* getUs) {
    Uploads up;
    std::atomic<bool> done{false};
    const auto end = Clock::now() + std::chrono::seconds(cfg.seconds);
    std::thread getter;
    if (withGets) {
      getter = std::thread([&] {
        auto stub = rpb::Reader::NewStub(
            grpc::CreateChannel(d.target, grpc::InsecureChannelCredentials()));
        // The fixed seed repeats the same sequence of keys from run to run.
        std::mt19937_64 rng(7);
        auto next = Clock::now();
        while (!done.load()) {
          rpb::ReaderGetRequest req;
          for (int k = 0; k < 100; ++k) {
            const auto [c, r] = okRequests[rng() % okRequests.size()];
            req.add_keys(Key(c, r, static_cast<int>(rng() % static_cast<uint64_t>(cfg.requestPairs))));
          }
          grpc::ClientContext ctx;
          rpb::ReaderGetResponse resp;
          const auto t0 = Clock::now();
          grpc::Status st = stub->Get(&ctx, req, &resp);
          const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          // Failed calls are left out of the latencies, and so also out of the number of keys the
          // report expects.
          if (st.ok()) getUs->push_back(us);
          if (st.ok()) {
            for (const auto& res : resp.results()) found += res.found();
          }
          // Advances a fixed schedule by 10 ms instead of sleeping 10 ms after a call. After a
          // call of 35 ms the next ones start at once until the schedule is caught up, which keeps
          // the average at 100 calls a second.
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
      });
    }
    const auto t0 = Clock::now();
    // The request limit is out of reach, so time alone ends the uploads.
    Upload(cfg, d.target, INT64_MAX / 2, [&] { return Clock::now() >= end; }, nullptr, &up);
    // Includes the wait for the calls in flight at the end, whose pairs are counted as well.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Set only after the uploads have finished, so the Gets cover their whole length.
    done = true;
    if (getter.joinable()) getter.join();
    return static_cast<double>(up.ok.load() * cfg.requestPairs) / secs;
  };
  // Request numbers restart at 0 in each phase: they overwrite the
  // preloaded keys, which the Gets read (a write-heavy workload either way).
  std::vector<double> getUs;
  const double alone = phase(false, nullptr);
  const double beside = phase(true, &getUs);
  std::printf("uploads alone:       %.0f pairs/s accepted (%d s)\n", alone, cfg.seconds);
  // With 1,000,000 pairs/s alone and 900,000 beside Gets this prints 10.0% slower; a negative
  // figure means the second phase was faster.
  std::printf("uploads beside Gets: %.0f pairs/s accepted: %.1f%% slower\n", beside,
              100.0 * (1.0 - beside / alone));
  std::printf("Get of 100 keys, %zu calls at 100/s: p50 %.0f us, p99 %.0f us, max %.0f us (%lld "
              "keys found of %zu)\n",
              getUs.size(), Pct(getUs, 0.5), Pct(getUs, 0.99), Pct(getUs, 1.0),
              static_cast<long long>(found), getUs.size() * 100);
  std::printf("daemon exit status %d\n", Stop(d));
  return 0;
}

// Records when a request was answered and when its pairs reached the follower, then joins the two
// by connection and request number. A missing or repeated pair makes the result 1.
int RunFollow(const Config& cfg, const std::string& root) {
  Daemon d = Spawn(root + "/follow/work", "stored", cfg.daemonCpu);
  // Per connection and request: when "ok" came, when its pairs came, and
  // how many times each pair came.
  constexpr int64_t kMaxRequests = 1 << 18;
  struct Conn {
    std::vector<double> okAt, deliveredAt;  // seconds since start; -1: not yet
    std::vector<uint16_t> delivered;       // pairs received per request
    std::vector<uint8_t> duplicate;        // a pair received twice
  };
  std::vector<Conn> conns(static_cast<size_t>(cfg.connections));
  for (Conn& c : conns) {
    c.okAt.assign(kMaxRequests, -1);
    c.deliveredAt.assign(kMaxRequests, -1);
    c.delivered.assign(kMaxRequests, 0);
    c.duplicate.assign(kMaxRequests, 0);
  }
  std::vector<std::vector<uint64_t>> seenBits(static_cast<size_t>(cfg.connections));
  // One bit per pair, rounded up to whole words: 100 pairs take 2 words. Pair 70 of request 3 is
  // bit 6 of word 3 * 2 + 1 = 7.
  const int words = (cfg.requestPairs + 63) / 64;
  for (auto& b : seenBits) b.assign(static_cast<size_t>(kMaxRequests * words), 0);
  const auto start = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  grpc::ClientContext fctx;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto fstub = rpb::Reader::NewStub(
      grpc::CreateCustomChannel(d.target, grpc::InsecureChannelCredentials(), args));
  rpb::ReaderScanRequest freq;
  freq.set_follow(true);
  auto stream = fstub->Scan(&fctx, freq);
  std::atomic<uint64_t> readVersion{0};
  std::atomic<int64_t> received{0}, foreign{0};
  std::thread follower([&] {
    rpb::ReaderScanResponse m;
    while (stream->Read(&m)) {
      const double now = since();
      for (const auto& p : m.pairs()) {
        int c, i;
        int64_t r;
        // Keys that don't parse or whose numbers lie beyond the tables are counted as foreign and
        // not recorded.
        if (!ParseKey(p.key(), &c, &r, &i) || c >= cfg.connections || r >= kMaxRequests) {
          foreign.fetch_add(1);
          continue;
        }
        Conn& cn = conns[static_cast<size_t>(c)];
        uint64_t& w = seenBits[static_cast<size_t>(c)][static_cast<size_t>(r * words + i / 64)];
        const uint64_t bit = uint64_t{1} << (i % 64);
        if (w & bit) cn.duplicate[static_cast<size_t>(r)] = 1;
        w |= bit;
        // The time of the request's first pair is kept; later pairs only raise the count. A
        // repeated pair raises it too, which is why the result tests duplicates as well as
        // missing.
        if (cn.delivered[static_cast<size_t>(r)]++ == 0) cn.deliveredAt[static_cast<size_t>(r)] = now;
        received.fetch_add(1, std::memory_order_relaxed);
      }
      // Stored after the message's pairs are recorded: once the main thread sees this version, it
      // stops the stream.
      readVersion.store(m.read_version());
    }
  });
  RssSampler sampler(d.pid, std::chrono::milliseconds(1000));
  Uploads up;
  const auto end = start + std::chrono::seconds(cfg.seconds);
  Upload(cfg, d.target, kMaxRequests, [&] { return Clock::now() >= end; },
         [&](int c, int64_t r) { conns[static_cast<size_t>(c)].okAt[static_cast<size_t>(r)] = since(); },
         &up);
  const double uploadSecs = since();
  // Every stored pair is published before its "ok": the follower is done
  // once its read_version reaches the engine's highest version.
  const uint64_t last = Stats(d.target).max_version();
  while (readVersion.load() < last) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Cancelling makes the follower's Read return false, which ends its loop; the join then has to
  // come before the tables are read.
  fctx.TryCancel();
  follower.join();
  (void)stream->Finish();
  auto [peak, samples] = sampler.Finish();

  int64_t okPairs = 0, missing = 0, duplicates = 0;
  std::vector<double> delayUs;
  for (const Conn& c : conns) {
    for (int64_t r = 0; r < kMaxRequests; ++r) {
      const size_t ri = static_cast<size_t>(r);
      // Counted before the test for ok, so a repeated delivery shows even for a request that was
      // not answered ok. Missing pairs are counted for ok requests only.
      duplicates += c.duplicate[ri];
      if (c.okAt[ri] < 0) continue;
      okPairs += cfg.requestPairs;
      if (c.delivered[ri] < cfg.requestPairs) {
        missing += cfg.requestPairs - c.delivered[ri];
        continue;
      }
      // An answer at 2.0005 s and a delivery at 2.0003 s give -200 us.
      delayUs.push_back((c.deliveredAt[ri] - c.okAt[ri]) * 1e6);
    }
  }
  std::printf("follow beside uploads (-ack=stored) for %.1f s: %lld pairs answered ok (%.0f "
              "pairs/s), %lld pairs received by the follower\n",
              uploadSecs, static_cast<long long>(okPairs), static_cast<double>(okPairs) / uploadSecs,
              static_cast<long long>(received.load()));
  std::printf("  ok pairs missing: %lld; requests with a pair received twice: %lld; foreign keys "
              "%lld\n",
              static_cast<long long>(missing), static_cast<long long>(duplicates),
              static_cast<long long>(foreign.load()));
  std::printf("  delay from ok to delivery (negative: delivered before the client saw ok): p50 "
              "%.0f us, p99 %.0f us, max %.0f us\n",
              Pct(delayUs, 0.5), Pct(delayUs, 0.99), Pct(delayUs, 1.0));
  std::printf("  daemon RSS every 5 s (MiB):");
  // The sampler takes about one sample a second, so every fifth is printed.
  for (size_t i = 0; i < samples.size(); i += 5) std::printf(" %.0f", Mib(samples[i].total));
  std::printf("; peak %.1f (anon %.1f, file %.1f)\n", Mib(peak.total), Mib(peak.anon), Mib(peak.file));
  std::printf("  daemon exit status %d\n", Stop(d));
  return missing == 0 && duplicates == 0 ? 0 : 1;
}

// Returns current unless arg begins with --name=, so main can offer each argument to all the flags
// in turn. "--pairs=500" gives 500, while "--pairs 500" with a space changes nothing. A value that
// isn't a number makes std::stoll throw.
int64_t Flag(const std::string& arg, const std::string& name, int64_t current) {
  const std::string prefix = "--" + name + "=";
  if (arg.rfind(prefix, 0) != 0) return current;
  return std::stoll(arg.substr(prefix.size()));
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The last mode named wins.
    if (a == "--scan" || a == "--get" || a == "--follow") cfg.mode = a.substr(2);
    if (a == "--help" || a == "-h") {
      std::printf("usage: %s --scan [--pairs=N] | --get [--seconds=S] | --follow [--seconds=S]\n"
                  "       [--connections=C] [--inflight=K] [--request-pairs=P] [--daemon-cpu=N] "
                  "[--client-cpu=M]\n",
                  argv[0]);
      return 0;
    }
    cfg.pairs = Flag(a, "pairs", cfg.pairs);
    cfg.seconds = static_cast<int>(Flag(a, "seconds", cfg.seconds));
    cfg.connections = static_cast<int>(Flag(a, "connections", cfg.connections));
    cfg.inflight = static_cast<int>(Flag(a, "inflight", cfg.inflight));
    cfg.requestPairs = static_cast<int>(Flag(a, "request-pairs", cfg.requestPairs));
    cfg.daemonCpu = static_cast<int>(Flag(a, "daemon-cpu", cfg.daemonCpu));
    cfg.clientCpu = static_cast<int>(Flag(a, "client-cpu", cfg.clientCpu));
  }
  // No mode (make bench): all three, smaller, unless sizes are given.
  bool all = cfg.mode.empty();
  if (all) {
    bool sized = false;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Either size counts as given: with --seconds=5 alone, pairs keeps its default of 10
      // million.
      sized = sized || a.rfind("--pairs=", 0) == 0 || a.rfind("--seconds=", 0) == 0;
    }
    if (!sized) {
      cfg.pairs = 1'000'000;
      cfg.seconds = 10;
    }
  }
  // Done before any gRPC object exists, so the threads created later inherit the mask.
  Pin(cfg.clientCpu);
  std::printf("reader_bench %s: %d connections x %d uploads in flight, %d pairs per request; "
              "%u cores; daemon cpu %d, client cpu %d (-1: not pinned)\n",
              all ? "(scan, get, follow)" : ("--" + cfg.mode).c_str(), cfg.connections, cfg.inflight, cfg.requestPairs,
              std::thread::hardware_concurrency(), cfg.daemonCpu, cfg.clientCpu);
  // A writable array, because mkdtemp replaces the X's in place. The modes use separate
  // subdirectories of the result.
  char tmpl[] = "/tmp/reader_bench.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  // Results are or-ed together, so a failing mode doesn't stop the next ones but still shows in
  // the exit status.
  int rc = 0;
  if (all || cfg.mode == "scan") rc |= RunScan(cfg, root);
  if (all || cfg.mode == "get") rc |= RunGet(cfg, root);
  if (all || cfg.mode == "follow") rc |= RunFollow(cfg, root);
  std::error_code ec;
  // The error goes to ec and is dropped, so a failed removal neither throws nor changes the exit
  // status.
  fs::remove_all(root, ec);
  return rc;
}
