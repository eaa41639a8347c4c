/*
 * Builds JSON text by appending to one string, and supplies the UTF-8 check and base64 encoding
 * that decide how raw bytes enter it. Keys and values pass through separate() first, which places
 * commas from a stack holding one flag per open container and from a flag left by the last key.
 * The caller pairs each Begin with its End and gives each key exactly one value.
 */
#include "tools/fendra/json.h"

#include <fmt/format.h>

#include <cmath>

namespace fendra::tool {

bool IsUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence takes n + 1 bytes, so a lone E2 80 at the end (n = 2, two bytes left) is
    // refused before s[i + k] could read past the end.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs n continuation bytes: C0 80 decodes to 0, below kMin[1], and
    // is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string Base64(std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    // Without the uint8_t casts a signed char from 0x80 up would sign-extend and spoil the index
    // bits.
    const uint32_t v = (static_cast<uint8_t>(s[i]) << 16) | (static_cast<uint8_t>(s[i + 1]) << 8) |
                       static_cast<uint8_t>(s[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = s.size() - i; rest > 0) {
    // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ==".
    uint32_t v = static_cast<uint8_t>(s[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(s[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        // The cast keeps UTF-8 bytes from 0x80 up, negative in a signed char, out of this branch;
        // they are copied unchanged.
        if (static_cast<uint8_t>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<uint8_t>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// A value right after its key gets no comma, since the key already settled it. For {"a":1,"b":2}
// the first Key finds false and sets true, Int only clears afterKey_, and the second Key finds
// true and writes the comma.
void jsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  if (nonEmpty_.back()) out_ += ',';
  nonEmpty_.back() = true;
}

void jsonWriter::BeginObject() {
  separate();
  // separate() has to run before the push, so that the comma depends on the parent container and
  // not on the new, empty one.
  out_ += '{';
  nonEmpty_.push_back(false);
}

void jsonWriter::EndObject() {
  out_ += '}';
  // Uncovers the parent's flag, set when this container began, so the next sibling gets its comma.
  // A container must be open here.
  nonEmpty_.pop_back();
}

void jsonWriter::BeginArray() {
  separate();
  out_ += '[';
  nonEmpty_.push_back(false);
}

void jsonWriter::EndArray() {
  out_ += ']';
  nonEmpty_.pop_back();
}

void jsonWriter::Key(std::string_view name) {
  separate();
  out_ += JSONString(name);
  out_ += ':';
  afterKey_ = true;
}

void jsonWriter::String(std::string_view s) {
  separate();
  out_ += JSONString(s);
}

void jsonWriter::Int(int64_t v) {
  separate();
  out_ += std::to_string(v);
}

void jsonWriter::Uint(uint64_t v) {
  separate();
  out_ += std::to_string(v);
}

void jsonWriter::Double(double v) {
  separate();
  // JSON has no infinities or NaN.
  out_ += std::isfinite(v) ? fmt::format("{}", v) : "null";
}

void jsonWriter::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void jsonWriter::StringField(std::string_view name, std::string_view s) {
  Key(name);
  String(s);
}

void jsonWriter::IntField(std::string_view name, int64_t v) {
  Key(name);
  Int(v);
}

void jsonWriter::UintField(std::string_view name, uint64_t v) {
  Key(name);
  Uint(v);
}

void jsonWriter::DoubleField(std::string_view name, double v) {
  Key(name);
  Double(v);
}

void jsonWriter::BoolField(std::string_view name, bool v) {
  Key(name);
  Bool(v);
}

void jsonWriter::BytesField(std::string_view name, std::string_view s) {
  if (IsUTF8(s)) {
    StringField(name, s);
  } else {
    StringField(std::string(name) + "_base64", Base64(s));
  }
}

void jsonWriter::Raw(std::string_view json) {
  separate();
  out_ += json;
}

void jsonWriter::Reset() {
  out_.clear();
  nonEmpty_.clear();
  afterKey_ = false;
}

}  // namespace fendra::tool
