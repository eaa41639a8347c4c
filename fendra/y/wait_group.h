// WaitGroup: waits for a counted set of tasks to finish.
//
// Thread-safe. The count must never go below zero (fatal). Wait on a count
// that is already zero takes no lock: an iterator waits once per item for
// a value read ahead that has almost always arrived.
#pragma once

#include <atomic>
#include <cstdint>

#include "fendra/y/assert.h"
#include "fendra/y/mutex.h"

namespace fendra::y {

class WaitGroup {
 public:
  WaitGroup() = default;
  // Waits out a Done still inside its critical section: Wait may return on
  // the count alone while the last Done has yet to notify and unlock, and
  // the group is often freed right after Wait.
  ~WaitGroup() { MutexLock lock(mu_); }
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta) FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const int64_t n = count_.load(std::memory_order_relaxed) + delta;
    AssertTruef(n >= 0, "WaitGroup: negative count");
    // Release: a waiter that sees the count reach zero without the lock
    // also sees what the finished tasks wrote before Done.
    count_.store(n, std::memory_order_release);
    if (n == 0) cv_.NotifyAll();
  }
  void Done() { Add(-1); }

  void Wait() FENDRA_EXCLUDES(mu_) {
    if (count_.load(std::memory_order_acquire) == 0) return;
    MutexLock lock(mu_);
    while (count_.load(std::memory_order_relaxed) != 0) cv_.Wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  // Written only under mu_ (so a waiter that holds mu_ cannot miss the
  // notification); read without it by Wait's fast path.
  std::atomic<int64_t> count_{0};
};

}  // namespace fendra::y
