/*
 * Formats each sample and parses the text back to the same count, then checks parsing alone on
 * good and malformed input.
 */
#include "fendra/y/duration.h"

#include <gtest/gtest.h>

namespace fendra::y {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, FormatAndParse) {
  struct Case {
    int64_t ns;
    std::string text;
  };
  Case cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\u00b5s"},
      {1500000, "1.5ms"},
      {2345000000, "2.345s"},
      {60000000000, "1m0s"},
      {3723500000000, "1h2m3.5s"},
      {864000000000000, "240h0m0s"},
      {-1500000, "-1.5ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->count(), c.ns) << c.text;
  }
  EXPECT_EQ(ParseDuration("1h30m")->count(), 5400000000000);
  EXPECT_EQ(ParseDuration("0")->count(), 0);
  // "5" lacks a unit and "-" has nothing after its sign. In "1.s5" the "1.s" part is valid, but
  // the bare 5 after it is refused.
  for (const char* bad : {"", "5", "1x", "h", "-", "1.s5"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace fendra::y
