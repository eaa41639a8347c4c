/*
 * Checks Quote against a table of inputs covering plain text, short escapes, control bytes, and
 * valid and invalid UTF-8.
 */
#include "fendra/y/quote.h"

#include <gtest/gtest.h>

namespace fendra::y {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in, out;
  };
  // The input with a NUL passes its length, since a bare literal would end there.
  const Case cases[] = {
      {"", R"("")"},
      {"/db/000001.sst", R"("/db/000001.sst")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace fendra::y
