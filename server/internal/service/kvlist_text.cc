/*
 * Renders a key/value list as one line of text with a byte cap. RenderList, RenderArray and
 * RenderValue call each other down the message and write to one CappedSink, which keeps the
 * leading bytes and counts the rest. RenderKeyValueList then returns the text as it is, or cuts it
 * and appends a marker with the number of bytes left out. That number is right only if each Skip
 * adds exactly the length the text would have had.
 */
#include "server/internal/service/kvlist_text.h"

#include <fmt/format.h>

#include <cassert>
#include <string_view>

#include "server/internal/service/any_value_json.h"
#include "server/pkg/text/utf8.h"

namespace trelvin::service {

using trelvin::proto::common::v1::AnyValue;
using trelvin::proto::common::v1::ArrayValue;
using trelvin::proto::common::v1::KeyValueList;

namespace {

// Keeps the first `keep` bytes of what is appended and counts all of it.
class CappedSink {
 public:
  // The reservation is limited to 4096 bytes, so a very large cap does not allocate its full size
  // up front.
  explicit CappedSink(size_t keep) : keep_(keep) { out_.reserve(keep < 4096 ? keep : 4096); }

  bool full() const { return total_ >= keep_; }
  size_t total() const { return total_; }
  std::string& text() { return out_; }

  void Append(std::string_view s) {
    // Keeps out_.size() equal to the smaller of total_ and keep_, provided Skip is used only on a
    // full sink.
    if (out_.size() < keep_) out_.append(s.substr(0, keep_ - out_.size()));
    total_ += s.size();
  }
  void Append(char c) { Append(std::string_view(&c, 1)); }
  // Counts n bytes whose text is not needed (the sink is already full).
  void Skip(size_t n) { total_ += n; }

 private:
  const size_t keep_;
  std::string out_;
  size_t total_ = 0;
};

// Tells whether a key can stand without quotes. The excluded ASCII characters are those the
// rendering uses as syntax, plus space and controls; an undecodable or unprintable character also
// forces quotes.
bool BareKey(std::string_view key) {
  if (key.empty()) return false;
  size_t i = 0;
  while (i < key.size()) {
    const auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      if (b <= ' ' || b >= 0x7F) return false;
      switch (b) {
        case ':':
        case ',':
        case '{':
        case '}':
        case '[':
        case ']':
        case '\'':
        case '"':
        case '\\':
          return false;
      }
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(key.substr(i));
    if (r.value == text::kInvalidRune || !text::IsPrintable(r.value)) return false;
    i += r.size;
  }
  return true;
}

void Quoted(std::string_view s, CappedSink* sink) {
  sink->Append('\'');
  if (sink->full()) {
    // Must match the length AppendEscaped would produce, quote character included.
    sink->Skip(text::EscapedSize(s, '\''));
  } else {
    std::string escaped;
    text::AppendEscaped(&escaped, s, '\'');
    sink->Append(escaped);
  }
  sink->Append('\'');
}

void RenderValue(const AnyValue& v, CappedSink* sink);

void RenderList(const KeyValueList& l, CappedSink* sink) {
  sink->Append('{');
  for (int i = 0; i < l.values_size(); ++i) {
    if (i > 0) sink->Append(", ");
    const auto& kv = l.values(i);
    if (BareKey(kv.key())) {
      sink->Append(kv.key());
    } else {
      Quoted(kv.key(), sink);
    }
    sink->Append(": ");
    if (kv.has_value()) {
      RenderValue(kv.value(), sink);
    } else {
      sink->Append("null");
    }
  }
  sink->Append('}');
}

void RenderArray(const ArrayValue& a, CappedSink* sink) {
  sink->Append('[');
  for (int i = 0; i < a.values_size(); ++i) {
    if (i > 0) sink->Append(", ");
    RenderValue(a.values(i), sink);
  }
  sink->Append(']');
}

void RenderValue(const AnyValue& v, CappedSink* sink) {
  switch (v.value_case()) {
    case AnyValue::kStringValue:
      Quoted(v.string_value(), sink);
      return;
    case AnyValue::kBoolValue:
      sink->Append(v.bool_value() ? "true" : "false");
      return;
    case AnyValue::kIntValue: {
      fmt::format_int f(v.int_value());
      sink->Append(std::string_view(f.data(), f.size()));
      return;
    }
    case AnyValue::kDoubleValue: {
      std::string d;
      AppendDouble(v.double_value(), &d);
      sink->Append(d);
      return;
    }
    case AnyValue::kArrayValue:
      RenderArray(v.array_value(), sink);
      return;
    case AnyValue::kKvlistValue:
      RenderList(v.kvlist_value(), sink);
      return;
    case AnyValue::kBytesValue: {
      sink->Append("base64:");
      const std::string& b = v.bytes_value();
      if (sink->full()) {
        // Padded Base64 length: 4 characters for each started group of 3 bytes, so 0 bytes give 0,
        // 1 gives 4 and 3000 give 4000.
        sink->Skip((b.size() + 2) / 3 * 4);
      } else {
        std::string enc;
        AppendBase64(b, &enc);
        sink->Append(enc);
      }
      return;
    }
    case AnyValue::VALUE_NOT_SET:
      sink->Append("null");
      return;
  }
}

std::string Marker(size_t leftOut) { return fmt::format(" ...[{} bytes left out]", leftOut); }

}  // namespace

std::string RenderKeyValueList(const KeyValueList* list, size_t maxBytes) {
  // The marker takes at most 41 bytes, with a 20-digit count, so the subtraction that sets keep
  // cannot wrap around.
  assert(maxBytes >= 64);
  CappedSink sink(maxBytes);
  if (list == nullptr) {
    sink.Append("{}");
  } else {
    RenderList(*list, &sink);
  }
  std::string& text = sink.text();
  // The move is needed because text is a reference into the sink; a plain return would copy.
  if (sink.total() <= maxBytes) return std::move(text);

  // Keep as much as fits beside the marker; the marker's length depends on
  // the count it reports, which shrinks as more is kept, so settle it first.
  size_t keep = maxBytes - Marker(sink.total()).size();
  while (keep + 1 + Marker(sink.total() - keep - 1).size() <= maxBytes) ++keep;
  // Never cut a character in two.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  // With a cap of 200 and a total of 201, the first marker has 24 bytes and keep starts at 176.
  // Leaving out 24 bytes needs a marker of only 23, so keep grows to 177, and 177 + 23 fills the
  // cap.
  text.resize(keep);
  // Built again because stepping back to a character boundary raises the count. An extra digit
  // still fits, as at least one byte was freed.
  text += Marker(sink.total() - keep);
  return std::move(text);
}

}  // namespace trelvin::service
