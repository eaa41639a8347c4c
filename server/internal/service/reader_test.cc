// The Reader service over a real store and a real gRPC server on a Unix
// socket, in process, beside the Collector it reads after: Get, Scan and
// Stats with their filters, snapshots under concurrent uploads and
// compaction, the hand-over from a snapshot to the followed pairs, the
// followers that fall behind or stall, the stop, the TCP refusal and bad
// requests. The daemon's own tests cover the wiring in the real binary.
#include "server/internal/service/reader.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/collector/v1/collector_service.grpc.pb.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/testing/temp_dir.h"
#include "server/internal/service/collector.h"

namespace trelvin::service {
namespace {

namespace rpb = trelvin::proto::core::reader::v1;
namespace cpb = trelvin::proto::core::collector::v1;
using Clock = std::chrono::steady_clock;

// A Collector and a Reader over one store (ack stored unless said
// otherwise), served on a Unix socket in a temporary directory.
class ReaderTest : public fendra::testutil::TempDirTest {
 protected:
  void Start(ReaderOptions ropt = {}, db::StoreOptions sopt = {}) {
    sopt.log = &log_;
    sopt.ack = db::Ack::kStored;
    if (!sopt.engineOptions) {
      sopt.engineOptions = [](fendra::Options o) { return o.WithLogger(nullptr); };
    }
    auto s = db::Store::NewStore(Path("db"), sopt);
    ASSERT_TRUE(s.ok()) << s.status().message();
    store_ = std::move(s).value();
    collector_ = std::make_unique<Collector>(*store_, log_);
    reader_ = std::make_unique<Reader>(*store_, ropt);
    grpc::ServerBuilder b;
    target_ = "unix://" + Path("s.sock");
    b.AddListeningPort(target_, grpc::InsecureServerCredentials());
    b.RegisterService(collector_.get());
    b.RegisterService(reader_.get());
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = NewChannel();
    reader = rpb::Reader::NewStub(channel_);
    collector = cpb::Collector::NewStub(channel_);
  }
  void TearDown() override {
    if (reader_) reader_->Stop();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    reader_.reset();
    collector_.reset();
    if (store_) {
      EXPECT_TRUE(store_->Close().ok());
    }
  }
  // A connection of its own (a distinct channel argument keeps gRPC from
  // sharing one).
  std::shared_ptr<grpc::Channel> NewChannel(grpc::ChannelArguments args = {}) {
    args.SetInt("test.channel", ++channels_);
    return grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
  }

  // Uploads "key" -> int value pairs as one request; true on "ok".
  bool Upload(const std::vector<std::pair<std::string, int64_t>>& pairs,
              cpb::Collector::Stub* stub = nullptr) {
    cpb::CollectorUploadRequest req;
    for (const auto& [k, v] : pairs) {
      auto* kv = req.mutable_data()->add_values();
      kv->set_key(k);
      kv->mutable_value()->set_int_value(v);
    }
    grpc::ClientContext ctx;
    cpb::CollectorUploadResponse resp;
    grpc::Status st = (stub ? stub : collector.get())->Upload(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return st.ok() && resp.success();
  }

  // requests Upload requests of 10 string values of valueSize bytes each,
  // keyed "<prefix><request, 3 digits>-<i>".
  void StoreStrings(std::string_view prefix, int requests, size_t valueSize) {
    for (int r = 0; r < requests; ++r) {
      cpb::CollectorUploadRequest up;
      for (int i = 0; i < 10; ++i) {
        auto* kv = up.mutable_data()->add_values();
        kv->set_key(fmt::format("{}{:03}-{}", prefix, r, i));
        kv->mutable_value()->set_string_value(std::string(valueSize, 'x'));
      }
      grpc::ClientContext uctx;
      cpb::CollectorUploadResponse resp;
      ASSERT_TRUE(collector->Upload(&uctx, up, &resp).ok() && resp.success());
    }
  }
  // 400 pairs of 10 KB values, more than a stream's windows hold.
  void StoreFourMegabytes() { StoreStrings("s", 40, 10000); }

  // A Reader stub whose windows do not grow with its reading (no bandwidth
  // probe): when it stops reading, the daemon's writes soon wait.
  std::unique_ptr<rpb::Reader::Stub> SlowReaderStub() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    return rpb::Reader::NewStub(NewChannel(args));
  }

  grpc::Status Get(const std::vector<std::string>& keys, rpb::ReaderGetResponse* resp) {
    rpb::ReaderGetRequest req;
    for (const std::string& k : keys) req.add_keys(k);
    grpc::ClientContext ctx;
    return reader->Get(&ctx, req, resp);
  }

  // A whole Scan: every message, and the final status.
  struct ScanResult {
    std::vector<rpb::ReaderScanResponse> messages;
    grpc::Status status;
    std::vector<rpb::StoredPair> Pairs() const {
      std::vector<rpb::StoredPair> out;
      for (const auto& m : messages)
        for (const auto& p : m.pairs()) out.push_back(p);
      return out;
    }
    std::vector<std::string> Keys() const {
      std::vector<std::string> out;
      for (const auto& p : Pairs()) out.push_back(p.key());
      return out;
    }
  };
  ScanResult Scan(const rpb::ReaderScanRequest& req) {
    grpc::ClientContext ctx;
    auto stream = reader->Scan(&ctx, req);
    ScanResult r;
    rpb::ReaderScanResponse m;
    while (stream->Read(&m)) r.messages.push_back(m);
    r.status = stream->Finish();
    return r;
  }

  static std::string IntJSON(int64_t i) { return fmt::format("{{\"intValue\":\"{}\"}}\n", i); }

  logging::Logger log_{-1};
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
  int channels_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rpb::Reader::Stub> reader;
  std::unique_ptr<cpb::Collector::Stub> collector;
};

rpb::ReaderScanRequest ScanReq(std::string prefix = "", std::string start = "",
                               std::string end = "") {
  rpb::ReaderScanRequest r;
  r.set_prefix(std::move(prefix));
  r.set_start_key(std::move(start));
  r.set_end_key(std::move(end));
  return r;
}

TEST_F(ReaderTest, GetAnswersEachKeyInRequestOrderFromOneSnapshot) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Upload({{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(Upload({{"a", 3}}));  // answered "ok" once stored: readable now
  rpb::ReaderGetResponse resp;
  ASSERT_TRUE(Get({"b", "missing", "a", "b"}, &resp).ok());
  ASSERT_EQ(resp.results_size(), 4);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"b", IntJSON(2)}, {"missing", ""}, {"a", IntJSON(3)}, {"b", IntJSON(2)}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& r = resp.results(i);
    EXPECT_EQ(r.key(), want[i].first);
    EXPECT_EQ(r.found(), !want[i].second.empty());
    EXPECT_EQ(r.pair().value(), want[i].second);
    if (r.found()) {
      EXPECT_EQ(r.pair().key(), r.key());
      EXPECT_GT(r.pair().version(), 0u);
      EXPECT_LE(r.pair().version(), resp.read_version());
    }
  }
  EXPECT_GT(resp.results(2).pair().version(), resp.results(0).pair().version());
  // No key at all: an empty answer at the current snapshot.
  rpb::ReaderGetResponse none;
  ASSERT_TRUE(Get({}, &none).ok());
  EXPECT_EQ(none.results_size(), 0);
  EXPECT_EQ(none.read_version(), resp.read_version());
}

TEST_F(ReaderTest, ScanFiltersKeyOrderAndChunks) {
  ReaderOptions ropt;
  ropt.chunkPairs = 7;
  ASSERT_NO_FATAL_FAILURE(Start(ropt));
  // app/00..app/19, b, bz, c; then app/05 again.
  std::vector<std::pair<std::string, int64_t>> first;
  for (int i = 19; i >= 0; --i) first.push_back({fmt::format("app/{:02}", i), i});
  first.push_back({"c", 100});
  first.push_back({"b", 101});
  first.push_back({"bz", 102});
  ASSERT_TRUE(Upload(first));
  rpb::ReaderGetResponse mark;
  ASSERT_TRUE(Get({}, &mark).ok());
  const uint64_t afterFirst = mark.read_version();
  ASSERT_TRUE(Upload({{"app/05", 555}, {"zz", 1}}));

  auto apps = [](int from, int to) {
    std::vector<std::string> k;
    for (int i = from; i < to; ++i) k.push_back(fmt::format("app/{:02}", i));
    return k;
  };
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    rpb::ReaderScanRequest req;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {"everything", ScanReq(), plus(apps(0, 20), {"b", "bz", "c", "zz"})},
      {"prefix", ScanReq("app/"), apps(0, 20)},
      {"prefix matching one key only", ScanReq("bz"), {"bz"}},
      {"prefix matching nothing", ScanReq("nothing"), {}},
      {"start", ScanReq("", "b"), {"b", "bz", "c", "zz"}},
      {"end", ScanReq("", "", "app/03"), apps(0, 3)},
      {"start and end", ScanReq("", "app/18", "bz"), {"app/18", "app/19", "b"}},
      {"prefix and start inside it", ScanReq("app/", "app/17"), apps(17, 20)},
      {"prefix and end inside it", ScanReq("app/", "", "app/02"), apps(0, 2)},
      {"prefix within the range", ScanReq("b", "a", "d"), {"b", "bz"}},
      {"start before the prefix", ScanReq("b", "app/99"), {"b", "bz"}},
  };
  {
    rpb::ReaderScanRequest r = ScanReq();
    r.set_limit(3);
    cases.push_back({"limit", r, apps(0, 3)});
    r = ScanReq("app/", "app/10");
    r.set_limit(100);
    cases.push_back({"limit beyond the pairs", r, apps(10, 20)});
    r = ScanReq();
    r.set_since_version(afterFirst);
    cases.push_back({"since a read_version: what changed after it", r, {"app/05", "zz"}});
    r.set_prefix("app/");
    cases.push_back({"since and prefix", r, {"app/05"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanResult r = Scan(c.req);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.Keys(), c.keys);
    ASSERT_FALSE(r.messages.empty()) << "read_version comes even without pairs";
    const uint64_t rv = r.messages.front().read_version();
    for (const auto& m : r.messages) {
      EXPECT_EQ(m.read_version(), rv) << "one snapshot";
      EXPECT_LE(m.pairs_size(), 7);
    }
    for (const auto& p : r.Pairs()) {
      EXPECT_LE(p.version(), rv);
      EXPECT_FALSE(p.value().empty());
    }
  }
  // Values as stored, the newest version; keys_only leaves them empty.
  ScanResult all = Scan(ScanReq("app/0", "app/05", "app/06"));
  ASSERT_EQ(all.Pairs().size(), 1u);
  EXPECT_EQ(all.Pairs()[0].value(), IntJSON(555));
  rpb::ReaderScanRequest keysOnly = ScanReq("app/");
  keysOnly.set_keys_only(true);
  ScanResult ko = Scan(keysOnly);
  ASSERT_EQ(ko.Pairs().size(), 20u);
  for (const auto& p : ko.Pairs()) EXPECT_EQ(p.value(), "");
  EXPECT_EQ(ko.messages.size(), 3u) << "7 + 7 + 6 pairs";
}

TEST_F(ReaderTest, LargeValuesGoInMessagesOfAboutAMebibyte) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(StoreStrings("big", 4, 100000));
  ScanResult r = Scan(ScanReq());
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.Pairs().size(), 40u);
  // 40 values of 100 KB: messages of 11 values (the one that passes 1 MiB
  // ends a message), so four of them.
  EXPECT_EQ(r.messages.size(), 4u);
  for (const auto& m : r.messages) EXPECT_LE(m.ByteSizeLong(), (1u << 20) + 200000);
}

TEST_F(ReaderTest, BadRequestsGetAClearStatus) {
  ReaderOptions ropt;
  ropt.maxGetResponseBytes = 64 << 10;
  ASSERT_NO_FATAL_FAILURE(Start(ropt));
  struct ScanCase {
    std::string name;
    rpb::ReaderScanRequest req;
    std::string message;
  };
  rpb::ReaderScanRequest limitFollow = ScanReq();
  limitFollow.set_follow(true);
  limitFollow.set_limit(10);
  const ScanCase scans[] = {
      {"limit with follow", limitFollow,
       "limit cannot be used with follow: a followed stream has no end"},
      {"start after end", ScanReq("", "b", "a"), "start_key is after end_key"},
      {"start equals end", ScanReq("", "b", "b"), "start_key equals end_key: the range is empty"},
      {"end before the prefix", ScanReq("m", "", "k"),
       "no key with this prefix can lie before end_key"},
      {"end equals the prefix", ScanReq("m", "", "m"),
       "no key with this prefix can lie before end_key"},
      {"start after every prefixed key", ScanReq("m", "n"),
       "no key with this prefix can lie at or after start_key"},
  };
  for (const ScanCase& c : scans) {
    SCOPED_TRACE(c.name);
    ScanResult r = Scan(c.req);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(r.status.error_message(), c.message);
    EXPECT_TRUE(r.messages.empty());
  }
  struct GetCase {
    std::string name;
    std::vector<std::string> keys;
    grpc::StatusCode code;
    std::string message;
  };
  ASSERT_TRUE(Upload({{"small", 1}}));
  {
    cpb::CollectorUploadRequest req;
    auto* kv = req.mutable_data()->add_values();
    kv->set_key("large");
    kv->mutable_value()->set_string_value(std::string(40000, 'x'));
    grpc::ClientContext ctx;
    cpb::CollectorUploadResponse resp;
    ASSERT_TRUE(collector->Upload(&ctx, req, &resp).ok() && resp.success());
  }
  const GetCase gets[] = {
      {"an empty key",
       {"small", ""},
       grpc::StatusCode::INVALID_ARGUMENT,
       "keys[1]: Key cannot be empty"},
      {"a reserved key",
       {"!fendra!txn"},
       grpc::StatusCode::INVALID_ARGUMENT,
       "keys[0]: Key is using a reserved !fendra! prefix"},
      {"a response beyond its cap",
       {"small", "large", "large"},
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "the response would exceed 65536 bytes at keys[2]: ask for fewer keys per call, or use "
       "Scan"},
  };
  for (const GetCase& c : gets) {
    SCOPED_TRACE(c.name);
    rpb::ReaderGetResponse resp;
    grpc::Status st = Get(c.keys, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  rpb::ReaderGetResponse one;
  ASSERT_TRUE(Get({"small", "large"}, &one).ok()) << "within the cap";
}

// Over TCP any local user could read: every method refuses.
TEST_F(ReaderTest, OffTheUnixSocketEveryMethodIsRefused) {
  ReaderOptions ropt;
  ropt.onUnixSocket = false;
  ASSERT_NO_FATAL_FAILURE(Start(ropt));
  ASSERT_TRUE(Upload({{"k", 1}}));
  rpb::ReaderGetResponse g;
  grpc::Status get = Get({"k"}, &g);
  grpc::ClientContext ctx;
  rpb::ReaderStatsResponse s;
  grpc::Status stats = reader->Stats(&ctx, rpb::ReaderStatsRequest(), &s);
  rpb::ReaderScanRequest follow = ScanReq();
  follow.set_follow(true);
  ScanResult scan = Scan(ScanReq());
  ScanResult followed = Scan(follow);
  for (const grpc::Status& st : {get, stats, scan.status, followed.status}) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), "reads are served on the Unix socket only");
  }
  EXPECT_TRUE(scan.messages.empty());
}

TEST_F(ReaderTest, StatsCountUploadsPairsAndTheEngine) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Upload({{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(Upload({{"c", 3}}));
  ASSERT_TRUE(Upload({}));
  grpc::ClientContext ctx;
  rpb::ReaderStatsResponse s;
  ASSERT_TRUE(reader->Stats(&ctx, rpb::ReaderStatsRequest(), &s).ok());
  EXPECT_EQ(s.uploads_accepted(), 3u);
  EXPECT_EQ(s.uploads_refused(), 0u);
  EXPECT_EQ(s.pairs_accepted(), 3u);
  EXPECT_EQ(s.pairs_stored(), 3u);
  EXPECT_EQ(s.pairs_pending(), 0u);
  EXPECT_EQ(s.store_flushes(), 2u);
  EXPECT_EQ(s.store_flush_errors(), 0u);
  EXPECT_EQ(s.last_flush_error(), "");
  EXPECT_EQ(s.max_version(), store_->Engine().MaxVersion());
  EXPECT_GE(s.max_version(), 2u);
  EXPECT_GT(s.disk_bytes(), 0u);
  ASSERT_EQ(s.levels_size(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s.levels(i).level(), static_cast<uint32_t>(i));
}

// Uploaders write numbered requests of twenty pairs, one after the other
// each, while tiny memtables flush and compactions run; every Scan and
// Get sees each request's pairs all or none, and of each uploader the
// requests it had stored before the snapshot, never a later one first.
TEST_F(ReaderTest, SnapshotsHoldWholeRequestsUnderUploadsAndCompaction) {
  db::StoreOptions sopt;
  sopt.engineOptions = [](fendra::Options o) {
    return fendra::testutil::WithSmallLevels(o).WithLogger(nullptr);
  };
  ASSERT_NO_FATAL_FAILURE(Start({}, sopt));
  constexpr int kUploaders = 3, kPairs = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> uploads{0};
  std::vector<std::thread> uploaders;
  for (int u = 0; u < kUploaders; ++u) {
    uploaders.emplace_back([&, u] {
      auto stub = cpb::Collector::NewStub(NewChannel());
      for (int r = 0; !stop.load(); ++r) {
        std::vector<std::pair<std::string, int64_t>> pairs;
        // Keys spread over the key space, values padded so that memtables fill.
        for (int i = 0; i < kPairs; ++i)
          pairs.push_back({fmt::format("{:02}-u{}-r{:05}", i, u, r), r});
        if (!Upload(pairs, stub.get())) return;
        uploads.fetch_add(1);
      }
    });
  }
  // Checks one snapshot's keys: per uploader, requests 0..n-1, each whole.
  auto check = [&](const std::vector<std::string>& keys, const std::string& what) {
    std::map<int, std::map<int, int>> seen;  // uploader -> request -> pairs
    for (const std::string& k : keys) {
      int i, u, r;
      ASSERT_EQ(std::sscanf(k.c_str(), "%d-u%d-r%d", &i, &u, &r), 3) << k;
      ++seen[u][r];
    }
    for (const auto& [u, reqs] : seen) {
      int expect = 0;
      for (const auto& [r, n] : reqs) {
        ASSERT_EQ(r, expect++) << what << ": uploader " << u << " request " << r << " came alone";
        ASSERT_EQ(n, kPairs) << what << ": uploader " << u << " request " << r << " in part";
      }
    }
  };
  int scans = 0;
  while (uploads.load() < 600 || scans < 20) {
    rpb::ReaderScanRequest req = ScanReq();
    req.set_keys_only(scans % 2 == 0);
    ScanResult r = Scan(req);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    for (const auto& p : r.Pairs()) ASSERT_LE(p.version(), r.messages.front().read_version());
    ASSERT_NO_FATAL_FAILURE(check(r.Keys(), fmt::format("scan {}", scans)));
    // One request of each uploader through Get: all or none.
    std::vector<std::string> keys;
    const int req0 = scans * 7;
    for (int u = 0; u < kUploaders; ++u)
      for (int i = 0; i < kPairs; ++i) keys.push_back(fmt::format("{:02}-u{}-r{:05}", i, u, req0));
    rpb::ReaderGetResponse g;
    ASSERT_TRUE(Get(keys, &g).ok());
    for (int u = 0; u < kUploaders; ++u) {
      int found = 0;
      for (int i = 0; i < kPairs; ++i) found += g.results(u * kPairs + i).found();
      ASSERT_TRUE(found == 0 || found == kPairs) << "Get: request " << req0 << " in part";
    }
    ++scans;
  }
  stop = true;
  for (std::thread& t : uploaders) t.join();
  EXPECT_GT(store_->Engine().Tables().size(), 0u) << "memtables were flushed into tables";
}

// A follower that starts while uploads run gets every pair exactly once:
// the snapshot's and then the followed ones, the latter in version order.
TEST_F(ReaderTest, FollowHandsOverFromTheSnapshotWithoutLossOrRepeat) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kUploaders = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> uploads{0};
  std::vector<std::vector<std::string>> acked(kUploaders);
  std::vector<std::thread> uploaders;
  for (int u = 0; u < kUploaders; ++u) {
    uploaders.emplace_back([&, u] {
      auto stub = cpb::Collector::NewStub(NewChannel());
      for (int r = 0; !stop.load(); ++r) {
        std::vector<std::pair<std::string, int64_t>> pairs;
        for (int i = 0; i < 5; ++i) pairs.push_back({fmt::format("f/u{}-r{:05}-{}", u, r, i), r});
        if (!Upload(pairs, stub.get())) return;
        for (const auto& [k, v] : pairs) acked[u].push_back(k);
        uploads.fetch_add(1);
      }
    });
  }
  while (uploads.load() < 100) std::this_thread::yield();
  rpb::ReaderScanRequest req = ScanReq("f/");
  req.set_follow(true);
  grpc::ClientContext ctx;
  auto stream = reader->Scan(&ctx, req);
  std::map<std::string, int> seen;
  rpb::ReaderScanResponse m;
  ASSERT_TRUE(stream->Read(&m));
  const uint64_t snapshot = m.read_version();
  uint64_t lastVersion = 0, readVersion = snapshot;
  auto take = [&](const rpb::ReaderScanResponse& msg) {
    for (const auto& p : msg.pairs()) {
      ++seen[p.key()];
      if (p.version() > snapshot) {
        EXPECT_GE(p.version(), lastVersion) << "followed pairs come in version order";
        lastVersion = p.version();
      }
    }
    EXPECT_GE(msg.read_version(), readVersion);
    readVersion = msg.read_version();
  };
  take(m);
  while (uploads.load() < 400) std::this_thread::yield();
  stop = true;
  for (std::thread& t : uploaders) t.join();
  const uint64_t last = store_->Engine().MaxVersion();
  while (readVersion < last) {
    ASSERT_TRUE(stream->Read(&m));
    take(m);
  }
  EXPECT_GT(lastVersion, snapshot) << "pairs were followed";
  ctx.TryCancel();
  while (stream->Read(&m)) {
  }
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  size_t total = 0;
  for (const auto& keys : acked) {
    total += keys.size();
    for (const std::string& k : keys) ASSERT_EQ(seen[k], 1) << k;
  }
  EXPECT_EQ(seen.size(), total) << "nothing but the uploaded pairs";
}

// With nothing stored, a follow stream sends its read_version every
// idleInterval; a pair stored later comes in the next message with a
// read_version at or above its version; the stop ends the stream with
// UNAVAILABLE and where to resume.
TEST_F(ReaderTest, IdleFollowStreamsTickAndTheStopEndsThem) {
  ReaderOptions ropt;
  ropt.idleInterval = std::chrono::milliseconds(20);
  ASSERT_NO_FATAL_FAILURE(Start(ropt));
  ASSERT_TRUE(Upload({{"before", 1}}));
  rpb::ReaderScanRequest req = ScanReq();
  req.set_follow(true);
  req.set_keys_only(true);
  grpc::ClientContext ctx;
  auto stream = reader->Scan(&ctx, req);
  rpb::ReaderScanResponse m;
  ASSERT_TRUE(stream->Read(&m));
  ASSERT_EQ(m.pairs_size(), 1);
  const uint64_t snapshot = m.read_version();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stream->Read(&m));
    EXPECT_EQ(m.pairs_size(), 0);
    EXPECT_EQ(m.read_version(), snapshot);
  }
  ASSERT_TRUE(Upload({{"after", 2}}));
  do {
    ASSERT_TRUE(stream->Read(&m));
  } while (m.pairs_size() == 0);
  ASSERT_EQ(m.pairs_size(), 1);
  EXPECT_EQ(m.pairs(0).key(), "after");
  EXPECT_EQ(m.pairs(0).value(), "") << "keys only";
  EXPECT_GE(m.read_version(), m.pairs(0).version());
  const uint64_t rv = m.read_version();

  reader_->Stop();
  while (stream->Read(&m)) {
  }
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(),
            fmt::format("the daemon is stopping; resume with since_version={}", rv));
  // New Scans are refused from the stop on.
  EXPECT_EQ(Scan(ScanReq()).status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

// A follower whose client stops reading falls behind the writer, which
// never waits for it: it ends with RESOURCE_EXHAUSTED and says how to
// resume, after the messages already on their way.
TEST_F(ReaderTest, AFollowerBehindByMoreThanItsBufferIsCutOff) {
  ReaderOptions ropt;
  ropt.followBufferBytes = 64 << 10;
  ASSERT_NO_FATAL_FAILURE(Start(ropt));
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);  // the client's window stays at 64 KiB
  auto slow = rpb::Reader::NewStub(NewChannel(args));
  rpb::ReaderScanRequest req = ScanReq();
  req.set_follow(true);
  grpc::ClientContext ctx;
  auto stream = slow->Scan(&ctx, req);
  rpb::ReaderScanResponse m;
  ASSERT_TRUE(stream->Read(&m));  // the empty snapshot
  // 8 MiB stored while the client reads nothing: far beyond its window,
  // the socket's buffers and the follower's 64 KiB.
  for (int r = 0; r < 80; ++r) {
    cpb::CollectorUploadRequest up;
    for (int i = 0; i < 10; ++i) {
      auto* kv = up.mutable_data()->add_values();
      kv->set_key(fmt::format("slow{:03}-{}", r, i));
      kv->mutable_value()->set_string_value(std::string(10000, 'x'));
    }
    grpc::ClientContext uctx;
    cpb::CollectorUploadResponse resp;
    ASSERT_TRUE(collector->Upload(&uctx, up, &resp).ok() && resp.success());
  }
  uint64_t readVersion = 0;
  while (stream->Read(&m)) readVersion = m.read_version();
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(),
            fmt::format("the follower fell behind the stored pairs by more than its buffer of "
                        "65536 bytes; resume with since_version={}",
                        readVersion));
  // The writer went on: everything is stored.
  rpb::ReaderGetResponse g;
  ASSERT_TRUE(Get({"slow079-9"}, &g).ok());
  EXPECT_TRUE(g.results(0).found());
}

// The stop ends a Scan whose message is held up by flow control (the
// client paused): a client that reads on gets the stop's status, not a
// cancelled call.
TEST_F(ReaderTest, TheStopWaitsBrieflyForTheMessageInFlight) {
  ReaderOptions ropt;
  ropt.stopGrace = std::chrono::seconds(10);
  ASSERT_NO_FATAL_FAILURE(Start(ropt));
  ASSERT_NO_FATAL_FAILURE(StoreFourMegabytes());
  auto paused = SlowReaderStub();
  grpc::ClientContext ctx;
  auto stream = paused->Scan(&ctx, ScanReq());
  rpb::ReaderScanResponse m;
  ASSERT_TRUE(stream->Read(&m));
  // Long enough for the transport's windows to fill: a message waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread stopper([&] { reader_->Stop(); });
  size_t pairs = static_cast<size_t>(m.pairs_size());
  while (stream->Read(&m)) pairs += static_cast<size_t>(m.pairs_size());
  grpc::Status st = stream->Finish();
  stopper.join();
  EXPECT_LT(pairs, 400u) << "the stop came before the end of the snapshot";
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_EQ(st.error_message(), "the daemon is stopping");
}

// A Scan whose client takes nothing is ended after stallTimeout: it holds
// a snapshot.
TEST_F(ReaderTest, AStalledScanIsEnded) {
  ReaderOptions ropt;
  ropt.stallTimeout = std::chrono::milliseconds(100);
  ASSERT_NO_FATAL_FAILURE(Start(ropt));
  ASSERT_NO_FATAL_FAILURE(StoreFourMegabytes());
  auto stalled = SlowReaderStub();
  grpc::ClientContext ctx;
  auto stream = stalled->Scan(&ctx, ScanReq());
  rpb::ReaderScanResponse m;
  ASSERT_TRUE(stream->Read(&m));  // the stream is open; then nothing is read
  while (reader_->OpenScans() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  while (stream->Read(&m)) {
  }
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace trelvin::service
