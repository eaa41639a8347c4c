// DB: an open database.
//
// Open prepares and locks the directories, replays the manifest, the key
// registry and the memtable logs, opens the levels and the value log, and
// starts the background tasks: the writer (group commit into the value log
// and the memtable), the memtable flush (full memtables become level-0
// tables), the value-threshold listener, the size accounting and the cache
// monitor. Close stops them in a fixed order, flushes the last memtable and
// releases every file and lock.
//
// Ownership: the DB owns its memtables (through references), levels, value
// log, manifest, key registry, caches, allocator pool and oracle. Every task
// Open starts is joined before the DB is destroyed, on the failure path of
// Open too (and Close waits for the tasks of asynchronous commits).
// Destroying an open DB closes it. Transactions, write batches and the
// items read through them must be finished before the DB is destroyed.
//
// Thread safety: every public method may be called from any thread, except
// that Open and Close must not run concurrently with other calls on the same
// handle. `lock` guards mt and imm (write side: switching memtables and
// retiring a flushed one; read side: taking references for reads and Sync).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fendra/dir_lock.h"
#include "fendra/key_registry.h"
#include "fendra/levels_controller.h"
#include "fendra/manifest.h"
#include "fendra/memtable.h"
#include "fendra/options.h"
#include "fendra/oracle.h"
#include "fendra/request.h"
#include "fendra/table/table_options.h"
#include "fendra/txn.h"
#include "fendra/value_log.h"
#include "fendra/vlog_threshold.h"
#include "fendra/write_batch.h"
#include "fendra/write_queue.h"
#include "fendra/y/allocator_pool.h"
#include "fendra/y/chan.h"
#include "fendra/y/closer.h"
#include "fendra/y/mutex.h"
#include "fendra/y/status.h"
#include "fendra/y/wait_group.h"

namespace fendra {

inline const Status ErrBlockedWrites =
    Status::Sentinel("Writes are blocked, possibly due to DropAll or Close");
inline const Status ErrTxnTooBig = Status::Sentinel("Txn is too big to fit into one request");
inline const Status ErrDBClosed = Status::Sentinel("DB Closed");
inline const Status errNoRoom = Status::Sentinel("No room for write");

// Capacity of the write queue, and so the most requests one write batch
// takes.
inline constexpr size_t kvWriteChCapacity = 1000;

// A set of 64-bit keys under a reader/writer lock: the banned namespaces.
struct lockedKeys {
  SharedMutex mu;
  std::unordered_set<uint64_t> keys FENDRA_GUARDED_BY(mu);
};

// The memtables a reader consults, each held: the mutable one first, then
// the immutable ones from newest to oldest.
using memTables = std::vector<memTableRef>;

class DB {
 public:
  static StatusOr<std::unique_ptr<DB>> Open(const Options& opt);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Only the first call does the work; later calls return success.
  Status Close();
  bool IsClosed() const { return isClosed.load(std::memory_order_acquire) == 1; }

  // The highest version in the memtables and tables.
  uint64_t MaxVersion();
  Options Opts() const { return opt; }
  // Makes every acknowledged write durable: the memtables' logs and the
  // current value-log file.
  Status Sync();
  std::string LevelsToString() const;
  // One entry per level: tables, sizes, targets and compaction scores.
  std::vector<LevelInfo> Levels() const;
  // One entry per table, by level and then by id.
  std::vector<TableInfo> Tables() const;
  // For the block cache (0) or the index cache (1): the budget when maxCost
  // is negative, else sets and returns it.
  StatusOr<int64_t> CacheMaxCost(int cache, int64_t maxCost);
  std::optional<y::CacheMetrics> BlockCacheMetrics() const;
  std::optional<y::CacheMetrics> IndexCacheMetrics() const;

  // --- transactions and reads ---

  // A transaction reading the current snapshot; an update transaction may
  // also write (on a ReadOnly database it is read-only). May wait until
  // the commits the snapshot includes have been written.
  std::unique_ptr<Txn> NewTransaction(bool update);
  // Managed mode (caller-chosen timestamps) is not built: both are fatal.
  [[noreturn]] std::unique_ptr<Txn> NewTransactionAt(uint64_t readTs, bool update);
  [[noreturn]] void SetDiscardTs(uint64_t ts);
  // Runs fn in a read-only transaction, discarded on every exit.
  Status View(const std::function<Status(Txn*)>& fn);
  // Runs fn in an update transaction and commits it if fn succeeded
  // (ErrConflict: nothing was written, run it again).
  Status Update(const std::function<Status(Txn*)>& fn);
  std::unique_ptr<WriteBatch> NewWriteBatch();
  // The checks every write of key and value must pass, whatever the
  // transaction: a key that is not empty, does not begin with the reserved
  // "!fendra!" prefix, is at most maxKeySize bytes and lies in no banned
  // namespace, and a value within ValueLogFileSize (in memory: within the
  // value threshold). Returns the error a transaction's Set would return
  // for them, or OK; Txn's writes run exactly these checks. For callers
  // that must refuse a pair before they queue it for writing.
  Status CheckEntry(std::string_view key, std::string_view value);

  // --- write pipeline ---

  // Queues entries (versioned keys) as one request; the caller waits on it.
  // A sender that leads calls writeAndWait next; others wait on the
  // request, which the writer task writes.
  StatusOr<requestRef> sendToWriteCh(std::vector<Entry> entries, bool senderLeads = false);
  // Writes r (with whatever is queued around it) on the calling thread if
  // no write is in progress, then waits for r. REQUIRES: r was sent with
  // senderLeads, and not yet waited for.
  Status writeAndWait(request* r);
  // sendToWriteCh, then waits.
  Status batchSet(std::vector<Entry> entries);
  // sendToWriteCh; the callback gets the result from another task.
  Status batchSetAsync(std::vector<Entry> entries, std::function<void(Status)> callback);
  // Refuses new writes and waits until the writer wrote everything queued.
  Status blockWrite();
  void unblockWrite();
  // The memtables for a read, with references.
  memTables getMemTables();
  int64_t valueThreshold() const { return threshold->valueThreshold(); }

  // --- parts for the engine's other layers ---
  levelsController* levels() { return lc.get(); }
  valueLog* vlogHandle() { return &vlog; }
  table::Options tableOptions() const;
  oracle* oracleHandle() { return orc.get(); }
  // The newest version of key's user key at or below key's version (key
  // is a versioned key): the memtables, newest first, then the levels.
  StatusOr<foundValue> get(std::string_view key);
  // Keys whose 8 bytes at NamespaceOffset are in this set are refused.
  lockedKeys& bannedNamespaceSet() { return bannedNamespaces; }
  // The most value-log bytes (vlogRequestBytes) one request may take: by
  // default what keeps every request within the value log's 32-bit
  // offsets from any offset a file can have. Transactions stay within it
  // and sendToWriteCh refuses more. Lowering it lets tests reach the bound
  // without writing gigabytes.
  int64_t vlogRequestLimit() const { return vlogRequestLimit_.load(std::memory_order_relaxed); }
  void setVlogRequestLimit(int64_t n) { vlogRequestLimit_.store(n, std::memory_order_relaxed); }

 private:
  friend class Item;
  friend class Txn;
  friend class WriteBatch;

  explicit DB(Options opt);

  Status openSteps();
  void cleanup();
  Status close();

  // Write pipeline (write_pipeline.cc).
  void doWrites();
  Status writeRequests(const requests& reqs);
  // writeRequests, its failure logged (each request carries its error).
  void writeBatch(const requests& batch);
  Status ensureRoomForWrite();
  Status writeToLSM(request* r);
  void flushMemtable();
  Status handleMemTableFlush(const memTableRef& mt);
  void startWriter();
  // Closes the write queue to senders and waits until the writer task has
  // written everything queued and ended.
  void stopWriter();

  // Transactions (txn.cc).
  std::unique_ptr<Txn> newTransaction(bool update, bool isManaged);
  // ErrBannedKey when key lies in a banned namespace.
  Status isBanned(std::string_view key);
  // Runs task in a task of its own, counted in commitTasks.
  void startCommitTask(std::function<void()> task);

  // Background accounting (db.cc).
  void calculateSize();
  void updateSize();
  void monitorCache();

  SharedMutex lock;
  std::unique_ptr<directoryLockGuard> dirLockGuard;
  std::unique_ptr<directoryLockGuard> valueDirGuard;

  // One stopper per background task group.
  struct closers {
    y::Closer updateSize;
    y::Closer memtable;
    y::Closer cacheHealth;
  } closers;

  memTableRef mt FENDRA_GUARDED_BY(lock);
  std::vector<memTableRef> imm FENDRA_GUARDED_BY(lock);  // oldest first
  uint32_t nextMemFid = 1;                      // the writing role's (and Open's)
  Options opt;
  std::unique_ptr<manifestFile> manifest;
  std::unique_ptr<levelsController> lc;
  valueLog vlog;
  writeQueue writeCh{kvWriteChCapacity};
  // The flush task's handles of the memtables in imm it has yet to flush.
  std::unique_ptr<y::Chan<memTableRef>> flushChan;
  std::once_flag closeOnce;
  Status closeResult;
  // 1 refuses new writes. Acquire/release: pairs with the queue's close.
  std::atomic<int32_t> blockWrites{0};
  std::atomic<uint32_t> isClosed{0};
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

  // Tasks, joined by close or cleanup.
  std::thread writerTask;
  std::thread flushTask;
  std::thread sizeTask;
  std::thread cacheTask;
};

// The text form of a byte count: below 1 KiB the number and " B";
// otherwise in the largest binary unit not above it, one decimal below 10.
std::string humanBytes(int64_t n);

}  // namespace fendra
