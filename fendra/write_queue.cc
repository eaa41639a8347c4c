/*
 * Requests enter through Send and leave in whole batches through TryLead or WaitAndTake, which
 * both finish in takeLocked. A successful take sets writing_, so it must be followed by
 * DoneWriting before either can take again. State changes under mu_, and the notifications come
 * after it is released.
 */
#include "fendra/write_queue.h"

#include <algorithm>
#include <iterator>

namespace fendra {

bool writeQueue::Send(requestRef r, bool senderLeads) {
  MutexLock lock(mu_);
  while (!closed_ && queue_.size() >= capacity_) senderCv_.Wait(mu_);
  if (closed_) return false;
  queue_.push_back(std::move(r));
  lock.Unlock();
  if (!senderLeads) writerCv_.NotifyOne();
  return true;
}

void writeQueue::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  senderCv_.NotifyAll();
  writerCv_.NotifyAll();
}

void writeQueue::Reopen() {
  MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    if (writing_) return false;
    // r is usually at the front; it is gone when the writer task took it.
    if (std::find_if(queue_.begin(), queue_.end(),
                     [r](const requestRef& q) { return q.get() == r; }) == queue_.end()) {
      return false;
    }
    takeLocked(batch);
  }
  senderCv_.NotifyAll();
  return true;
}

bool writeQueue::WaitAndTake(requests* batch) {
  {
    MutexLock lock(mu_);
    while (writing_ || (queue_.empty() && !closed_)) writerCv_.Wait(mu_);
    // An empty queue here means closed_ ended the wait; a closed queue that still holds requests
    // yields a batch first.
    if (queue_.empty()) return false;
    takeLocked(batch);
  }
  senderCv_.NotifyAll();
  return true;
}

void writeQueue::DoneWriting() {
  bool wake;
  {
    MutexLock lock(mu_);
    writing_ = false;
    // closed_ counts even with nothing queued: a writer task woken by Close during a write went
    // back to sleep on writing_.
    wake = !queue_.empty() || closed_;
  }
  if (wake) writerCv_.NotifyOne();
}

size_t writeQueue::size() const {
  MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace fendra
