// WaterMark: an ordered-completion tracker.
//
// Callers announce that work with an index has begun (Begin) and later that
// it is done (Done); the watermark keeps doneUntil, the highest index such
// that every index at or below it was done as often as it was begun, and
// lets callers wait until doneUntil reaches an index. A Done without a
// Begin is legal: it releases its index at once (how a fresh watermark is
// moved to a starting point).
//
// Thread safety: any number of producers; one processing task owns the
// heap, the pending counts and the waiters, so they need no lock. Producers
// talk to it only through a queue of capacity 100 (and block while it is
// full); the effect of a mark is therefore asynchronous: DoneUntil() may lag
// behind marks already queued. doneUntil and lastIndex are atomics.
//
// Lifecycle: Init starts the task and counts it on the closer; Stop (after
// the closer is signalled) ends it; marks still queued then are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fendra/y/chan.h"
#include "fendra/y/closer.h"
#include "fendra/y/one_shot.h"
#include "fendra/y/status.h"

namespace fendra::y {

// The cancel token's error when WaitForMark gives up.
inline const Status ErrWaitCancelled = Status::Sentinel("context canceled");

class WaterMark {
 public:
  explicit WaterMark(std::string name) : Name(std::move(name)), markCh(markChCapacity) {}
  ~WaterMark();
  WaterMark(const WaterMark&) = delete;
  WaterMark& operator=(const WaterMark&) = delete;

  // Starts the processing task, which calls closer->Done() when it ends.
  // The caller has counted it on the closer (AddRunning).
  void Init(Closer* closer);
  // Ends the processing task (idempotent). Call after signalling the closer.
  void Stop();

  void Begin(uint64_t index);
  // REQUIRES: !indices.empty().
  void BeginMany(std::vector<uint64_t> indices);
  void Done(uint64_t index);
  void DoneMany(std::vector<uint64_t> indices);

  // Acquire: a caller that sees doneUntil also sees the effects of the work
  // its indices stood for (the processing task stores with release).
  uint64_t DoneUntil() const { return doneUntil.load(std::memory_order_acquire); }
  void SetDoneUntil(uint64_t v) { doneUntil.store(v, std::memory_order_release); }
  uint64_t LastIndex() const { return lastIndex.load(std::memory_order_acquire); }

  // Blocks until DoneUntil() >= index, or until cancel (if given) fires,
  // then returns ErrWaitCancelled. An abandoned wait stays registered and
  // is fired, harmlessly, when the mark passes.
  Status WaitForMark(uint64_t index, const OneShot* cancel = nullptr);

  const std::string Name;

 private:
  static constexpr size_t markChCapacity = 100;

  // A wait request (index, waiter), a single begin or done (index, done),
  // or several at once (indices, done).
  struct mark {
    uint64_t index = 0;
    std::shared_ptr<OneShot> waiter;
    std::vector<uint64_t> indices;
    bool done = false;

    static mark single(uint64_t index, bool done) {
      mark m;
      m.index = index;
      m.done = done;
      return m;
    }
    static mark many(std::vector<uint64_t> indices, bool done) {
      mark m;
      m.indices = std::move(indices);
      m.done = done;
      return m;
    }
    static mark wait(uint64_t index, std::shared_ptr<OneShot> waiter) {
      mark m;
      m.index = index;
      m.waiter = std::move(waiter);
      return m;
    }
  };

  void process(Closer* closer);

  std::atomic<uint64_t> doneUntil{0};
  std::atomic<uint64_t> lastIndex{0};
  Chan<mark> markCh;
  std::thread task_;
};

}  // namespace fendra::y
