// Orderly stop on SIGTERM and SIGINT.
//
// BlockStopSignals, at the top of main before any thread starts, blocks
// both signals in the main thread; every thread started later inherits the
// mask, so neither signal ever interrupts a thread or ends the process by
// its default action. StopSignals::Start then starts the one thread that
// takes them (sigwait):
//
//   - the first signal marks the stop as requested and runs the stop
//     action, if one is set (on the signal thread; it must only wake the
//     code that does the stop, never do it itself);
//   - a second signal, while the stop runs, restores the default action and
//     re-raises the signal, so the process ends as it would have without
//     any handling (for a stop that cannot finish).
//
// The signal thread is detached and never ends; the state it uses is
// process-wide and lives until the process exits.
//
// Thread-safe.
#pragma once

#include <functional>

namespace trelvin::server {

// Blocks SIGTERM and SIGINT in the calling thread. Call at the top of main,
// before any thread starts.
void BlockStopSignals();

class StopSignals {
 public:
  // The process's one instance.
  static StopSignals& Process();

  // Starts the signal thread; later calls do nothing. REQUIRES:
  // BlockStopSignals ran in the thread that started every other thread.
  void Start();

  // True once the first signal came.
  bool Requested() const;

  // Sets the stop action (null clears it). If the stop was already
  // requested, runs it at once on the calling thread. The action must stay
  // callable until it is cleared.
  void SetStopAction(std::function<void()> action);

 private:
  StopSignals() = default;
  void run();
};

}  // namespace trelvin::server
