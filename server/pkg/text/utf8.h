// UTF-8 decoding and the collector's notion of a printable character.
//
// Decoding is strict: overlong forms, surrogates (U+D800..U+DFFF) and code
// points above U+10FFFF are invalid, and an invalid sequence is consumed one
// byte at a time, so that every byte of the input is accounted for exactly
// once.
//
// Thread-safe: pure functions over immutable tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trelvin::text {

// What DecodeRune reports for a byte that does not start a valid sequence.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

struct Rune {
  char32_t value;  // the code point, or kInvalidRune
  size_t size;     // bytes consumed: 1 to 4; 1 for an invalid byte
};

// Decodes the sequence at the start of s. REQUIRES: !s.empty().
Rune DecodeRune(std::string_view s);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// Printable: general category L, M, N, P or S, or U+0020 SPACE. Controls,
// format characters, separators other than U+0020, private use, surrogates
// and unassigned code points are not.
bool IsPrintable(char32_t r);

// Appends s with every character that is not printable written as an
// escape, and `quote` and the backslash escaped: \a \b \f \n \r \t \v for
// those controls, \xNN for other ASCII controls and for each byte of an
// invalid sequence, \uNNNN or \UNNNNNNNN (lowercase hexadecimal) for other
// code points. Printable characters, non-ASCII included, are copied as
// UTF-8. Does not add the quotes themselves.
void AppendEscaped(std::string* out, std::string_view s, char quote);

// The number of bytes AppendEscaped would append.
size_t EscapedSize(std::string_view s, char quote);

}  // namespace trelvin::text
