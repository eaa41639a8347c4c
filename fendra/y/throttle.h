// Throttle: limits how many tasks run at once and keeps their errors.
//
// Do() blocks until a slot is free (and takes it) or an error of an earlier
// task is waiting (and returns it). Each task that Do() admitted calls
// Done(err) exactly once. Finish() waits for every running task and returns
// the first error still held; later calls return the same result.
//
// Thread-safe. Done without a matching Do is fatal.
#pragma once

#include <deque>
#include <optional>

#include "fendra/y/mutex.h"
#include "fendra/y/status.h"

namespace fendra::y {

class Throttle {
 public:
  explicit Throttle(int max);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  Status Do() FENDRA_EXCLUDES(mu_);
  void Done(const Status& err) FENDRA_EXCLUDES(mu_);
  Status Finish() FENDRA_EXCLUDES(mu_);

 private:
  const size_t max_;
  Mutex mu_;
  CondVar cv_;
  size_t tokens_ FENDRA_GUARDED_BY(mu_) = 0;              // slots held by admitted tasks
  std::deque<Status> errors_ FENDRA_GUARDED_BY(mu_);      // at most max_
  std::optional<Status> finished_ FENDRA_GUARDED_BY(mu_);  // result of the first Finish
};

}  // namespace fendra::y
