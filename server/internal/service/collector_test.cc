// The Collector service in process, over a real store: the answers that
// depend on the store's state (a full queue) or that the wire cannot carry
// (a value the JSON form refuses), and that a refused request queues
// nothing. A seam on the store's flush (StoreOptions::flushWith) holds the
// flush task and counts what reaches the engine. The daemon's own tests
// cover the rest through the real binary.
#include "server/internal/service/collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "fendra/testing/temp_dir.h"
#include "server/internal/service/value_builders_test.h"
#include "server/pkg/db/store_testing.h"

namespace trelvin::service {
namespace {

using namespace builders;
using trelvin::proto::core::collector::v1::CollectorUploadRequest;
using trelvin::proto::core::collector::v1::CollectorUploadResponse;

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

class CollectorTest : public fendra::testutil::TempDirTest {
 protected:
  void SetUp() override {
    logFd_ = ::open(Path("log").c_str(), O_RDWR | O_CREAT, 0600);
    log_ = std::make_unique<logging::Logger>(logFd_);
    db::StoreOptions opt;
    opt.flushDur = std::chrono::hours(1);  // only size and Close flush here
    opt.log = log_.get();
    auto s = db::Store::NewStore(Path("db"), rec_.Options(opt));
    ASSERT_TRUE(s.ok()) << s.status().message();
    store_ = std::move(s).value();
    collector_ = std::make_unique<Collector>(*store_, *log_);
  }
  void TearDown() override {
    rec_.Release();
    collector_.reset();
    if (store_) {
      EXPECT_TRUE(store_->Close().ok());
    }
    store_.reset();
    ::close(logFd_);
  }

  CollectorUploadResponse Upload(const CollectorUploadRequest& req) {
    CollectorUploadResponse resp;
    collector_->upload(req, &resp);
    return resp;
  }
  static CollectorUploadRequest Request(std::initializer_list<Pair> pairs) {
    CollectorUploadRequest req;
    *req.mutable_data() = Pairs(pairs);
    return req;
  }
  std::string Log() const { return db::ReadAllOf(logFd_); }
  // Pairs that reached a flush once the store is closed.
  size_t CloseAndCountFlushed() {
    rec_.Release();
    EXPECT_TRUE(store_->Close().ok());
    return rec_.Flushed();
  }

  int logFd_ = -1;
  std::unique_ptr<logging::Logger> log_;
  db::FlushRecorder rec_;  // outlives the store, whose flushes go through it
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<Collector> collector_;
};

TEST_F(CollectorTest, FullQueueAnswersQueueFullWithOneErrorLine) {
  // Hold the flush task in a flush of 4000 pairs; then 1024 requests fill
  // the queue.
  rec_.Hold();
  CollectorUploadRequest big;
  for (int i = 0; i < 4000; ++i) {
    auto* kv = big.mutable_data()->add_values();
    kv->set_key("big" + std::to_string(i));
    kv->mutable_value()->set_int_value(i);
  }
  ASSERT_TRUE(Upload(big).success());
  rec_.WaitForFlushes(1);
  for (size_t i = 0; i < db::queueCapacity; ++i) {
    CollectorUploadResponse r = Upload(Request({{"k" + std::to_string(i), Int(1)}}));
    ASSERT_TRUE(r.success()) << i << " " << r.message();
  }
  const std::string before = Log();

  CollectorUploadResponse full = Upload(Request({{"x", Int(1)}, {"y", Int(2)}}));
  EXPECT_FALSE(full.success());
  EXPECT_EQ(full.message(), "queue full");
  const std::string lines = Log().substr(before.size());
  EXPECT_TRUE(std::regex_match(
      lines, std::regex(kStamp + "INFO collector: Upload: started data=\"\\{x: 1, y: 2\\}\"\n" +
                        kStamp + "ERROR collector: Upload: queue full\n")))
      << lines;

  // With no pair to queue, the answer stays "ok".
  for (const CollectorUploadRequest& req : {CollectorUploadRequest(), Request({{"", Int(1)}})}) {
    CollectorUploadResponse r = Upload(req);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.message(), "ok");
  }
  // The refused pairs are dropped; every accepted one is written.
  EXPECT_EQ(CloseAndCountFlushed(), 4000 + db::queueCapacity);
  EXPECT_EQ(Log().find("db: flush failed"), std::string::npos);
}

TEST_F(CollectorTest, ARefusedRequestQueuesNothing) {
  struct Case {
    std::string name;
    CollectorUploadRequest req;
    std::string message;  // a prefix of the answer's message
  };
  const Case cases[] = {
      {"reserved prefix, after good pairs",
       Request({{"good1", Int(1)}, {"!fendra!x", Int(2)}, {"good2", Int(3)}}),
       "Key is using a reserved !fendra! prefix"},
      {"key over 65000 bytes", Request({{"good", Int(1)}, {std::string(65001, 'k'), Int(2)}}),
       "Key with size 65001 exceeded 65000 limit. Key:\n00000000  6b 6b 6b"},
      // Only a message built in process can hold invalid UTF-8: the wire
      // refuses it before the service sees it.
      {"value the JSON form refuses", Request({{"good", Int(1)}, {"bad", Str("\xff")}}),
       "invalid UTF-8 in stringValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorUploadResponse r = Upload(c.req);
    EXPECT_FALSE(r.success());
    EXPECT_TRUE(r.message().starts_with(c.message)) << r.message().substr(0, 200);
  }
  EXPECT_EQ(CloseAndCountFlushed(), 0u);
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

TEST_F(CollectorTest, PairsKeepTheirOrderAndTheirJSONForm) {
  ASSERT_TRUE(Upload(Request({{"a", Int(5)}, {"b", std::nullopt}, {"a", Int(6)}})).success());
  ASSERT_TRUE(store_->Close().ok());
  // Read back through the engine's own API.
  store_.reset();
  auto reopened = db::Store::NewStore(Path("db"));
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  EXPECT_EQ(*(*reopened)->Get("a"), "{\"intValue\":\"6\"}\n");
  EXPECT_EQ(*(*reopened)->Get("b"), "{}\n");
  EXPECT_TRUE((*reopened)->Close().ok());
}

}  // namespace
}  // namespace trelvin::service
