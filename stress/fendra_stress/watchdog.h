// Watchdog: fails the run when an operation, an open or a close does not
// return within the bound.
//
// A thread marks what it is doing with a Scope (a name and, for an
// operation on one key, the key); the watchdog's own thread looks at every
// open scope twice a second. A scope older than the bound is a hang: the
// watchdog reports it (with the seed and the command that repeats the run)
// and ends the process with status 1 at once, since the hung thread can
// never be joined.
//
// Scopes live in a fixed table of slots taken and given back with atomic
// operations, so that opening one costs no lock and no allocation.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "stress/fendra_stress/report.h"

namespace fendra::stress {

class Watchdog {
 public:
  Watchdog(std::chrono::seconds bound, Reporter& report) : bound_(bound), report_(report) {}
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Start();
  void Stop();

  class Scope {
   public:
    // what must outlive the scope (a string literal).
    Scope(Watchdog& w, const char* what, int key = -1);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Watchdog& w_;
    int slot_ = -1;
  };

 private:
  static constexpr int kSlots = 128;
  struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<int64_t> since{0};  // steady-clock nanoseconds; 0 = not watched
    std::atomic<const char*> what{nullptr};
    std::atomic<int> key{-1};
  };
  void Run();

  const std::chrono::seconds bound_;
  Reporter& report_;
  Slot slots_[kSlots];
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace fendra::stress
