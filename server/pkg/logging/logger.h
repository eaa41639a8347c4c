// The collector's diagnostic lines.
//
// Every line the collector writes to standard error has one shape:
//
//   2026/12/14 18:40:01 INFO server listening at address=/tmp/trelvin-4242-4243.sock
//
// the local date and time, the level word "INFO" or "ERROR", the message,
// then " key=value" for each attribute in the caller's order, and a line
// feed. Integers are written in decimal. Any other value is written bare
// unless it is empty or holds a space, "=", a double quote, or a character
// that is not printable (controls, format characters, separators other than
// U+0020, private use, unassigned code points) or invalid UTF-8; then it is
// written between double quotes with backslash escapes (text::AppendEscaped).
// A backslash alone does not make a value quoted.
//
// Thread-safe. A line is formatted completely first and then written with a
// single write(2) under the logger's mutex, so lines of concurrent threads
// never interleave, even when a write is short and must be continued.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "fendra/y/mutex.h"
#include "fendra/y/status.h"

namespace trelvin::logging {

enum class Level { INFO, ERROR };

// One key=value attribute. Holds views: it must not outlive the text it was
// made from, which is natural for the braced lists the logging calls take.
class Attr {
 public:
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Attr(std::string_view key, T v)
      : key_(key) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }
  Attr(std::string_view key, std::string_view text) : key_(key), value_(text) {}
  Attr(std::string_view key, const char* text) : key_(key), value_(std::string_view(text)) {}
  Attr(std::string_view key, const std::string& text) : key_(key), value_(std::string_view(text)) {}
  // An error value is written as its text.
  Attr(std::string_view key, const fendra::Status& err)
      : key_(key), value_(std::string_view(err.message())) {}

  std::string_view key() const { return key_; }
  // Appends the rendered value (quoted when needed).
  void AppendValue(std::string* out) const;

 private:
  std::string_view key_;
  std::variant<int64_t, uint64_t, std::string_view> value_;
};

// Appends a text value as an attribute value: bare or quoted per the rules
// above.
void AppendTextValue(std::string* out, std::string_view text);

// True when a text value must be quoted.
bool NeedsQuoting(std::string_view text);

// The full line, line feed included, stamped with the local time of now.
std::string FormatLine(Level level, std::string_view msg, std::span<const Attr> attrs,
                       std::time_t now);

class Logger {
 public:
  // Writes to fd, which the logger does not own and which must outlive it.
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::INFO, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::ERROR, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);

 private:
  const int fd_;
  fendra::Mutex mu_;  // serialises whole lines on fd_
};

// The process-wide logger on standard error.
Logger& StandardError();

}  // namespace trelvin::logging
