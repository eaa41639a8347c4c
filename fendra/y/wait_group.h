// WaitGroup: waits for a counted set of tasks to finish.
//
// Thread-safe. The count must never go below zero (fatal).
#pragma once

#include <cstdint>

#include "fendra/y/assert.h"
#include "fendra/y/mutex.h"

namespace fendra::y {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta) FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    count_ += delta;
    AssertTruef(count_ >= 0, "WaitGroup: negative count");
    if (count_ == 0) cv_.NotifyAll();
  }
  void Done() { Add(-1); }

  void Wait() FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (count_ != 0) cv_.Wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t count_ FENDRA_GUARDED_BY(mu_) = 0;
};

}  // namespace fendra::y
