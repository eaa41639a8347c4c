// ValueStruct: one version's value as the skiplist and the tables hold it.
//
//   +------+----------+-------------------+------------------------------+
//   | Meta | UserMeta | ExpiresAt varint  | Value (to the end of buffer) |
//   | 1    | 1        | 1..10             | n                            |
//   +------+----------+-------------------+------------------------------+
//
// Version is never encoded: readers fill it from the key's version suffix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fendra::y {

struct ValueStruct {
  uint8_t Meta = 0;
  uint8_t UserMeta = 0;
  uint64_t ExpiresAt = 0;
  // Borrowed: aliases the buffer it was decoded from, or the caller's bytes.
  std::string_view Value;
  uint64_t Version = 0;

  uint32_t EncodedSize() const;
  // Writes into buf (room for EncodedSize()); returns the bytes written.
  uint32_t Encode(char* buf) const;
  void EncodeTo(std::string* out) const;
  // Value aliases buf. A buffer too short for the two meta bytes and the
  // varint yields an empty value with ExpiresAt 0; returns false then.
  bool Decode(std::string_view buf);

  friend bool operator==(const ValueStruct&, const ValueStruct&) = default;
};

}  // namespace fendra::y
