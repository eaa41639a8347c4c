/*
 * Turns a message and its attributes into one line of text and pushes it to a file descriptor. Log
 * builds the line through FormatLine, which hands each attribute to Attr::AppendValue; text values
 * go on to AppendTextValue, where NeedsQuoting picks the bare or the quoted form. Formatting works
 * on locals and the caller's data, so the mutex is held only for the write loop.
 */
#include "server/pkg/logging/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "server/pkg/text/utf8.h"

namespace trelvin::logging {

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == 0x7F || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(text.substr(i));
    if (r.value == text::kInvalidRune || !text::IsPrintable(r.value)) return true;
    // Steps over the whole sequence, so a continuation byte is not decoded on its own and taken
    // for invalid text.
    i += r.size;
  }
  return false;
}

void AppendTextValue(std::string* out, std::string_view text) {
  if (!NeedsQuoting(text)) {
    out->append(text);
    return;
  }
  out->push_back('"');
  text::AppendEscaped(out, text, '"');
  out->push_back('"');
}

void Attr::AppendValue(std::string* out) const {
  if (const auto* i = std::get_if<int64_t>(&value_)) {
    fmt::format_int f(*i);
    out->append(f.data(), f.size());
  } else if (const auto* u = std::get_if<uint64_t>(&value_)) {
    fmt::format_int f(*u);
    out->append(f.data(), f.size());
  } else {
    AppendTextValue(out, std::get<std::string_view>(value_));
  }
}

std::string FormatLine(Level level, std::string_view msg, std::span<const Attr> attrs,
                       std::time_t now) {
  // localtime_r fills this local, so threads formatting at once, outside the mutex, share no time
  // buffer.
  std::tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line += level == Level::INFO ? "INFO " : "ERROR ";
  line += msg;
  for (const Attr& a : attrs) {
    line.push_back(' ');
    line += a.key();
    line.push_back('=');
    a.AppendValue(&line);
  }
  line.push_back('\n');
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = FormatLine(level, msg, attrs, std::time(nullptr));
  fendra::MutexLock lock(mu_);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(fd_, line.data() + off, line.size() - off);
    // An interrupted write moved nothing, so off stays put and the same bytes are tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere left to report a failing standard error
    off += static_cast<size_t>(w);
  }
}

Logger& StandardError() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

}  // namespace trelvin::logging
