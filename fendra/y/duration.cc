/*
 * Converts between nanosecond counts and text such as "1h2m3.5s". Formatting picks a unit by
 * magnitude and leaves the decimals to FormatFraction. Parsing reads number and unit pairs from
 * left to right, sums them as nanoseconds, and applies the sign last.
 */
#include "fendra/y/duration.h"

#include <cstdint>
#include <limits>

namespace fendra::y {

namespace {

// Writes v / 10^prec with the fraction's trailing zeros trimmed.
std::string FormatFraction(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros lost by to_string: 1050 with prec 3 leaves 50, which becomes
    // "050", is trimmed to "05", and gives "1.05".
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFraction(u, 3) + "\u00b5s";
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    uint64_t hours = secs / 3600;
    uint64_t mins = (secs / 60) % 60;
    uint64_t s = secs % 60;
    // Seconds and nanoseconds are joined so that the fraction follows the seconds: 3723.5s has s =
    // 3 and gives "3.5s" after "1h2m".
    std::string sec = FormatFraction(s * 1000000000ULL + nanos, 9) + "s";
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + sec;
    } else if (mins > 0) {
      out = std::to_string(mins) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto bad = [&] { return Status::Error("time: invalid duration \"" + orig + "\""); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero needs no unit, and since the sign is already removed, "-0" passes too.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad();
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // Digits on either side of the point are enough, so ".5s" and "1.s" are accepted while "h" and
    // ".s" are not.
    if (!digits) return bad();
    // The unit runs to the next digit or point, so "1h30m" yields "h" and leaves "30m" for the
    // next turn.
    size_t u = i;
    while (u < text.size() && !(text[u] >= '0' && text[u] <= '9') && text[u] != '.') ++u;
    std::string_view unit = text.substr(i, u - i);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      // Both the micro sign and the Greek letter mu are accepted; FormatDuration writes the
      // former.
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return bad();
    }
    total += value * mult;
    text.remove_prefix(u);
  }
  // Checked before the cast, because converting an out-of-range floating value to an integer is
  // undefined.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
  // Rounds to the nearest nanosecond, since decimal fractions such as 0.1 are inexact in binary
  // and truncation could lose one.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace fendra::y
