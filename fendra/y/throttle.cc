#include "fendra/y/throttle.h"

#include "fendra/y/assert.h"

namespace fendra::y {

Throttle::Throttle(int max) : max_(max > 0 ? static_cast<size_t>(max) : 1) {}

Status Throttle::Do() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return tokens_ < max_ || !errors_.empty(); });
  if (!errors_.empty()) {
    Status err = errors_.front();
    errors_.pop_front();
    cv_.notify_all();  // a Done may be waiting for room in the error queue
    return err;
  }
  ++tokens_;
  return OkStatus();
}

void Throttle::Done(const Status& err) {
  std::unique_lock lock(mu_);
  if (!err.ok()) {
    cv_.wait(lock, [this] { return errors_.size() < max_; });
    errors_.push_back(err);
  }
  if (tokens_ == 0) Fatal("Throttle Do Done mismatch");
  --tokens_;
  cv_.notify_all();
}

Status Throttle::Finish() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return tokens_ == 0 || finished_.has_value(); });
  if (!finished_) {
    finished_ = errors_.empty() ? OkStatus() : errors_.front();
    errors_.clear();
    cv_.notify_all();
  }
  return *finished_;
}

}  // namespace fendra::y
