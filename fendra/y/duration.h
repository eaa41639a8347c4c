// Durations in the text form the engine's log lines and settings use:
// "0s", "999ns", "1.5ms", "2.345s", "1m0s", "240h0m0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "fendra/y/status.h"

namespace fendra::y {

std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a sequence of decimal numbers with units (ns, us, µs, ms, s, m, h),
// optionally signed, such as "1h30m" or "2.5s"; "0" alone is zero.
StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace fendra::y
