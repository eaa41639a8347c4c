#include "fendra/y/watermark.h"

#include <chrono>

#include "fendra/y/assert.h"

namespace fendra::y {

void WaterMark::processOne(uint64_t index, bool done) {
  auto it = pending_.find(index);
  if (it == pending_.end()) {
    indices_.push(index);
    it = pending_.emplace(index, 0).first;
  }
  it->second += done ? -1 : 1;

  uint64_t old = doneUntil.load(std::memory_order_relaxed);
  AssertTruef(old <= index, "Name: {} doneUntil: {}. Index: {}", Name, old, index);

  // Release indices in ascending order up to the first one that still has
  // more begins than dones.
  uint64_t until = old;
  while (!indices_.empty()) {
    uint64_t min = indices_.top();
    auto p = pending_.find(min);
    if (p->second > 0) break;
    indices_.pop();
    pending_.erase(p);
    until = min;
  }
  if (until != old) {
    doneUntil.store(until, std::memory_order_release);
    if (waiters_ > 0) cv_.NotifyAll();
  }
}

void WaterMark::Begin(uint64_t index) {
  MutexLock lock(mu_);
  lastIndex.store(index, std::memory_order_release);
  processOne(index, false);
}

void WaterMark::BeginMany(const std::vector<uint64_t>& indices) {
  AssertTrue(!indices.empty());
  MutexLock lock(mu_);
  lastIndex.store(indices.back(), std::memory_order_release);
  for (uint64_t i : indices) processOne(i, false);
}

void WaterMark::Done(uint64_t index) {
  MutexLock lock(mu_);
  processOne(index, true);
}

void WaterMark::DoneMany(const std::vector<uint64_t>& indices) {
  MutexLock lock(mu_);
  for (uint64_t i : indices) processOne(i, true);
}

void WaterMark::SetDoneUntil(uint64_t v) {
  MutexLock lock(mu_);
  doneUntil.store(v, std::memory_order_release);
  if (waiters_ > 0) cv_.NotifyAll();
}

Status WaterMark::WaitForMark(uint64_t index, const OneShot* cancel) {
  if (DoneUntil() >= index) return OkStatus();
  MutexLock lock(mu_);
  ++waiters_;
  if (cancel == nullptr) {
    while (DoneUntil() < index && !stopped_) cv_.Wait(mu_);
  } else {
    // The cancel signal cannot wake this condition variable; it is rare
    // (tests, shutdown), so a short poll of it keeps both simple.
    while (DoneUntil() < index && !stopped_ && !cancel->Fired()) {
      cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    }
  }
  --waiters_;
  return DoneUntil() >= index ? OkStatus() : ErrWaitCancelled;
}

int WaterMark::numWaiters() {
  MutexLock lock(mu_);
  return waiters_;
}

void WaterMark::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.NotifyAll();
}

}  // namespace fendra::y
