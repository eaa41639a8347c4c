/*
 * Pins CRC-32C and XXH64 to known values, then checks that verification accepts a matching sum and
 * reports a mismatch with both numbers.
 */
#include "fendra/y/checksum.h"

#include <gtest/gtest.h>

#include "fendra/y/errors.h"

namespace fendra::y {
namespace {

TEST(ChecksumTest, AlgorithmsAndVerification) {
  auto crc = CalculateChecksum("123456789", ChecksumAlgorithm::CRC32C);
  ASSERT_TRUE(crc.ok());
  EXPECT_EQ(*crc, 0xE3069283u);
  auto xx = CalculateChecksum("", ChecksumAlgorithm::XXHash64);
  ASSERT_TRUE(xx.ok());
  EXPECT_EQ(*xx, 0xEF46DB3751D8E999ULL);  // XXH64 of nothing, seed 0

  // The cast forms an enum value that must come back as an error status, not as a sum.
  auto bad = CalculateChecksum("x", static_cast<ChecksumAlgorithm>(7));
  EXPECT_EQ(bad.status().message(), "checksum type not supported");

  EXPECT_TRUE(VerifyChecksum("123456789", ChecksumAlgorithm::CRC32C, 0xE3069283u).ok());
  Status mismatch = VerifyChecksum("123456780", ChecksumAlgorithm::CRC32C, 0xE3069283u);
  EXPECT_TRUE(Is(mismatch, ErrChecksumMismatch));
  auto actual = CalculateChecksum("123456780", ChecksumAlgorithm::CRC32C);
  // The expected sum is printed in decimal: 3808858755 is 0xE3069283.
  EXPECT_EQ(mismatch.message(),
            "actual: " + std::to_string(*actual) + ", expected: 3808858755 error: checksum mismatch");
}

}  // namespace
}  // namespace fendra::y
