// writeQueue: the queue between the writers of the database (commits and
// every other request) and whoever writes them, and the writing role.
//
// Exactly one thread at a time holds the writing role and writes a batch of
// requests taken from the front of the queue, so requests are written in
// the order they were queued. The role goes to the writer task, or to a
// sender that is about to wait for its own request anyway (TryLead): such
// a sender writes its request, together with every request queued before
// and behind it, on its own thread, which saves the two thread wake-ups a
// hand-off to the writer task costs (to the writer and back). A sender
// that cannot lead because a write is in progress leaves its request
// queued; whoever finishes writing wakes the writer task for it.
//
// A sender that will not lead asks Send to wake the writer task; one that
// will lead must call TryLead right after Send.
//
// The writer task waits for whichever comes first of a request it may take
// and the stop signal; both live here, under one mutex with one condition
// variable for the writer (senders wait on their own condition variable
// while the queue is full).
//
// Closing refuses senders at once (blocked ones are woken and refused) and
// asks the writer task to stop once it has drained what was queued; Reopen
// makes the queue take requests again (writes unblocked).
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "fendra/request.h"
#include "fendra/y/mutex.h"

namespace fendra {

class writeQueue {
 public:
  explicit writeQueue(size_t capacity) : capacity_(capacity) {}
  writeQueue(const writeQueue&) = delete;
  writeQueue& operator=(const writeQueue&) = delete;

  // Queues r, waiting while the queue is full, and wakes the writer task
  // unless the sender will lead. False when the queue is (or becomes,
  // while waiting) closed: r was not queued.
  bool Send(requestRef r, bool senderLeads) FENDRA_EXCLUDES(mu_);
  // Refuses senders from now on and asks the writer task to stop once the
  // queue is drained; queued requests stay for the writer.
  void Close() FENDRA_EXCLUDES(mu_);
  // Takes requests again (after Close and a finished writer).
  void Reopen() FENDRA_EXCLUDES(mu_);

  // --- writing ---

  // Takes the writing role if no write is in progress and r is still
  // queued, and then moves every queued request, oldest first, to *batch
  // (the queue's capacity bounds a batch). False otherwise: r is being
  // written by another thread or will be handed on to the writer task.
  bool TryLead(const request* r, requests* batch) FENDRA_EXCLUDES(mu_);
  // The writer task: waits until a request is queued and no write is in
  // progress, or until closed with no write in progress; then takes the
  // writing role and moves every queued request, oldest first, to *batch.
  // False when closed with nothing queued (the role is not taken then).
  bool WaitAndTake(requests* batch) FENDRA_EXCLUDES(mu_);
  // Gives the writing role back; wakes the writer task when requests are
  // queued (their senders could not lead) or the queue is closed.
  void DoneWriting() FENDRA_EXCLUDES(mu_);

  size_t size() const FENDRA_EXCLUDES(mu_);

 private:
  // Moves every queued request to *batch and takes the role.
  void takeLocked(requests* batch) FENDRA_REQUIRES(mu_);

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar writerCv_;  // requests to hand on, close
  CondVar senderCv_;  // room, close
  std::deque<requestRef> queue_ FENDRA_GUARDED_BY(mu_);  // the queue's handles
  bool closed_ FENDRA_GUARDED_BY(mu_) = false;
  bool writing_ FENDRA_GUARDED_BY(mu_) = false;  // the role is held
};

}  // namespace fendra
