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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "fendra/y/assert.h"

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
  ChanResult Send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return ChanResult::kClosed;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return ChanResult::kOk;
  }

  // kOk, kFull or kClosed.
  ChanResult TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return ChanResult::kClosed;
    if (items_.size() >= capacity_) return ChanResult::kFull;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return ChanResult::kOk;
  }

  // The next value, or nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return PopLocked(lock);
  }

  // Like Recv, but gives up at the deadline (kEmpty).
  ChanResult RecvUntil(std::chrono::steady_clock::time_point deadline, T* out) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [this] { return closed_ || !items_.empty(); })) {
      return ChanResult::kEmpty;
    }
    auto v = PopLocked(lock);
    if (!v) return ChanResult::kClosed;
    *out = std::move(*v);
    return ChanResult::kOk;
  }

  // kOk (value in *out), kEmpty or kClosed (closed and drained).
  ChanResult TryRecv(T* out) {
    std::unique_lock lock(mu_);
    if (items_.empty()) return closed_ ? ChanResult::kClosed : ChanResult::kEmpty;
    auto v = PopLocked(lock);
    *out = std::move(*v);
    return ChanResult::kOk;
  }

  // Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace fendra::y
