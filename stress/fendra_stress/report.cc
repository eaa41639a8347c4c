/*
 * Prints the run's lines and failures and keeps the engine's latest warnings and errors. Fail
 * counts a failure, wakes whoever sits in WaitFailedFor, then prints, pulling the kept lines from
 * RingLogger for the first report only.
 */
#include "stress/fendra_stress/report.h"

#include <unistd.h>

namespace fendra::stress {

namespace {

constexpr size_t kKeptLines = 20;
// Counts the full report too, so at most four short lines follow it.
constexpr int kFailuresPrinted = 5;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Out(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteAll(STDOUT_FILENO, line);
}

void RingLogger::Infof(std::string_view msg) {
  if (verbose_) WriteAll(STDERR_FILENO, formatLogLine("INFO", msg));
}

void RingLogger::keep(std::string_view tag, std::string_view msg) {
  std::string line = formatLogLine(tag, msg);
  // Written before taking mu_, so a slow standard error does not hold up Recent or other loggers.
  if (verbose_) WriteAll(STDERR_FILENO, line);
  std::lock_guard l(mu_);
  lines_.push_back(std::move(line));
  if (lines_.size() > kKeptLines) lines_.pop_front();
}

std::string RingLogger::Recent() const {
  std::lock_guard l(mu_);
  std::string out;
  for (const std::string& line : lines_) out += "    " + line;
  return out;
}

bool Reporter::WaitFailedFor(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  // The predicate is tested before waiting, so an earlier failure returns true at once.
  return cv_.wait_for(l, d, [this] { return failed(); });
}

void Reporter::Fail(std::string_view what, const std::function<std::string()>& detail) {
  counters_.failures.fetch_add(1, std::memory_order_relaxed);
  {
    // Without the lock, the store and notify could fall between a waiter's test and its sleep, and
    // it would wait out all of d.
    std::lock_guard l(mu_);
    failed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  // The atomic count lets exactly one thread see 0 and print in full, and detail runs without mu_
  // held.
  const int n = reported_.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) {
    const double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string text = fmt::format("FAILURE: {}{}\n  {}, {:.1f} s into the run\n  repeat: {}", what,
                                   detail ? detail() : std::string(), seedLine_, after, repeat_);
    const std::string recent = log_ ? log_->Recent() : std::string();
    if (!recent.empty()) {
      text += "\n  the engine's last warnings and errors:\n";
      text += recent;
      if (text.back() == '\n') text.pop_back();
    }
    Out(text);
  } else if (n < kFailuresPrinted) {
    Outf("FAILURE (also): {}", what);
  }
}

}  // namespace fendra::stress
