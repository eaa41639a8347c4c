#include "fendra/write_queue.h"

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

writeQueue::Event writeQueue::WaitFirst(std::vector<request*>* batch) {
  std::unique_lock lock(mu_);
  writerCv_.wait(lock, [this] { return !queue_.empty() || stop_; });
  if (queue_.empty()) return Event::kStop;
  batch->push_back(queue_.front());
  queue_.pop_front();
  lock.unlock();
  senderCv_.notify_one();
  return Event::kRequest;
}

writeQueue::Event writeQueue::WaitMore(std::vector<request*>* batch) {
  std::unique_lock lock(mu_);
  writerCv_.wait(lock, [this] { return !queue_.empty() || !tokenHeld_ || stop_; });
  // A free token goes first: the moment the previous batch is written, the
  // one gathered meanwhile goes out, however small it is.
  if (!tokenHeld_) {
    tokenHeld_ = true;
    return Event::kTokenFree;
  }
  if (!queue_.empty()) {
    batch->push_back(queue_.front());
    queue_.pop_front();
    lock.unlock();
    senderCv_.notify_one();
    return Event::kRequest;
  }
  return Event::kStop;
}

void writeQueue::TakeToken() {
  std::unique_lock lock(mu_);
  writerCv_.wait(lock, [this] { return !tokenHeld_; });
  tokenHeld_ = true;
}

void writeQueue::ReleaseToken() {
  {
    std::lock_guard lock(mu_);
    tokenHeld_ = false;
  }
  writerCv_.notify_all();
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
