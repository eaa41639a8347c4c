#include "fendra/y/watermark.h"

#include <functional>
#include <queue>
#include <unordered_map>

#include "fendra/y/assert.h"

namespace fendra::y {

WaterMark::~WaterMark() { Stop(); }

void WaterMark::Init(Closer* closer) {
  task_ = std::thread([this, closer] { process(closer); });
}

void WaterMark::Stop() {
  markCh.Close();
  if (task_.joinable()) task_.join();
}

void WaterMark::Begin(uint64_t index) {
  lastIndex.store(index, std::memory_order_release);
  markCh.Send(mark::single(index, false));
}

void WaterMark::BeginMany(std::vector<uint64_t> indices) {
  AssertTrue(!indices.empty());
  lastIndex.store(indices.back(), std::memory_order_release);
  markCh.Send(mark::many(std::move(indices), false));
}

void WaterMark::Done(uint64_t index) { markCh.Send(mark::single(index, true)); }

void WaterMark::DoneMany(std::vector<uint64_t> indices) {
  markCh.Send(mark::many(std::move(indices), true));
}

Status WaterMark::WaitForMark(uint64_t index, const OneShot* cancel) {
  if (DoneUntil() >= index) return OkStatus();
  auto waiter = std::make_shared<OneShot>();
  markCh.Send(mark::wait(index, waiter));
  if (cancel == nullptr) {
    waiter->Wait();
    return OkStatus();
  }
  // Two signals to watch; cancellation is rare (tests, shutdown), so a
  // short poll of the token keeps both signals simple.
  while (!waiter->WaitFor(std::chrono::milliseconds(1))) {
    if (cancel->Fired()) return ErrWaitCancelled;
  }
  return OkStatus();
}

void WaterMark::process(Closer* closer) {
  // Owned by this task alone.
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> indices;
  std::unordered_map<uint64_t, int64_t> pending;
  std::unordered_map<uint64_t, std::vector<std::shared_ptr<OneShot>>> waiters;

  auto processOne = [&](uint64_t index, bool done) {
    auto it = pending.find(index);
    if (it == pending.end()) {
      indices.push(index);
      it = pending.emplace(index, 0).first;
    }
    it->second += done ? -1 : 1;

    uint64_t old = doneUntil.load(std::memory_order_acquire);
    AssertTruef(old <= index, "Name: {} doneUntil: {}. Index: {}", Name, old, index);

    uint64_t until = old;
    while (!indices.empty()) {
      uint64_t min = indices.top();
      if (pending[min] > 0) break;
      indices.pop();
      pending.erase(min);
      until = min;
    }
    if (until != old) {
      AssertTrue(doneUntil.compare_exchange_strong(old, until, std::memory_order_acq_rel));
    }

    if (until - old <= waiters.size()) {
      for (uint64_t i = old + 1; i <= until && i != 0; ++i) {
        auto w = waiters.find(i);
        if (w == waiters.end()) continue;
        for (auto& s : w->second) s->Fire();
        waiters.erase(w);
      }
    } else {
      for (auto w = waiters.begin(); w != waiters.end();) {
        if (w->first <= until) {
          for (auto& s : w->second) s->Fire();
          w = waiters.erase(w);
        } else {
          ++w;
        }
      }
    }
  };

  while (auto m = markCh.Recv()) {
    if (closer->Closed()) break;
    if (m->waiter) {
      if (doneUntil.load(std::memory_order_acquire) >= m->index) {
        m->waiter->Fire();
      } else {
        waiters[m->index].push_back(std::move(m->waiter));
      }
      continue;
    }
    if (m->index > 0 || m->indices.empty()) processOne(m->index, m->done);
    for (uint64_t idx : m->indices) processOne(idx, m->done);
  }
  closer->Done();
}

}  // namespace fendra::y
