// Test harness for the daemon as a user meets it: the real `core` binary,
// started in a temporary working directory, found through its port file and
// spoken to with the generated gRPC stubs.
#pragma once

#include "server/pkg/listen/listen.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"

namespace trelvin::daemon_testing {

// A fresh directory under /tmp holding "work" (the daemon's working
// directory) and the daemon's captured output; removed when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string work() const { return path_ + "/work"; }

 private:
  std::string path_;
};

class Daemon {
 public:
  // Starts the binary with args in dir.work(); standard output and error go
  // to files in dir. beforeExec runs in the child between fork and exec
  // (async-signal-safe calls only).
  Daemon(const TempDir& dir, const std::vector<std::string>& args,
         const std::function<void()>& beforeExec = {});
  // Kills the daemon if it still runs and removes the socket file it named
  // in the port file or its log.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until stderr holds text, or the daemon has exited; true if found.
  bool WaitForStderr(const std::string& text);
  // Waits for the process to end; its exit status, or 128+signal.
  int Wait();
  // Ends the daemon with SIGKILL: no orderly stop.
  void Kill();
  // Sends sig (SIGTERM or SIGINT begin the orderly stop) without waiting.
  void Signal(int sig);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  const std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

using listen::TargetFromPortFile;

std::unique_ptr<grpc::health::v1::Health::Stub> HealthStub(const std::string& target);

// Every line of text is a collector diagnostic line (date, time, INFO or
// ERROR, message) or part of an engine message ("fendra ", date, time,
// level tag, message, which may go on over further lines); returns the
// first line that is neither, or "".
std::string FirstForeignLine(const std::string& text);

// The lines of text without the engine's lines: the collector's own.
std::string CollectorLines(const std::string& text);

}  // namespace trelvin::daemon_testing
