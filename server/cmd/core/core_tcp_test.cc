// The daemon's TCP fallback on the real port 18830. These cases hold a
// machine-wide port, so CTest runs them alone (RUN_SERIAL).
#include "server/cmd/core/daemon_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/reader/v1/reader_service.grpc.pb.h"

namespace trelvin::daemon_testing {
namespace {

namespace fs = std::filesystem;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Date, time and the trailing space that begin a log line; tests put it before each expected
// message to build one pattern for the whole log.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
constexpr int64_t kParent = 4242;

// In the child, before exec: a plain file at the socket path the daemon is
// about to use (its pid is the child's), so that the Unix listen fails.
void BlockSocketPath() {
  // This runs between fork and exec, so the path is built in a stack buffer without allocating.
  // The 4242 here must stay equal to kParent, or the file lands beside the path the daemon uses
  // and the Unix listen succeeds.
  char path[64] = "/tmp/trelvin-4242-";
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse: pid 507 is stored as 7, 0, 5 and
  // appended as 507.
  for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
  size_t len = std::strlen(path);
  while (n > 0) path[len++] = digits[--n];
  // Six bytes are the five characters of .sock and the terminating zero that open needs.
  std::memcpy(path + len, ".sock", 6);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) ::close(fd);
}

std::string BlockedPath(pid_t pid) {
  return "/tmp/trelvin-" + std::to_string(kParent) + "-" + std::to_string(pid) + ".sock";
}

// Tries a bind to ::1 instead of only creating a socket, because a machine may support IPv6 and
// still have no loopback address. The port stays 0, so the kernel picks a free one and the probe
// cannot collide with 18830.
bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(CoreTCPTest, FallsBackToLoopbackPort18830) {
  TempDir dir;
  Daemon d(dir, {"-pid", std::to_string(kParent)}, BlockSocketPath);
  ASSERT_TRUE(d.WaitForStderr("server listening at")) << d.Stderr();
  const std::string blocked = BlockedPath(d.pid());
  EXPECT_EQ(ReadFile(dir.work() + "/port.txt"), "tcp://:18830\n");
  EXPECT_TRUE(
      std::regex_match(CollectorLines(d.Stderr()),
                       std::regex(kStamp + "INFO listening on tcp socket port=18830\n" + kStamp +
                                  "INFO server listening at address=127.0.0.1:18830\n")))
      << d.Stderr();

  std::vector<std::string> targets{"127.0.0.1:18830"};
  if (HasIPv6Loopback()) targets.push_back("ipv6:[::1]:18830");
  for (const std::string& target : targets) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    HealthCheckResponse resp;
    ASSERT_TRUE(HealthStub(target)->Check(&ctx, req, &resp).ok()) << target;
    EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
    // Every local user can reach the port: the Reader refuses to serve.
    grpc::ClientContext readerCtx;
    // The request is reused with another service name, but the context is new: a ClientContext
    // serves one call only.
    req.set_service("reader");
    ASSERT_TRUE(HealthStub(target)->Check(&readerCtx, req, &resp).ok()) << target;
    EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  }
  namespace rpb = trelvin::proto::core::reader::v1;
  auto reader =
      rpb::Reader::NewStub(grpc::CreateChannel(targets[0], grpc::InsecureChannelCredentials()));
  std::vector<grpc::Status> refused;
  {
    grpc::ClientContext ctx;
    rpb::ReaderGetRequest req;
    req.add_keys("k");
    rpb::ReaderGetResponse resp;
    refused.push_back(reader->Get(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    rpb::ReaderStatsResponse resp;
    refused.push_back(reader->Stats(&ctx, rpb::ReaderStatsRequest(), &resp));
  }
  {
    grpc::ClientContext ctx;
    rpb::ReaderScanRequest req;
    req.set_follow(true);
    auto stream = reader->Scan(&ctx, req);
    rpb::ReaderScanResponse m;
    // A refused stream carries no message, so the first Read returns false; the reason comes only
    // from Finish.
    EXPECT_FALSE(stream->Read(&m));
    refused.push_back(stream->Finish());
  }
  for (const grpc::Status& st : refused) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), "reads are served on the Unix socket only");
  }
  // The daemon is stopped before its blocking file is examined and deleted, so it can no longer
  // touch that path.
  d.Kill();
  // The file in the way was neither removed nor reused.
  EXPECT_TRUE(fs::is_regular_file(blocked));
  ::unlink(blocked.c_str());
}

TEST(CoreTCPTest, NoListenerAtAllEndsWithStatusZero) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets the bind below succeed although connections from an earlier test may still linger on the
  // port.
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(18830);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // The holder must listen, not just be bound: on Linux two sockets that both set SO_REUSEADDR may
  // share a port until one of them listens.
  ASSERT_EQ(::listen(holder, 1), 0);

  TempDir dir;
  Daemon d(dir, {"-pid", std::to_string(kParent)}, BlockSocketPath);
  // With the socket path blocked and the port taken, the daemon has nothing to serve on and must
  // end by itself; Wait has no time limit.
  EXPECT_EQ(d.Wait(), 0);
  ::close(holder);
  // The same text is expected in two log lines, one for the failed listen and one for giving up on
  // listeners.
  const std::string err = "listen tcp 127.0.0.1:18830: bind: Address already in use";
  EXPECT_TRUE(std::regex_match(
      d.Stderr(), std::regex(kStamp + "ERROR failed to listen error=\"" + err + "\"\n" + kStamp +
                             "ERROR failed to make listeners error=\"" + err + "\"\n")))
      << d.Stderr();
  // No address was resolved, so a client must not find a port file.
  EXPECT_FALSE(fs::exists(dir.work() + "/port.txt"));
  ::unlink(BlockedPath(d.pid()).c_str());
}

}  // namespace
}  // namespace trelvin::daemon_testing
