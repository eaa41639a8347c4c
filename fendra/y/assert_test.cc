#include "fendra/y/assert.h"

#include <gtest/gtest.h>

namespace fendra {
namespace {

// The message goes to standard error with a stack trace; the exit status is 1.
TEST(AssertDeathTest, FatalAssertionsExitWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AssertTrue(false), testing::ExitedWithCode(1), "Assert failed");
  EXPECT_EXIT(AssertTruef(false, "bad level {}", 9), testing::ExitedWithCode(1), "bad level 9");
  EXPECT_EXIT(Check(Status::Error("boom")), testing::ExitedWithCode(1), "boom\n(.|\n)*");
  AssertTrue(true);
  AssertTruef(true, "never");
  Check(OkStatus());
}

}  // namespace
}  // namespace fendra
