#include "fendra/y/checksum.h"

#include <gtest/gtest.h>

#include "fendra/y/errors.h"

namespace fendra::y {
namespace {

TEST(ChecksumTest, AlgorithmsAndVerification) {
  auto crc = CalculateChecksum("123456789", fendrapb4::Checksum::CRC32C);
  ASSERT_TRUE(crc.ok());
  EXPECT_EQ(*crc, 0xE3069283u);
  auto xx = CalculateChecksum("", fendrapb4::Checksum::XXHash64);
  ASSERT_TRUE(xx.ok());
  EXPECT_EQ(*xx, 0xEF46DB3751D8E999ULL);  // XXH64 of nothing, seed 0

  auto bad = CalculateChecksum("x", static_cast<fendrapb4::Checksum::Algorithm>(7));
  EXPECT_EQ(bad.status().message(), "checksum type not supported");

  fendrapb4::Checksum want;
  want.set_algo(fendrapb4::Checksum::CRC32C);
  want.set_sum(0xE3069283u);
  EXPECT_TRUE(VerifyChecksum("123456789", want).ok());
  Status mismatch = VerifyChecksum("123456780", want);
  EXPECT_TRUE(Is(mismatch, ErrChecksumMismatch));
  auto actual = CalculateChecksum("123456780", fendrapb4::Checksum::CRC32C);
  EXPECT_EQ(mismatch.message(),
            "actual: " + std::to_string(*actual) + ", expected: 3808858755 error: checksum mismatch");
}

}  // namespace
}  // namespace fendra::y
