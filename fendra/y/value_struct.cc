/*
 * Converts between the struct and its byte layout; the value carries no length, so it must come
 * last in its buffer.
 */
#include "fendra/y/value_struct.h"

#include <cstring>

#include "fendra/y/varint.h"

namespace fendra::y {

uint32_t ValueStruct::EncodedSize() const {
  // ExpiresAt 300 takes two varint bytes, so a 3-byte value gives 2 + 2 + 3 = 7.
  return static_cast<uint32_t>(2 + VarintLength(ExpiresAt) + Value.size());
}

uint32_t ValueStruct::Encode(char* buf) const {
  buf[0] = static_cast<char>(Meta);
  buf[1] = static_cast<char>(UserMeta);
  size_t n = 2 + PutUvarint(buf + 2, ExpiresAt);
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!Value.empty()) std::memcpy(buf + n, Value.data(), Value.size());
  return static_cast<uint32_t>(n + Value.size());
}

void ValueStruct::EncodeTo(std::string* out) const {
  size_t n = out->size();
  out->resize(n + EncodedSize());
  Encode(out->data() + n);
}

bool ValueStruct::Decode(std::string_view buf) {
  Value = {};
  ExpiresAt = 0;
  if (buf.size() < 3) {
    Meta = buf.size() > 0 ? static_cast<uint8_t>(buf[0]) : 0;
    UserMeta = buf.size() > 1 ? static_cast<uint8_t>(buf[1]) : 0;
    return false;
  }
  Meta = static_cast<uint8_t>(buf[0]);
  UserMeta = static_cast<uint8_t>(buf[1]);
  size_t n = Uvarint(buf.substr(2), &ExpiresAt);
  if (n == 0) return false;
  Value = buf.substr(2 + n);
  return true;
}

}  // namespace fendra::y
