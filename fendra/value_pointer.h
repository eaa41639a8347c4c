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

#include "fendra/y/keys.h"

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

}  // namespace fendra

// "{Fid:1 Len:38 Offset:20}": how errors and logs name a pointer.
template <>
struct fmt::formatter<fendra::valuePointer> : fmt::formatter<std::string_view> {
  auto format(const fendra::valuePointer& vp, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Fid:{} Len:{} Offset:{}}}", vp.Fid, vp.Len, vp.Offset);
  }
};
