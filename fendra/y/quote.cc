/*
 * Renders a byte string as a quoted, escaped literal in one pass. ASCII bytes are handled in
 * place; at a higher byte the UTF-8 decoder reports the sequence's length and code point, and the
 * sequence is then copied, escaped as a code point, or escaped one byte at a time.
 */
#include "fendra/y/quote.h"

#include <fmt/format.h>

#include <cstdint>

namespace fendra::y {

namespace {

// Length of the valid UTF-8 sequence at the front of s (2 to 4), or 0.
size_t Utf8SequenceLength(std::string_view s, uint32_t* rune) {
  // Reads without a bounds check, so s must not be empty and later bytes are read only after cont
  // has accepted them.
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, so starting at 0xC2 rules out
  // overlong forms. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *rune = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;  // overlong or surrogate
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t r =
        ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    // F4 90 80 80 would decode to 0x110000, just past the Unicode limit.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = Utf8SequenceLength(s.substr(i), &rune);
    // Skips only one byte, so a valid character right after a broken one is still recognised.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (rune >= 0x80 && rune <= 0x9F) {
      out += fmt::format("\\u{:04x}", rune);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace fendra::y
