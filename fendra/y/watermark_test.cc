#include "fendra/y/watermark.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace fendra::y {
namespace {

// Marks are processed on the caller's thread, so DoneUntil is current as
// soon as Begin/Done return.
TEST(WaterMarkTest, OutOfOrderCompletionAndWaiters) {
  WaterMark wm("test");
  wm.Done(4);  // a done without a begin moves the mark
  EXPECT_EQ(wm.DoneUntil(), 4u);

  wm.Begin(5);
  wm.Begin(6);
  wm.Done(6);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    ASSERT_TRUE(wm.WaitForMark(6).ok());
    woke = true;
  });
  // The waiter counts itself under the watermark's lock before it checks
  // the mark, and leaves the count only on its way out: once it is
  // counted, it is waiting, and only a mark past 6 can release it. (A
  // waiter that did not wait would end the loop by waking.)
  while (wm.numWaiters() == 0 && !woke) std::this_thread::yield();
  EXPECT_FALSE(woke.load()) << "5 is still pending";
  EXPECT_EQ(wm.DoneUntil(), 4u);
  wm.Done(5);
  waiter.join();
  EXPECT_EQ(wm.DoneUntil(), 6u) << "released in one step";
  EXPECT_EQ(wm.LastIndex(), 6u);
}

TEST(WaterMarkTest, BegunTwiceNeedsTwoDones) {
  WaterMark wm("test");
  wm.Begin(4);
  wm.Begin(4);
  wm.Done(4);
  wm.Begin(5);
  wm.Done(5);
  EXPECT_EQ(wm.DoneUntil(), 0u);
  wm.Done(4);
  EXPECT_EQ(wm.DoneUntil(), 5u);
}

// An index marked below the newest pending one takes its place among them.
TEST(WaterMarkTest, IndexBetweenPendingOnes) {
  WaterMark wm("test");
  wm.Begin(5);
  wm.Begin(9);
  wm.Begin(7);
  wm.Done(8);  // a done without a begin, between pending indices
  wm.Done(5);
  EXPECT_EQ(wm.DoneUntil(), 5u) << "7 is still pending";
  wm.Done(7);
  EXPECT_EQ(wm.DoneUntil(), 8u) << "9 is still pending";
  wm.Done(9);
  EXPECT_EQ(wm.DoneUntil(), 9u);
}

TEST(WaterMarkTest, ManyAndIndexZero) {
  WaterMark wm("test");
  wm.Done(0);  // index 0 alone is a legal first mark
  EXPECT_EQ(wm.DoneUntil(), 0u);
  wm.BeginMany({1, 2, 3});
  EXPECT_EQ(wm.LastIndex(), 3u);
  wm.DoneMany({3, 1});
  EXPECT_EQ(wm.DoneUntil(), 1u) << "2 is still pending";
  wm.DoneMany({2});
  EXPECT_EQ(wm.DoneUntil(), 3u);
  wm.DoneMany({4});
  EXPECT_EQ(wm.DoneUntil(), 4u);
}

TEST(WaterMarkTest, SetDoneUntilWakesWaiters) {
  WaterMark wm("test");
  std::thread waiter([&] { EXPECT_TRUE(wm.WaitForMark(7).ok()); });
  while (wm.numWaiters() == 0) std::this_thread::yield();  // the wake-up is what is tested
  wm.SetDoneUntil(7);
  waiter.join();
}

TEST(WaterMarkTest, CancelAndStopEndWaits) {
  WaterMark wm("test");
  OneShot cancel;
  std::thread canceller([&] {
    while (wm.numWaiters() == 0) std::this_thread::yield();
    cancel.Fire();
  });
  EXPECT_TRUE(Is(wm.WaitForMark(10, &cancel), ErrWaitCancelled));
  canceller.join();
  EXPECT_TRUE(wm.WaitForMark(0, &cancel).ok()) << "already reached: no wait";

  std::thread waiter([&] { EXPECT_TRUE(Is(wm.WaitForMark(10), ErrWaitCancelled)); });
  while (wm.numWaiters() == 0) std::this_thread::yield();
  wm.Stop();
  waiter.join();
  EXPECT_TRUE(Is(wm.WaitForMark(11), ErrWaitCancelled)) << "stopped stays stopped";
  wm.Done(11);
  EXPECT_TRUE(wm.WaitForMark(11).ok()) << "marks are still accepted after Stop";
}

TEST(WaterMarkDeathTest, IndexBelowDoneUntilIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WaterMark wm("fendra.TxnTimestamp");
        wm.Done(5);
        wm.Begin(3);
      },
      testing::ExitedWithCode(1), "Name: fendra.TxnTimestamp doneUntil: 5. Index: 3");
}

}  // namespace
}  // namespace fendra::y
