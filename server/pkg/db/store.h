// The record store: decouples the RPC handlers from storage.
//
// Handlers offer whole batches of pairs (Enqueue) to a bounded queue of
// 1024 batches without waiting. One flush task (`loop`) drains the queue
// into a buffer and writes the buffer into the engine through one engine
// write batch (PutBatch) when it holds batchSize (4000) pairs or more (a
// batch is never split: 3999 pairs and a batch of 1000 flush as 4999), on
// every tick of a timer of period flushDur (5 s) that keeps its own
// schedule, and once more when the store stops. A failed flush is logged
// ("db: flush failed" with `error` and `count`) and not retried.
//
// Stopping: Close raises the stop signal; `loop` then takes every batch the
// queue accepted before the stop (without waiting for more), flushes,
// raises doneCh, and Close closes the engine. From the stop on, Enqueue
// answers ErrStoreClosed, so every batch Enqueue accepted is written unless
// the engine fails or the process is killed.
//
// Thread safety: Enqueue, Check, Put, Get and Close may be called from any
// thread. The buffer belongs to `loop` alone, so engine writes from the
// store are never concurrent with each other. queueMu guards the queue and
// the stop flag; mu serialises Close. The two are never held together.
//
// Ownership: the store owns the engine handle; a batch belongs to the
// store once Enqueue accepted it. Destroying a store closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fendra/db.h"
#include "fendra/y/mutex.h"
#include "fendra/y/one_shot.h"
#include "fendra/y/status.h"
#include "server/pkg/logging/logger.h"

namespace trelvin::db {

// One pair to store: the engine key (the engine adds its version) and the
// engine value.
struct KV {
  std::string Key;
  std::string Value;
};

// Enqueue's answer when the queue holds queueCapacity batches.
inline const fendra::Status ErrQueueFull = fendra::Status::Sentinel("db queue full");
// Enqueue's answer once Close has begun: nothing would write the batch.
inline const fendra::Status ErrStoreClosed = fendra::Status::Sentinel("store closed");

inline constexpr size_t queueCapacity = 1024;

class Store;

// How the store is run. The defaults are the daemon's.
struct StoreOptions {
  // Buffer size in pairs that triggers a flush.
  int64_t batchSize = 4000;
  // Period of the flush timer.
  std::chrono::steady_clock::duration flushDur = std::chrono::seconds(5);
  // Receives "db: flush failed"; must outlive the store.
  logging::Logger* log = &logging::StandardError();
  // How a flush writes its buffer: null means Store::PutBatch. A seam for
  // tests that observe flushes or hold the flush task; it runs on the flush
  // task and its error is reported like PutBatch's. The buffer's pairs are
  // the flush's to consume.
  std::function<fendra::Status(Store& store, std::span<KV> buffer)> flushWith;
};

class Store {
 public:
  // Opens the engine at path with its default options for that directory,
  // unchanged, and starts the flush task. The engine's error when it cannot
  // be opened (no task is started then).
  static fendra::StatusOr<std::unique_ptr<Store>> NewStore(const std::string& path,
                                                           StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Offers kvs as one batch without waiting. An empty list succeeds without
  // touching the queue. ErrQueueFull when the queue is full, ErrStoreClosed
  // once Close has begun; kvs is dropped then.
  fendra::Status Enqueue(std::vector<KV> kvs) FENDRA_EXCLUDES(queueMu);

  // The engine's refusal of a pair it would not write (a key with the
  // reserved prefix, too long a key or value, an empty key), through the
  // engine's own entry checks; OK for a pair it accepts.
  fendra::Status Check(std::string_view key, std::string_view value);

  // Writes entries through one engine write batch and waits until every
  // pair is committed. Stops at the first pair the engine refuses; the
  // write batch is cancelled on every exit. An empty list succeeds at once.
  // The pairs' bytes are moved into the engine, not copied: the pairs it
  // handed over are left empty (their number stays).
  fendra::Status PutBatch(std::span<KV> entries);

  // One read-write transaction that sets key to value and commits.
  fendra::Status Put(std::string key, std::string value);
  // A copy of key's latest value, or the engine's error (ErrKeyNotFound
  // when it has none).
  fendra::StatusOr<std::string> Get(std::string_view key);

  // Stops the flush task after its last flush, then closes the engine and
  // returns the engine's error. A Close that starts while another runs
  // waits for it and returns its result; one after it returns success.
  fendra::Status Close() FENDRA_EXCLUDES(mu, queueMu);

 private:
  Store(std::unique_ptr<fendra::DB> db, StoreOptions options);

  void loop() FENDRA_EXCLUDES(queueMu);
  // Takes the oldest queued batch; false when the queue is empty.
  bool takeQueued(std::vector<KV>* batch) FENDRA_EXCLUDES(queueMu);
  // Writes and empties buffer (keeping its storage); logs a failure.
  void flush(std::vector<KV>& buffer);
  // Moves batch's pairs to the end of buffer and empties batch.
  static void append(std::vector<KV>& buffer, std::vector<KV>& batch);

  std::unique_ptr<fendra::DB> db;

  fendra::Mutex queueMu;
  // The flush task waits on three sources at once (the stop signal, a
  // batch, the timer's deadline): one condition variable over the state
  // below serves all of them.
  fendra::CondVar queueCv;
  std::deque<std::vector<KV>> queue FENDRA_GUARDED_BY(queueMu);
  // The stop signal, raised once by Close.
  bool stopCh FENDRA_GUARDED_BY(queueMu) = false;
  // Raised by loop when its last flush is done.
  fendra::y::OneShot doneCh;

  const int64_t batchSize;
  const std::chrono::steady_clock::duration flushDur;
  logging::Logger* const log;
  const std::function<fendra::Status(Store&, std::span<KV>)> flushWith;

  // Serialises Close.
  fendra::Mutex mu;
  fendra::CondVar closedCv;
  bool closing FENDRA_GUARDED_BY(mu) = false;
  bool closed FENDRA_GUARDED_BY(mu) = false;
  fendra::Status closeResult FENDRA_GUARDED_BY(mu);

  std::thread task;
};

}  // namespace trelvin::db
