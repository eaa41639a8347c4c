#include "fendra/y/checksum.h"

#include <xxhash.h>

#include "fendra/y/crc32c.h"
#include "fendra/y/errors.h"

namespace fendra::y {

StatusOr<uint64_t> CalculateChecksum(std::string_view data, fendrapb4::Checksum::Algorithm algo) {
  switch (algo) {
    case fendrapb4::Checksum::CRC32C:
      return static_cast<uint64_t>(crc32c::Value(data));
    case fendrapb4::Checksum::XXHash64:
      return static_cast<uint64_t>(XXH64(data.data(), data.size(), 0));
    default:
      return Status::Error("checksum type not supported");
  }
}

Status VerifyChecksum(std::string_view data, const fendrapb4::Checksum& expected) {
  StatusOr<uint64_t> actual = CalculateChecksum(data, expected.algo());
  if (!actual.ok()) return actual.status();
  if (*actual != expected.sum()) {
    return Wrapf(ErrChecksumMismatch, "actual: {}, expected: {}", *actual, expected.sum());
  }
  return OkStatus();
}

}  // namespace fendra::y
