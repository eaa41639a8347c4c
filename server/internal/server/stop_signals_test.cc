// The stop signals, each case in a child process of its own (death tests):
// signals are process-wide, and the signal thread never ends.
#include "server/internal/server/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fendra/y/one_shot.h"

namespace trelvin::server {
namespace {

void WaitForRequested() {
  while (!StopSignals::Process().Requested()) std::this_thread::yield();
}

TEST(StopSignalsDeathTest, TheFirstSignalRunsTheStopActionTheSecondEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          BlockStopSignals();
          StopSignals& stop = StopSignals::Process();
          stop.Start();
          std::atomic<int> runs{0};
          fendra::y::OneShot ran;
          stop.SetStopAction([&] {
            runs.fetch_add(1);
            ran.Fire();
          });
          ::kill(::getpid(), sig);
          ran.Wait();
          if (!stop.Requested() || runs.load() != 1) ::_exit(3);
          // The first signal did not end the process; the second does.
          ::kill(::getpid(), sig);
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(sig), "")
        << strsignal(sig);
  }
}

TEST(StopSignalsDeathTest, ASignalBeforeTheActionIsSetRunsItWhenSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStopSignals();
        // Taken once the thread starts: a blocked signal stays pending.
        ::kill(::getpid(), SIGTERM);
        StopSignals& stop = StopSignals::Process();
        stop.Start();
        WaitForRequested();
        bool ran = false;
        stop.SetStopAction([&] { ran = true; });  // runs at once, on this thread
        stop.SetStopAction(nullptr);
        ::_exit(ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StopSignalsDeathTest, WithoutASignalTheProcessRunsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStopSignals();
        StopSignals::Process().Start();
        ::_exit(StopSignals::Process().Requested() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trelvin::server
