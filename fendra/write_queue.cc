#include "fendra/write_queue.h"

#include <algorithm>
#include <iterator>

namespace fendra {

bool writeQueue::Send(requestRef r, bool senderLeads) {
  std::unique_lock lock(mu_);
  senderCv_.wait(lock, [this] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return false;
  queue_.push_back(std::move(r));
  lock.unlock();
  if (!senderLeads) writerCv_.notify_one();
  return true;
}

void writeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  senderCv_.notify_all();
  writerCv_.notify_all();
}

void writeQueue::Reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

void writeQueue::takeLocked(requests* batch) {
  batch->insert(batch->end(), std::make_move_iterator(queue_.begin()),
                std::make_move_iterator(queue_.end()));
  queue_.clear();
  writing_ = true;
}

bool writeQueue::TryLead(const request* r, requests* batch) {
  {
    std::lock_guard lock(mu_);
    if (writing_) return false;
    // r is usually at the front; it is gone when the writer task took it.
    if (std::find_if(queue_.begin(), queue_.end(),
                     [r](const requestRef& q) { return q.get() == r; }) == queue_.end()) {
      return false;
    }
    takeLocked(batch);
  }
  senderCv_.notify_all();
  return true;
}

bool writeQueue::WaitAndTake(requests* batch) {
  {
    std::unique_lock lock(mu_);
    writerCv_.wait(lock, [this] { return !writing_ && (!queue_.empty() || closed_); });
    if (queue_.empty()) return false;
    takeLocked(batch);
  }
  senderCv_.notify_all();
  return true;
}

void writeQueue::DoneWriting() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    wake = !queue_.empty() || closed_;
  }
  if (wake) writerCv_.notify_one();
}

size_t writeQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace fendra
