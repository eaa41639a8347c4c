// Support shared by the fuzz targets: a scratch directory of the process,
// the input's mode byte, and the repairs that let an input reach past the
// checksums it could never guess (a target recomputes a record's CRC when
// its mode asks for it, so that the decoding behind the check is explored
// too).
//
// Thread safety: a fuzz target runs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fendra::fuzz {

// A directory of this process's own, removed at exit.
const std::string& ScratchDir();

// Replaces path's contents with data.
void WriteWholeFile(const std::string& path, std::string_view data);

// Splits an input into its first byte (the mode; 0 for an empty input) and
// the rest.
struct ModedInput {
  uint8_t mode = 0;
  std::string_view rest;
};
inline ModedInput SplitMode(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// Recomputes the CRC-32C of every (length BE4, CRC BE4, body) record from
// start while the records fit (manifest and key-registry records).
void FixLengthPrefixedCRCs(std::string* data, size_t start);

// Recomputes the trailing CRC-32C of every log record (header, key, value,
// CRC) from start while the headers decode and the records fit.
void FixLogRecordCRCs(std::string* data, size_t start);

// Rewrites the checksum record at the tail of a table image so that it
// matches the stored index, when the tail's lengths point inside the image.
void FixTableIndexChecksum(std::string* image);

}  // namespace fendra::fuzz
