/*
 * Exercises the stop signal, the task count and the ticker with real threads. Tasks block on the
 * signal and bump an atomic counter once released, so the counter's value after a stop shows how
 * many had finished by then.
 */
#include "fendra/y/closer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fendra/y/ticker.h"

namespace fendra::y {
namespace {

TEST(CloserTest, SignalAndWaitStopsEveryTask) {
  // The count is set before a thread exists, so Wait cannot see zero early.
  Closer closer(3);
  std::atomic<int> stopped{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.emplace_back([&] {
      closer.HasBeenClosed().Wait();
      stopped.fetch_add(1);
      closer.Done();
    });
  }
  EXPECT_FALSE(closer.Closed());
  closer.SignalAndWait();
  EXPECT_EQ(stopped.load(), 3) << "every task returned before SignalAndWait did";
  // SignalAndWait waited for the Done calls, not for the threads, and destroying a joinable
  // std::thread ends the process.
  for (auto& t : tasks) t.join();
}

TEST(TasksTest, StopsAndJoinsEveryTaskItStarted) {
  std::atomic<int> stopped{0};
  {
    Tasks tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.Go([&](const Closer& c) {
        c.HasBeenClosed().Wait();
        stopped.fetch_add(1);
      });
    }
    EXPECT_TRUE(tasks.started());
    tasks.SignalAndWait();
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_FALSE(tasks.started());
    // The group keeps its Closer, whose signal is already raised, so this task need not block;
    // leaving the scope joins it.
    tasks.Go([&](const Closer& c) {
      c.HasBeenClosed().Wait();
      stopped.fetch_add(1);
    });
  }  // destruction stops the one started after the first stop
  EXPECT_EQ(stopped.load(), 4);
}

TEST(OneShotTest, FiresOnceAndTimesOut) {
  OneShot s;
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
  std::thread t([&] { s.Fire(); });
  s.Wait();
  t.join();
  s.Fire();
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(std::chrono::hours(1)));
}

TEST(TickerTest, TicksUntilStoppedAndDropsMissedTicks) {
  Ticker ticker(std::chrono::milliseconds(1));
  OneShot stop;
  EXPECT_TRUE(ticker.WaitTick(stop));
  // Sleeps through about twenty periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ticker.Advance();
  EXPECT_GT(ticker.next(), Ticker::Clock::now() - std::chrono::milliseconds(1))
      << "missed ticks are dropped, not queued";
  stop.Fire();
  EXPECT_FALSE(ticker.WaitTick(stop));
}

}  // namespace
}  // namespace fendra::y
