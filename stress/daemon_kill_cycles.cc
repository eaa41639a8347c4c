// The daemon under kills: the real daemon (core) on one ./db, uploaded to
// by several clients at a steady rate it keeps up with, killed with
// SIGKILL at a random moment and started again, cycle after cycle. After
// the last cycle the daemon is started once more and stopped with SIGTERM,
// and every pair answered "ok" is looked up through the engine (a
// read-only open).
//
//   daemon_kill_cycles [--cycles=200] [--clients=4] [--rate=10] [--pairs=10]
//                      [--min_life_ms=1000] [--max_life_ms=16000] [--margin_ms=10000]
//                      [--ack=queued|stored|synced] [--seed=N]
//
// rate is requests per second per client. ack is the daemon's -ack level.
// Under queued (its default) the daemon writes what it accepted into the
// engine every five seconds, so a pair answered "ok" more than margin_ms
// before its kill must be there: one missing is a failure. A pair answered
// later may still have been queued when the kill came; those are counted.
// Under stored and synced "ok" comes once the pair is in the engine: the
// margin is 0 unless given, and every pair answered "ok" must be there. Every start must succeed
// (the daemon answers "server listening at" and its health check says SERVING). Exits non-zero on
// any failure.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/collector/v1/collector_service.grpc.pb.h"
#include "fendra/db.h"
#include "fendra/errors.h"
#include "fendra/item.h"
#include "fendra/txn.h"
#include "fendra/y/mutex.h"
#include "server/cmd/core/daemon_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using trelvin::daemon_testing::Daemon;
using trelvin::daemon_testing::TempDir;
using trelvin::proto::core::collector::v1::Collector;
using trelvin::proto::core::collector::v1::CollectorUploadRequest;
using trelvin::proto::core::collector::v1::CollectorUploadResponse;

struct Config {
  int cycles = 200;
  int clients = 4;
  int rate = 10;
  int pairs = 10;
  int minLifeMs = 1000;
  int maxLifeMs = 16000;
  int marginMs = 10000;
  std::string ack = "queued";
  uint64_t seed = std::random_device{}();
};

bool ParseFlag(const std::string& arg, const std::string& name, int64_t* out) {
  std::string prefix = "--" + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  *out = std::stoll(arg.substr(prefix.size()));
  return true;
}

// One request answered "ok": its pairs are "c<cycle>-w<client>-r<req>-<i>"
// for i below pairs, each with int_value i.
struct Acked {
  int cycle;
  int client;
  int req;
  Clock::time_point at;
};

std::string Key(int cycle, int client, int req, int i) {
  return "c" + std::to_string(cycle) + "-w" + std::to_string(client) + "-r" + std::to_string(req) +
         "-" + std::to_string(i);
}

std::string IntJSON(int64_t i) { return "{\"intValue\":\"" + std::to_string(i) + "\"}\n"; }

// Starts the daemon and waits until it serves; null on failure.
std::unique_ptr<Daemon> Start(const TempDir& dir, const std::string& ack, std::string* target) {
  auto d = std::make_unique<Daemon>(
      dir, std::vector<std::string>{"-pid", std::to_string(getpid()), "-ack", ack});
  if (!d->WaitForStderr("server listening at")) {
    std::fprintf(stderr, "start failed:\n%s\n", d->Stderr().c_str());
    return nullptr;
  }
  *target = trelvin::daemon_testing::TargetFromPortFile(
      trelvin::daemon_testing::ReadFile(dir.work() + "/port.txt"));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("collector");
  grpc::health::v1::HealthCheckResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ctx.set_wait_for_ready(true);
  grpc::Status s = trelvin::daemon_testing::HealthStub(*target)->Check(&ctx, req, &resp);
  if (!s.ok() || resp.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    std::fprintf(stderr, "health check failed: %s\n", s.error_message().c_str());
    return nullptr;
  }
  return d;
}

// One client: requests at a steady rate until stop, recording the answers
// "ok".
void Client(const Config& cfg, const std::string& target, int cycle, int client,
            const std::atomic<bool>& stop, fendra::Mutex& mu, std::vector<Acked>& acked,
            std::atomic<int64_t>& refused) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = Collector::NewStub(channel);
  const auto period = std::chrono::microseconds(1000000 / std::max(1, cfg.rate));
  auto next = Clock::now();
  for (int req = 0; !stop.load(std::memory_order_relaxed); ++req) {
    CollectorUploadRequest r;
    for (int i = 0; i < cfg.pairs; ++i) {
      auto* kv = r.mutable_data()->add_values();
      kv->set_key(Key(cycle, client, req, i));
      kv->mutable_value()->set_int_value(i);
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    CollectorUploadResponse resp;
    grpc::Status s = stub->Upload(&ctx, r, &resp);
    if (s.ok() && resp.success() && resp.message() == "ok") {
      fendra::LockGuard l(mu);
      acked.push_back({cycle, client, req, Clock::now()});
    } else if (s.ok()) {
      refused.fetch_add(1, std::memory_order_relaxed);
    }
    next += period;
    auto now = Clock::now();
    if (next > now) {
      // A steady rate: the client waits for its next slot, or for the stop.
      while (Clock::now() < next && !stop.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(20)));
      }
    } else {
      next = now;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  bool marginGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    int64_t v;
    if (a.rfind("--ack=", 0) == 0) {
      cfg.ack = a.substr(6);
      if (cfg.ack != "queued" && cfg.ack != "stored" && cfg.ack != "synced") {
        std::fprintf(stderr, "--ack must be queued, stored or synced\n");
        return 2;
      }
    } else if (ParseFlag(a, "cycles", &v))
      cfg.cycles = static_cast<int>(v);
    else if (ParseFlag(a, "clients", &v))
      cfg.clients = static_cast<int>(v);
    else if (ParseFlag(a, "rate", &v))
      cfg.rate = static_cast<int>(v);
    else if (ParseFlag(a, "pairs", &v))
      cfg.pairs = static_cast<int>(v);
    else if (ParseFlag(a, "min_life_ms", &v))
      cfg.minLifeMs = static_cast<int>(v);
    else if (ParseFlag(a, "max_life_ms", &v))
      cfg.maxLifeMs = static_cast<int>(v);
    else if (ParseFlag(a, "margin_ms", &v)) {
      cfg.marginMs = static_cast<int>(v);
      marginGiven = true;
    } else if (ParseFlag(a, "seed", &v))
      cfg.seed = static_cast<uint64_t>(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  // Answered only once stored: nothing answered "ok" may be missing.
  if (cfg.ack != "queued" && !marginGiven) cfg.marginMs = 0;
  std::printf(
      "daemon_kill_cycles: %d cycles, %d clients x %d requests/s x %d pairs, lives %d..%d ms, "
      "-ack %s, margin %d ms, seed %llu\n",
      cfg.cycles, cfg.clients, cfg.rate, cfg.pairs, cfg.minLifeMs, cfg.maxLifeMs, cfg.ack.c_str(),
      cfg.marginMs, static_cast<unsigned long long>(cfg.seed));
  std::fflush(stdout);

  TempDir dir;
  std::mt19937_64 rng(cfg.seed);
  fendra::Mutex mu;
  std::vector<Acked> acked;
  std::vector<Clock::time_point> killedAt;  // per cycle; the final one is a clean stop
  std::atomic<int64_t> refused{0};
  int failedStarts = 0;
  auto runStart = Clock::now();

  for (int cycle = 0; cycle <= cfg.cycles; ++cycle) {
    const bool last = cycle == cfg.cycles;
    std::string target;
    std::unique_ptr<Daemon> d = Start(dir, cfg.ack, &target);
    if (d == nullptr) {
      ++failedStarts;
      break;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < cfg.clients; ++c) {
      clients.emplace_back(Client, std::cref(cfg), std::cref(target), cycle, c, std::cref(stop),
                           std::ref(mu), std::ref(acked), std::ref(refused));
    }
    int life = cfg.minLifeMs +
               static_cast<int>(rng() % static_cast<uint64_t>(cfg.maxLifeMs - cfg.minLifeMs + 1));
    if (last) life = std::max(life, cfg.marginMs / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(life));
    if (last) {
      // The clients stop first: an orderly stop writes everything accepted.
      stop.store(true, std::memory_order_relaxed);
      for (auto& t : clients) t.join();
      killedAt.push_back(Clock::now() + std::chrono::hours(1));
      d->Signal(SIGTERM);
      int status = d->Wait();
      if (status != 0) {
        std::fprintf(stderr, "the final stop exited with %d:\n%s\n", status, d->Stderr().c_str());
        ++failedStarts;
      }
    } else {
      killedAt.push_back(Clock::now());
      d->Kill();
      stop.store(true, std::memory_order_relaxed);
      for (auto& t : clients) t.join();
    }
    d.reset();
    if ((cycle + 1) % 20 == 0) {
      fendra::LockGuard l(mu);
      std::printf("  %d cycles, %zu requests answered ok\n", cycle + 1, acked.size());
      std::fflush(stdout);
    }
  }
  double runSecs = std::chrono::duration<double>(Clock::now() - runStart).count();

  // Every pair answered "ok", looked up through the engine.
  auto db = fendra::DB::Open(
      fendra::DefaultOptions(dir.work() + "/db").WithReadOnly(true).WithLogger(nullptr));
  if (!db.ok()) {
    std::printf("FAILURE: the read-only open failed: %s\n", db.status().ToString().c_str());
    return 1;
  }
  int64_t oldPairs = 0, oldLost = 0, latePairs = 0, lateLost = 0, wrong = 0, readErrors = 0;
  int64_t lateRequestsLost = 0;
  const auto margin = std::chrono::milliseconds(cfg.marginMs);
  for (const Acked& a : acked) {
    const bool old = a.at + margin < killedAt[static_cast<size_t>(a.cycle)];
    int64_t lostHere = 0;
    for (int i = 0; i < cfg.pairs; ++i) {
      std::string key = Key(a.cycle, a.client, a.req, i);
      std::string value;
      fendra::Status s = (*db)->View([&](fendra::Txn* txn) {
        auto item = txn->Get(key);
        if (!item.ok()) return item.status();
        auto v = (*item)->ValueCopy();
        if (!v.ok()) return v.status();
        value = std::move(*v);
        return fendra::OkStatus();
      });
      if (fendra::Is(s, fendra::ErrKeyNotFound)) {
        ++lostHere;
      } else if (!s.ok()) {
        ++readErrors;
        if (readErrors <= 5)
          std::printf("read error for %s: %s\n", key.c_str(), s.ToString().c_str());
      } else if (value != IntJSON(i)) {
        ++wrong;
      }
    }
    (old ? oldPairs : latePairs) += cfg.pairs;
    (old ? oldLost : lateLost) += lostHere;
    if (!old && lostHere > 0) ++lateRequestsLost;
    if (old && lostHere > 0 && oldLost <= 5 * cfg.pairs) {
      std::printf(
          "LOST: %d pairs of c%d-w%d-r%d, answered %.1f s before the kill\n",
          static_cast<int>(lostHere), a.cycle, a.client, a.req,
          std::chrono::duration<double>(killedAt[static_cast<size_t>(a.cycle)] - a.at).count());
    }
  }
  fendra::Status closed = (*db)->Close();

  std::printf("\n%d cycles in %.0f s (seed %llu): %d failed starts\n", cfg.cycles, runSecs,
              static_cast<unsigned long long>(cfg.seed), failedStarts);
  std::printf("  requests answered ok: %zu (refused: %lld)\n", acked.size(),
              static_cast<long long>(refused.load()));
  std::printf("  pairs answered > %d ms before the kill: %lld, lost %lld\n", cfg.marginMs,
              static_cast<long long>(oldPairs), static_cast<long long>(oldLost));
  std::printf(
      "  pairs answered later: %lld, lost %lld (%.2f%%, from %lld requests)\n",
      static_cast<long long>(latePairs), static_cast<long long>(lateLost),
      latePairs ? 100.0 * static_cast<double>(lateLost) / static_cast<double>(latePairs) : 0.0,
      static_cast<long long>(lateRequestsLost));
  std::printf("  wrong values: %lld, read errors: %lld\n", static_cast<long long>(wrong),
              static_cast<long long>(readErrors));
  bool ok = failedStarts == 0 && oldLost == 0 && wrong == 0 && readErrors == 0 && closed.ok() &&
            static_cast<int>(killedAt.size()) == cfg.cycles + 1;
  std::printf("%s\n", ok ? "PASS" : "FAILURE");
  return ok ? 0 : 1;
}
