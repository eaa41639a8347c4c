/*
 * Decodes UTF-8 one sequence at a time and builds validation and escaping on that decoder.
 * ValidUTF8 and Escape handle bytes below 0x80 themselves and pass whatever else they meet to
 * DecodeRune, moving on by the size it returns. Escape then lets IsPrintable decide between
 * copying and escaping, and hands each piece to a sink: Writer appends it, Counter only adds up
 * its length.
 */
#include "server/pkg/text/utf8.h"

#include <algorithm>
#include <cstdint>

namespace trelvin::text {

namespace {

struct Range16 {
  uint16_t lo, hi;
};
struct Range32 {
  uint32_t lo, hi;
};

#include "server/pkg/text/printable_table.inc"

// The binary search needs a table sorted by range with no overlaps; both ends of a range are
// inclusive.
template <typename R, size_t N>
bool InRanges(const R (&table)[N], char32_t r) {
  // The first range whose upper end is at or above r; r is inside it or in
  // the gap before it.
  const R* it = std::lower_bound(std::begin(table), std::end(table), r,
                                 [](const R& range, char32_t v) { return range.hi < v; });
  // With ranges {10, 20} and {30, 40}, 25 finds the second and fails because 30 > 25; 41 finds
  // none.
  return it != std::end(table) && it->lo <= r;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string* out, uint32_t v, int digits) {
  // Highest digit first, leading zeros kept: 0x85 in 4 digits shifts by 12, 8, 4, 0 and gives
  // 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr Rune kBad{kInvalidRune, 1};
  size_t need;
  char32_t value;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;  // continuation byte, overlong lead (C0, C1) or beyond U+10FFFF
  }
  // need counts only the continuation bytes, so a size equal to need is still one byte short.
  if (s.size() <= need) return kBad;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    // Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028.
    value = (value << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 AF yields 0x2F, below min; ED A0 80 yields
  // 0xD800; F4 90 80 80 yields 0x110000.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kBad;
  return {value, need + 1};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.value == kInvalidRune) return false;
    i += r.size;
  }
  return true;
}

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xFFFF) return InRanges(kPrintable16, r);
  return InRanges(kPrintable32, r);
}

namespace {

// Calls emit(piece) for the escaped form of s; shared by the writer and the
// size count so that the two cannot disagree.
template <typename Emit>
void Escape(std::string_view s, char quote, Emit&& emit) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A run of plain printable ASCII is copied in one piece.
      size_t j = i;
      while (j < s.size()) {
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c >= 0x7F || c == '\\' || c == static_cast<unsigned char>(quote)) break;
        ++j;
      }
      if (j > i) {
        emit.Plain(s.substr(i, j - i));
        i = j;
        continue;
      }
      // Reached only when the byte at i itself ended the run, so it needs an escape. Advancing
      // here lets each case simply continue.
      ++i;
      switch (b) {
        case '\a':
          emit.Plain("\\a");
          continue;
        case '\b':
          emit.Plain("\\b");
          continue;
        case '\f':
          emit.Plain("\\f");
          continue;
        case '\n':
          emit.Plain("\\n");
          continue;
        case '\r':
          emit.Plain("\\r");
          continue;
        case '\t':
          emit.Plain("\\t");
          continue;
        case '\v':
          emit.Plain("\\v");
          continue;
        case '\\':
          emit.Plain("\\\\");
          continue;
        default:
          if (b == static_cast<unsigned char>(quote)) {
            emit.Backslashed(static_cast<char>(b));
          } else {
            emit.Hex('x', b, 2);
          }
          continue;
      }
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.value == kInvalidRune) {
      // r.size is 1 here, so the bytes after b are decoded afresh: ED A0 80 becomes three \x
      // escapes.
      emit.Hex('x', b, 2);
    } else if (IsPrintable(r.value)) {
      emit.Plain(s.substr(i, r.size));
    } else if (r.value <= 0xFFFF) {
      emit.Hex('u', r.value, 4);
    } else {
      emit.Hex('U', r.value, 8);
    }
    i += r.size;
  }
}

struct Writer {
  std::string* out;
  void Plain(std::string_view piece) { out->append(piece); }
  void Backslashed(char c) {
    out->push_back('\\');
    out->push_back(c);
  }
  void Hex(char kind, uint32_t v, int digits) {
    out->push_back('\\');
    out->push_back(kind);
    AppendHex(out, v, digits);
  }
};

struct Counter {
  size_t n = 0;
  void Plain(std::string_view piece) { n += piece.size(); }
  void Backslashed(char) { n += 2; }
  void Hex(char, uint32_t, int digits) { n += 2 + static_cast<size_t>(digits); }
};

}  // namespace

void AppendEscaped(std::string* out, std::string_view s, char quote) {
  Escape(s, quote, Writer{out});
}

size_t EscapedSize(std::string_view s, char quote) {
  Counter c;
  // c is passed as an lvalue, so Emit binds by reference and the total ends up in c, not in a
  // copy.
  Escape(s, quote, c);
  return c.n;
}

}  // namespace trelvin::text
