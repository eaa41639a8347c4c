// The engine's logger.
//
// Logger is the interface every engine diagnostic goes through; the default
// logger writes lines of the form
//
//   fendra 2026/12/14 18:40:01 INFO: All 0 tables opened in 0s
//
// to standard error, one write(2) per line, so lines of concurrent threads
// never interleave. A line ends with exactly one line feed.
//
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fendra {

enum class loggingLevel : int { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3 };

class Logger {
 public:
  virtual ~Logger() = default;
  // Each takes an already formatted message.
  virtual void Errorf(std::string_view msg) = 0;
  virtual void Warningf(std::string_view msg) = 0;
  virtual void Infof(std::string_view msg) = 0;
  virtual void Debugf(std::string_view msg) = 0;
  // Whether Debugf writes anything: callers format debug messages only
  // when it does, since the write path logs at debug level on every batch.
  // A logger that does not filter keeps the default.
  virtual bool DebugEnabled() const { return true; }
};

// A logger that writes calls at or above level to standard error.
std::shared_ptr<Logger> defaultLogger(loggingLevel level);

// A logger like defaultLogger that writes to fd instead (tests).
std::shared_ptr<Logger> newFdLogger(loggingLevel level, int fd);

// logHandle: a component's way to the database's logger (Options.Logger),
// with the formatting helpers of Options, so that a component that logs
// keeps the logger and not a copy of every option. Copies share the
// logger; a null one silences them. Thread-safe, as the Logger is.
class logHandle {
 public:
  logHandle() = default;
  explicit logHandle(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (logger_) logger_->Errorf(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warningf(fmt::format_string<Args...> f, Args&&... args) const {
    if (logger_) logger_->Warningf(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    if (logger_) logger_->Infof(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    if (logger_ && logger_->DebugEnabled()) {
      logger_->Debugf(fmt::format(f, std::forward<Args>(args)...));
    }
  }

 private:
  std::shared_ptr<Logger> logger_;
};

// The line the default logger writes for one call (without writing it).
std::string formatLogLine(std::string_view tag, std::string_view msg);

}  // namespace fendra
