// WaitGroup: waits for a counted set of tasks to finish.
//
// Thread-safe. The count must never go below zero (fatal).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "fendra/y/assert.h"

namespace fendra::y {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta) {
    std::lock_guard lock(mu_);
    count_ += delta;
    AssertTruef(count_ >= 0, "WaitGroup: negative count");
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace fendra::y
