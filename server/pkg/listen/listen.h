// The daemon's one listening endpoint and the port file that tells the
// parent process where it is.
//
// MakeListeners prefers a Unix stream socket named after the parent's and
// the daemon's own process id ("/tmp/trelvin-<parent>-<own>.sock"). The
// socket file is created owner-only (0600, whatever the inherited
// file-creation mask) and connections from a peer whose user id is neither
// the daemon's effective user id nor root are closed unserved. A file
// already present at the path makes the Unix listen fail: a stale socket is
// never removed or reused. Then the daemon falls back to TCP port 18830 on
// the loopback addresses only, 127.0.0.1 and, when the machine has it, ::1,
// each with its own socket; either one failing (the port being in use) is
// the "failed to listen" failure.
//
// The daemon owns its listening sockets; the RPC library never binds
// anything. Listener::Serve accepts connections and hands each accepted
// descriptor (non-blocking, close-on-exec) to the caller.
//
// Threads: MakeListeners changes the process's file-creation mask for the
// duration of the bind, so it must run while the process is still
// single-threaded. A Listener is used by one serving thread; Shutdown may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/y/mutex.h"
#include "fendra/y/status.h"
#include "server/pkg/logging/logger.h"

namespace trelvin::listen {

// The fallback TCP port.
inline constexpr int kTCPPort = 18830;
// Where the Unix socket is made.
inline constexpr std::string_view kSocketDir = "/tmp";

// "<dir>/trelvin-<parentPID>-<ownPID>.sock", both in decimal with their sign.
std::string SocketPath(std::string_view dir, int64_t parentPID, int64_t ownPID);

// The resolved listening address. After a successful MakeListeners exactly
// one of the two fields is set.
struct PortInfo {
  std::string UnixPath;  // the Unix socket's path; empty on TCP
  int64_t TCPPort = 0;   // the TCP port when listening on TCP, else 0

  // Writes "unix://<UnixPath>\n" or "tcp://:<TCPPort>\n" to portFile,
  // creating it (0644, reduced by the file-creation mask) or truncating it,
  // in one write. Failures are logged ("failed to open port file", "failed
  // to write to port file") and otherwise ignored. Not synced, not atomic.
  void WriteToFile(const std::string& portFile,
                   logging::Logger& log = logging::StandardError()) const;
};

// The gRPC target a client dials, from the text of a port file:
// "unix:///tmp/x.sock" is a target as it stands; "tcp://:18830" means that
// port on this machine's loopback address. Line ends are ignored.
std::string TargetFromPortFile(std::string_view portFileText);

// One listening endpoint: a Unix socket, or the TCP port on each loopback
// address. Closes its sockets when destroyed; never removes the socket file
// unless asked to (RemoveSocketFile).
class Listener {
 public:
  struct Socket {
    int fd;
    std::string name;  // for errors: "unix /tmp/x.sock", "tcp 127.0.0.1:18830"
  };

  // Takes ownership of the listening sockets. For a Unix socket, socketFile
  // is its path and (dev, ino) identify the file that bind created.
  Listener(std::vector<Socket> sockets, std::string address, bool checkPeerUser,
           std::string socketFile = {}, uint64_t dev = 0, uint64_t ino = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The address in text form: the socket path, or "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }

  // Accepts on every socket (one thread each beyond the caller's) until an
  // accept fails for good or Shutdown is called, then stops them all and
  // returns the first error. Every accepted descriptor is made non-blocking
  // and close-on-exec and handed to handoff, which takes ownership; handoff
  // may be called from several threads at once. Interrupted and aborted
  // accepts are retried; running out of descriptors backs off and retries.
  // Call at most once.
  fendra::Status Serve(const std::function<void(int fd)>& handoff);

  // Makes Serve return. Thread-safe; idempotent.
  void Shutdown();

  // Removes the Unix socket file if the path still names the file this
  // listener's bind created; a file put there by anyone else stays.
  void RemoveSocketFile();

 private:
  fendra::Status AcceptLoop(const Socket& s, const std::function<void(int fd)>& handoff);
  // Sleeps for d unless Shutdown comes first; returns false on Shutdown.
  bool Backoff(std::chrono::milliseconds d);

  std::vector<Socket> sockets_;
  const std::string address_;
  const bool checkPeerUser_;
  const std::string socketFile_;
  const uint64_t dev_, ino_;

  // stopping_ is written under mu_ so that a Backoff waiting on cv_ cannot
  // miss the wake-up; accept loops also read it without the lock after a
  // failed accept (seq_cst: Shutdown sets it before shutting the sockets).
  fendra::Mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> stopping_{false};
};

struct MadeListeners {
  std::vector<std::unique_ptr<Listener>> listeners;  // one on success, none on failure
  PortInfo info;                                     // empty on failure
  fendra::Status err;
};

// What MakeListeners uses; the fields other than parentPID exist so that
// tests can choose the directory and the port.
struct ListenConfig {
  int64_t parentPID = 0;
  int64_t ownPID = 0;
  std::string socketDir = std::string(kSocketDir);
  int tcpPort = kTCPPort;
};

// Makes the daemon's listener: the Unix socket for parentPID and getpid(),
// else the TCP fallback (logging "listening on tcp socket" with port),
// else logs "failed to listen" and returns the TCP error. The Unix error is
// dropped.
MadeListeners MakeListeners(int64_t parentPID, logging::Logger& log = logging::StandardError());
MadeListeners MakeListenersWith(const ListenConfig& cfg, logging::Logger& log);

}  // namespace trelvin::listen
