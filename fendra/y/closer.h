// Closer: the stopper of a group of long-running tasks.
//
// It pairs a stop signal with a count of running tasks. The owner creates it
// with the number of tasks it starts (or adds them with AddRunning); each task
// watches HasBeenClosed() and calls Done() when it returns; the owner calls
// SignalAndWait() to stop them all and wait until every one has returned.
//
// Thread-safe.
#pragma once

#include <functional>
#include <thread>
#include <vector>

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

// Tasks: a group of background tasks and their stopper. Go starts a task
// on a thread of its own, counted in the group's Closer, and passes it the
// Closer to watch; the group joins its threads when it stops, and on
// destruction, so no task outlives its owner.
//
// Thread safety: Go, SignalAndWait and Join are the owner's (one thread);
// the tasks use the Closer they are given.
class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { SignalAndWait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn(closer) on a new thread, counted until fn returns.
  void Go(std::function<void(const Closer&)> fn) {
    closer_.AddRunning(1);
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn(closer_);
      closer_.Done();
    });
  }
  // Raises the stop signal without waiting.
  void Signal() { closer_.Signal(); }
  // Raises the stop signal and joins every task.
  void SignalAndWait() {
    closer_.Signal();
    Join();
  }
  // Joins every task without raising the signal (for tasks that end on
  // their own, once their input is closed).
  void Join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }
  bool started() const { return !threads_.empty(); }
  const Closer& closer() const { return closer_; }

 private:
  Closer closer_;
  std::vector<std::thread> threads_;
};

}  // namespace fendra::y
