#include "fendra/y/watermark.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "fendra/y/assert.h"

namespace fendra::y {

void WaterMark::processOne(uint64_t index, bool done) {
  // Indices arrive nearly in order (timestamps handed out under one lock),
  // so the entry is almost always the last one or a new one after it.
  auto it = pending_.end();
  if (pending_.empty() || pending_.back().index < index) {
    pending_.push_back({index, 0});
    it = std::prev(pending_.end());
  } else if (pending_.back().index == index) {
    it = std::prev(pending_.end());
  } else {
    it = std::lower_bound(pending_.begin(), pending_.end(), index,
                          [](const pendingIndex& p, uint64_t i) { return p.index < i; });
    if (it->index != index) it = pending_.insert(it, {index, 0});
  }
  it->count += done ? -1 : 1;

  uint64_t old = doneUntil.load(std::memory_order_relaxed);
  AssertTruef(old <= index, "Name: {} doneUntil: {}. Index: {}", Name, old, index);

  // Release indices in ascending order up to the first one that still has
  // more begins than dones.
  uint64_t until = old;
  while (!pending_.empty() && pending_.front().count <= 0) {
    until = pending_.front().index;
    pending_.pop_front();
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
