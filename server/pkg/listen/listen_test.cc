#include "server/pkg/listen/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace trelvin::listen {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that was free a moment ago on both loopback addresses.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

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

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectTCP(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket that holds a TCP port on one loopback address.
int HoldPort(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  int one = 1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  EXPECT_EQ(rc, 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

// Runs a listener's Serve on a thread and collects what it hands off.
class Serving {
 public:
  explicit Serving(Listener* l) : l_(l) {
    thread_ = std::thread([this] {
      result_ = l_->Serve([this](int fd) {
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(fd);
        cv_.notify_all();
      });
    });
  }
  ~Serving() { Stop().IgnoreError(); }

  // Waits for the next handed-off descriptor.
  int Next() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return taken_ < fds_.size(); });
    return fds_[taken_++];
  }
  fendra::Status Stop() {
    if (thread_.joinable()) {
      l_->Shutdown();
      thread_.join();
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::close(fd);
      fds_.clear();
      taken_ = 0;
    }
    return result_;
  }

 private:
  Listener* l_;
  std::thread thread_;
  fendra::Status result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  size_t taken_ = 0;
};

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/listen_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logPath_ = dir_ + "/log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    log_ = std::make_unique<logging::Logger>(logFd_);
  }
  void TearDown() override {
    log_.reset();
    ::close(logFd_);
    fs::remove_all(dir_);
  }

  ListenConfig Config(int64_t parent = 4242, int64_t own = 4243) {
    return {.parentPID = parent, .ownPID = own, .socketDir = dir_, .tcpPort = FreePort()};
  }
  std::string Logged() { return ReadFile(logPath_); }

  std::string dir_;
  std::string logPath_;
  int logFd_ = -1;
  std::unique_ptr<logging::Logger> log_;
};

const char kStamp[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST_F(ListenTest, SocketPath) {
  EXPECT_EQ(SocketPath(kSocketDir, 4242, 4243), "/tmp/trelvin-4242-4243.sock");
  EXPECT_EQ(SocketPath(kSocketDir, 0, 17), "/tmp/trelvin-0-17.sock");
  EXPECT_EQ(SocketPath(kSocketDir, -5, 17), "/tmp/trelvin--5-17.sock");
}

TEST_F(ListenTest, UnixSocketIsOwnerOnlyAndHandsOffNonBlockingDescriptors) {
  mode_t old = ::umask(0);  // the socket must not inherit a permissive mask
  MadeListeners made = MakeListenersWith(Config(-5, 77), *log_);
  ::umask(old);
  ASSERT_TRUE(made.err.ok()) << made.err;
  ASSERT_EQ(made.listeners.size(), 1u);
  const std::string path = dir_ + "/trelvin--5-77.sock";
  EXPECT_EQ(made.info.UnixPath, path);
  EXPECT_EQ(made.info.TCPPort, 0);
  EXPECT_EQ(made.listeners[0]->Address(), path);
  EXPECT_EQ(Logged(), "");  // nothing is logged on this path

  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Listener* l = made.listeners[0].get();
  Serving serving(l);
  int client = ConnectUnix(path);
  ASSERT_GE(client, 0);
  int fd = serving.Next();
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(client, "hi", 2), 2);
  char buf[2];
  while (::read(fd, buf, 2) < 0 && errno == EAGAIN) std::this_thread::yield();
  EXPECT_EQ(std::string(buf, 2), "hi");
  ::close(client);

  // Shutdown ends serving with an error, like any accept failure.
  EXPECT_FALSE(serving.Stop().ok());
  l->RemoveSocketFile();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ListenTest, ExistingFileFallsBackToLoopbackTCP) {
  ListenConfig cfg = Config();
  const std::string path = SocketPath(dir_, cfg.parentPID, cfg.ownPID);
  { std::ofstream(path) << "not ours"; }

  MadeListeners made = MakeListenersWith(cfg, *log_);
  ASSERT_TRUE(made.err.ok()) << made.err;
  ASSERT_EQ(made.listeners.size(), 1u);
  EXPECT_EQ(made.info.UnixPath, "");
  EXPECT_EQ(made.info.TCPPort, cfg.tcpPort);
  EXPECT_EQ(made.listeners[0]->Address(), "127.0.0.1:" + std::to_string(cfg.tcpPort));
  EXPECT_TRUE(std::regex_match(
      Logged(), std::regex(std::string(kStamp) + "INFO listening on tcp socket port=" +
                           std::to_string(cfg.tcpPort) + "\n")))
      << Logged();
  EXPECT_EQ(ReadFile(path), "not ours");  // the stale file is neither removed nor reused

  Listener* l = made.listeners[0].get();
  Serving serving(l);
  int c4 = ConnectTCP(AF_INET, cfg.tcpPort);
  ASSERT_GE(c4, 0);
  serving.Next();
  ::close(c4);
  if (HasIPv6Loopback()) {
    int c6 = ConnectTCP(AF_INET6, cfg.tcpPort);
    ASSERT_GE(c6, 0);
    serving.Next();
    ::close(c6);
  }
  EXPECT_FALSE(serving.Stop().ok());
  l->RemoveSocketFile();
  EXPECT_EQ(ReadFile(path), "not ours");
}

TEST_F(ListenTest, PortInUseIsFailedToListen) {
  std::vector<int> families{AF_INET};
  if (HasIPv6Loopback()) families.push_back(AF_INET6);
  for (int family : families) {
    ListenConfig cfg = Config();
    { std::ofstream(SocketPath(dir_, cfg.parentPID, cfg.ownPID)) << ""; }
    int holder = HoldPort(family, cfg.tcpPort);
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);

    MadeListeners made = MakeListenersWith(cfg, *log_);
    ::close(holder);
    EXPECT_FALSE(made.err.ok());
    EXPECT_TRUE(made.listeners.empty());
    EXPECT_EQ(made.info.UnixPath, "");
    EXPECT_EQ(made.info.TCPPort, 0);
    const std::string addr = family == AF_INET ? "127.0.0.1" : "\\[::1\\]";
    const std::string text =
        "listen tcp " + addr + ":" + std::to_string(cfg.tcpPort) + ": bind: Address already in use";
    EXPECT_TRUE(std::regex_match(made.err.message(), std::regex(text))) << made.err;
    EXPECT_TRUE(std::regex_match(
        Logged(),
        std::regex(std::string(kStamp) + "ERROR failed to listen error=\"" + text + "\"\n")))
        << Logged();
  }
}

TEST_F(ListenTest, RemoveSocketFileLeavesAReplacementAlone) {
  MadeListeners made = MakeListenersWith(Config(), *log_);
  ASSERT_TRUE(made.err.ok());
  const std::string path = made.info.UnixPath;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  { std::ofstream(path) << "someone else's"; }
  made.listeners[0]->RemoveSocketFile();
  EXPECT_EQ(ReadFile(path), "someone else's");
}

TEST_F(ListenTest, PeersOfAnotherUserAreClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  MadeListeners made = MakeListenersWith(Config(), *log_);
  ASSERT_TRUE(made.err.ok());
  const std::string path = made.info.UnixPath;
  // Let the other user reach the socket at all, so that only the peer check
  // stands in the way.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  Serving serving(made.listeners[0].get());

  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    int fd = ConnectUnix(path);
    if (fd < 0) ::_exit(4);
    char c;
    ssize_t n = ::read(fd, &c, 1);  // the daemon closes the connection unserved
    ::_exit(n <= 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The owner's own connection is handed off.
  int client = ConnectUnix(path);
  ASSERT_GE(client, 0);
  int fd = serving.Next();
  ucred cred{};
  socklen_t len = sizeof cred;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  EXPECT_EQ(cred.pid, ::getpid());  // the first handed-off connection is ours, not the child's
  ::close(client);
}

// The descriptor the child of the next test frees from a signal handler.
int gSpareDescriptor = -1;
void FreeSpareDescriptor(int) { ::close(gSpareDescriptor); }

TEST_F(ListenTest, RunningOutOfDescriptorsBacksOffAndRecovers) {
  const ListenConfig cfg = Config();
  const std::string path = SocketPath(dir_, cfg.parentPID, cfg.ownPID);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // A process of its own, whose descriptor table the test may exhaust.
    // It starts no thread: with the table full, even the sanitizers'
    // runtime could not do its work in a new one.
    logging::Logger quiet(logFd_);
    MadeListeners made = MakeListenersWith(cfg, quiet);
    if (!made.err.ok()) ::_exit(3);
    Listener* l = made.listeners[0].get();
    // The undefined-behaviour sanitizer checks a dynamic type the first
    // time it meets it and needs a free descriptor to do so: meet the types
    // the accept loop uses (a condition_variable_any over our Mutex for the
    // back-off, a Status error at the end) while descriptors are still free.
    {
      std::condition_variable_any cv;
      fendra::Mutex mu;
      fendra::MutexLock lock(mu);
      cv.wait_for(mu, std::chrono::milliseconds(0));
      fendra::Status err = fendra::Status::Error("warm-up");
      fendra::Status copy = err;
    }
    gSpareDescriptor = ::dup(0);
    rlimit lim{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(4);
    while (::dup(0) >= 0) {
    }
    if (errno != EMFILE) ::_exit(5);
    // A descriptor comes free a while after the parent has connected: by
    // then the accept has failed with EMFILE and is backing off.
    ::signal(SIGALRM, FreeSpareDescriptor);
    itimerval later{};
    later.it_value.tv_usec = 200 * 1000;
    if (::write(ready[1], "r", 1) != 1) ::_exit(6);
    ::setitimer(ITIMER_REAL, &later, nullptr);
    bool served = false;
    fendra::Status err = l->Serve([&](int fd) {
      served = ::write(fd, "ok", 2) == 2;
      ::close(fd);
      l->Shutdown();
    });
    ::_exit(served ? 0 : 7);
  }
  // Only the child writes to ready: a child that dies early then shows as
  // end of file instead of a hang.
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int client = ConnectUnix(path);
  ASSERT_GE(client, 0);
  char buf[2] = {};
  ASSERT_EQ(::read(client, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
  ::close(client);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The port file, and the target a client reads back from it.
TEST_F(ListenTest, WriteToFile) {
  struct Case {
    PortInfo info;
    std::string text;
    std::string target;
  };
  const Case cases[] = {
      {{.UnixPath = "/tmp/trelvin-4242-4243.sock"},
       "unix:///tmp/trelvin-4242-4243.sock\n",
       "unix:///tmp/trelvin-4242-4243.sock"},
      {{.UnixPath = "", .TCPPort = 18830}, "tcp://:18830\n", "127.0.0.1:18830"},
  };
  const std::string path = dir_ + "/port.txt";
  for (const Case& c : cases) {
    { std::ofstream(path) << std::string(200, 'z'); }  // longer text is truncated first
    c.info.WriteToFile(path, *log_);
    EXPECT_EQ(ReadFile(path), c.text);
    EXPECT_EQ(TargetFromPortFile(ReadFile(path)), c.target);
  }
  mode_t old = ::umask(022);
  const std::string fresh = dir_ + "/fresh.txt";
  cases[1].info.WriteToFile(fresh, *log_);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Logged(), "");
}

TEST_F(ListenTest, WriteToFileFailuresAreLogged) {
  PortInfo info{.UnixPath = "", .TCPPort = 18830};
  const std::string missing = dir_ + "/no/such/dir/port.txt";
  info.WriteToFile(missing, *log_);
  EXPECT_TRUE(std::regex_match(
      Logged(), std::regex(std::string(kStamp) + "ERROR failed to open port file error=\"open " +
                           missing + ": No such file or directory\"\n")))
      << Logged();
  if (fs::exists("/dev/full")) {
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    info.WriteToFile("/dev/full", *log_);
    EXPECT_TRUE(std::regex_match(
        Logged(),
        std::regex(std::string(kStamp) + "ERROR failed to write to port file "
                                         "error=\"write /dev/full: No space left on device\"\n")))
        << Logged();
  }
}

}  // namespace
}  // namespace trelvin::listen
