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
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  wm.SetDoneUntil(7);
  waiter.join();
}

TEST(WaterMarkTest, CancelAndStopEndWaits) {
  WaterMark wm("test");
  OneShot cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.Fire();
  });
  EXPECT_TRUE(Is(wm.WaitForMark(10, &cancel), ErrWaitCancelled));
  canceller.join();
  EXPECT_TRUE(wm.WaitForMark(0, &cancel).ok()) << "already reached: no wait";

  std::thread waiter([&] { EXPECT_TRUE(Is(wm.WaitForMark(10), ErrWaitCancelled)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
