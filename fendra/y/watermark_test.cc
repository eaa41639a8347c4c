#include "fendra/y/watermark.h"

#include <gtest/gtest.h>

#include <thread>

namespace fendra::y {
namespace {

// A running watermark. Marks are processed asynchronously, so tests read
// DoneUntil only after a WaitForMark has seen the queue processed up to a
// point.
class WaterMarkTest : public testing::Test {
 protected:
  void SetUp() override {
    closer_.AddRunning(1);
    wm_.Init(&closer_);
  }
  void TearDown() override {
    closer_.Signal();
    wm_.Stop();
    closer_.Wait();
  }
  Closer closer_;
  WaterMark wm_{"test"};
};

TEST_F(WaterMarkTest, OutOfOrderCompletionAndWaiters) {
  wm_.Done(4);  // a done without a begin moves the mark
  ASSERT_TRUE(wm_.WaitForMark(4).ok());
  EXPECT_EQ(wm_.DoneUntil(), 4u);

  wm_.Begin(5);
  wm_.Begin(6);
  wm_.Done(6);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    ASSERT_TRUE(wm_.WaitForMark(6).ok());
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke.load()) << "5 is still pending";
  EXPECT_EQ(wm_.DoneUntil(), 4u);
  wm_.Done(5);
  waiter.join();
  EXPECT_EQ(wm_.DoneUntil(), 6u) << "released in one step";
  EXPECT_EQ(wm_.LastIndex(), 6u);
}

TEST_F(WaterMarkTest, BegunTwiceNeedsTwoDones) {
  wm_.Begin(4);
  wm_.Begin(4);
  wm_.Done(4);
  wm_.Begin(5);  // processed after the first Done(4)
  wm_.Done(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(wm_.DoneUntil(), 0u);
  wm_.Done(4);
  ASSERT_TRUE(wm_.WaitForMark(5).ok());
  EXPECT_EQ(wm_.DoneUntil(), 5u);
}

TEST_F(WaterMarkTest, ManyAndIndexZeroRules) {
  wm_.BeginMany({1, 2, 3});
  EXPECT_EQ(wm_.LastIndex(), 3u);
  wm_.DoneMany({3, 1});
  ASSERT_TRUE(wm_.WaitForMark(1).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(wm_.DoneUntil(), 1u) << "2 is still pending";
  wm_.DoneMany({2});
  ASSERT_TRUE(wm_.WaitForMark(3).ok());
  // A list mark carries index 0; only its list is processed (index 0 below
  // doneUntil 3 would be fatal).
  wm_.DoneMany({4});
  ASSERT_TRUE(wm_.WaitForMark(4).ok());
}

TEST(WaterMarkFreshTest, IndexZeroAloneIsProcessedAsZero) {
  Closer closer(1);
  WaterMark wm("fresh");
  wm.Init(&closer);
  wm.Done(0);
  wm.Begin(1);
  wm.Done(1);
  ASSERT_TRUE(wm.WaitForMark(1).ok());
  closer.Signal();
  wm.Stop();
  closer.Wait();
}

TEST_F(WaterMarkTest, CancelledWaitAndLaterPassingMark) {
  OneShot cancel;
  cancel.Fire();
  EXPECT_TRUE(Is(wm_.WaitForMark(10, &cancel), ErrWaitCancelled));
  wm_.Done(10);  // fires the abandoned waiter harmlessly
  ASSERT_TRUE(wm_.WaitForMark(10).ok());
  EXPECT_TRUE(wm_.WaitForMark(3, &cancel).ok()) << "already reached: no wait";
}

TEST(WaterMarkDeathTest, IndexBelowDoneUntilIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Closer closer(1);
        WaterMark wm("fendra.TxnTimestamp");
        wm.Init(&closer);
        wm.Done(5);
        (void)wm.WaitForMark(5);
        wm.Begin(3);
        (void)wm.WaitForMark(5);
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      testing::ExitedWithCode(1), "Name: fendra.TxnTimestamp doneUntil: 5. Index: 3");
}

}  // namespace
}  // namespace fendra::y
