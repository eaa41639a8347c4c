#include "server/pkg/db/store.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "fendra/entry.h"
#include "fendra/item.h"
#include "fendra/options.h"
#include "fendra/txn.h"
#include "fendra/write_batch.h"
#include "fendra/y/ticker.h"

namespace trelvin::db {

using fendra::Status;
using fendra::StatusOr;

StatusOr<std::unique_ptr<Store>> Store::NewStore(const std::string& path, StoreOptions options) {
  // The store only writes blind batches and reads snapshots; no transaction
  // of it reads before it writes, so none can conflict. With detection on,
  // every committed batch's key fingerprints stayed in memory for as long
  // as the oldest open snapshot (a long Reader scan) lived.
  fendra::Options opt = fendra::DefaultOptions(path).WithDetectConflicts(false);
  if (options.engineOptions) opt = options.engineOptions(std::move(opt));
  StatusOr<std::unique_ptr<fendra::DB>> opened = fendra::DB::Open(opt);
  if (!opened.ok()) return opened.status();
  return std::unique_ptr<Store>(new Store(std::move(opened).value(), std::move(options)));
}

Store::Store(std::unique_ptr<fendra::DB> db, StoreOptions options)
    : db(std::move(db)),
      batchSize(options.batchSize),
      flushDur(options.flushDur),
      ack(options.ack),
      log(options.log),
      flushWith(std::move(options.flushWith)) {
  task = std::thread([this] { loop(); });
}

Store::~Store() {
  (void)Close();
  if (task.joinable()) task.join();
}

Status Store::Enqueue(std::vector<KV> kvs, WriteDone done) {
  if (kvs.empty()) {
    uploadsAccepted.fetch_add(1, std::memory_order_relaxed);
    return fendra::OkStatus();
  }
  const uint64_t n = kvs.size();
  {
    fendra::MutexLock l(queueMu);
    if (stopCh) return ErrStoreClosed;
    if (queue.size() >= queueCapacity) {
      uploadsRefused.fetch_add(1, std::memory_order_relaxed);
      return ErrQueueFull;
    }
    // Counted before the flush task can take the batch, so that pending
    // never goes below zero.
    uploadsAccepted.fetch_add(1, std::memory_order_relaxed);
    pairsAccepted.fetch_add(n, std::memory_order_relaxed);
    pairsPending.fetch_add(n, std::memory_order_relaxed);
    queue.push_back({std::move(kvs), std::move(done)});
  }
  queueCv.NotifyOne();
  return fendra::OkStatus();
}

StoreCounters Store::Counters() const {
  StoreCounters c;
  c.uploadsAccepted = uploadsAccepted.load(std::memory_order_relaxed);
  c.uploadsRefused = uploadsRefused.load(std::memory_order_relaxed);
  c.pairsAccepted = pairsAccepted.load(std::memory_order_relaxed);
  c.pairsStored = pairsStored.load(std::memory_order_relaxed);
  c.pairsPending = pairsPending.load(std::memory_order_relaxed);
  c.flushes = flushes.load(std::memory_order_relaxed);
  c.flushErrors = flushErrors.load(std::memory_order_relaxed);
  fendra::MutexLock l(statsMu);
  c.lastFlushError = lastFlushError;
  return c;
}

Status Store::Check(std::string_view key, std::string_view value) {
  return db->CheckEntry(key, value);
}

Status Store::PutBatch(std::span<std::vector<KV>> groups) {
  if (std::all_of(groups.begin(), groups.end(), [](const auto& g) { return g.empty(); })) {
    return fendra::OkStatus();
  }
  std::unique_ptr<fendra::WriteBatch> wb = db->NewWriteBatch();
  // Cancel on every exit: after a refused pair nothing is flushed, and
  // after Flush it only repeats the finished state.
  struct Canceller {
    fendra::WriteBatch* wb;
    ~Canceller() { wb->Cancel(); }
  } cancel{wb.get()};
  std::vector<fendra::Entry> entries;
  for (std::vector<KV>& group : groups) {
    entries.clear();
    entries.reserve(group.size());
    for (KV& kv : group)
      entries.push_back(fendra::NewEntry(std::move(kv.Key), std::move(kv.Value)));
    RETURN_IF_ERROR(wb->SetEntries(entries));
  }
  return wb->Flush();
}

Status Store::Put(std::string key, std::string value) {
  return db->Update([&](fendra::Txn* txn) {
    return txn->SetEntry(fendra::NewEntry(std::move(key), std::move(value)));
  });
}

StatusOr<std::string> Store::Get(std::string_view key) {
  std::string value;
  Status err = db->View([&](fendra::Txn* txn) -> Status {
    StatusOr<std::unique_ptr<fendra::Item>> item = txn->Get(key);
    if (!item.ok()) return item.status();
    StatusOr<std::string> copy = (*item)->ValueCopy();
    if (!copy.ok()) return copy.status();
    value = std::move(copy).value();
    return fendra::OkStatus();
  });
  if (!err.ok()) return err;
  return value;
}

Status Store::Close() {
  {
    fendra::MutexLock l(mu);
    if (closed) return fendra::OkStatus();
    if (closing) {
      while (!closed) closedCv.Wait(mu);
      return closeResult;
    }
    closing = true;
  }
  {
    fendra::MutexLock q(queueMu);
    stopCh = true;
  }
  queueCv.NotifyAll();

  doneCh.Wait();
  Status err = db->Close();
  {
    fendra::MutexLock l(mu);
    closeResult = err;
    closed = true;
  }
  closedCv.NotifyAll();
  return err;
}

Status Store::flush(std::vector<std::vector<KV>>& buffer, size_t pairs) {
  if (pairs == 0) {
    buffer.clear();
    return fendra::OkStatus();
  }
  Status err = flushWith ? flushWith(*this, buffer) : PutBatch(buffer);
  // A sync makes the flush durable; under kSynced it comes before anyone
  // is told.
  if (err.ok() && ack == Ack::kSynced) err = db->Sync();
  flushes.fetch_add(1, std::memory_order_relaxed);
  if (err.ok()) {
    pairsStored.fetch_add(pairs, std::memory_order_relaxed);
  } else {
    flushErrors.fetch_add(1, std::memory_order_relaxed);
    {
      fendra::MutexLock l(statsMu);
      lastFlushError = err.message();
    }
    log->Error("db: flush failed", {{"error", err}, {"count", pairs}});
  }
  pairsPending.fetch_sub(pairs, std::memory_order_relaxed);
  buffer.clear();
  return err;
}

bool Store::takeQueued(queued* batch) {
  fendra::MutexLock l(queueMu);
  if (queue.empty()) return false;
  *batch = std::move(queue.front());
  queue.pop_front();
  return true;
}

void Store::loop() {
  if (ack == Ack::kQueued) {
    loopQueued();
  } else {
    loopAtOnce();
  }
  doneCh.Fire();
}

void Store::loopQueued() {
  fendra::y::Ticker ticker(flushDur);
  std::vector<std::vector<KV>> buffer;
  std::vector<WriteDone> dones;  // those given; the daemon gives none here
  size_t pairs = 0;
  queued batch;
  auto append = [&] {
    pairs += batch.kvs.size();
    buffer.push_back(std::move(batch.kvs));
    if (batch.done) dones.push_back(std::move(batch.done));
    batch = {};
  };
  auto flushBuffer = [&] {
    const Status err = flush(buffer, pairs);
    pairs = 0;
    for (WriteDone& done : dones) done(err);
    dones.clear();
  };
  for (;;) {
    bool stop = false, tick = false;
    {
      // Wait for the stop signal, a batch or the next tick, whichever
      // comes first. A tick that fell due while the task was busy is taken
      // once; missed ticks do not pile up.
      fendra::MutexLock l(queueMu);
      while (!stopCh && queue.empty()) {
        if (!queueCv.WaitUntil(queueMu, ticker.next())) break;
      }
      if (stopCh) {
        stop = true;
      } else if (std::chrono::steady_clock::now() >= ticker.next()) {
        tick = true;
      } else {
        batch = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (stop) break;
    if (tick) {
      ticker.Advance();
      flushBuffer();
      continue;
    }
    append();
    if (static_cast<int64_t>(pairs) >= batchSize) flushBuffer();
  }
  // Stopped: Enqueue accepts nothing more, so the queue holds exactly what
  // was accepted before the stop. Write all of it, in order, in flushes of
  // the usual size, then the rest.
  while (takeQueued(&batch)) {
    append();
    if (static_cast<int64_t>(pairs) >= batchSize) flushBuffer();
  }
  flushBuffer();
}

void Store::loopAtOnce() {
  std::deque<queued> taken;
  std::vector<std::vector<KV>> buffer;
  std::vector<WriteDone> dones;
  for (;;) {
    {
      fendra::MutexLock l(queueMu);
      while (!stopCh && queue.empty()) queueCv.Wait(queueMu);
      // After the stop, Enqueue accepts nothing more: an empty queue is
      // the end.
      if (queue.empty()) break;
      taken.swap(queue);
    }
    size_t pairs = 0;
    for (queued& q : taken) {
      pairs += q.kvs.size();
      buffer.push_back(std::move(q.kvs));
      dones.push_back(std::move(q.done));
    }
    taken.clear();
    const Status err = flush(buffer, pairs);
    for (WriteDone& done : dones) {
      if (done) done(err);
    }
    dones.clear();
  }
}

}  // namespace trelvin::db
