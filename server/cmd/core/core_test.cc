// The daemon as a user meets it: the real binary in a temporary directory,
// found through its port file and spoken to over gRPC.
#include "server/cmd/core/daemon_testing.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <regex>

#include "core/collector/v1/collector_service.grpc.pb.h"

namespace trelvin::daemon_testing {
namespace {

namespace fs = std::filesystem;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Date, time and the trailing space that begin a log line. The patterns built from it are used
// with regex_match, so an extra or missing line in the log fails the test.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

bool IsEmptyDir(const std::string& dir) { return fs::is_empty(dir); }

// The parent is the value of -pid, 0 when the flag is absent, and own is the daemon's process id:
// 0 and 507 give /tmp/trelvin-0-507.sock. A negative parent keeps its sign.
std::string SocketPath(int64_t parent, pid_t own) {
  return "/tmp/trelvin-" + std::to_string(parent) + "-" + std::to_string(own) + ".sock";
}

// Makes one health call on a new stub and context. The response is meaningful only when the
// returned status is OK.
grpc::Status Check(const std::string& target, const std::string& name, HealthCheckResponse* resp) {
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service(name);
  return HealthStub(target)->Check(&ctx, req, resp);
}

TEST(CoreTest, HelpPrintsUsageAndCreatesNothing) {
  // Each spelling gets its own directory, so a file left by one run cannot hide in or spoil the
  // check of the next.
  for (const char* h : {"-h", "-help", "--help"}) {
    TempDir dir;
    Daemon d(dir, {h});
    EXPECT_EQ(d.Wait(), 0);
    // The usage names the program as it was started, and the harness passes CORE_BINARY as
    // argv[0]. The whole text is compared, so a change to Usage must be repeated here.
    EXPECT_EQ(d.Stderr(), std::string("Usage of ") + CORE_BINARY +
                              ":\n"
                              "  -ack string\n"
                              "    \twhen Upload answers \"ok\": queued (pairs queued, written "
                              "within 5 s), stored\n"
                              "    \t(written into the engine: survives a kill of the daemon) or "
                              "synced (also synced\n"
                              "    \tto disk: survives a power cut) (default \"queued\")\n"
                              "  -pid int\n"
                              "    \tThe parent pid\n"
                              "  -port-file string\n"
                              "    \tfile to write resolved address (default \"port.txt\")\n");
    // The captured output lies beside the work directory, not in it, so whatever appears here was
    // made by the daemon.
    EXPECT_TRUE(IsEmptyDir(dir.work()));
    EXPECT_FALSE(fs::exists(SocketPath(0, d.pid())));
  }
}

TEST(CoreTest, BadCommandLineExitsTwoWithMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases cover an unknown name, a malformed number, a missing argument, an empty value after
  // the equals sign, a number of twenty digits that does not fit in 64 bits, and a word outside
  // the allowed set. The message must match to the letter.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-pid", "abc"}, "invalid value \"abc\" for flag -pid: parse error"},
      {{"-pid"}, "flag needs an argument: -pid"},
      {{"-pid="}, "invalid value \"\" for flag -pid: parse error"},
      {{"--pid=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -pid: value out of range"},
      {{"-ack", "always"},
       "invalid value \"always\" for flag -ack: must be queued, stored or synced"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Daemon d(dir, c.args);
    EXPECT_EQ(d.Wait(), 2) << c.message;
    const std::string err = d.Stderr();
    // The first line alone must be the message; the usage has to start on a line of its own after
    // it.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.message);
    EXPECT_NE(err.find("\nUsage of "), std::string::npos) << err;
    EXPECT_NE(err.find("The parent pid"), std::string::npos) << err;
    EXPECT_TRUE(IsEmptyDir(dir.work()));
  }
}

TEST(CoreTest, DefaultPortFileNamesTheSocket) {
  TempDir dir;
  Daemon d(dir, {});
  // The port file is read only after this log line, because the daemon deals with the port file
  // before it logs the address. Reading earlier could find it missing.
  ASSERT_TRUE(d.WaitForStderr("server listening at")) << d.Stderr();
  const std::string sock = SocketPath(0, d.pid());
  EXPECT_EQ(ReadFile(dir.work() + "/port.txt"), "unix://" + sock + "\n");
  EXPECT_TRUE(
      std::regex_match(CollectorLines(d.Stderr()),
                       std::regex(kStamp + "INFO server listening at address=" + sock + "\n")))
      << d.Stderr();
  struct stat st;
  // lstat does not follow links, so a symbolic link at this path would fail the socket check
  // below.
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may connect: no permission bits for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  HealthCheckResponse resp;
  ASSERT_TRUE(Check("unix://" + sock, "", &resp).ok());
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
}

TEST(CoreTest, NegativePidAndMissingPortFileDirectory) {
  TempDir dir;
  // The argument after -pid is taken as its value even though it begins with a dash, and the
  // second flag uses two dashes and an equals sign. The socket name then has two dashes in a row,
  // as in /tmp/trelvin--7-507.sock.
  Daemon d(dir, {"-pid", "-7", "--port-file=no/such/dir/p.txt"});
  ASSERT_TRUE(d.WaitForStderr("server listening at")) << d.Stderr();
  const std::string sock = SocketPath(-7, d.pid());
  EXPECT_TRUE(std::regex_match(
      CollectorLines(d.Stderr()),
      std::regex(kStamp +
                 "ERROR failed to open port file error=\"open no/such/dir/p.txt: No such file or "
                 "directory\"\n" +
                 kStamp + "INFO server listening at address=" + sock + "\n")))
      << d.Stderr();
  // Serving goes on without the port file.
  HealthCheckResponse resp;
  EXPECT_TRUE(Check("unix://" + sock, "", &resp).ok());
}

// One daemon with an explicit parent pid and port file, spoken to over its socket.
class ServingDaemonTest : public ::testing::Test {
 protected:
  // The daemon must have logged its address before the port file is read, and the channel needs
  // the target from that file. If an assertion fails here, the test body is skipped but TearDown
  // still runs.
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(
        dir_, std::vector<std::string>{"-pid", "4242", "-port-file", "p.txt"});
    ASSERT_TRUE(daemon_->WaitForStderr("server listening at")) << daemon_->Stderr();
    target_ = TargetFromPortFile(ReadFile(dir_.work() + "/p.txt"));
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
    health_ = grpc::health::v1::Health::NewStub(channel_);
  }
  void TearDown() override {
    // Whatever happened, standard error carries collector lines only.
    daemon_->Kill();
    // Read after the kill, when the log can no longer grow. An empty result means that each line
    // belongs to the collector or to an engine message.
    EXPECT_EQ(FirstForeignLine(daemon_->Stderr()), "");
  }

  // Declared before the daemon so that it is destroyed after it: the Daemon destructor still reads
  // the log in this directory to find the socket file.
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
};

TEST_F(ServingDaemonTest, PortFileBytes) {
  EXPECT_EQ(ReadFile(dir_.work() + "/p.txt"), "unix://" + SocketPath(4242, daemon_->pid()) + "\n");
}

TEST_F(ServingDaemonTest, HealthCheckListAndWatch) {
  struct Case {
    std::string name;
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  };
  // For an unknown name Check fails with NOT_FOUND and the response keeps its default status,
  // UNKNOWN.
  const Case cases[] = {
      {"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      // "collector" is marked serving once the record store is open.
      {"collector", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      // "reader" on the Unix socket (on TCP it is NOT_SERVING).
      {"reader", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"grpc.health.v1.Health", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
  };
  for (const Case& c : cases) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(c.name);
    HealthCheckResponse resp;
    grpc::Status s = health_->Check(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), c.code) << c.name;
    EXPECT_EQ(resp.status(), c.status) << c.name;
  }

  grpc::ClientContext listCtx;
  grpc::health::v1::HealthListResponse list;
  ASSERT_TRUE(health_->List(&listCtx, grpc::health::v1::HealthListRequest(), &list).ok());
  std::map<std::string, HealthCheckResponse::ServingStatus> got;
  // Copied into an ordered map so that the comparison does not depend on the order of the reply;
  // an extra or missing service fails it too.
  for (const auto& [name, r] : list.statuses()) got[name] = r.status();
  EXPECT_EQ(got,
            (std::map<std::string, HealthCheckResponse::ServingStatus>{
                {"", HealthCheckResponse::SERVING},
                {"collector", HealthCheckResponse::SERVING},
                {"reader", HealthCheckResponse::SERVING}}));

  // Watch treats an unknown name differently from Check: the stream stays open and its first
  // message says SERVICE_UNKNOWN instead of the call failing with NOT_FOUND.
  for (const auto& [name, want] :
       {std::pair{std::string(""), HealthCheckResponse::SERVING},
        std::pair{std::string("collector"), HealthCheckResponse::SERVING},
        std::pair{std::string("other"), HealthCheckResponse::SERVICE_UNKNOWN}}) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(name);
    auto reader = health_->Watch(&ctx, req);
    HealthCheckResponse resp;
    ASSERT_TRUE(reader->Read(&resp));
    EXPECT_EQ(resp.status(), want) << name;
    // A watch has no end of its own, so the client cancels it. The remaining messages must be read
    // until Read returns false before Finish gives the final status, here CANCELLED.
    ctx.TryCancel();
    while (reader->Read(&resp)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

TEST_F(ServingDaemonTest, TrelvinHealthReadsThePortFile) {
  struct Case {
    std::string service;
    std::string outputStart;
    int exitCode;
  };
  const Case cases[] = {{"", "SERVING\n", 0},
                        {"collector", "SERVING\n", 0},
                        {"reader", "SERVING\n", 0},
                        {"other", "trelvin: health " + target_ + ": NOT_FOUND: unknown service\n", 1}};
  for (const Case& c : cases) {
    // The quotes keep an empty service name as an argument of its own, and 2>&1 brings the error
    // text into the same pipe as the normal output.
    const std::string cmd = std::string(TRELVIN_BINARY) + " health " + dir_.work() + "/p.txt '" +
                            c.service + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose returns a wait status, not an exit code; it must be checked with WIFEXITED before
    // WEXITSTATUS means anything.
    int status = ::pclose(p);
    // Only the beginning is compared, so the command may print more after it.
    EXPECT_EQ(out.substr(0, c.outputStart.size()), c.outputStart) << out;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << out;
  }
}

// An empty upload is a valid request: it succeeds and is answered with ok under the default ack
// level.
TEST_F(ServingDaemonTest, UploadIsServed) {
  auto stub = trelvin::proto::core::collector::v1::Collector::NewStub(channel_);
  grpc::ClientContext ctx;
  trelvin::proto::core::collector::v1::CollectorUploadRequest req;
  trelvin::proto::core::collector::v1::CollectorUploadResponse resp;
  ASSERT_TRUE(stub->Upload(&ctx, req, &resp).ok());
  EXPECT_TRUE(resp.success());
  EXPECT_EQ(resp.message(), "ok");
}

TEST_F(ServingDaemonTest, MessageOverFourMiBIsRefused) {
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  // The name alone is 4194305 bytes, one more than 4 MiB, so the encoded message is over the limit
  // whatever its framing adds.
  req.set_service(std::string(4 * 1024 * 1024 + 1, 'x'));
  HealthCheckResponse resp;
  EXPECT_EQ(health_->Check(&ctx, req, &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The connection and the daemon go on serving.
  grpc::ClientContext again;
  // The same request object is made small again; the call goes over the same channel, which shows
  // that the refusal concerned one message and not the connection.
  req.set_service("");
  EXPECT_TRUE(health_->Check(&again, req, &resp).ok());
}

TEST_F(ServingDaemonTest, InvalidUTF8IsRefusedWithoutForeignLogLines) {
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  // The byte 0xFF never occurs in valid UTF-8, and protobuf string fields must be valid UTF-8.
  req.set_service("bad\xFF");  // this client's library complains too, on its own standard error
  HealthCheckResponse resp;
  grpc::Status s = health_->Check(&ctx, req, &resp);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error_code(), grpc::StatusCode::NOT_FOUND);  // refused before the service saw it
  grpc::ClientContext again;
  req.set_service("");
  EXPECT_TRUE(health_->Check(&again, req, &resp).ok());
  // TearDown checks standard error.
}

}  // namespace
}  // namespace trelvin::daemon_testing
