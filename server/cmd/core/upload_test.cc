// Collector.Upload end to end, as a user meets it: the real daemon in a
// temporary directory, a gRPC client, and the stored pairs read back
// through the engine's own API once the daemon has stopped (read-only
// after an orderly stop; read-write after SIGKILL, whose unfinished log
// tail only a read-write open may cut off).
#include "fendra/db.h"
#include "fendra/errors.h"

#include <dirent.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "core/collector/v1/collector_service.grpc.pb.h"
#include "fendra/testing/run_program.h"
#include "server/cmd/core/daemon_testing.h"
#include "server/pkg/db/store_testing.h"
#include "tools/fendra/json.h"

namespace trelvin::daemon_testing {
namespace {

namespace fs = std::filesystem;
using db::ReadPairs;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using trelvin::proto::common::v1::AnyValue;
using trelvin::proto::common::v1::KeyValueList;
using trelvin::proto::core::collector::v1::Collector;
using trelvin::proto::core::collector::v1::CollectorUploadRequest;
using trelvin::proto::core::collector::v1::CollectorUploadResponse;

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// --- requests ---

AnyValue Int(int64_t i) {
  AnyValue v;
  v.set_int_value(i);
  return v;
}
AnyValue Str(std::string s) {
  AnyValue v;
  v.set_string_value(std::move(s));
  return v;
}

struct Pair {
  std::string key;
  std::optional<AnyValue> value;
};

CollectorUploadRequest Request(const std::vector<Pair>& pairs) {
  CollectorUploadRequest req;
  for (const Pair& p : pairs) {
    auto* kv = req.mutable_data()->add_values();
    kv->set_key(p.key);
    if (p.value) *kv->mutable_value() = *p.value;
  }
  return req;
}

// n pairs "<prefix><i>" with int_value i.
CollectorUploadRequest Numbered(const std::string& prefix, int from, int n) {
  CollectorUploadRequest req;
  for (int i = from; i < from + n; ++i) {
    auto* kv = req.mutable_data()->add_values();
    kv->set_key(prefix + std::to_string(i));
    kv->mutable_value()->set_int_value(i);
  }
  return req;
}

// Runs the fendra tool with args (no shell between); its exit status and
// standard output. Its standard error is passed on to the test's.
std::pair<int, std::string> RunFendra(const std::vector<std::string>& args) {
  fendra::testutil::programResult r = fendra::testutil::RunProgram(FENDRA_BINARY, args);
  std::fputs(r.err.c_str(), stderr);
  return {r.status, r.out};
}

std::string IntJSON(int64_t i) { return "{\"intValue\":\"" + std::to_string(i) + "\"}\n"; }

// --- the engine's view of a stopped daemon's ./db ---

// Keys whose stored value differs from want, with what was found.
std::vector<std::string> Missing(const std::map<std::string, std::string>& want,
                                 const std::map<std::string, std::string>& got) {
  std::vector<std::string> bad;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end() || it->second != v) {
      bad.push_back(k + " -> " + (it == got.end() ? "(not read)" : it->second));
    }
  }
  return bad;
}

std::vector<std::string> Keys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// The number of commits written to the daemon's memtable logs: each one
// ends in the transaction-finish marker. Only a way to know that a flush
// has reached the engine while the daemon holds the directory; what was
// stored is always read back through the engine. A log is written from its
// start and is zeros beyond its end, so reading stops at a zero block.
size_t CommitsInLogs(const std::string& dbDir) {
  static const std::string kMarker = "!fendra!txn";
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dbDir, ec)) {
    if (e.path().extension() != ".mem") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string block(1 << 20, '\0'), carry;
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      const std::string_view got(block.data(), static_cast<size_t>(in.gcount()));
      const std::string text = carry + std::string(got);
      for (size_t at = text.find(kMarker); at != std::string::npos;
           at = text.find(kMarker, at + 1)) {
        ++n;
      }
      if (got.find_first_not_of('\0') == std::string_view::npos) break;
      // A marker cut by the block's end is counted with the next block.
      carry = text.size() < kMarker.size() ? text : text.substr(text.size() - (kMarker.size() - 1));
    }
  }
  return n;
}

// True once n commits are in the logs; false after a minute.
bool WaitForCommits(const std::string& dbDir, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CommitsInLogs(dbDir) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// --- the daemon ---

class UploadTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"-pid", "4242"});
    daemon_ = std::make_unique<Daemon>(dir_, args);
    ASSERT_TRUE(daemon_->WaitForStderr("server listening at")) << daemon_->Stderr();
    target_ = TargetFromPortFile(ReadFile(dir_.work() + "/port.txt"));
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
    stub_ = Collector::NewStub(channel_);
  }
  // SIGTERM (or SIGINT), and the daemon's exit status. The client's
  // connection goes first: the stop waits up to a few seconds for
  // connections that stay open.
  int Stop(int sig = SIGTERM) {
    stub_.reset();
    channel_.reset();
    daemon_->Signal(sig);
    return daemon_->Wait();
  }
  CollectorUploadResponse Upload(const CollectorUploadRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    CollectorUploadResponse resp;
    grpc::Status s = stub_->Upload(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return resp;
  }
  std::string DB() const { return dir_.work() + "/db"; }
  std::string Socket() const { return target_.substr(std::string("unix://").size()); }

  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Collector::Stub> stub_;
};

TEST_F(UploadTest, AnswersAndStoredJSON) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AnyValue bytes;
  bytes.set_bytes_value(std::string("\0\1\2", 3));
  AnyValue nested;
  {
    auto* kv = nested.mutable_kvlist_value()->add_values();
    kv->set_key("x");
    kv->mutable_value()->set_bool_value(false);
  }
  AnyValue lists;
  {
    auto* outer = lists.mutable_array_value();
    *outer->add_values() = Int(1);
    auto* inner = outer->add_values()->mutable_array_value();
    *inner->add_values() = Str("s");
    inner->add_values()->set_double_value(0.5);
    outer->add_values()->mutable_array_value();  // an empty array
  }
  struct Case {
    std::string name;
    CollectorUploadRequest req;
    bool success;
    std::string message;  // a prefix of the answer's message
  };
  const Case cases[] = {
      {"no data", CollectorUploadRequest(), true, "ok"},
      {"all keys empty", Request({{"", Int(1)}, {"", std::nullopt}}), true, "ok"},
      {"int", Request({{"a", Int(5)}}), true, "ok"},
      {"no value", Request({{"novalue", std::nullopt}}), true, "ok"},
      {"bytes", Request({{"bytes", bytes}}), true, "ok"},
      {"nested list", Request({{"nested", nested}}), true, "ok"},
      {"nested arrays", Request({{"arrays", lists}}), true, "ok"},
      {"empty keys skipped", Request({{"", Int(7)}, {"after-empty", Int(8)}}), true, "ok"},
      {"duplicate keys", Request({{"dup", Int(1)}, {"dup", Int(2)}}), true, "ok"},
      {"reserved key", Request({{"good-before", Int(1)}, {"!fendra!x", Int(2)}}), false,
       "Key is using a reserved !fendra! prefix"},
      {"key over 65000 bytes", Request({{"good-too", Int(1)}, {std::string(65001, 'k'), Int(2)}}),
       false, "Key with size 65001 exceeded 65000 limit. Key:\n00000000  6b 6b 6b 6b"},
      {"a key of 65000 bytes", Request({{std::string(65000, 'k'), Int(3)}}), true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorUploadResponse r = Upload(c.req);
    EXPECT_EQ(r.success(), c.success);
    EXPECT_TRUE(r.message().starts_with(c.message)) << r.message().substr(0, 200);
  }
  // The key-size refusal's dump is bounded: 1024 key bytes, 64 lines.
  EXPECT_LT(Upload(cases[10].req).message().size(), 6000u);

  EXPECT_EQ(Stop(), 0);
  EXPECT_FALSE(fs::exists(Socket()));
  // One INFO line per request; no ERROR line at all.
  const std::string log = CollectorLines(daemon_->Stderr());
  const std::regex startedLine(kStamp + "INFO collector: Upload: started data=");
  size_t started = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), startedLine);
       it != std::sregex_iterator(); ++it) {
    ++started;
  }
  EXPECT_EQ(started, std::size(cases) + 1);
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(kStamp + "INFO collector: Upload: started data=\"\\{a: 5\\}\"\n")))
      << log;
  EXPECT_EQ(FirstForeignLine(daemon_->Stderr()), "");

  const std::map<std::string, std::string> want = {
      {"a", "{\"intValue\":\"5\"}\n"},
      {"novalue", "{}\n"},
      {"bytes", "{\"bytesValue\":\"AAEC\"}\n"},
      {"nested",
       "{\"kvlistValue\":{\"values\":[{\"key\":\"x\",\"value\":{\"boolValue\":false}}]}}\n"},
      {"arrays",
       "{\"arrayValue\":{\"values\":[{\"intValue\":\"1\"},{\"arrayValue\":{\"values\":[{"
       "\"stringValue\":\"s\"},{\"doubleValue\":0.5}]}},{\"arrayValue\":{}}]}}\n"},
      {"after-empty", IntJSON(8)},
      {"dup", IntJSON(2)},
      {std::string(65000, 'k'), IntJSON(3)},
      // Refused requests queued nothing, not even their good pairs.
      {"good-before", "error: Key not found"},
      {"good-too", "error: Key not found"},
  };
  EXPECT_EQ(Missing(want, ReadPairs(DB(), Keys(want), /*readOnly=*/true)),
            std::vector<std::string>{});

  // The tool for users prints what the engine holds: single values, the
  // whole store as JSON lines (one per stored pair, in key order), and a
  // clean check.
  auto [getStatus, got] = RunFendra({"get", DB(), "a", "dup", "nested"});
  EXPECT_EQ(getStatus, 0) << got;
  EXPECT_EQ(got, "a " + want.at("a") + "dup " + want.at("dup") + "nested " + want.at("nested"));

  auto [dumpStatus, dumped] = RunFendra({"dump", DB()});
  EXPECT_EQ(dumpStatus, 0) << dumped;
  std::string wantDump;
  for (const auto& [k, v] : want) {
    if (v.starts_with("error:")) continue;
    wantDump += "{\"key\":" + fendra::tool::JSONString(k) +
                ",\"value\":" + fendra::tool::JSONString(v) + ",";
  }
  std::string dumpPrefixes;  // each line up to its version
  for (size_t at = 0; at < dumped.size();) {
    const size_t end = dumped.find('\n', at);
    const std::string line = dumped.substr(at, end - at);
    dumpPrefixes += line.substr(0, line.find("\"version\":"));
    at = end == std::string::npos ? dumped.size() : end + 1;
  }
  EXPECT_EQ(dumpPrefixes, wantDump);

  auto [checkStatus, checked] = RunFendra({"check", DB()});
  EXPECT_EQ(checkStatus, 0) << checked;
  EXPECT_NE(checked.find("no problems"), std::string::npos) << checked;
}

TEST_F(UploadTest, ASecondDaemonInTheSameDirectoryFailsToOpenTheDB) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Daemon second(dir_, {"-pid", "4242"});
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(std::regex_search(CollectorLines(second.Stderr()),
                                std::regex(kStamp + "ERROR failed to open db error=.+\n")))
      << second.Stderr();
  EXPECT_EQ(CollectorLines(second.Stderr()).find("server listening at"), std::string::npos);
  // It overwrote the port file with its own (now removed) socket; the
  // first daemon serves on through its own socket.
  EXPECT_NE(TargetFromPortFile(ReadFile(dir_.work() + "/port.txt")), target_);
  EXPECT_TRUE(Upload(Request({{"still", Int(1)}})).success());
  EXPECT_EQ(Stop(SIGINT), 0);
  EXPECT_EQ(ReadPairs(DB(), {"still"}, true)["still"], IntJSON(1));
}

TEST_F(UploadTest, SigtermWritesEveryQueuedPair) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A watcher of "collector" sees the stop.
  auto health = HealthStub(target_);
  grpc::ClientContext watchCtx;
  HealthCheckRequest watchReq;
  watchReq.set_service("collector");
  auto watch = health->Watch(&watchCtx, watchReq);
  HealthCheckResponse status;
  ASSERT_TRUE(watch->Read(&status));
  EXPECT_EQ(status.status(), HealthCheckResponse::SERVING);

  // 3000 pairs: below a size flush, and the stop comes before the timer.
  std::map<std::string, std::string> want;
  for (int r = 0; r < 30; ++r) {
    ASSERT_TRUE(Upload(Numbered("q", r * 100, 100)).success());
    for (int i = r * 100; i < r * 100 + 100; ++i) want["q" + std::to_string(i)] = IntJSON(i);
  }
  daemon_->Signal(SIGTERM);
  ASSERT_TRUE(watch->Read(&status));
  EXPECT_EQ(status.status(), HealthCheckResponse::NOT_SERVING);
  while (watch->Read(&status)) {
  }
  EXPECT_FALSE(watch->Finish().ok());  // the server ended the stream
  EXPECT_EQ(daemon_->Wait(), 0);
  EXPECT_FALSE(fs::exists(Socket()));
  EXPECT_EQ(FirstForeignLine(daemon_->Stderr()), "");
  EXPECT_EQ(Missing(want, ReadPairs(DB(), Keys(want), /*readOnly=*/true)),
            std::vector<std::string>{});
}

TEST_F(UploadTest, SigkillKeepsEveryFlushedPair) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::map<std::string, std::string> want;
  // 5000 pairs at once: flushed at once.
  ASSERT_TRUE(Upload(Numbered("big", 0, 5000)).success());
  for (int i = 0; i < 5000; ++i) want["big" + std::to_string(i)] = IntJSON(i);
  ASSERT_TRUE(WaitForCommits(DB(), 1));
  // 4 x 1000 pairs: flushed once, after the fourth.
  for (int r = 0; r < 4; ++r) {
    ASSERT_TRUE(Upload(Numbered("k", r * 1000, 1000)).success());
    for (int i = r * 1000; i < r * 1000 + 1000; ++i) want["k" + std::to_string(i)] = IntJSON(i);
  }
  ASSERT_TRUE(WaitForCommits(DB(), 2));
  const std::string firstSocket = Socket();
  daemon_->Kill();

  // The killed daemon left its socket and LOCK file; a read-only open
  // refuses the unfinished log tail, by design.
  EXPECT_TRUE(fs::exists(firstSocket));
  fendra::Status openErr;
  ReadPairs(DB(), {}, /*readOnly=*/true, &openErr);
  EXPECT_TRUE(fendra::Is(openErr, fendra::ErrTruncateNeeded)) << openErr.message();
  // The tool's check reads the files as they are, and finds them sound.
  auto [checkStatus, checked] = RunFendra({"check", DB()});
  EXPECT_EQ(checkStatus, 0) << checked;
  EXPECT_NE(checked.find(" memtable logs, "), std::string::npos) << checked;

  // Neither the stale LOCK file nor the stale socket stops a restart.
  ASSERT_NO_FATAL_FAILURE(Start());
  HealthCheckResponse resp;
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service("collector");
  ASSERT_TRUE(HealthStub(target_)->Check(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  EXPECT_NE(Socket(), firstSocket) << "the socket name carries the new pid";
  daemon_->Kill();
  ::unlink(Socket().c_str());
  ::unlink(firstSocket.c_str());

  EXPECT_EQ(Missing(want, ReadPairs(DB(), Keys(want), /*readOnly=*/false)),
            std::vector<std::string>{});
}

TEST_F(UploadTest, ConcurrentClientsEveryAcceptedPairIsStored) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kClients = 8, kUploads = 200, kPairs = 5;
  std::vector<std::map<std::string, std::string>> accepted(kClients);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // A connection of its own per client.
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", c);
      auto stub = Collector::NewStub(
          grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args));
      for (int u = 0; u < kUploads; ++u) {
        const std::string prefix = "c" + std::to_string(c) + "-u" + std::to_string(u) + "-";
        CollectorUploadRequest req = Numbered(prefix, 0, kPairs);
        grpc::ClientContext ctx;
        CollectorUploadResponse resp;
        if (!stub->Upload(&ctx, req, &resp).ok() || !resp.success()) {
          refused.fetch_add(1);
          continue;
        }
        for (int i = 0; i < kPairs; ++i) accepted[c][prefix + std::to_string(i)] = IntJSON(i);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(Stop(), 0);
  std::map<std::string, std::string> want;
  for (const auto& m : accepted) want.insert(m.begin(), m.end());
  // Refusals ("queue full") are allowed; losing an accepted pair is not.
  EXPECT_EQ(want.size() + static_cast<size_t>(refused.load()) * kPairs,
            static_cast<size_t>(kClients * kUploads * kPairs));
  EXPECT_EQ(Missing(want, ReadPairs(DB(), Keys(want), /*readOnly=*/true)),
            std::vector<std::string>{});
}

// Under -ack=stored (and synced) "ok" means written into the engine: a
// SIGKILL at any moment, right after answers, loses no pair answered "ok".
// Concurrent clients share flushes.
TEST_F(UploadTest, UnderStoredAndSyncedAKillLosesNoPairAnsweredOk) {
  for (const char* ack : {"stored", "synced"}) {
    SCOPED_TRACE(ack);
    ASSERT_NO_FATAL_FAILURE(Start({"-ack", ack}));
    constexpr int kClients = 4, kPairs = 10;
    std::vector<std::map<std::string, std::string>> answeredOk(kClients);
    std::atomic<int> oks{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        grpc::ChannelArguments args;
        args.SetInt("grpc.channel_id", c);
        auto stub = Collector::NewStub(
            grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args));
        // Until the kill breaks the connection.
        for (int u = 0;; ++u) {
          const std::string prefix = fmt::format("{}-c{}-u{}-", ack, c, u);
          grpc::ClientContext ctx;
          CollectorUploadResponse resp;
          if (!stub->Upload(&ctx, Numbered(prefix, 0, kPairs), &resp).ok()) return;
          if (!resp.success()) continue;
          for (int i = 0; i < kPairs; ++i) answeredOk[c][prefix + std::to_string(i)] = IntJSON(i);
          oks.fetch_add(1);
        }
      });
    }
    while (oks.load() < 300) std::this_thread::yield();
    daemon_->Kill();
    for (std::thread& t : clients) t.join();
    ::unlink(Socket().c_str());
    std::map<std::string, std::string> want;
    for (const auto& m : answeredOk) want.insert(m.begin(), m.end());
    EXPECT_GE(want.size(), 300u * kPairs);
    // A read-write open cuts the killed daemon's unfinished log tail.
    EXPECT_EQ(Missing(want, ReadPairs(DB(), Keys(want), /*readOnly=*/false)),
              std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace trelvin::daemon_testing
