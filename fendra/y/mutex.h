// Annotated locks: thin wrappers over std::mutex and std::shared_mutex that
// carry clang's thread-safety attributes, so that `clang -Wthread-safety`
// can check GUARDED_BY and REQUIRES. Under g++ the attributes vanish and the
// wrappers cost nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define FENDRA_TSA(x) __attribute__((x))
#else
#define FENDRA_TSA(x)
#endif

#define CAPABILITY(x) FENDRA_TSA(capability(x))
#define SCOPED_CAPABILITY FENDRA_TSA(scoped_lockable)
#define GUARDED_BY(x) FENDRA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) FENDRA_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) FENDRA_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) FENDRA_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) FENDRA_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) FENDRA_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) FENDRA_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) FENDRA_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) FENDRA_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) FENDRA_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FENDRA_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) FENDRA_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS FENDRA_TSA(no_thread_safety_analysis)

namespace fendra {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For condition variables (std::condition_variable_any works on Mutex directly).
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Scoped exclusive lock over Mutex or SharedMutex.
template <typename M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockGuard() RELEASE() { mu_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mu_;
};

// Scoped shared lock over SharedMutex.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

using MutexLock = LockGuard<Mutex>;
using WriterLock = LockGuard<SharedMutex>;

}  // namespace fendra
