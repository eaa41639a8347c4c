// Throttle: limits how many tasks run at once and keeps their errors.
//
// Do() blocks until a slot is free (and takes it) or an error of an earlier
// task is waiting (and returns it). Each task that Do() admitted calls
// Done(err) exactly once. Finish() waits for every running task and returns
// the first error still held; later calls return the same result.
//
// Thread-safe. Done without a matching Do is fatal.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "fendra/y/status.h"

namespace fendra::y {

class Throttle {
 public:
  explicit Throttle(int max);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  Status Do();
  void Done(const Status& err);
  Status Finish();

 private:
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t tokens_ = 0;           // slots held by admitted tasks; guarded by mu_
  std::deque<Status> errors_;   // at most max_; guarded by mu_
  std::optional<Status> finished_;  // result of the first Finish; guarded by mu_
};

}  // namespace fendra::y
