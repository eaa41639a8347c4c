// Fatal assertions for broken engine invariants.
//
// Always on (unlike assert, which NDEBUG removes). They write the message and
// the call stack to standard error and end the process with exit status 1.
// Use them only for states no caller can reach while it respects the
// documented limits; everything else is a returned Status.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "fendra/y/status.h"

namespace fendra {

// Writes "text", a line feed and the call stack to standard error, then
// ends the process with status 1. Safe to call from any thread.
[[noreturn]] void Fatal(std::string_view text);

// Fatal with "Assert failed" when cond is false.
inline void AssertTrue(bool cond) {
  if (!cond) [[unlikely]]
    Fatal("Assert failed");
}

// Fatal with the formatted message when cond is false.
template <typename... Args>
inline void AssertTruef(bool cond, fmt::format_string<Args...> format, Args&&... args) {
  if (!cond) [[unlikely]]
    Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Fatal with the error's text when err is an error.
inline void Check(const Status& err) {
  if (!err.ok()) [[unlikely]]
    Fatal(err.message());
}

}  // namespace fendra
