/*
 * Do, Done and Finish share one condition variable, so each wake-up goes to all waiters and every
 * wait rechecks its own condition in a loop.
 */
#include "fendra/y/throttle.h"

#include "fendra/y/assert.h"

namespace fendra::y {

Throttle::Throttle(int max) : max_(max > 0 ? static_cast<size_t>(max) : 1) {}

Status Throttle::Do() {
  MutexLock lock(mu_);
  while (tokens_ >= max_ && errors_.empty()) cv_.Wait(mu_);
  // A held error wins over a free slot: no token is taken, so the caller must not call Done for
  // it.
  if (!errors_.empty()) {
    Status err = errors_.front();
    errors_.pop_front();
    cv_.NotifyAll();  // a Done may be waiting for room in the error queue
    return err;
  }
  ++tokens_;
  return OkStatus();
}

void Throttle::Done(const Status& err) {
  MutexLock lock(mu_);
  if (!err.ok()) {
    while (errors_.size() >= max_) cv_.Wait(mu_);
    errors_.push_back(err);
  }
  if (tokens_ == 0) Fatal("Throttle Do Done mismatch");
  --tokens_;
  cv_.NotifyAll();
}

Status Throttle::Finish() {
  MutexLock lock(mu_);
  while (tokens_ != 0 && !finished_.has_value()) cv_.Wait(mu_);
  if (!finished_) {
    finished_ = errors_.empty() ? OkStatus() : errors_.front();
    errors_.clear();
    cv_.NotifyAll();
  }
  return *finished_;
}

}  // namespace fendra::y
