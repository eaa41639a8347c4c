// Annotated locks: thin wrappers over std::mutex and std::shared_mutex that
// carry clang's thread-safety attributes, so that `clang -Wthread-safety`
// checks FENDRA_GUARDED_BY, FENDRA_REQUIRES and the lock order on every
// `make test`. Under g++ the attributes vanish and the wrappers cost
// nothing. Every mutex of the engine, its toolkit and the collector's store
// is one of these; the engine's lock order is written in
// fendra/lock_order.h.
//
// The macros carry the FENDRA_ prefix so that they never collide with the
// same names that other libraries (gRPC's absl) define.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define FENDRA_TSA(x) __attribute__((x))
#else
#define FENDRA_TSA(x)
#endif

#define FENDRA_CAPABILITY(x) FENDRA_TSA(capability(x))
#define FENDRA_SCOPED_CAPABILITY FENDRA_TSA(scoped_lockable)
#define FENDRA_GUARDED_BY(x) FENDRA_TSA(guarded_by(x))
#define FENDRA_PT_GUARDED_BY(x) FENDRA_TSA(pt_guarded_by(x))
#define FENDRA_ACQUIRED_BEFORE(...) FENDRA_TSA(acquired_before(__VA_ARGS__))
#define FENDRA_ACQUIRED_AFTER(...) FENDRA_TSA(acquired_after(__VA_ARGS__))
#define FENDRA_REQUIRES(...) FENDRA_TSA(requires_capability(__VA_ARGS__))
#define FENDRA_REQUIRES_SHARED(...) FENDRA_TSA(requires_shared_capability(__VA_ARGS__))
#define FENDRA_ACQUIRE(...) FENDRA_TSA(acquire_capability(__VA_ARGS__))
#define FENDRA_ACQUIRE_SHARED(...) FENDRA_TSA(acquire_shared_capability(__VA_ARGS__))
#define FENDRA_RELEASE(...) FENDRA_TSA(release_capability(__VA_ARGS__))
#define FENDRA_RELEASE_SHARED(...) FENDRA_TSA(release_shared_capability(__VA_ARGS__))
#define FENDRA_RELEASE_GENERIC(...) FENDRA_TSA(release_generic_capability(__VA_ARGS__))
#define FENDRA_TRY_ACQUIRE(...) FENDRA_TSA(try_acquire_capability(__VA_ARGS__))
#define FENDRA_EXCLUDES(...) FENDRA_TSA(locks_excluded(__VA_ARGS__))
#define FENDRA_ASSERT_CAPABILITY(x) FENDRA_TSA(assert_capability(x))
#define FENDRA_RETURN_CAPABILITY(x) FENDRA_TSA(lock_returned(x))
#define FENDRA_NO_THREAD_SAFETY_ANALYSIS FENDRA_TSA(no_thread_safety_analysis)

namespace fendra {

class CondVar;

class FENDRA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() FENDRA_ACQUIRE() { mu_.lock(); }
  void unlock() FENDRA_RELEASE() { mu_.unlock(); }
  bool try_lock() FENDRA_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class FENDRA_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() FENDRA_ACQUIRE() { mu_.lock(); }
  void unlock() FENDRA_RELEASE() { mu_.unlock(); }
  void lock_shared() FENDRA_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() FENDRA_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Scoped exclusive lock over Mutex or SharedMutex. Unlock() releases it
// early (to notify waiters outside the lock, say); the destructor then does
// nothing.
template <typename M>
class FENDRA_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mu) FENDRA_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockGuard() FENDRA_RELEASE() {
    if (held_) mu_.unlock();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  void Unlock() FENDRA_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  M& mu_;
  bool held_ = true;
};

// Scoped shared lock over SharedMutex.
class FENDRA_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) FENDRA_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() FENDRA_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

using MutexLock = LockGuard<Mutex>;
using WriterLock = LockGuard<SharedMutex>;

// A condition variable over Mutex. Waits are written as loops over the
// condition at the call site (`while (!ready) cv.Wait(mu);`), so that the
// analysis sees the guarded fields read with the mutex held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mu, waits for a notification (or a spurious wake-up) and takes
  // mu again.
  void Wait(Mutex& mu) FENDRA_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // Like Wait, but returns false once the deadline has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline)
      FENDRA_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    std::cv_status st = cv_.wait_until(l, deadline);
    l.release();
    return st == std::cv_status::no_timeout;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace fendra
