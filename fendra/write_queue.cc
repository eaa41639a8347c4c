#include "fendra/write_queue.h"

#include <algorithm>

namespace fendra {

bool writeQueue::Send(request* r) {
  std::unique_lock lock(mu_);
  senderCv_.wait(lock, [this] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return false;
  queue_.push_back(r);
  lock.unlock();
  writerCv_.notify_one();
  return true;
}

void writeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  senderCv_.notify_all();
}

void writeQueue::Reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
  stop_ = false;
}

bool writeQueue::WaitAndTake(std::vector<request*>* batch, size_t max) {
  std::unique_lock lock(mu_);
  writerCv_.wait(lock, [this] { return !queue_.empty() || stop_; });
  if (queue_.empty()) return false;
  const size_t n = std::min(max, queue_.size());
  batch->insert(batch->end(), queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  lock.unlock();
  senderCv_.notify_all();
  return true;
}

void writeQueue::DrainTo(std::vector<request*>* batch) {
  {
    std::lock_guard lock(mu_);
    batch->insert(batch->end(), queue_.begin(), queue_.end());
    queue_.clear();
  }
  senderCv_.notify_all();
}

void writeQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  writerCv_.notify_all();
}

size_t writeQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace fendra
