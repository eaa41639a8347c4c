/*
 * Turns log messages into stamped lines and writes them to a file descriptor. The four level
 * methods funnel into Write, which filters by level, builds the line with formatLogLine and hands
 * it to the kernel. Level and descriptor are fixed at construction, so threads share a logger
 * without a lock.
 */
#include "fendra/logger.h"

#include <unistd.h>

#include <ctime>

namespace fendra {

std::string formatLogLine(std::string_view tag, std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  // localtime_r fills this call's own tm, so concurrent callers share no static buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = "fendra ";
  line.append(stamp, n);
  line += tag;
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

namespace {

// Does not own fd_: nothing here closes it, so the descriptor must stay open while the logger is
// in use.
class FdLogger final : public Logger {
 public:
  FdLogger(loggingLevel level, int fd) : level_(level), fd_(fd) {}

  void Errorf(std::string_view msg) override { Write(loggingLevel::ERROR, "ERROR: ", msg); }
  void Warningf(std::string_view msg) override { Write(loggingLevel::WARNING, "WARNING: ", msg); }
  void Infof(std::string_view msg) override { Write(loggingLevel::INFO, "INFO: ", msg); }
  void Debugf(std::string_view msg) override { Write(loggingLevel::DEBUG, "DEBUG: ", msg); }
  bool DebugEnabled() const override { return level_ <= loggingLevel::DEBUG; }

 private:
  void Write(loggingLevel level, std::string_view tag, std::string_view msg) {
    // Levels ascend with severity: a WARNING (2) logger drops INFO (1) and keeps ERROR (3).
    if (level < level_) return;
    std::string line = formatLogLine(tag, msg);
    // One write per line: the kernel keeps it whole against other writers.
    size_t off = 0;
    while (off < line.size()) {
      ssize_t w = ::write(fd_, line.data() + off, line.size() - off);
      if (w <= 0) return;  // nowhere to report a failing standard error
      off += static_cast<size_t>(w);
    }
  }

  const loggingLevel level_;
  const int fd_;
};

}  // namespace

std::shared_ptr<Logger> defaultLogger(loggingLevel level) {
  return std::make_shared<FdLogger>(level, STDERR_FILENO);
}

std::shared_ptr<Logger> newFdLogger(loggingLevel level, int fd) {
  return std::make_shared<FdLogger>(level, fd);
}

}  // namespace fendra
