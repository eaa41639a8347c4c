// Chan<T>: a bounded FIFO queue between threads, with blocking and
// non-blocking send and receive and close.
//
// Semantics:
//  - Send blocks while the queue is full; TrySend never blocks.
//  - Close wakes every blocked sender and receiver. A send after Close, or
//    one woken by it, returns kClosed (its value is dropped) and never blocks.
//  - Receivers drain what is queued first and see kClosed only once the
//    queue is both closed and empty.
//
// Thread-safe; any number of senders and receivers.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "fendra/y/assert.h"
#include "fendra/y/mutex.h"

namespace fendra::y {

enum class ChanResult { kOk, kFull, kEmpty, kClosed };

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {
    AssertTruef(capacity > 0, "Chan: capacity must be positive");
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // kOk or kClosed.
  ChanResult Send(T value) FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) notFull_.Wait(mu_);
    if (closed_) return ChanResult::kClosed;
    items_.push_back(std::move(value));
    lock.Unlock();
    notEmpty_.NotifyOne();
    return ChanResult::kOk;
  }

  // kOk, kFull or kClosed.
  ChanResult TrySend(T value) FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return ChanResult::kClosed;
    if (items_.size() >= capacity_) return ChanResult::kFull;
    items_.push_back(std::move(value));
    lock.Unlock();
    notEmpty_.NotifyOne();
    return ChanResult::kOk;
  }

  // The next value, or nullopt once closed and drained.
  std::optional<T> Recv() FENDRA_EXCLUDES(mu_) {
    std::optional<T> v;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.empty()) notEmpty_.Wait(mu_);
      v = popLocked();
    }
    if (v) notFull_.NotifyOne();
    return v;
  }

  // Like Recv, but gives up at the deadline (kEmpty).
  ChanResult RecvUntil(std::chrono::steady_clock::time_point deadline, T* out)
      FENDRA_EXCLUDES(mu_) {
    std::optional<T> v;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.empty()) {
        if (!notEmpty_.WaitUntil(mu_, deadline) && !closed_ && items_.empty()) {
          return ChanResult::kEmpty;
        }
      }
      v = popLocked();
    }
    if (!v) return ChanResult::kClosed;
    notFull_.NotifyOne();
    *out = std::move(*v);
    return ChanResult::kOk;
  }

  // kOk (value in *out), kEmpty or kClosed (closed and drained).
  ChanResult TryRecv(T* out) FENDRA_EXCLUDES(mu_) {
    std::optional<T> v;
    {
      MutexLock lock(mu_);
      if (items_.empty()) return closed_ ? ChanResult::kClosed : ChanResult::kEmpty;
      v = popLocked();
    }
    notFull_.NotifyOne();
    *out = std::move(*v);
    return ChanResult::kOk;
  }

  // Idempotent.
  void Close() FENDRA_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    notFull_.NotifyAll();
    notEmpty_.NotifyAll();
  }

  bool closed() const FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t size() const FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> popLocked() FENDRA_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar notFull_;
  CondVar notEmpty_;
  std::deque<T> items_ FENDRA_GUARDED_BY(mu_);
  bool closed_ FENDRA_GUARDED_BY(mu_) = false;
};

}  // namespace fendra::y
