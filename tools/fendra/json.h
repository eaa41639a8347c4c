// JSON output for the fendra tool, and the byte renderings its commands
// share (base64, UTF-8 checks).
//
// jsonWriter builds one JSON text into a string: objects, arrays and
// scalars, with the commas placed for the caller. Bytes that are not valid
// UTF-8 never go into a JSON string: BytesField writes them in base64 under
// the field's name with "_base64" appended, so that every string a reader
// gets is text and every byte survives the round trip.
//
// Not thread-safe: one writer per text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fendra::tool {

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool IsUTF8(std::string_view s);

// Standard base64 with padding.
std::string Base64(std::string_view s);

// s as a JSON string literal, quotes included. REQUIRES: IsUTF8(s).
std::string JSONString(std::string_view s);

class jsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member. REQUIRES: inside an object.
  void Key(std::string_view name);

  void String(std::string_view s);  // REQUIRES: IsUTF8(s)
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);

  // Key(name) followed by the value.
  void StringField(std::string_view name, std::string_view s);  // REQUIRES: IsUTF8(s)
  void IntField(std::string_view name, int64_t v);
  void UintField(std::string_view name, uint64_t v);
  void DoubleField(std::string_view name, double v);
  void BoolField(std::string_view name, bool v);

  // name: s as a string when it is UTF-8, else name_base64: base64 of s.
  void BytesField(std::string_view name, std::string_view s);
  // A value that is JSON text already, written as it is.
  // REQUIRES: json is one well-formed JSON value.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  // Empties the text for the next one.
  void Reset();

 private:
  // Writes the comma before a value or member when one is due.
  void separate();

  std::string out_;
  // Per open container: whether it holds an element yet.
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
};

}  // namespace fendra::tool
