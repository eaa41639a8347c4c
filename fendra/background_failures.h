// backgroundFailures: how many attempts of one kind of background work
// (flushes, compactions) failed, and the last failure's error. A write
// that waits for room which that work has to make reads it to tell a slow
// disk from a failing one.
//
// Thread safety: any thread. mu_ is a leaf lock, held for a few steps.
#pragma once

#include <cstdint>

#include "fendra/y/mutex.h"
#include "fendra/y/status.h"

namespace fendra {

class backgroundFailures {
 public:
  void record(const Status& err) FENDRA_EXCLUDES(mu_) {
    MutexLock l(mu_);
    ++count_;
    last_ = err;
  }
  uint64_t count() const FENDRA_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return count_;
  }
  Status last() const FENDRA_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return last_;
  }

 private:
  mutable Mutex mu_;
  uint64_t count_ FENDRA_GUARDED_BY(mu_) = 0;
  Status last_ FENDRA_GUARDED_BY(mu_);
};

}  // namespace fendra
