// Collector.Upload under load, against an empty handler on the same server
// setup, in one run.
//
//   upload_bench [--requests=N] [--connections=C] [--inflight=K] [--pairs=P] [--rounds=R]
//                [--acks=queued,stored,synced]
//   upload_bench --duration=S [--connections=C] [--inflight=K] [--pairs=P]
//
// --acks runs the daemon once per acknowledgement level (-ack) in each
// round, after the baseline, and ends each round with every level's pairs
// stored per second beside queued's (for queued: to the end of the stop,
// when every accepted pair is written; for stored and synced every "ok" is
// a stored pair).
//
// Each round runs two servers, one after the other, each as a process of
// its own in a fresh working directory, and the same client against both:
//
//   baseline  this program in its serving mode: the daemon's listener and
//             port file, its RPC server settings (server::ConfigureBuilder),
//             the health service, and a Collector whose Upload answers "ok"
//             and does nothing else;
//   Upload    the daemon itself (core) on a fresh ./db, standard error to a
//             file (one INFO line per request).
//
// The client keeps C connections (C channels that share nothing) with K
// calls in flight on each and sends N requests in all, each of P pairs
// with short keys (unique over the run) and small scalar values (ints,
// doubles, bools, short strings), serialised in advance so that the client
// costs the same in both runs. Only "ok" answers count. Figures:
// requests/s and Upload's ratio to the baseline; latency median and 99th
// percentile; the servers' peak resident memory (wait4's ru_maxrss); for
// Upload, pairs/s accepted, and pairs/s committed: the accepted pairs over
// the time from the first request until the daemon, stopped with SIGTERM
// right after the last answer, has written every accepted pair and closed
// the engine (so this includes the final memtable flush: a lower bound).
// A sample of accepted pairs is read back through the engine afterwards.
//
// The level-0 line of the engine is printed after each run.
//
// With --duration, the daemon alone runs under sustained load for S
// seconds: the client builds its requests as it goes (keys unique over the
// run), so the database grows past memtables, level 0 and the caches.
// Printed per 5-second window: pairs accepted per second and the share of
// "queue full" answers; then pairs committed per second, the daemon's peak
// resident memory, its stop time after SIGTERM and its CPU (user + sys)
// per committed pair, beside the engine's own CPU per pair for the same
// pairs written in-process through WriteBatch in batches of 4000 (what the
// record store does): the difference is the collector's share.
#include "fendra/db.h"
#include "fendra/item.h"
#include "fendra/options.h"
#include "fendra/txn.h"

#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/collector/v1/collector_service.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "server/internal/server/server.h"
#include "server/internal/server/stop_signals.h"
#include "server/pkg/health/health_service.h"
#include "server/pkg/listen/listen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using trelvin::proto::core::collector::v1::CollectorUploadRequest;
using trelvin::proto::core::collector::v1::CollectorUploadResponse;

constexpr const char* kMethod = "/trelvin.proto.core.collector.v1.Collector/Upload";

struct Config {
  int64_t requests = 30000;
  int connections = 8;
  int inflight = 8;
  int pairs = 100;
  int rounds = 1;
  int duration = 0;  // seconds; 0: the fixed-count comparison
  std::vector<std::string> acks = {"queued"};
};

// --- the baseline server ---

class EmptyCollector final
    : public trelvin::proto::core::collector::v1::Collector::CallbackService {
  grpc::ServerUnaryReactor* Upload(grpc::CallbackServerContext* ctx, const CollectorUploadRequest*,
                                   CollectorUploadResponse* resp) override {
    resp->set_success(true);
    resp->set_message("ok");
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// The daemon's serving path with an empty Upload and no store.
int ServeBaseline() {
  namespace server = trelvin::server;
  server::BlockStopSignals();
  trelvin::listen::MadeListeners made = trelvin::listen::MakeListeners(0);
  if (!made.err.ok()) return 1;
  made.info.WriteToFile("port.txt");
  std::unique_ptr<trelvin::listen::Listener> lis = std::move(made.listeners.front());
  server::StopSignals& stop = server::StopSignals::Process();
  stop.Start();
  trelvin::health::HealthService health;
  EmptyCollector collector;
  grpc::ServerBuilder builder;
  server::ConfigureBuilder(builder);
  builder.RegisterService(&health);
  builder.RegisterService(&collector);
  std::unique_ptr<grpc::Server> rpc = builder.BuildAndStart();
  health.SetServingStatus("collector", grpc::health::v1::HealthCheckResponse::SERVING);
  stop.SetStopAction([&lis] { lis->Shutdown(); });
  (void)lis->Serve([&](int fd) { grpc::AddInsecureChannelFromFd(rpc.get(), fd); });
  stop.SetStopAction(nullptr);
  rpc->Shutdown(std::chrono::system_clock::now() + server::kStopGrace);
  lis->RemoveSocketFile();
  return 0;
}

// --- server processes ---

struct Child {
  pid_t pid = -1;
  std::string work;
};

Child Spawn(const std::string& work, const std::vector<std::string>& args) {
  fs::create_directories(work);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string err = work + "/../stderr.log";
  Child c{::fork(), work};
  if (c.pid == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (e < 0 || ::dup2(e, 2) < 0 || ::chdir(work.c_str()) != 0) ::_exit(120);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  return c;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Target(const std::string& work) {
  std::string line = ReadFile(work + "/port.txt");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.rfind("tcp://:", 0) == 0) return "127.0.0.1:" + line.substr(7);
  return line;
}

// Waits until the server answers SERVING for "collector".
bool WaitServing(const Child& c) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::string target = Target(c.work);
    if (!target.empty()) {
      auto stub = grpc::health::v1::Health::NewStub(
          grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
      grpc::health::v1::HealthCheckRequest req;
      req.set_service("collector");
      grpc::health::v1::HealthCheckResponse resp;
      if (stub->Check(&ctx, req, &resp).ok() &&
          resp.status() == grpc::health::v1::HealthCheckResponse::SERVING) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Ended {
  int status = -1;
  double stopSeconds = 0;
  int64_t maxRssKiB = 0;
  double cpuSeconds = 0;  // user + sys of the whole life
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// SIGTERM, then waits: the exit status, the stop's duration, peak RSS.
Ended Stop(const Child& c) {
  Ended e;
  const auto t0 = Clock::now();
  ::kill(c.pid, SIGTERM);
  int st = 0;
  rusage ru{};
  while (::wait4(c.pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  e.stopSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  e.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  e.maxRssKiB = ru.ru_maxrss;
  e.cpuSeconds = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  return e;
}

// --- the client ---

// Request r of connection c: pairs keys "c<c>-<r>-<i>" with small scalars.
std::string Payload(const Config& cfg, int c, int64_t r) {
  CollectorUploadRequest req;
  for (int i = 0; i < cfg.pairs; ++i) {
    auto* kv = req.mutable_data()->add_values();
    kv->set_key("c" + std::to_string(c) + "-" + std::to_string(r) + "-" + std::to_string(i));
    auto* v = kv->mutable_value();
    switch (i % 4) {
      case 0:
        v->set_int_value(r * 1000 + i);
        break;
      case 1:
        v->set_double_value(static_cast<double>(i) / 8);
        break;
      case 2:
        v->set_bool_value(r % 2 == 0);
        break;
      default:
        v->set_string_value("s" + std::to_string(i));
    }
  }
  return req.SerializeAsString();
}

struct Load {
  int64_t ok = 0, refused = 0, failed = 0;
  double seconds = 0;
  std::vector<int64_t> latencyNs;   // of every answered call
  std::vector<std::string> okKeys;  // a sample of accepted keys
};

Load RunLoad(const std::string& target, const Config& cfg,
             const std::vector<std::vector<grpc::ByteBuffer>>& payloads) {
  std::vector<Load> per(static_cast<size_t>(cfg.connections));
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < cfg.connections; ++c) {
    threads.emplace_back([&, c] {
      Load& out = per[static_cast<size_t>(c)];
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", c);  // a connection of its own
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      grpc::GenericStub stub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      grpc::CompletionQueue cq;
      struct Call {
        std::unique_ptr<grpc::ClientContext> ctx;
        std::unique_ptr<grpc::GenericClientAsyncResponseReader> rpc;
        grpc::ByteBuffer resp;
        grpc::Status status;
        int64_t index = 0;
        Clock::time_point start;
      };
      const auto& mine = payloads[static_cast<size_t>(c)];
      std::vector<Call> calls(static_cast<size_t>(cfg.inflight));
      int64_t next = 0, pending = 0;
      auto start = [&](Call& call) {
        call.ctx = std::make_unique<grpc::ClientContext>();
        call.index = next++;
        call.start = Clock::now();
        call.rpc = stub.PrepareUnaryCall(call.ctx.get(), kMethod, mine[call.index], &cq);
        call.rpc->StartCall();
        call.rpc->Finish(&call.resp, &call.status, &call);
        ++pending;
      };
      for (Call& call : calls) {
        if (next < static_cast<int64_t>(mine.size())) start(call);
      }
      void* tag;
      bool okNext;
      while (pending > 0 && cq.Next(&tag, &okNext)) {
        Call& call = *static_cast<Call*>(tag);
        --pending;
        out.latencyNs.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call.start)
                .count());
        CollectorUploadResponse resp;
        std::vector<grpc::Slice> slices;
        if (!call.status.ok() || !call.resp.Dump(&slices).ok()) {
          ++out.failed;
        } else {
          std::string bytes;
          for (const grpc::Slice& s : slices) {
            bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
          }
          if (resp.ParseFromString(bytes) && resp.success()) {
            ++out.ok;
            if (call.index % 97 == 0) {
              out.okKeys.push_back("c" + std::to_string(c) + "-" + std::to_string(call.index) +
                                   "-" + std::to_string(call.index % cfg.pairs));
            }
          } else {
            ++out.refused;
          }
        }
        if (next < static_cast<int64_t>(mine.size())) start(call);
      }
      cq.Shutdown();
      while (cq.Next(&tag, &okNext)) {
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Load all;
  all.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (Load& l : per) {
    all.ok += l.ok;
    all.refused += l.refused;
    all.failed += l.failed;
    all.latencyNs.insert(all.latencyNs.end(), l.latencyNs.begin(), l.latencyNs.end());
    all.okKeys.insert(all.okKeys.end(), l.okKeys.begin(), l.okKeys.end());
  }
  std::sort(all.latencyNs.begin(), all.latencyNs.end());
  return all;
}

// The value of pair i of a request as the daemon stores it: the proto3
// JSON of the value and a line feed.
std::string JsonValue(int64_t r, int i) {
  switch (i % 4) {
    case 0:
      return "{\"intValue\":\"" + std::to_string(r * 1000 + i) + "\"}\n";
    case 1:
      return "{\"doubleValue\":" + std::to_string(static_cast<double>(i) / 8) + "}\n";
    case 2:
      return std::string("{\"boolValue\":") + (r % 2 == 0 ? "true" : "false") + "}\n";
    default:
      return "{\"stringValue\":\"s" + std::to_string(i) + "\"}\n";
  }
}

// Sustained load for cfg.duration seconds; windows of 5 seconds.
struct Window {
  std::atomic<int64_t> ok{0}, refused{0}, failed{0};
};

struct Sustained {
  std::vector<std::unique_ptr<Window>> windows;
  int64_t ok = 0, refused = 0, failed = 0;
  double seconds = 0;
  std::vector<std::string> okKeys;
};

Sustained RunSustained(const std::string& target, const Config& cfg) {
  constexpr int kWindow = 5;
  Sustained out;
  for (int w = 0; w <= cfg.duration / kWindow; ++w) out.windows.push_back(std::make_unique<Window>());
  std::vector<std::vector<std::string>> keys(static_cast<size_t>(cfg.connections));
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::seconds(cfg.duration);
  std::vector<std::thread> threads;
  for (int c = 0; c < cfg.connections; ++c) {
    threads.emplace_back([&, c] {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", c);
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      grpc::GenericStub stub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      grpc::CompletionQueue cq;
      struct Call {
        std::unique_ptr<grpc::ClientContext> ctx;
        std::unique_ptr<grpc::GenericClientAsyncResponseReader> rpc;
        grpc::ByteBuffer req, resp;
        grpc::Status status;
        int64_t index = 0;
      };
      std::vector<Call> calls(static_cast<size_t>(cfg.inflight));
      int64_t next = 0, pending = 0;
      auto start = [&](Call& call) {
        call.ctx = std::make_unique<grpc::ClientContext>();
        call.index = next++;
        grpc::Slice s(Payload(cfg, c, call.index));
        call.req = grpc::ByteBuffer(&s, 1);
        call.rpc = stub.PrepareUnaryCall(call.ctx.get(), kMethod, call.req, &cq);
        call.rpc->StartCall();
        call.rpc->Finish(&call.resp, &call.status, &call);
        ++pending;
      };
      for (Call& call : calls) start(call);
      void* tag;
      bool okNext;
      while (pending > 0 && cq.Next(&tag, &okNext)) {
        Call& call = *static_cast<Call*>(tag);
        --pending;
        const auto now = Clock::now();
        const size_t w = static_cast<size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - t0).count() / kWindow);
        Window& win = *out.windows[std::min(w, out.windows.size() - 1)];
        std::vector<grpc::Slice> slices;
        CollectorUploadResponse resp;
        std::string bytes;
        if (call.status.ok() && call.resp.Dump(&slices).ok()) {
          for (const grpc::Slice& s : slices) {
            bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
          }
        }
        if (!call.status.ok() || !resp.ParseFromString(bytes)) {
          win.failed.fetch_add(1);
        } else if (resp.success()) {
          win.ok.fetch_add(1);
          if (call.index % 997 == 0) {
            keys[static_cast<size_t>(c)].push_back("c" + std::to_string(c) + "-" +
                                                  std::to_string(call.index) + "-0");
          }
        } else {
          win.refused.fetch_add(1);
        }
        if (now < deadline) start(call);
      }
      cq.Shutdown();
      while (cq.Next(&tag, &okNext)) {
      }
    });
  }
  for (std::thread& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& w : out.windows) {
    out.ok += w->ok.load();
    out.refused += w->refused.load();
    out.failed += w->failed.load();
  }
  for (auto& k : keys) out.okKeys.insert(out.okKeys.end(), k.begin(), k.end());
  return out;
}

// CPU (user + sys of this process, every engine task included) to write
// the pairs of n requests through the engine as the record store does:
// one WriteBatch per 4000 pairs.
double EngineCpuSeconds(const std::string& dir, const Config& cfg, int64_t n) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto db = fendra::DB::Open(fendra::DefaultOptions(dir).WithLogger(nullptr));
  if (!db.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), db.status().message().c_str());
    return 0;
  }
  std::unique_ptr<fendra::WriteBatch> wb = (*db)->NewWriteBatch();
  int64_t inBatch = 0;
  for (int64_t r = 0; r < n; ++r) {
    const int c = static_cast<int>(r % cfg.connections);
    const int64_t cr = r / cfg.connections;
    for (int i = 0; i < cfg.pairs; ++i) {
      (void)wb->Set("c" + std::to_string(c) + "-" + std::to_string(cr) + "-" + std::to_string(i),
                    JsonValue(cr, i));
      if (++inBatch == 4000) {
        (void)wb->Flush();
        wb = (*db)->NewWriteBatch();
        inBatch = 0;
      }
    }
  }
  (void)wb->Flush();
  wb.reset();
  (void)(*db)->Close();
  ::getrusage(RUSAGE_SELF, &after);
  return Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) -
         Seconds(before.ru_stime);
}

std::pair<size_t, std::string> Verify(const std::string& dbDir,
                                      const std::vector<std::string>& keys);

int RunDuration(const Config& cfg) {
  char tmpl[] = "/tmp/upload_bench.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  std::printf(
      "upload_bench: the daemon under sustained load for %d s: %d connections x %d calls in "
      "flight, %d pairs per request; %u cores\n",
      cfg.duration, cfg.connections, cfg.inflight, cfg.pairs, std::thread::hardware_concurrency());
  Child u = Spawn(root + "/upload/work", {CORE_BINARY, "-port-file", "port.txt"});
  if (!WaitServing(u)) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  Sustained s = RunSustained(Target(u.work), cfg);
  Ended e = Stop(u);
  auto [found, l0] = Verify(u.work + "/db", s.okKeys);
  std::printf("  window   accepted pairs/s   queue full\n");
  for (size_t w = 0; w < s.windows.size(); ++w) {
    const Window& win = *s.windows[w];
    const int64_t answered = win.ok + win.refused;
    if (answered == 0) continue;
    std::printf("  %3zu-%3zus %14.0f   %9.1f%%\n", w * 5, w * 5 + 5,
                static_cast<double>(win.ok * cfg.pairs) / 5.0,
                100.0 * static_cast<double>(win.refused) / static_cast<double>(answered));
  }
  const double pairs = static_cast<double>(s.ok * cfg.pairs);
  std::printf("  accepted %lld requests (%.0f pairs), refused %lld, failed %lld\n",
              static_cast<long long>(s.ok), pairs, static_cast<long long>(s.refused),
              static_cast<long long>(s.failed));
  std::printf("  pairs committed:   %.0f pairs/s (to the end of the stop)\n",
              pairs / (s.seconds + e.stopSeconds));
  std::printf("  stop after SIGTERM: %.2f s, exit status %d\n", e.stopSeconds, e.status);
  std::printf("  daemon peak RSS:    %.1f MiB\n", static_cast<double>(e.maxRssKiB) / 1024);
  std::printf("  read back:          %zu of %zu sampled accepted pairs; %s\n", found,
              s.okKeys.size(), l0.c_str());
  const double engineCpu = EngineCpuSeconds(root + "/engine", cfg, s.ok);
  const double daemonPerPair = e.cpuSeconds / pairs * 1e6, enginePerPair = engineCpu / pairs * 1e6;
  std::printf("  CPU per pair:       daemon %.2f us, engine alone (WriteBatch) %.2f us: the "
              "collector's share %.0f%%\n",
              daemonPerPair, enginePerPair, 100.0 * (1.0 - enginePerPair / daemonPerPair));
  std::error_code ec;
  fs::remove_all(root, ec);
  return found == s.okKeys.size() && e.status == 0 ? 0 : 1;
}

double Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[i]) / 1000.0;  // microseconds
}

// Reads the sample of accepted keys back; the number found, and the
// engine's level-0 line.
std::pair<size_t, std::string> Verify(const std::string& dbDir,
                                      const std::vector<std::string>& keys) {
  auto db = fendra::DB::Open(fendra::DefaultOptions(dbDir).WithReadOnly(true).WithLogger(nullptr));
  if (!db.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dbDir.c_str(), db.status().message().c_str());
    return {0, ""};
  }
  size_t found = 0;
  (void)(*db)->View([&](fendra::Txn* txn) {
    for (const std::string& k : keys) found += txn->Get(k).ok();
    return fendra::OkStatus();
  });
  const std::string levels = (*db)->LevelsToString();
  std::string l0;
  if (size_t at = levels.find("Level 0"); at != std::string::npos) {
    l0 = levels.substr(at, levels.find('\n', at) - at);
  }
  (void)(*db)->Close();
  return {found, l0};
}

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
    if (a == "--serve-baseline") return ServeBaseline();
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: %s [--requests=N] [--connections=C] [--inflight=K] [--pairs=P] "
          "[--rounds=R] [--acks=queued,stored,synced]\n       %s --duration=S [--connections=C] [--inflight=K] [--pairs=P]\n",
          argv[0], argv[0]);
      return 0;
    }
    cfg.requests = Flag(a, "requests", cfg.requests);
    cfg.connections = static_cast<int>(Flag(a, "connections", cfg.connections));
    cfg.inflight = static_cast<int>(Flag(a, "inflight", cfg.inflight));
    cfg.pairs = static_cast<int>(Flag(a, "pairs", cfg.pairs));
    cfg.rounds = static_cast<int>(Flag(a, "rounds", cfg.rounds));
    cfg.duration = static_cast<int>(Flag(a, "duration", cfg.duration));
    if (a.rfind("--acks=", 0) == 0) {
      cfg.acks.clear();
      std::stringstream list(a.substr(7));
      for (std::string ack; std::getline(list, ack, ',');) cfg.acks.push_back(ack);
    }
  }
  if (cfg.duration > 0) return RunDuration(cfg);
  const std::string self = fs::read_symlink("/proc/self/exe");

  // Payloads for both runs: unique keys over the run, built once.
  std::vector<std::vector<grpc::ByteBuffer>> payloads(static_cast<size_t>(cfg.connections));
  for (int c = 0; c < cfg.connections; ++c) {
    const int64_t n = cfg.requests / cfg.connections;
    for (int64_t r = 0; r < n; ++r) {
      grpc::Slice s(Payload(cfg, c, r));
      payloads[static_cast<size_t>(c)].emplace_back(&s, 1);
    }
  }
  const int64_t sent = cfg.requests / cfg.connections * cfg.connections;
  std::printf(
      "upload_bench: %d connections x %d calls in flight, %d pairs per request, %lld requests "
      "per run (%lld pairs)\n",
      cfg.connections, cfg.inflight, cfg.pairs, static_cast<long long>(sent),
      static_cast<long long>(sent * cfg.pairs));

  char tmpl[] = "/tmp/upload_bench.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  for (int round = 0; round < cfg.rounds; ++round) {
    const std::string base = root + "/r" + std::to_string(round);
    // Baseline.
    Child b = Spawn(base + "/baseline/work", {self, "--serve-baseline"});
    if (!WaitServing(b)) {
      std::fprintf(stderr, "baseline server did not start\n");
      return 1;
    }
    Load lb = RunLoad(Target(b.work), cfg, payloads);
    Ended eb = Stop(b);
    const double rb = static_cast<double>(lb.ok) / lb.seconds;
    std::printf("round %d\n", round + 1);
    std::printf(
        "  baseline (empty Upload): %9.0f req/s  p50 %7.0f us  p99 %7.0f us  peak RSS %6.1f "
        "MiB  (ok %lld, other %lld)\n",
        rb, Percentile(lb.latencyNs, 0.5), Percentile(lb.latencyNs, 0.99),
        static_cast<double>(eb.maxRssKiB) / 1024, static_cast<long long>(lb.ok),
        static_cast<long long>(lb.refused + lb.failed));
    std::vector<std::pair<std::string, double>> storedRates;
    for (const std::string& ack : cfg.acks) {
      // Upload on the daemon.
      Child u = Spawn(base + "/upload-" + ack + "/work",
                      {CORE_BINARY, "-port-file", "port.txt", "-ack", ack});
      if (!WaitServing(u)) {
        std::fprintf(stderr, "daemon did not start\n");
        return 1;
      }
      Load lu = RunLoad(Target(u.work), cfg, payloads);
      Ended eu = Stop(u);
      auto [found, l0] = Verify(u.work + "/db", lu.okKeys);

      const double ru = static_cast<double>(lu.ok) / lu.seconds;
      const double okPairs = static_cast<double>(lu.ok * cfg.pairs);
      const double committed = okPairs / (lu.seconds + eu.stopSeconds);
      storedRates.push_back({ack, ack == "queued" ? committed : okPairs / lu.seconds});
      std::printf(
          "  Upload -ack=%-7s      %9.0f req/s  p50 %7.0f us  p99 %7.0f us  peak RSS %6.1f "
          "MiB  (ok %lld, refused %lld, failed %lld)\n",
          ack.c_str(), ru, Percentile(lu.latencyNs, 0.5), Percentile(lu.latencyNs, 0.99),
          static_cast<double>(eu.maxRssKiB) / 1024, static_cast<long long>(lu.ok),
          static_cast<long long>(lu.refused), static_cast<long long>(lu.failed));
      std::printf("  ratio Upload/baseline:   %.2f  (target >= 0.8)\n", ru / rb);
      std::printf("  pairs accepted:          %9.0f pairs/s over %.2f s\n", okPairs / lu.seconds,
                  lu.seconds);
      std::printf(
          "  pairs committed:         %9.0f pairs/s (to the end of the stop: drain, final flush, "
          "engine close took %.2f s; exit status %d)\n",
          committed, eu.stopSeconds, eu.status);
      std::printf("  read back:               %zu of %zu sampled accepted pairs; %s\n", found,
                  lu.okKeys.size(), l0.c_str());
    }
    if (storedRates.size() > 1) {
      double queued = 0;
      for (const auto& [ack, rate] : storedRates)
        if (ack == "queued") queued = rate;
      std::printf("  pairs stored per second by level:");
      for (const auto& [ack, rate] : storedRates) {
        std::printf("  %s %.0f", ack.c_str(), rate);
        if (queued > 0 && ack != "queued") std::printf(" (%.2f of queued)", rate / queued);
      }
      std::printf("\n");
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
