// Checksums of stored bytes: CRC-32C (zero-extended) or XXH64 with seed 0,
// selected by the persisted Checksum record's algorithm.
#pragma once

#include <cstdint>
#include <string_view>

#include "fendra/pb/fendrapb.pb.h"
#include "fendra/y/status.h"

namespace fendra::y {

// Fails with "checksum type not supported" for an unknown algorithm.
StatusOr<uint64_t> CalculateChecksum(std::string_view data, fendrapb4::Checksum::Algorithm algo);

// ErrChecksumMismatch wrapped with "actual: %d, expected: %d" on a difference.
Status VerifyChecksum(std::string_view data, const fendrapb4::Checksum& expected);

}  // namespace fendra::y
