// dbImpl: the inside of an open database (DB is its user-facing face).
//
// It owns the memtables (through handles), the levels, the value log, the
// manifest, the key registry, the caches, the allocator pool and the
// oracle, and runs the background tasks: the writer (group commit into the
// value log and the memtable), the memtable flush (full memtables become
// level-0 tables), the value-threshold listener, the size accounting and
// the cache monitor. Every task Open starts is joined before the handle is
// destroyed, on the failure path of Open too (and Close waits for the
// tasks of asynchronous commits).
//
// For the engine's own layers (transactions, write batches, items) and for
// tests and component benchmarks; users see fendra/db.h.
//
// Thread safety: as DB. `lock` guards mt and imm (write side: switching
// memtables and retiring a flushed one; read side: taking handles for reads
// and Sync); see lock_order.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fendra/background_failures.h"
#include "fendra/db.h"
#include "fendra/dir_lock.h"
#include "fendra/key_registry.h"
#include "fendra/levels_controller.h"
#include "fendra/manifest.h"
#include "fendra/memtable.h"
#include "fendra/oracle.h"
#include "fendra/publisher.h"
#include "fendra/request.h"
#include "fendra/table/table_options.h"
#include "fendra/value_log.h"
#include "fendra/vlog_threshold.h"
#include "fendra/write_queue.h"
#include "fendra/y/allocator_pool.h"
#include "fendra/y/chan.h"
#include "fendra/y/closer.h"
#include "fendra/y/mutex.h"
#include "fendra/y/wait_group.h"
#include "fendra/y/worker_pool.h"

#include <optional>
#include <thread>

namespace fendra {

// Capacity of the write queue, and so the most requests one write batch
// takes.
inline constexpr size_t kvWriteChCapacity = 1000;
// Workers reading iterators' values ahead: enough to keep a few value-log
// reads in flight per core, and bounded whatever the iterators ask.
inline constexpr int kPrefetchWorkers = 8;

// A set of 64-bit keys under a reader/writer lock: the banned namespaces.
struct lockedKeys {
  SharedMutex mu;
  std::unordered_set<uint64_t> keys FENDRA_GUARDED_BY(mu);
};

// The memtables a reader consults, each held: the mutable one first, then
// the immutable ones from newest to oldest.
using memTables = std::vector<memTableRef>;

class dbImpl final : public DB {
 public:
  explicit dbImpl(Options opt);
  ~dbImpl() override;

  // The steps of Open after the options are checked; on failure everything
  // done so far is undone, in reverse order.
  Status open();
  bool isClosed() const { return isClosed_.load(std::memory_order_acquire) == 1; }
  const Options& options() const { return opt; }

  // --- write pipeline (write_pipeline.cc) ---

  // Queues entries (versioned keys) as one request; the caller waits on it.
  // A sender that leads calls writeAndWait next; others wait on the
  // request, which the writer task writes. A transaction's commit passes
  // its commit timestamp: the writer marks it done in the oracle once the
  // request is written (not when it could not be queued).
  // movedCopies marks value-log collection's copies (request::MovedCopies).
  StatusOr<requestRef> sendToWriteCh(std::vector<Entry> entries, bool senderLeads = false,
                                     uint64_t commitTs = 0, bool movedCopies = false);
  // Writes r (with whatever is queued around it) on the calling thread if
  // no write is in progress, then waits for r. REQUIRES: r was sent with
  // senderLeads, and not yet waited for.
  Status writeAndWait(request* r);
  // sendToWriteCh, then waits.
  Status batchSet(std::vector<Entry> entries);
  // batchSet for value-log collection's copies of live values (versioned
  // keys of values it read from a file it collects). The writer drops each
  // copy whose key has a newer version by then, deciding after every
  // commit queued before it; *keepSource becomes true when a dropped copy's
  // newer version is above the discard timestamp (a reader may still need
  // the original).
  Status writeMovedCopies(std::vector<Entry> copies, bool* keepSource);
  // sendToWriteCh; the callback gets the result from another task.
  Status batchSetAsync(std::vector<Entry> entries, std::function<void(Status)> callback);
  // Refuses new writes and waits until the writer wrote everything queued.
  Status blockWrite();
  void unblockWrite();
  // The memtables for a read, held.
  memTables getMemTables();
  // Full memtables not yet flushed (queued, or being flushed).
  size_t numImmutableMemtables() FENDRA_EXCLUDES(lock);
  // Syncs every memtable's log and the value log.
  Status sync();
  int64_t valueThreshold() const { return threshold->valueThreshold(); }

  // --- reads and transactions ---

  // The newest version of key's user key at or below key's version (key
  // is a versioned key): the memtables, newest first, then the levels.
  StatusOr<foundValue> get(std::string_view key);
  std::unique_ptr<Txn> newTransaction(bool update, bool isManaged);
  std::unique_ptr<WriteBatch> newWriteBatch(bool isManaged);
  // ErrBannedKey when key lies in a banned namespace.
  Status isBanned(std::string_view key);
  // DB::CheckEntry.
  Status checkEntry(std::string_view key, std::string_view value);
  // Runs task in a task of its own, counted in commitTasks.
  void startCommitTask(std::function<void()> task);
  // Hands every written batch to the subscriptions.
  const std::shared_ptr<publisher>& publisherHandle() const { return pub_; }
  // The workers that read iterators' values ahead.
  y::WorkerPool& prefetchPool() { return prefetchPool_; }
  // The highest version in the memtables and tables.
  uint64_t maxVersion();

  // --- parts for the engine's other layers ---

  levelsController* levels() { return lc.get(); }
  const levelsController* levels() const { return lc.get(); }
  valueLog* vlogHandle() { return &vlog; }
  table::Options tableOptions() const;
  oracle* oracleHandle() { return orc.get(); }
  // Keys whose 8 bytes at NamespaceOffset are in this set are refused.
  lockedKeys& bannedNamespaceSet() { return bannedNamespaces; }
  // The most value-log bytes (vlogRequestBytes) one request may take: by
  // default what keeps every request within the value log's 32-bit
  // offsets from any offset a file can have. Transactions stay within it
  // and sendToWriteCh refuses more. Lowering it lets tests reach the bound
  // without writing gigabytes.
  int64_t vlogRequestLimit() const { return vlogRequestLimit_.load(std::memory_order_relaxed); }
  void setVlogRequestLimit(int64_t n) { vlogRequestLimit_.store(n, std::memory_order_relaxed); }
  std::optional<y::CacheMetrics> blockCacheMetrics() const;
  std::optional<y::CacheMetrics> indexCacheMetrics() const;
  StatusOr<int64_t> cacheMaxCost(int cache, int64_t maxCost);
  std::string levelsToString() const;

 private:
  friend class DB;

  Status close();
  // Reads the banned namespaces ("!fendra!banned" followed by the 8-byte
  // namespace) into bannedNamespaces, when NamespaceOffset is set.
  Status initBannedNamespaces();

  // Write pipeline (write_pipeline.cc).
  void doWrites();
  Status writeRequests(const requests& reqs);
  // writeRequests, its failure logged (each request carries its error).
  void writeBatch(const requests& batch);
  // Drops the copies of r (a request of moved copies) that a newer write
  // superseded; see request::MovedCopies. Writing role only.
  void dropSupersededCopies(request* r);
  Status ensureRoomForWrite();
  // Puts r's entries into the mutable memtable, handed back in *written.
  Status writeToLSM(request* r, memTableRef* written);
  void flushMemtable();
  Status handleMemTableFlush(const memTableRef& mt);
  void startWriter();
  // Closes the write queue to senders and waits until the writer task has
  // written everything queued and ended.
  void stopWriter();

  // Background accounting (db.cc).
  void calculateSize();
  void updateSize(const y::Closer& closer);
  void monitorCache(const y::Closer& closer);

  SharedMutex lock;
  std::unique_ptr<directoryLockGuard> dirLockGuard;
  std::unique_ptr<directoryLockGuard> valueDirGuard;

  // One stopper per background task group, with its tasks.
  struct closers {
    y::Tasks updateSize;
    y::Tasks memtable;
    y::Tasks valueGC;
    y::Tasks cacheHealth;
  } closers;

  memTableRef mt FENDRA_GUARDED_BY(lock);
  std::vector<memTableRef> imm FENDRA_GUARDED_BY(lock);  // oldest first
  // Set once a flush failed against a manifest that takes no more changes
  // (no later flush can succeed) or failed while Close runs: the flush task
  // stops trying, a full
  // memtable is not replaced (writes fail with this error), the memtables
  // left keep their logs for the next open, and Close reports it.
  Status flushFailed FENDRA_GUARDED_BY(lock);
  // Every failed flush attempt, and the flushes done (release: a writer
  // that sees a flush done sees the room it made).
  backgroundFailures flushFailures;
  std::atomic<uint64_t> flushesDone{0};
  uint32_t nextMemFid = 1;  // the writing role's (and Open's)
  Options opt;
  std::unique_ptr<manifestFile> manifest;
  std::unique_ptr<levelsController> lc;
  valueLog vlog;
  writeQueue writeCh{kvWriteChCapacity};
  // The flush task's handles of the memtables in imm it has yet to flush.
  std::unique_ptr<y::Chan<memTableRef>> flushChan;
  std::once_flag closeOnce_;
  Status closeResult;
  // 1 refuses new writes. Acquire/release: pairs with the queue's close.
  std::atomic<int32_t> blockWrites{0};
  std::atomic<uint32_t> isClosed_{0};
  std::unique_ptr<oracle> orc;
  lockedKeys bannedNamespaces;
  // The tasks of CommitWith; close waits for them before it stops the oracle.
  y::WaitGroup commitTasks;
  // Relaxed: set before writes begin (tests), read by every commit.
  std::atomic<int64_t> vlogRequestLimit_;
  std::unique_ptr<vlogThreshold> threshold;
  std::unique_ptr<KeyRegistry> registry;
  std::shared_ptr<table::BlockCache> blockCache;
  std::shared_ptr<table::IndexCache> indexCache;
  std::shared_ptr<y::AllocatorPool> allocPool;
  // The subscriptions (shared with them: a subscription may outlive the
  // handle).
  std::shared_ptr<publisher> pub_ = std::make_shared<publisher>();
  // The writer task, joined by stopWriter.
  std::thread writerTask;
  // Value reads ahead of iterators: a few workers, started on first use.
  y::WorkerPool prefetchPool_{kPrefetchWorkers};
};

// The inside of a database handle.
inline dbImpl* internals(DB* db) { return static_cast<dbImpl*>(db); }

// The text form of a byte count: below 1 KiB the number and " B";
// otherwise in the largest binary unit not above it, one decimal below 10.
std::string humanBytes(int64_t n);

}  // namespace fendra
