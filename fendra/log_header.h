// header: the variable-length prefix of every record in a log file (the
// write-ahead logs and the value logs).
//
//   +------+----------+--------------+--------------+-------------------+
//   | meta | userMeta | klen varint  | vlen varint  | expiresAt varint  |
//   | 1    | 1        | 1..5         | 1..5         | 1..10             |
//   +------+----------+--------------+--------------+-------------------+
//
// At most maxHeaderSize (22) bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "fendra/errors.h"
#include "fendra/y/status.h"

namespace fendra {

inline constexpr size_t maxHeaderSize = 22;

// DecodeFrom's own failures. A varint longer than 10 bytes (or whose tenth
// byte is above 1) cannot come from any writer; a key or value length beyond
// 32 bits can be written by none either, but is a well-formed varint.

// The small byte-reading interface the header decodes from; the log
// reader's checksumming reader implements it so header bytes enter the
// record checksum.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // One byte, or an error (Is(y::ErrEOF) at the end of the data).
  virtual Status ReadByte(uint8_t* out) = 0;
  // Exactly n bytes, or an error.
  virtual Status Read(char* buf, size_t n) = 0;
  // Bytes consumed so far.
  virtual size_t consumed() const = 0;
};

struct header {
  uint32_t klen = 0;
  uint32_t vlen = 0;
  uint64_t expiresAt = 0;
  uint8_t meta = 0;
  uint8_t userMeta = 0;

  // Writes into out (room for maxHeaderSize); returns the encoded length.
  size_t Encode(char* out) const;
  // Parses the front of buf; returns the bytes consumed, or 0 when buf ends
  // inside the header or a length does not fit its field.
  size_t Decode(std::string_view buf);
  // Reads the fields from r; returns r.consumed() after the header. A read
  // error is returned as is; an overlong or overflowing varint is an error.
  StatusOr<size_t> DecodeFrom(ByteReader& r);

  friend bool operator==(const header&, const header&) = default;
};

}  // namespace fendra
