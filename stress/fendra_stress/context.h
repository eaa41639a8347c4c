// Context: what every part of a stress run shares inside one process.
//
// KeyLocks orders each key's writes and their expected-state updates, and
// lets a read of a key be judged exactly: under a key's lock no write of it
// is in flight. A thread takes the locks of all keys it needs at once, in
// ascending key order, and takes no more until it has released them, so
// no two threads can wait on each other.
//
// Thread safety: the flags, profile, key space and process-wide objects
// are read-only or thread-safe; errorsExpected and powerCut are atomics
// that the mode's thread sets and workers read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "stress/fendra_stress/expected_state.h"
#include "stress/fendra_stress/flags.h"
#include "stress/fendra_stress/key_space.h"
#include "stress/fendra_stress/profile.h"
#include "stress/fendra_stress/report.h"
#include "stress/fendra_stress/watchdog.h"

namespace fendra::stress {

class KeyLocks {
 public:
  explicit KeyLocks(int numKeys) : mu_(static_cast<size_t>(numKeys)) {}

  // Holds the locks of keys (ascending, distinct) for its life.
  class Guard {
   public:
    Guard(KeyLocks& locks, std::vector<int> keys) : locks_(locks), keys_(std::move(keys)) {
      for (int k : keys_) locks_.mu_[static_cast<size_t>(k)].lock();
    }
    ~Guard() {
      for (auto k = keys_.rbegin(); k != keys_.rend(); ++k)
        locks_.mu_[static_cast<size_t>(*k)].unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyLocks& locks_;
    const std::vector<int> keys_;
  };

 private:
  std::vector<std::mutex> mu_;
};

struct Context {
  Context(const Flags& f, const Profile& p, const KeySpace& k, ExpectedState& s, Reporter& r,
          Watchdog& w, std::shared_ptr<RingLogger> l)
      : flags(f),
        profile(p),
        keys(k),
        state(s),
        report(r),
        watchdog(w),
        log(std::move(l)),
        locks(k.numKeys()) {}

  Counters& counters() { return state.counters(); }
  int64_t threshold() const { return profile.valueThreshold; }

  const Flags& flags;
  const Profile& profile;
  const KeySpace& keys;
  ExpectedState& state;
  Reporter& report;
  Watchdog& watchdog;
  // The engine's logger for every database the run opens.
  const std::shared_ptr<RingLogger> log;
  KeyLocks locks;
  // An acknowledged write must survive a crash at once: everything but
  // power loss with SyncWrites off, where Sync() makes writes durable.
  bool durableAcks = true;
  // Errors from the database are expected now (injected faults, a power
  // cut): a failed write's outcome is unknown, not a failure of the run.
  std::atomic<bool> errorsExpected{false};
  // The power is cut: the database's answers no longer mean anything.
  std::atomic<bool> powerCut{false};
  // Workers only read (a quiet phase): nothing is flushed, and level 0
  // ages.
  std::atomic<bool> quiet{false};
};

}  // namespace fendra::stress
