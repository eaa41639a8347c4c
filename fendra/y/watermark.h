// WaterMark: an ordered-completion tracker.
//
// Callers announce that work with an index has begun (Begin) and later that
// it is done (Done); the watermark keeps doneUntil, the highest index such
// that every index at or below it was done as often as it was begun, and
// lets callers wait until doneUntil reaches an index. A Done without a
// Begin is legal: it releases its index at once (how a fresh watermark is
// moved to a starting point).
//
// Marks are processed in the order their callers take the watermark's
// lock, on the caller's thread: the bookkeeping (the pending indices in
// ascending order with their begin/done counts) is a step at the end of a
// deque for indices that arrive in order, far cheaper than handing each
// mark to a task of its own and waking it. So
// doneUntil is current when Begin/Done return, and a waiter is woken by the
// Done that moves the mark past its index.
//
// Thread safety: thread-safe. mu_ guards the pending indices and the
// waiter count; doneUntil and lastIndex are atomics so that readers need no
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fendra/y/errors.h"
#include "fendra/y/mutex.h"
#include "fendra/y/one_shot.h"
#include "fendra/y/status.h"

namespace fendra::y {

class WaterMark {
 public:
  explicit WaterMark(std::string name) : Name(std::move(name)) {}
  WaterMark(const WaterMark&) = delete;
  WaterMark& operator=(const WaterMark&) = delete;

  void Begin(uint64_t index) FENDRA_EXCLUDES(mu_);
  // REQUIRES: !indices.empty().
  void BeginMany(const std::vector<uint64_t>& indices) FENDRA_EXCLUDES(mu_);
  void Done(uint64_t index) FENDRA_EXCLUDES(mu_);
  void DoneMany(const std::vector<uint64_t>& indices) FENDRA_EXCLUDES(mu_);

  // Acquire: a caller that sees doneUntil also sees what the work of its
  // indices published before it was marked done.
  uint64_t DoneUntil() const { return doneUntil.load(std::memory_order_acquire); }
  void SetDoneUntil(uint64_t v) FENDRA_EXCLUDES(mu_);
  uint64_t LastIndex() const { return lastIndex.load(std::memory_order_acquire); }

  // Blocks until DoneUntil() >= index. Gives up with ErrWaitCancelled when
  // cancel (if given) fires or the watermark is stopped.
  Status WaitForMark(uint64_t index, const OneShot* cancel = nullptr) FENDRA_EXCLUDES(mu_);
  // Callers inside WaitForMark that found DoneUntil() below their index
  // and have not returned: a test's way to know a waiter is waiting.
  int numWaiters() FENDRA_EXCLUDES(mu_);

  // Wakes every waiter with ErrWaitCancelled, now and from now on
  // (idempotent). Marks are still accepted.
  void Stop() FENDRA_EXCLUDES(mu_);

  const std::string Name;

 private:
  // One begin (done = false) or done of index.
  void processOne(uint64_t index, bool done) FENDRA_REQUIRES(mu_);

  std::atomic<uint64_t> doneUntil{0};
  std::atomic<uint64_t> lastIndex{0};

  Mutex mu_;
  CondVar cv_;  // doneUntil moved, or stopped
  struct pendingIndex {
    uint64_t index;
    int64_t count;  // begins minus dones
  };
  // Ascending by index, each index once; the front is released once its
  // count is no longer positive.
  std::deque<pendingIndex> pending_ FENDRA_GUARDED_BY(mu_);
  int waiters_ FENDRA_GUARDED_BY(mu_) = 0;
  bool stopped_ FENDRA_GUARDED_BY(mu_) = false;
};

}  // namespace fendra::y
