// Persisted enumerations of the engine's options: table compression and
// when table checksums are verified. Values are stored in table files and
// settings texts: never renumber them.
#pragma once

#include <cstdint>
#include <string_view>

namespace fendra::options {

enum class CompressionType : uint32_t {
  None = 0,    // "none"
  Snappy = 1,  // "snappy": the Snappy raw block format
  ZSTD = 2,    // "zstd": the Zstandard frame format
};

enum class ChecksumVerificationMode : int {
  NoVerification = 0,  // never
  OnTableRead = 1,     // the whole table when it is opened
  OnBlockRead = 2,     // each block when it is read
  OnTableAndBlockRead = 3,
};

std::string_view CompressionTypeName(CompressionType c);
std::string_view ChecksumVerificationModeName(ChecksumVerificationMode m);

inline bool VerifiesAtOpen(ChecksumVerificationMode m) {
  return m == ChecksumVerificationMode::OnTableRead ||
         m == ChecksumVerificationMode::OnTableAndBlockRead;
}
inline bool VerifiesAtBlockRead(ChecksumVerificationMode m) {
  return m == ChecksumVerificationMode::OnBlockRead ||
         m == ChecksumVerificationMode::OnTableAndBlockRead;
}

}  // namespace fendra::options
