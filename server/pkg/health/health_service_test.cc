/*
 * Exercises the health service through a real gRPC client and server in one process, so that what
 * is asserted is what a client receives. Each test gets a fresh server and service, and therefore
 * starts with only the empty name in the status table. Tests change statuses directly on service_
 * and observe them through stub_. Reads on a watch block until a message arrives or the stream
 * ends, so they double as the synchronisation between client and server and no test sleeps.
 */
#include "server/pkg/health/health_service.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>

namespace trelvin::health {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using grpc::health::v1::HealthListRequest;
using grpc::health::v1::HealthListResponse;

// The service on an in-process server, reached over a socket pair.
class HealthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    // No listening port is added to the builder, so the server can be reached only through the
    // descriptor given to it below.
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    grpc::AddInsecureChannelFromFd(server_.get(), sv[0]);
    // The target text only names the channel; nothing is resolved or dialled, since the connection
    // already exists.
    stub_ = Health::NewStub(grpc::CreateInsecureChannelFromFd("health-test", sv[1]));
  }
  void TearDown() override {
    stub_.reset();
    // A deadline of now cancels calls still open instead of waiting for them; a watch would
    // otherwise never end by itself.
    server_->Shutdown(std::chrono::system_clock::now());
  }

  // The status Check answers, or the RPC error code.
  std::pair<grpc::StatusCode, HealthCheckResponse::ServingStatus> Check(const std::string& name) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(name);
    HealthCheckResponse resp;
    grpc::Status s = stub_->Check(&ctx, req, &resp);
    // After a failed call resp still has its default status, so tests that expect an error compare
    // only the code.
    return {s.error_code(), resp.status()};
  }

  std::map<std::string, HealthCheckResponse::ServingStatus> List() {
    grpc::ClientContext ctx;
    HealthListResponse resp;
    grpc::Status s = stub_->List(&ctx, HealthListRequest(), &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    std::map<std::string, HealthCheckResponse::ServingStatus> out;
    for (const auto& [name, r] : resp.statuses()) out[name] = r.status();
    return out;
  }

  HealthService service_;  // outlives server_
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthServiceTest, CheckAndList) {
  using P = std::pair<grpc::StatusCode, HealthCheckResponse::ServingStatus>;
  EXPECT_EQ(Check(""), P(grpc::StatusCode::OK, HealthCheckResponse::SERVING));
  EXPECT_EQ(Check("collector").first, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Check("other").first, grpc::StatusCode::NOT_FOUND);
  // The failed checks above must not have added their names to the table.
  EXPECT_EQ(List(), (std::map<std::string, HealthCheckResponse::ServingStatus>{
                        {"", HealthCheckResponse::SERVING}}));

  service_.SetServingStatus("collector", HealthCheckResponse::SERVING);
  EXPECT_EQ(Check("collector"), P(grpc::StatusCode::OK, HealthCheckResponse::SERVING));
  service_.SetServingStatus("collector", HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Check("collector"), P(grpc::StatusCode::OK, HealthCheckResponse::NOT_SERVING));
  EXPECT_EQ(List(), (std::map<std::string, HealthCheckResponse::ServingStatus>{
                        {"", HealthCheckResponse::SERVING},
                        {"collector", HealthCheckResponse::NOT_SERVING}}));
}

TEST_F(HealthServiceTest, WatchFollowsChanges) {
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service("collector");
  auto reader = stub_->Watch(&ctx, req);
  HealthCheckResponse resp;
  // This read also proves that the watch is registered. Without it, the change below could come
  // first and SERVICE_UNKNOWN would never be sent.
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVICE_UNKNOWN);

  service_.SetServingStatus("collector", HealthCheckResponse::SERVING);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  // Setting the same status again is no change; the next message is the
  // next real change.
  service_.SetServingStatus("collector", HealthCheckResponse::SERVING);
  service_.SetServingStatus("other", HealthCheckResponse::NOT_SERVING);
  // If the server has not yet seen the SERVING write complete, this status waits in wanted_ and
  // OnWriteDone sends it.
  service_.SetServingStatus("collector", HealthCheckResponse::NOT_SERVING);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);

  ctx.TryCancel();
  // Drains whatever was already delivered, because Finish expects the stream to have been read to
  // its end.
  while (reader->Read(&resp)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(HealthServiceTest, ManyWatchersAndShutdownWithWatchesOpen) {
  constexpr int kWatchers = 8;
  // A context must outlive its call and stay at one address, hence the pointers; declared first,
  // the contexts are destroyed after the readers.
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientReader<HealthCheckResponse>>> readers;
  HealthCheckRequest req;  // the empty name: SERVING from the start
  for (int i = 0; i < kWatchers; ++i) {
    ctxs.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub_->Watch(ctxs.back().get(), req));
  }
  HealthCheckResponse resp;
  // All eight first messages are read before the change; a watch registered after it would start
  // with NOT_SERVING.
  for (auto& r : readers) {
    ASSERT_TRUE(r->Read(&resp));
    EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  }
  service_.SetServingStatus("", HealthCheckResponse::NOT_SERVING);
  for (auto& r : readers) {
    ASSERT_TRUE(r->Read(&resp));
    EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  }
  // Shutting the server down ends every open watch.
  server_->Shutdown(std::chrono::system_clock::now());
  for (auto& r : readers) {
    while (r->Read(&resp)) {
    }
    // Just failure is required, not a particular code.
    EXPECT_FALSE(r->Finish().ok());
  }
}

}  // namespace
}  // namespace trelvin::health
