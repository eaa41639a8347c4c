/*
 * Forks a child for each measurement and takes its Result back as raw bytes through a pipe. The
 * parent reads until it has a full Result or the pipe ends, then reaps the child, so a crashing
 * engine costs one failed row and not the run. The dd baseline goes through the shell instead and
 * fills a row of the same shape.
 */
#include "bench/engine_bench/runner.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bench/engine_bench/engine.h"
#include "bench/engine_bench/measure.h"

namespace engine_bench {
namespace fs = std::filesystem;

Row RunInChild(const Workload& w, const std::string& engine, const Flags& f, bool keepDir) {
  Row row{w.name, engine, Row::State::kOk, "", Result{}};
  // sustained_read on rocksdb therefore resolves to "sustained_rocksdb", the directory sustained
  // left behind.
  const std::string dir =
      f.dir + "/" + (w.continues != nullptr ? w.continues : w.name) + "_" + engine;
  if (w.continues == nullptr) fs::remove_all(dir);
  fs::create_directories(dir);

  int fds[2];
  if (::pipe(fds) != 0) Die("pipe", std::strerror(errno));
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork", std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    Result r;
    std::unique_ptr<Engine> e = NewEngine(engine);
    w.run(f, *e, dir, &r);
    // The engine is destroyed before the result is sent, so a crash during teardown still fails
    // the row.
    e.reset();
    const char* p = reinterpret_cast<const char*>(&r);
    for (size_t done = 0; done < sizeof r;) {
      const ssize_t n = ::write(fds[1], p + done, sizeof r - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<size_t>(n);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }

  ::close(fds[1]);
  Result r;
  char* p = reinterpret_cast<char*>(&r);
  size_t got = 0;
  // A child that dies early ends the pipe and leaves got short. This works because the parent has
  // closed its own write end; otherwise the read would block forever.
  while (got < sizeof r) {
    const ssize_t n = ::read(fds[0], p + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof r) {
    row.result = r;
    // Linux reports ru_maxrss in KiB.
    row.result.peakRssKiB = ru.ru_maxrss;
  } else {
    row.state = Row::State::kFailed;
    row.reason = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                     : "exit " + std::to_string(WEXITSTATUS(status));
  }
  if (!f.keep && !keepDir) fs::remove_all(dir);
  return row;
}

Row RunDd(const Flags& f) {
  Row row{"dd bs=1M fdatasync", "disk", Row::State::kOk, "", Result{}};
  fs::create_directories(f.dir);
  const std::string out = f.dir + "/dd.out";
  const std::string cmd = "dd if=/dev/zero of=" + out +
                          " bs=1M count=" + std::to_string(f.largeMiB) +
                          " conv=fdatasync status=none";
  // The time includes starting dd and its final fdatasync, but not removing the file.
  const Clock::time_point start = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double seconds = SecondsSince(start);
  fs::remove(out);
  if (rc != 0) {
    row.state = Row::State::kFailed;
    row.reason = "dd failed";
    return row;
  }
  row.result.ops = f.largeMiB;
  row.result.bytes = f.largeMiB << 20;
  row.result.seconds = seconds;
  const std::string note = std::to_string(f.largeMiB) + " MiB in 1 MiB writes";
  // copy adds no terminator; the zeroed array's last byte, left untouched, supplies it.
  note.copy(row.result.note, sizeof row.result.note - 1);
  return row;
}

}  // namespace engine_bench
