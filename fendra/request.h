// request: one unit of the write pipeline. A commit (or any other writer)
// hands its entries to the writer task as a request; the value log fills in
// one pointer per entry, the memtable receives the entries, and the writer
// signals the request's completion with its result.
//
// Requests are held through requestRef handles and recycled through a
// process-wide pool: the last release clears the request and returns it to
// the pool. The submitter and the write queue (then the batch being
// written) each hold a handle. Wait() waits for completion and returns the
// result.
//
// Thread safety: Entries and Ptrs belong to the submitter until the request
// is queued, then to the writer task until it signals completion. The
// completion signal, Err and the reference count are safe across threads
// (Err is written before Done and read after Wait).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "fendra/entry.h"
#include "fendra/value_pointer.h"
#include "fendra/y/mutex.h"
#include "fendra/y/ref.h"
#include "fendra/y/status.h"

namespace fendra {

// A completion signal armed for one completion, reusable once reset.
class completion {
 public:
  void Reset() FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    done_ = false;
  }
  void Done() FENDRA_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.NotifyAll();
  }
  void Wait() FENDRA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!done_) cv_.Wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ FENDRA_GUARDED_BY(mu_) = false;
};

struct request;
using requestRef = y::Ref<request>;

struct request {
  std::vector<Entry> Entries;
  std::vector<valuePointer> Ptrs;
  completion Wg;
  Status Err;
  // The commit timestamp of the transaction whose writes these are, or 0:
  // the writer marks it done in the oracle as soon as the request is
  // written, before waking anyone, so that new snapshots waiting for it go
  // on without waiting for the committer's thread to be scheduled.
  uint64_t CommitTs = 0;
  // Value-log collection's copies of live values, under their own versions:
  // the writer drops a copy whose key has a newer version by the time it
  // is written (or none at all), so that no copy lands above a newer write
  // (see dbImpl::dropSupersededCopies). Set by the submitter.
  bool MovedCopies = false;
  // Set by the writer when it dropped a copy whose newer version is above
  // the discard timestamp: a reader may still need the original, so its
  // file must stay. Written before Done, read after Wait.
  bool KeepSource = false;
  std::atomic<int32_t> ref{0};

  void reset() {
    Entries.clear();
    Ptrs.clear();
    Err = OkStatus();
    CommitTs = 0;
    MovedCopies = false;
    KeepSource = false;
    ref.store(0, std::memory_order_relaxed);
    Wg.Reset();
  }

  // Waits for completion and returns Err.
  Status Wait();

 private:
  friend class y::Ref<request>;
  void IncrRef() { ref.fetch_add(1, std::memory_order_relaxed); }
  // The last reference returns the request to the pool.
  void DecrRef();
};

// Takes a cleared request from the pool (or a new one).
requestRef newRequest();

// A batch of requests, each held.
using requests = std::vector<requestRef>;

}  // namespace fendra
