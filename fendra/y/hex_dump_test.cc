/*
 * Compares whole dump lines for empty input, short lines, two full lines and unprintable bytes.
 */
#include "fendra/y/hex_dump.h"

#include <gtest/gtest.h>

namespace fendra::y {
namespace {

TEST(HexDumpTest, CanonicalLines) {
  EXPECT_EQ(HexDump(""), "");
  EXPECT_EQ(HexDump("abc"), "00000000  61 62 63                                          |abc|\n");
  EXPECT_EQ(HexDump("Go is an open source programming"),
            "00000000  47 6f 20 69 73 20 61 6e  20 6f 70 65 6e 20 73 6f  |Go is an open so|\n"
            "00000010  75 72 63 65 20 70 72 6f  67 72 61 6d 6d 69 6e 67  |urce programming|\n");
  // ff lies above 126 and 0a below 32, so both show as dots and the newline cannot break the line.
  EXPECT_EQ(HexDump(std::string("k\xff\n", 3)),
            "00000000  6b ff 0a                                          |k..|\n");
}

}  // namespace
}  // namespace fendra::y
