// valuePointer: where a value lives in the value log.
//
//   +-----------+-----------+-----------+
//   | Fid (LE)  | Len (LE)  | Offset(LE)|   12 bytes, little-endian
//   +-----------+-----------+-----------+
//
// Len is the whole log record (header + key + value + 4-byte checksum);
// Offset is the record's first header byte in file Fid.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fendra/meta.h"
#include "fendra/y/keys.h"
#include "fendra/y/value_struct.h"

namespace fendra {

inline constexpr size_t vptrSize = 12;

struct valuePointer {
  uint32_t Fid = 0;
  uint32_t Len = 0;
  uint32_t Offset = 0;

  bool Less(const valuePointer& o) const {
    return std::tie(Fid, Offset, Len) < std::tie(o.Fid, o.Offset, o.Len);
  }
  bool IsZero() const { return Fid == 0 && Len == 0 && Offset == 0; }

  void Encode(char* out) const {
    y::PutUint32LE(out, Fid);
    y::PutUint32LE(out + 4, Len);
    y::PutUint32LE(out + 8, Offset);
  }
  std::string Encode() const {
    std::string out(vptrSize, '\0');
    Encode(out.data());
    return out;
  }
  // REQUIRES: buf.size() >= vptrSize.
  void Decode(std::string_view buf) {
    Fid = y::GetUint32LE(buf.data());
    Len = y::GetUint32LE(buf.data() + 4);
    Offset = y::GetUint32LE(buf.data() + 8);
  }

  friend bool operator==(const valuePointer&, const valuePointer&) = default;
};

// Of two stored copies of one versioned key (same user key, same version:
// only value-log collection makes them, moving a value under its version),
// whether the second is the one collection wrote and so the one to read: a
// value stored inline beats a value-log pointer, and a pointer into a later
// value-log file beats one into an earlier file. Otherwise the first found
// stays. Lookups, iterators and compaction merges all decide by this, so
// the order of the tables holding the copies does not matter.
inline bool preferSecondCopy(const y::ValueStruct& first, const y::ValueStruct& second) {
  const bool firstPtr = (first.Meta & bitValuePointer) != 0;
  const bool secondPtr = (second.Meta & bitValuePointer) != 0;
  if (firstPtr != secondPtr) return !secondPtr;
  if (!firstPtr || first.Value.size() < vptrSize || second.Value.size() < vptrSize) return false;
  return y::GetUint32LE(second.Value.data()) > y::GetUint32LE(first.Value.data());
}

}  // namespace fendra

// "{Fid:1 Len:38 Offset:20}": how errors and logs name a pointer.
template <>
struct fmt::formatter<fendra::valuePointer> : fmt::formatter<std::string_view> {
  auto format(const fendra::valuePointer& vp, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Fid:{} Len:{} Offset:{}}}", vp.Fid, vp.Len, vp.Offset);
  }
};
