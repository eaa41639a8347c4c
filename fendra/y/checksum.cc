/*
 * Computes a checksum with the chosen algorithm and compares it with an expected value, reporting
 * an unsupported algorithm and a mismatch as different errors.
 */
#include "fendra/y/checksum.h"

#include <xxhash.h>

#include "fendra/y/crc32c.h"
#include "fendra/y/errors.h"

namespace fendra::y {

StatusOr<uint64_t> CalculateChecksum(std::string_view data, ChecksumAlgorithm algo) {
  switch (algo) {
    case ChecksumAlgorithm::CRC32C:
      return static_cast<uint64_t>(crc32c::Value(data));
    case ChecksumAlgorithm::XXHash64:
      return static_cast<uint64_t>(XXH64(data.data(), data.size(), 0));
    default:
      return Status::Error("checksum type not supported");
  }
}

Status VerifyChecksum(std::string_view data, ChecksumAlgorithm algo, uint64_t expected) {
  StatusOr<uint64_t> actual = CalculateChecksum(data, algo);
  // An unknown algorithm returns its own error before *actual is read, so it isn't reported as a
  // mismatch.
  if (!actual.ok()) return actual.status();
  if (*actual != expected) {
    return Wrapf(ErrChecksumMismatch, "actual: {}, expected: {}", *actual, expected);
  }
  return OkStatus();
}

}  // namespace fendra::y
