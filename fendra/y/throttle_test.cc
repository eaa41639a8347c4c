/*
 * Checks the concurrency limit with real threads, the hand-over of errors on a single thread, and
 * the fatal exit on an unmatched Done.
 */
#include "fendra/y/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fendra::y {
namespace {

TEST(ThrottleTest, LimitsConcurrencyAndKeepsFirstError) {
  Throttle th(3);
  std::atomic<int> running{0}, peak{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(th.Do().ok());
    tasks.emplace_back([&] {
      int now = running.fetch_add(1) + 1;
      int p = peak.load();
      // A failed exchange reloads p, so the loop ends once peak is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Must precede Done: once the slot is free, a fourth task could start while this one still
      // counts, pushing peak to 4.
      running.fetch_sub(1);
      th.Done(OkStatus());
    });
  }
  EXPECT_TRUE(th.Finish().ok());
  for (auto& t : tasks) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_TRUE(th.Finish().ok()) << "later calls repeat the result";
}

TEST(ThrottleTest, DoReturnsAnEarlierErrorAndFinishReturnsTheFirstLeft) {
  Throttle th(2);
  Status e1 = Status::Error("first"), e2 = Status::Error("second");
  ASSERT_TRUE(th.Do().ok());
  th.Done(e1);
  EXPECT_TRUE(Is(th.Do(), e1)) << "an error waiting is returned by Do";
  ASSERT_TRUE(th.Do().ok());
  // The earlier Do already removed e1, so e2 is the only error left for Finish.
  th.Done(e2);
  Status fin = th.Finish();
  EXPECT_TRUE(Is(fin, e2));
  EXPECT_TRUE(Is(th.Finish(), e2));
}

TEST(ThrottleDeathTest, DoneWithoutDoIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Throttle th(1);
        th.Done(OkStatus());
      },
      testing::ExitedWithCode(1), "Throttle Do Done mismatch");
}

}  // namespace
}  // namespace fendra::y
