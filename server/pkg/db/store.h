// The record store: decouples the RPC handlers from storage.
//
// Handlers offer whole batches of pairs (Enqueue), one per Upload request,
// to a bounded queue of 1024 batches without waiting. One flush task
// (`loop`) drains the queue and writes into the engine through one engine
// write batch per flush (PutBatch). Each request's pairs go into one engine
// transaction: the write batch cuts transactions only between requests,
// unless one request alone is too big for a transaction (about 100,000
// pairs or 9.6 MiB with the daemon's engine options), which is then cut
// wherever a transaction fills. So a reader's snapshot holds each
// request's pairs all or none.
//
// When the flush task writes depends on the acknowledgement level:
//
//   queued  (the default) the task gathers batches in a buffer and writes
//           it when it holds batchSize (4000) pairs or more (a batch is
//           never split: 3999 pairs and a batch of 1000 flush as 4999), on
//           every tick of a timer of period flushDur (5 s) that keeps its
//           own schedule, and once more when the store stops. Enqueue's
//           caller answers once the batch is queued.
//   stored  the task writes at once everything queued at that moment, in
//           one flush, so concurrent requests share one write; each
//           batch's `done` is called with the flush's outcome once the
//           write is in the engine's log and visible to reads.
//   synced  as stored, and the engine is synced (one Sync per flush, for
//           every batch in it) before `done` is called.
//
// A failed flush is logged ("db: flush failed" with `error` and `count`)
// and not retried; in stored and synced every batch of it gets the error
// (some of its pairs may be stored: transactions committed before the
// failure stay).
//
// Stopping: Close raises the stop signal; `loop` then takes every batch the
// queue accepted before the stop (without waiting for more), flushes,
// raises doneCh, and Close closes the engine. From the stop on, Enqueue
// answers ErrStoreClosed, so every batch Enqueue accepted is written unless
// the engine fails or the process is killed.
//
// Counters: Counters() reads a consistent-enough copy (each field exact,
// the fields taken one after the other) for the daemon's statistics.
//
// Thread safety: Enqueue, Check, Put, Get, Counters, Engine and Close may
// be called from any thread. The buffer belongs to `loop` alone, so engine
// writes from the store are never concurrent with each other. `done`
// callbacks run on the flush task, one after the other, and must not call
// back into the store's Close. queueMu guards the queue and the stop flag;
// mu serialises Close; statsMu guards the last flush error. No two are
// ever held together.
//
// Ownership: the store owns the engine handle; a batch belongs to the
// store once Enqueue accepted it. Destroying a store closes it.
#pragma once

#include <atomic>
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
#include "fendra/options.h"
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

// When an Upload is answered "ok" (see the header comment).
enum class Ack { kQueued, kStored, kSynced };

// Called once, on the flush task, with the outcome of the flush that wrote
// a batch (and, under kSynced, synced it).
using WriteDone = std::function<void(const fendra::Status&)>;

// The store's counts since it opened.
struct StoreCounters {
  uint64_t uploadsAccepted = 0;  // batches Enqueue took (empty ones too)
  uint64_t uploadsRefused = 0;   // ErrQueueFull answers
  uint64_t pairsAccepted = 0;
  uint64_t pairsStored = 0;   // pairs of successful flushes
  uint64_t pairsPending = 0;  // accepted, their flush not yet done
  uint64_t flushes = 0;       // flushes done, failed ones included
  uint64_t flushErrors = 0;
  std::string lastFlushError;  // "" before the first failure
};

// How the store is run. The defaults are the daemon's.
struct StoreOptions {
  // Buffer size in pairs that triggers a flush.
  int64_t batchSize = 4000;
  // Period of the flush timer (kQueued only).
  std::chrono::steady_clock::duration flushDur = std::chrono::seconds(5);
  // When batches are written and their `done` called.
  Ack ack = Ack::kQueued;
  // Receives "db: flush failed"; must outlive the store.
  logging::Logger* log = &logging::StandardError();
  // How a flush writes its buffer (one vector per batch, in queue order):
  // null means Store::PutBatch. A seam for tests that observe flushes or
  // hold the flush task; it runs on the flush task and its error is
  // reported like PutBatch's. The buffer's pairs are the flush's to
  // consume.
  std::function<fendra::Status(Store& store, std::span<std::vector<KV>> buffer)> flushWith;
  // Changes the engine's options before the open: null keeps the engine's
  // defaults for the directory (the daemon's). For tests that want small
  // memtables and levels.
  std::function<fendra::Options(fendra::Options)> engineOptions;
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
  // touching the queue (done, if given, is not called). ErrQueueFull when
  // the queue is full, ErrStoreClosed once Close has begun; kvs is dropped
  // then and done is not called. Otherwise done (when given) is called
  // once with the outcome of the flush that writes kvs.
  fendra::Status Enqueue(std::vector<KV> kvs, WriteDone done = nullptr)
      FENDRA_EXCLUDES(queueMu, statsMu);

  // The engine's refusal of a pair it would not write (a key with the
  // reserved prefix, too long a key or value, an empty key), through the
  // engine's own entry checks; OK for a pair it accepts.
  fendra::Status Check(std::string_view key, std::string_view value);

  // Writes groups through one engine write batch, each group in one
  // transaction where it fits in one, and waits until every pair is
  // committed. Stops at the first pair the engine refuses; the write batch
  // is cancelled on every exit. No pair at all succeeds at once. The pairs'
  // bytes are moved into the engine, not copied: the pairs it handed over
  // are left empty (their number stays).
  fendra::Status PutBatch(std::span<std::vector<KV>> groups);

  // One read-write transaction that sets key to value and commits.
  fendra::Status Put(std::string key, std::string value);
  // A copy of key's latest value, or the engine's error (ErrKeyNotFound
  // when it has none).
  fendra::StatusOr<std::string> Get(std::string_view key);

  Ack AckLevel() const { return ack; }
  StoreCounters Counters() const FENDRA_EXCLUDES(statsMu);
  // The engine, for readers. Valid until Close.
  fendra::DB& Engine() { return *db; }

  // Stops the flush task after its last flush, then closes the engine and
  // returns the engine's error. A Close that starts while another runs
  // waits for it and returns its result; one after it returns success.
  fendra::Status Close() FENDRA_EXCLUDES(mu, queueMu);

 private:
  Store(std::unique_ptr<fendra::DB> db, StoreOptions options);

  // One accepted batch and whom to tell when it is written.
  struct queued {
    std::vector<KV> kvs;
    WriteDone done;
  };

  // The flush task: loopQueued under kQueued, loopAtOnce otherwise.
  void loop() FENDRA_EXCLUDES(queueMu);
  void loopQueued() FENDRA_EXCLUDES(queueMu);
  void loopAtOnce() FENDRA_EXCLUDES(queueMu);
  // Takes the oldest queued batch; false when the queue is empty.
  bool takeQueued(queued* batch) FENDRA_EXCLUDES(queueMu);
  // Writes buffer (and syncs under kSynced), empties it and returns the
  // outcome; logs a failure.
  fendra::Status flush(std::vector<std::vector<KV>>& buffer, size_t pairs)
      FENDRA_EXCLUDES(statsMu);

  std::unique_ptr<fendra::DB> db;

  fendra::Mutex queueMu;
  // The flush task waits on three sources at once (the stop signal, a
  // batch, the timer's deadline): one condition variable over the state
  // below serves all of them.
  fendra::CondVar queueCv;
  std::deque<queued> queue FENDRA_GUARDED_BY(queueMu);
  // The stop signal, raised once by Close.
  bool stopCh FENDRA_GUARDED_BY(queueMu) = false;
  // Raised by loop when its last flush is done.
  fendra::y::OneShot doneCh;

  const int64_t batchSize;
  const std::chrono::steady_clock::duration flushDur;
  const Ack ack;
  logging::Logger* const log;
  const std::function<fendra::Status(Store&, std::span<std::vector<KV>>)> flushWith;

  // Counters; relaxed: each is a count read on its own, never used to
  // order other memory.
  std::atomic<uint64_t> uploadsAccepted{0}, uploadsRefused{0}, pairsAccepted{0}, pairsStored{0},
      pairsPending{0}, flushes{0}, flushErrors{0};
  mutable fendra::Mutex statsMu;
  std::string lastFlushError FENDRA_GUARDED_BY(statsMu);

  // Serialises Close.
  fendra::Mutex mu;
  fendra::CondVar closedCv;
  bool closing FENDRA_GUARDED_BY(mu) = false;
  bool closed FENDRA_GUARDED_BY(mu) = false;
  fendra::Status closeResult FENDRA_GUARDED_BY(mu);

  std::thread task;
};

}  // namespace trelvin::db
