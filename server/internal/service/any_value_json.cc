/*
 * Writes an AnyValue tree as compact JSON in the protobuf mapping, appending to the caller's
 * string. AppendValue picks the member by the oneof case and recurses through AppendArray and
 * AppendList, which pass depth + 1 so that nesting stays bounded; strings, doubles and bytes go to
 * leaf writers. Text is appended as the walk proceeds, so after an error the string holds a
 * partial value; AnyValueToJSON returns just the status then.
 */
#include "server/internal/service/any_value_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "server/pkg/text/utf8.h"

namespace trelvin::service {

using fendra::Status;
using fendra::StatusOr;
using trelvin::proto::common::v1::AnyValue;
using trelvin::proto::common::v1::ArrayValue;
using trelvin::proto::common::v1::KeyValueList;

// Gets the shortest digits that read back as d, then lays them out again in plain or exponent
// form. NaN and the infinities come out as bare words, which JSON does not accept as numbers;
// AppendValue puts the quotes around them.
void AppendDouble(double d, std::string* out) {
  if (std::isnan(d)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "Infinity" : "-Infinity");
    return;
  }
  // Zero is handled apart because -0 == 0 holds; the sign bit alone tells them apart.
  if (d == 0) {
    out->append(std::signbit(d) ? "-0" : "0");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]D[.DDD]e(+|-)XX.
  char buf[64];
  // Without a precision argument to_chars gives the shortest exact form, at most 17 digits, so 64
  // bytes suffice.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out->push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars rejects a leading plus but reads a minus.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  // The significant digits without the point: value = 0.DIGITS * 10^(exp+1).
  char digits[32];
  size_t n = 0;
  for (char c : mantissa)
    if (c != '.') digits[n++] = c;
  const std::string_view ds(digits, n);

  // Plain form covers exponents -6 to 20: 1e-6 gives 0.000001, while 1e21 gives 1e+21.
  if (exp >= -6 && exp < 21) {
    if (exp >= static_cast<int>(n) - 1) {
      // An integer: the digits then zeros.
      out->append(ds);
      // 1500 has digits "15", exp 3 and n 2, so 3 - 1 = 2 zeros follow.
      out->append(static_cast<size_t>(exp) - (n - 1), '0');
    } else if (exp >= 0) {
      // 12.5 has digits "125" and exp 1, so the point goes after two digits.
      out->append(ds.substr(0, static_cast<size_t>(exp) + 1));
      out->push_back('.');
      out->append(ds.substr(static_cast<size_t>(exp) + 1));
    } else {
      out->append("0.");
      // 0.0015 has digits "15" and exp -3, so two zeros come before them.
      out->append(static_cast<size_t>(-exp - 1), '0');
      out->append(ds);
    }
    return;
  }
  out->push_back(ds[0]);
  if (n > 1) {
    out->push_back('.');
    out->append(ds.substr(1));
  }
  out->push_back('e');
  out->push_back(exp < 0 ? '-' : '+');
  // Writing the exponent afresh drops the zero padding of to_chars: 1.5e-07 becomes 1.5e-7.
  fmt::format_int f(exp < 0 ? -exp : exp);
  out->append(f.data(), f.size());
}

void AppendBase64(std::string_view data, std::string* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t start = out->size();
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8, and
  // empty input gives 0. The writes below go through w, so the size must be exact.
  out->resize(start + (n + 2) / 3 * 4);
  char* w = out->data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  // One byte left fills two characters and two pads: "M" becomes "TQ==".
  if (i + 1 == n) {
    uint32_t v = uint32_t{p[i]} << 16;
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = '=';
    *w++ = '=';
  } else if (i + 2 == n) {
    // Two bytes left fill three characters and one pad: "Ma" becomes "TWE=".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = '=';
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends s as a JSON string. Fails on invalid UTF-8.
Status AppendString(std::string_view s, std::string_view what, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run that needs no attention in one piece.
    size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      // 0x7F and above stop the run too: 0x7F is escaped, and higher bytes must first pass the
      // UTF-8 check.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
      ++j;
    }
    out->append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      text::Rune r = text::DecodeRune(s.substr(i));
      if (r.value == text::kInvalidRune) return Status::Errorf("invalid UTF-8 in {}", what);
      // Valid multi-byte characters are copied as they are, not escaped.
      out->append(s.data() + i, r.size);
      i += r.size;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
  }
  out->push_back('"');
  return Status();
}

// Declared ahead because arrays and lists call back into it for their elements.
Status AppendValue(const AnyValue& v, int depth, std::string* out);

Status AppendArray(const ArrayValue& a, int depth, std::string* out) {
  // The protobuf JSON mapping leaves out empty repeated fields, so no "values" member is written.
  if (a.values_size() == 0) {
    out->append("{}");
    return Status();
  }
  out->append("{\"values\":[");
  for (int i = 0; i < a.values_size(); ++i) {
    if (i > 0) out->push_back(',');
    RETURN_IF_ERROR(AppendValue(a.values(i), depth + 1, out));
  }
  out->append("]}");
  return Status();
}

Status AppendList(const KeyValueList& l, int depth, std::string* out) {
  if (l.values_size() == 0) {
    out->append("{}");
    return Status();
  }
  out->append("{\"values\":[");
  for (int i = 0; i < l.values_size(); ++i) {
    if (i > 0) out->push_back(',');
    const auto& kv = l.values(i);
    out->push_back('{');
    bool first = true;
    // An empty key is left out, and first then keeps a comma from preceding "value". An entry with
    // neither part becomes {}.
    if (!kv.key().empty()) {
      out->append("\"key\":");
      RETURN_IF_ERROR(AppendString(kv.key(), "key", out));
      first = false;
    }
    // Presence decides here, not content: a value that is there but has no case set is written as
    // "value":{}.
    if (kv.has_value()) {
      if (!first) out->push_back(',');
      out->append("\"value\":");
      RETURN_IF_ERROR(AppendValue(kv.value(), depth + 1, out));
    }
    out->push_back('}');
  }
  out->append("]}");
  return Status();
}

Status AppendValue(const AnyValue& v, int depth, std::string* out) {
  // The top value has depth 1, so exactly kMaxJSONDepth levels pass. The check comes before the
  // recursion, which bounds the stack used by deeply nested input.
  if (depth > kMaxJSONDepth)
    return Status::Errorf("value nested deeper than {} levels", kMaxJSONDepth);
  switch (v.value_case()) {
    case AnyValue::kStringValue:
      out->append("{\"stringValue\":");
      RETURN_IF_ERROR(AppendString(v.string_value(), "stringValue", out));
      break;
    case AnyValue::kBoolValue:
      out->append(v.bool_value() ? "{\"boolValue\":true" : "{\"boolValue\":false");
      break;
    case AnyValue::kIntValue: {
      // 64-bit integers are quoted, since JSON readers that use doubles lose exactness beyond
      // 2^53.
      out->append("{\"intValue\":\"");
      fmt::format_int f(v.int_value());
      out->append(f.data(), f.size());
      out->push_back('"');
      break;
    }
    case AnyValue::kDoubleValue: {
      out->append("{\"doubleValue\":");
      const double d = v.double_value();
      const bool quoted = !std::isfinite(d);
      if (quoted) out->push_back('"');
      AppendDouble(d, out);
      if (quoted) out->push_back('"');
      break;
    }
    case AnyValue::kArrayValue:
      out->append("{\"arrayValue\":");
      RETURN_IF_ERROR(AppendArray(v.array_value(), depth, out));
      break;
    case AnyValue::kKvlistValue:
      out->append("{\"kvlistValue\":");
      RETURN_IF_ERROR(AppendList(v.kvlist_value(), depth, out));
      break;
    case AnyValue::kBytesValue:
      out->append("{\"bytesValue\":\"");
      AppendBase64(v.bytes_value(), out);
      out->push_back('"');
      break;
    case AnyValue::VALUE_NOT_SET:
      out->push_back('{');
      break;
  }
  // Closes the object that each case above opened; with no value set the result is {}.
  out->push_back('}');
  return Status();
}

}  // namespace

Status AppendAnyValueJSON(const AnyValue& v, std::string* out) { return AppendValue(v, 1, out); }

StatusOr<std::string> AnyValueToJSON(const AnyValue& v) {
  std::string out;
  RETURN_IF_ERROR(AppendAnyValueJSON(v, &out));
  return out;
}

}  // namespace trelvin::service
