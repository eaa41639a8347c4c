// writeQueue: the queue between the writers of the database (commits and
// every other request) and its single writer task.
//
// The writer task waits for whichever comes first of a new request and the
// stop signal; both live here, under one mutex with one condition variable
// for the writer, so that one wait covers them (senders wait on their own
// condition variable while the queue is full).
//
// Closing refuses senders at once (blocked ones are woken and refused) while
// the writer still drains what was queued; Reopen makes the queue take
// requests again (writes unblocked).
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "fendra/request.h"

namespace fendra {

class writeQueue {
 public:
  explicit writeQueue(size_t capacity) : capacity_(capacity) {}
  writeQueue(const writeQueue&) = delete;
  writeQueue& operator=(const writeQueue&) = delete;

  // Queues r, waiting while the queue is full. False when the queue is
  // (or becomes, while waiting) closed: r was not queued.
  bool Send(request* r);
  // Refuses senders from now on; queued requests stay for the writer.
  void Close();
  // Takes requests again (after Close and a finished writer).
  void Reopen();

  // --- writer side ---

  // Waits until a request is queued or the writer is asked to stop, then
  // moves the queued requests, oldest first and at most max of them, to
  // *batch. False when asked to stop with nothing queued.
  bool WaitAndTake(std::vector<request*>* batch, size_t max);
  // Moves every queued request to *batch without waiting.
  void DrainTo(std::vector<request*>* batch);
  // Asks the writer to stop; cleared by Reopen.
  void Stop();

  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable writerCv_;  // requests, token, stop
  std::condition_variable senderCv_;  // room, close
  std::deque<request*> queue_;        // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  bool stop_ = false;                 // guarded by mu_
};

}  // namespace fendra
