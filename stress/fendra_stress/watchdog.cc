#include "stress/fendra_stress/watchdog.h"

#include <unistd.h>

namespace fendra::stress {

namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Watchdog::Scope::Scope(Watchdog& w, const char* what, int key) : w_(w) {
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = w_.slots_[i];
    if (s.taken.load(std::memory_order_relaxed) ||
        s.taken.exchange(true, std::memory_order_acquire))
      continue;
    // The name and key before the time: the watchdog reads a slot's name
    // only once its time is set (release/acquire on since).
    s.what.store(what, std::memory_order_relaxed);
    s.key.store(key, std::memory_order_relaxed);
    s.since.store(NowNanos(), std::memory_order_release);
    slot_ = i;
    return;
  }
  // Every slot taken: this scope goes unwatched (more threads than slots).
}

Watchdog::Scope::~Scope() {
  if (slot_ < 0) return;
  Slot& s = w_.slots_[slot_];
  s.since.store(0, std::memory_order_relaxed);
  s.taken.store(false, std::memory_order_release);
}

void Watchdog::Start() {
  {
    std::lock_guard l(mu_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void Watchdog::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Run() {
  const int64_t bound = std::chrono::duration_cast<std::chrono::nanoseconds>(bound_).count();
  std::unique_lock l(mu_);
  while (!cv_.wait_for(l, std::chrono::milliseconds(500), [this] { return stop_; })) {
    const int64_t now = NowNanos();
    for (Slot& s : slots_) {
      const int64_t since = s.since.load(std::memory_order_acquire);
      if (since == 0 || now - since < bound) continue;
      const char* what = s.what.load(std::memory_order_relaxed);
      const int key = s.key.load(std::memory_order_relaxed);
      report_.Failf("hang: {}{} has not returned after {} s", what ? what : "?",
                    key >= 0 ? fmt::format(" of key number {}", key) : std::string(),
                    bound_.count());
      // The hung thread cannot be joined: end here, status 1.
      ::_exit(1);
    }
  }
}

}  // namespace fendra::stress
