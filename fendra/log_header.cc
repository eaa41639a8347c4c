/*
 * Converts a log record's header between its fields and its packed byte form. Encode and Decode
 * work on memory, while DecodeFrom pulls the same layout byte by byte from a ByteReader through
 * ReadUvarint. Both decoders take the two lengths as 64-bit values and narrow them after a range
 * check, so a change of field order must be made in all three methods.
 */
#include "fendra/log_header.h"

#include <limits>

#include "fendra/y/errors.h"
#include "fendra/y/varint.h"

namespace fendra {

namespace {

// Reads one varint from r; ErrEOF as is before the first byte, an
// unexpected-EOF error inside it.
Status ReadUvarint(ByteReader& r, uint64_t* out) {
  uint64_t v = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < y::kMaxVarintLen64; ++i) {
    uint8_t b;
    Status s = r.ReadByte(&b);
    if (!s.ok()) {
      if (i > 0 && Is(s, y::ErrEOF)) return Wrap(s, "unexpected EOF in varint");
      return s;
    }
    // Nine bytes have filled 63 bits by now, so the tenth can add just the top bit; anything above
    // 1 would be shifted out.
    if (i == y::kMaxVarintLen64 - 1 && b > 1) return errVarintOverflow;
    if (b < 0x80) {
      *out = v | (static_cast<uint64_t>(b) << shift);
      return OkStatus();
    }
    // Low groups come first: 0xAC 0x02 gives 44, then 2 << 7 = 256, together 300.
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return errVarintOverflow;
}

}  // namespace

size_t header::Encode(char* out) const {
  out[0] = static_cast<char>(meta);
  out[1] = static_cast<char>(userMeta);
  size_t n = 2;
  n += y::PutUvarint(out + n, klen);
  n += y::PutUvarint(out + n, vlen);
  n += y::PutUvarint(out + n, expiresAt);
  return n;
}

size_t header::Decode(std::string_view buf) {
  if (buf.size() < 2) return 0;
  meta = static_cast<uint8_t>(buf[0]);
  userMeta = static_cast<uint8_t>(buf[1]);
  size_t n = 2;
  uint64_t k, v;
  size_t m = y::Uvarint(buf.substr(n), &k);
  if (m == 0 || k > std::numeric_limits<uint32_t>::max()) return 0;
  n += m;
  m = y::Uvarint(buf.substr(n), &v);
  if (m == 0 || v > std::numeric_limits<uint32_t>::max()) return 0;
  n += m;
  m = y::Uvarint(buf.substr(n), &expiresAt);
  if (m == 0) return 0;
  // The lengths are stored once the whole header has parsed; meta and userMeta were overwritten
  // earlier, so a return of 0 can leave them changed.
  klen = static_cast<uint32_t>(k);
  vlen = static_cast<uint32_t>(v);
  return n + m;
}

StatusOr<size_t> header::DecodeFrom(ByteReader& r) {
  RETURN_IF_ERROR(r.ReadByte(&meta));
  RETURN_IF_ERROR(r.ReadByte(&userMeta));
  uint64_t k, v;
  RETURN_IF_ERROR(ReadUvarint(r, &k));
  if (k > std::numeric_limits<uint32_t>::max()) return errLengthOverflow;
  RETURN_IF_ERROR(ReadUvarint(r, &v));
  if (v > std::numeric_limits<uint32_t>::max()) return errLengthOverflow;
  RETURN_IF_ERROR(ReadUvarint(r, &expiresAt));
  klen = static_cast<uint32_t>(k);
  vlen = static_cast<uint32_t>(v);
  return r.consumed();
}

}  // namespace fendra
