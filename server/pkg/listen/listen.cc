#include "server/pkg/listen/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace trelvin::listen {

using fendra::Status;
using fendra::StatusOr;

std::string SocketPath(std::string_view dir, int64_t parentPID, int64_t ownPID) {
  return fmt::format("{}/trelvin-{}-{}.sock", dir, parentPID, ownPID);
}

std::string TargetFromPortFile(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  constexpr std::string_view kTCP = "tcp://:";
  if (text.starts_with(kTCP)) return "127.0.0.1:" + std::string(text.substr(kTCP.size()));
  return std::string(text);
}

void PortInfo::WriteToFile(const std::string& portFile, logging::Logger& log) const {
  int fd = ::open(portFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Status err = Status::Errorf("open {}: {}", portFile, std::strerror(errno));
    log.Error("failed to open port file", {{"error", err}});
    return;
  }
  std::string text =
      UnixPath.empty() ? fmt::format("tcp://:{}\n", TCPPort) : fmt::format("unix://{}\n", UnixPath);
  ssize_t w;
  do {
    w = ::write(fd, text.data(), text.size());
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    Status err = Status::Errorf("write {}: {}", portFile, std::strerror(errno));
    log.Error("failed to write to port file", {{"error", err}});
  } else if (static_cast<size_t>(w) != text.size()) {
    Status err = Status::Errorf("write {}: short write", portFile);
    log.Error("failed to write to port file", {{"error", err}});
  }
  ::close(fd);  // an error from closing is of no use to anyone here
}

Listener::Listener(std::vector<Socket> sockets, std::string address, bool checkPeerUser,
                   std::string socketFile, uint64_t dev, uint64_t ino)
    : sockets_(std::move(sockets)),
      address_(std::move(address)),
      checkPeerUser_(checkPeerUser),
      socketFile_(std::move(socketFile)),
      dev_(dev),
      ino_(ino) {}

Listener::~Listener() {
  for (const Socket& s : sockets_) ::close(s.fd);
}

void Listener::Shutdown() {
  {
    fendra::MutexLock lock(mu_);
    stopping_.store(true);
  }
  cv_.notify_all();
  // Shutting a listening socket down wakes an accept blocked on it (EINVAL)
  // and fails every later one; closing it here instead would race with the
  // descriptor's reuse.
  for (const Socket& s : sockets_) ::shutdown(s.fd, SHUT_RDWR);
}

bool Listener::Backoff(std::chrono::milliseconds d) {
  fendra::MutexLock lock(mu_);
  cv_.wait_for(mu_, d, [&] { return stopping_.load(); });
  return !stopping_.load();
}

namespace {

// Errors after which accepting again is right: the call was interrupted,
// or one pending connection went away (including the network errors that
// Linux reports from accept for the new connection rather than for the
// listening socket).
bool Retriable(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or kernel memory: the condition passes as other
// connections close, so wait and try again.
bool Exhausted(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

}  // namespace

Status Listener::AcceptLoop(const Socket& s, const std::function<void(int fd)>& handoff) {
  constexpr std::chrono::milliseconds kMinDelay{5};
  constexpr std::chrono::milliseconds kMaxDelay{1000};
  std::chrono::milliseconds delay = kMinDelay;
  for (;;) {
    int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = kMinDelay;
      if (checkPeerUser_ && !PeerAllowed(fd)) {
        ::close(fd);
        continue;
      }
      handoff(fd);
      continue;
    }
    int err = errno;
    if (stopping_.load()) return Status::Errorf("accept {}: listener shut down", s.name);
    if (Retriable(err)) continue;
    if (Exhausted(err)) {
      if (!Backoff(delay)) return Status::Errorf("accept {}: listener shut down", s.name);
      delay = std::min(delay * 2, kMaxDelay);
      continue;
    }
    return Status::Errorf("accept {}: {}", s.name, std::strerror(err));
  }
}

Status Listener::Serve(const std::function<void(int fd)>& handoff) {
  fendra::Mutex mu;
  Status first;  // guarded by mu: the error that ended accepting first
  bool ended = false;
  auto run = [&](const Socket& s) {
    Status err = AcceptLoop(s, handoff);
    {
      fendra::MutexLock lock(mu);
      if (!ended) {
        ended = true;
        first = err;
      }
    }
    Shutdown();  // one loop ending ends them all
  };
  std::vector<std::thread> others;
  for (size_t i = 1; i < sockets_.size(); ++i) others.emplace_back(run, std::cref(sockets_[i]));
  run(sockets_[0]);
  for (std::thread& t : others) t.join();
  fendra::MutexLock lock(mu);
  return first;
}

void Listener::RemoveSocketFile() {
  if (socketFile_.empty()) return;
  struct stat st;
  if (::lstat(socketFile_.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) return;
  ::unlink(socketFile_.c_str());
}

namespace {

Status SocketError(std::string_view op, std::string_view name, int err) {
  return Status::Errorf("listen {}: {}: {}", name, op, std::strerror(err));
}

StatusOr<std::unique_ptr<Listener>> ListenUnix(const std::string& path) {
  const std::string name = "unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return SocketError("bind", name, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketError("socket", name, errno);
  // Owner-only from the first instant: bind creates the file with the mode
  // 0777 reduced by the mask. The mask is process-wide, which is why this
  // runs only during single-threaded start-up.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old);
  if (rc != 0) {
    ::close(fd);
    return SocketError("bind", name, err);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    err = errno;
    ::close(fd);
    return SocketError("stat", name, err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    ::close(fd);
    ::unlink(path.c_str());  // the file bind just made
    return SocketError("listen", name, err);
  }
  std::vector<Listener::Socket> sockets{{fd, name}};
  return std::make_unique<Listener>(std::move(sockets), path, /*checkPeerUser=*/true, path,
                                    static_cast<uint64_t>(st.st_dev),
                                    static_cast<uint64_t>(st.st_ino));
}

// A bound, listening TCP socket on one loopback address, or the errno of
// the step that failed.
struct TCPSocket {
  int fd = -1;
  int err = 0;
  std::string_view op;
};

TCPSocket ListenTCPOn(int family, const sockaddr* addr, socklen_t len) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno, "socket"};
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)) {
    int err = errno;
    ::close(fd);
    return {-1, err, "setsockopt"};
  }
  if (::bind(fd, addr, len) != 0) {
    int err = errno;
    ::close(fd);
    return {-1, err, "bind"};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return {-1, err, "listen"};
  }
  return {fd, 0, {}};
}

StatusOr<std::unique_ptr<Listener>> ListenTCP(int port) {
  std::vector<Listener::Socket> sockets;
  const std::string name4 = fmt::format("tcp 127.0.0.1:{}", port);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(static_cast<uint16_t>(port));
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  TCPSocket s4 = ListenTCPOn(AF_INET, reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
  if (s4.fd < 0) return SocketError(s4.op, name4, s4.err);
  sockets.push_back({s4.fd, name4});

  const std::string name6 = fmt::format("tcp [::1]:{}", port);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(static_cast<uint16_t>(port));
  a6.sin6_addr = in6addr_loopback;
  TCPSocket s6 = ListenTCPOn(AF_INET6, reinterpret_cast<const sockaddr*>(&a6), sizeof a6);
  if (s6.fd >= 0) {
    sockets.push_back({s6.fd, name6});
  } else if (!((s6.op == "socket" && s6.err == EAFNOSUPPORT) ||
               (s6.op == "bind" && s6.err == EADDRNOTAVAIL))) {
    // The machine has ::1 but it cannot be had (the port is in use).
    ::close(s4.fd);
    return SocketError(s6.op, name6, s6.err);
  }
  // Otherwise the machine has no IPv6 loopback: IPv4 alone.
  return std::make_unique<Listener>(std::move(sockets), fmt::format("127.0.0.1:{}", port),
                                    /*checkPeerUser=*/false);
}

}  // namespace

MadeListeners MakeListenersWith(const ListenConfig& cfg, logging::Logger& log) {
  MadeListeners made;
  std::string path = SocketPath(cfg.socketDir, cfg.parentPID, cfg.ownPID);
  auto unixListener = ListenUnix(path);
  if (unixListener.ok()) {
    made.listeners.push_back(std::move(*unixListener));
    made.info.UnixPath = std::move(path);
    return made;
  }
  // The Unix failure is not reported: TCP is the documented fallback.
  auto tcpListener = ListenTCP(cfg.tcpPort);
  if (!tcpListener.ok()) {
    log.Error("failed to listen", {{"error", tcpListener.status()}});
    made.err = tcpListener.status();
    return made;
  }
  made.listeners.push_back(std::move(*tcpListener));
  made.info.TCPPort = cfg.tcpPort;
  log.Info("listening on tcp socket", {{"port", cfg.tcpPort}});
  return made;
}

MadeListeners MakeListeners(int64_t parentPID, logging::Logger& log) {
  return MakeListenersWith({.parentPID = parentPID, .ownPID = ::getpid()}, log);
}

}  // namespace trelvin::listen
