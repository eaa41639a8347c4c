// OneShot: a signal that fires once and stays fired.
//
// Thread-safe. Any number of threads may wait; Fire may be called any number
// of times (only the first has an effect).
#pragma once

#include <chrono>

#include "fendra/y/mutex.h"

namespace fendra::y {

class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  void Fire() FENDRA_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (fired_) return;
      fired_ = true;
    }
    cv_.NotifyAll();
  }

  bool Fired() const FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fired_;
  }

  void Wait() const FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!fired_) cv_.Wait(mu_);
  }

  // True when fired before the deadline.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) const FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!fired_) {
      if (!cv_.WaitUntil(mu_, deadline)) return fired_;
    }
    return true;
  }

  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ FENDRA_GUARDED_BY(mu_) = false;
};

}  // namespace fendra::y
