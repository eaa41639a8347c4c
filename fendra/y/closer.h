// Closer: the stopper of a group of long-running tasks.
//
// It pairs a stop signal with a count of running tasks. The owner creates it
// with the number of tasks it starts (or adds them with AddRunning); each task
// watches HasBeenClosed() and calls Done() when it returns; the owner calls
// SignalAndWait() to stop them all and wait until every one has returned.
//
// Thread-safe.
#pragma once

#include "fendra/y/one_shot.h"
#include "fendra/y/wait_group.h"

namespace fendra::y {

class Closer {
 public:
  explicit Closer(int initial = 0) {
    if (initial > 0) running_.Add(initial);
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  void AddRunning(int delta) { running_.Add(delta); }

  // Fires the stop signal (idempotent).
  void Signal() { stop_.Fire(); }

  // The stop signal that tasks watch.
  const OneShot& HasBeenClosed() const { return stop_; }
  bool Closed() const { return stop_.Fired(); }

  // Called by each task as it returns.
  void Done() { running_.Done(); }

  // Waits until every task has called Done.
  void Wait() { running_.Wait(); }

  void SignalAndWait() {
    Signal();
    Wait();
  }

 private:
  OneShot stop_;
  WaitGroup running_;
};

}  // namespace fendra::y
