#include "server/pkg/db/store.h"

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
  StatusOr<std::unique_ptr<fendra::DB>> opened = fendra::DB::Open(fendra::DefaultOptions(path));
  if (!opened.ok()) return opened.status();
  return std::unique_ptr<Store>(new Store(std::move(opened).value(), std::move(options)));
}

Store::Store(std::unique_ptr<fendra::DB> db, StoreOptions options)
    : db(std::move(db)),
      batchSize(options.batchSize),
      flushDur(options.flushDur),
      log(options.log),
      flushWith(std::move(options.flushWith)) {
  task = std::thread([this] { loop(); });
}

Store::~Store() {
  (void)Close();
  if (task.joinable()) task.join();
}

Status Store::Enqueue(std::vector<KV> kvs) {
  if (kvs.empty()) return fendra::OkStatus();
  {
    fendra::MutexLock l(queueMu);
    if (stopCh) return ErrStoreClosed;
    if (queue.size() >= queueCapacity) return ErrQueueFull;
    queue.push_back(std::move(kvs));
  }
  queueCv.NotifyOne();
  return fendra::OkStatus();
}

Status Store::Check(std::string_view key, std::string_view value) {
  return db->CheckEntry(key, value);
}

Status Store::PutBatch(std::span<KV> entries) {
  if (entries.empty()) return fendra::OkStatus();
  std::unique_ptr<fendra::WriteBatch> wb = db->NewWriteBatch();
  // Cancel on every exit: after a refused pair nothing is flushed, and
  // after Flush it only repeats the finished state.
  struct Canceller {
    fendra::WriteBatch* wb;
    ~Canceller() { wb->Cancel(); }
  } cancel{wb.get()};
  for (KV& kv : entries) {
    RETURN_IF_ERROR(wb->SetEntry(fendra::NewEntry(std::move(kv.Key), std::move(kv.Value))));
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

void Store::append(std::vector<KV>& buffer, std::vector<KV>& batch) {
  buffer.insert(buffer.end(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
  batch.clear();
}

void Store::flush(std::vector<KV>& buffer) {
  if (buffer.empty()) return;
  Status err = flushWith ? flushWith(*this, buffer) : PutBatch(buffer);
  if (!err.ok()) {
    log->Error("db: flush failed", {{"error", err}, {"count", buffer.size()}});
  }
  buffer.clear();
}

bool Store::takeQueued(std::vector<KV>* batch) {
  fendra::MutexLock l(queueMu);
  if (queue.empty()) return false;
  *batch = std::move(queue.front());
  queue.pop_front();
  return true;
}

void Store::loop() {
  fendra::y::Ticker ticker(flushDur);
  std::vector<KV> buffer;
  std::vector<KV> batch;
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
      flush(buffer);
      continue;
    }
    append(buffer, batch);
    if (static_cast<int64_t>(buffer.size()) >= batchSize) flush(buffer);
  }
  // Stopped: Enqueue accepts nothing more, so the queue holds exactly what
  // was accepted before the stop. Write all of it, in order, in flushes of
  // the usual size, then the rest.
  while (takeQueued(&batch)) {
    append(buffer, batch);
    if (static_cast<int64_t>(buffer.size()) >= batchSize) flush(buffer);
  }
  flush(buffer);
  doneCh.Fire();
}

}  // namespace trelvin::db
