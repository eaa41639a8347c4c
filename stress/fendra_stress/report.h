// Reporting: progress lines, failures, and the engine's recent log lines.
//
// Output goes to standard output in one write(2) per line, so that lines of
// concurrent threads and of parent and child processes never interleave
// and nothing waits in a buffer when a process ends with _exit or is
// killed.
//
// The first failure is printed in full: what was wrong, the seed, the
// command that repeats the run, and the last warnings and errors the
// engine logged; later ones (at most a few) in one line each. Every
// failure counts in the shared counters and stops the run.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fendra/logger.h"
#include "stress/fendra_stress/expected_state.h"

namespace fendra::stress {

// Writes text and a line feed to standard output in one call.
void Out(std::string_view text);

template <typename... Args>
void Outf(fmt::format_string<Args...> f, Args&&... args) {
  Out(fmt::format(f, std::forward<Args>(args)...));
}

// The engine's logger for a run: keeps the last warnings and errors for a
// failure report; with verbose, writes every line at or above INFO to
// standard error too.
class RingLogger final : public Logger {
 public:
  explicit RingLogger(bool verbose) : verbose_(verbose) {}
  void Errorf(std::string_view msg) override { keep("ERROR", msg); }
  void Warningf(std::string_view msg) override { keep("WARNING", msg); }
  void Infof(std::string_view msg) override;
  void Debugf(std::string_view) override {}
  bool DebugEnabled() const override { return false; }
  // The kept lines, oldest first.
  std::string Recent() const;

 private:
  void keep(std::string_view tag, std::string_view msg);
  const bool verbose_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
};

class Reporter {
 public:
  // start: when the run began (a steady-clock time, the same in every
  // process of the run).
  Reporter(Counters& counters, std::string seedLine, std::string repeat,
           std::shared_ptr<RingLogger> log, std::chrono::steady_clock::time_point start)
      : counters_(counters),
        seedLine_(std::move(seedLine)),
        repeat_(std::move(repeat)),
        log_(std::move(log)),
        start_(start) {}

  // detail, when given, is called only for the first failure's report (a
  // diagnosis that reads the database, too costly for every one).
  void Fail(std::string_view what, const std::function<std::string()>& detail = nullptr);
  template <typename... Args>
  void Failf(fmt::format_string<Args...> f, Args&&... args) {
    Fail(fmt::format(f, std::forward<Args>(args)...));
  }
  // Whether this process met a failure.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Waits d, or less when a failure comes; whether one came.
  bool WaitFailedFor(std::chrono::milliseconds d);

 private:
  Counters& counters_;
  const std::string seedLine_;
  const std::string repeat_;
  const std::shared_ptr<RingLogger> log_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<bool> failed_{false};
  std::atomic<int> reported_{0};
  std::mutex mu_;
  std::condition_variable cv_;  // notified at every failure
};

}  // namespace fendra::stress
