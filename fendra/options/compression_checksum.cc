/*
 * Turns the two option enumerations into fixed display names. The compression names are the same
 * words that the settings text accepts for compression.
 */
#include "fendra/options/compression_checksum.h"

namespace fendra::options {

std::string_view CompressionTypeName(CompressionType c) {
  switch (c) {
    case CompressionType::None:
      return "none";
    case CompressionType::Snappy:
      return "snappy";
    case CompressionType::ZSTD:
      return "zstd";
  }
  // Reached when c holds a number outside the enumerators, as a cast from an integer can produce.
  return "unknown";
}

std::string_view ChecksumVerificationModeName(ChecksumVerificationMode m) {
  switch (m) {
    case ChecksumVerificationMode::NoVerification:
      return "NoVerification";
    case ChecksumVerificationMode::OnTableRead:
      return "OnTableRead";
    case ChecksumVerificationMode::OnBlockRead:
      return "OnBlockRead";
    case ChecksumVerificationMode::OnTableAndBlockRead:
      return "OnTableAndBlockRead";
  }
  return "unknown";
}

}  // namespace fendra::options
