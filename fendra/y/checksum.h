// Checksums of stored bytes: CRC-32C (zero-extended) or XXH64 with seed 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "fendra/y/status.h"

namespace fendra::y {

// The checksum algorithms. The values are persisted (a table's Checksum
// records carry them): never renumber them.
enum class ChecksumAlgorithm : int32_t {
  CRC32C = 0,
  XXHash64 = 1,
};

// Fails with "checksum type not supported" for an unknown algorithm.
StatusOr<uint64_t> CalculateChecksum(std::string_view data, ChecksumAlgorithm algo);

// ErrChecksumMismatch wrapped with "actual: %d, expected: %d" on a difference.
Status VerifyChecksum(std::string_view data, ChecksumAlgorithm algo, uint64_t expected);

}  // namespace fendra::y
