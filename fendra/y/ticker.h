// Ticker: a periodic schedule without a thread of its own.
//
// The owner waits for the next tick together with a stop signal; ticks that
// were missed while the owner was busy are dropped, not queued, so a slow
// owner never sees a burst of ticks.
//
// Not thread-safe: one owner.
#pragma once

#include <chrono>

#include "fendra/y/one_shot.h"

namespace fendra::y {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  Clock::time_point next() const { return next_; }
  Clock::duration period() const { return period_; }

  // Moves the schedule past now (dropping missed ticks).
  void Advance() {
    auto now = Clock::now();
    next_ += period_;
    if (next_ <= now) {
      auto missed = (now - next_) / period_ + 1;
      next_ += missed * period_;
    }
  }

  // Waits for the next tick or the stop signal: true for a tick (the schedule
  // advances), false when stop fired.
  bool WaitTick(const OneShot& stop) {
    if (stop.WaitUntil(next_)) return false;
    Advance();
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace fendra::y
