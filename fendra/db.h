// DB: an open database, the engine's API for its users.
//
// Open prepares and locks the directories, replays what a previous run left
// (manifest, key registry, write-ahead logs), opens the levels and the value
// log, and starts the background tasks. Close stops them in a fixed order,
// flushes the last memtable and releases every file and lock; destroying an
// open DB closes it.
//
// Reading and writing go through transactions (NewTransaction, View,
// Update) and write batches (NewWriteBatch). Transactions, write batches
// and the items read through them must be finished before the DB is
// destroyed.
//
// Thread safety: every method may be called from any thread, except that
// Open and Close must not run concurrently with other calls on the same
// handle.
//
// The engine's internals (write pipeline, levels, value log) live behind
// fendra/db_impl.h; this header shows only what users call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/errors.h"
#include "fendra/item.h"
#include "fendra/levels_info.h"
#include "fendra/options.h"
#include "fendra/subscription.h"
#include "fendra/txn.h"
#include "fendra/write_batch.h"
#include "fendra/y/cache_metrics.h"
#include "fendra/y/status.h"

namespace fendra {

class dbImpl;

class DB {
 public:
  // A failed open returns no handle: whatever it did is undone.
  static StatusOr<std::unique_ptr<DB>> Open(const Options& opt);
  virtual ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Only the first call does the work; later calls return its result.
  Status Close();
  bool IsClosed() const;

  // The highest version in the memtables and tables.
  uint64_t MaxVersion();
  Options Opts() const;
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

  // Reclaims value-log space: rewrites the live values of the value-log
  // file with the most discarded bytes, when at least discardRatio of it
  // is garbage, and deletes the file. One file per call; call it again
  // until it reports ErrNoRewrite (also when the picked file holds a value
  // that an open reader may still need; it is kept for a later call).
  // ErrInvalidRequest unless 0 < ratio < 1; ErrRejected while another
  // collection runs or the database closes; ErrGCInMemoryMode in memory;
  // ErrGCReadOnlyMode when opened ReadOnly.
  Status RunValueLogGC(double discardRatio);

  // Every pair stored from now on whose key starts with one of prefixes
  // (every key when empty), buffered up to maxBufferBytes of keys and
  // values for the consumer (see fendra/subscription.h). A snapshot taken
  // after subscribing sees every commit the subscription misses.
  // ErrInvalidRequest for a buffer of no bytes; ErrSubscriptionClosed once
  // the database closes.
  StatusOr<std::unique_ptr<Subscription>> Subscribe(std::vector<std::string> prefixes,
                                                    int64_t maxBufferBytes);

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

 protected:
  DB() = default;
  dbImpl* impl();
  const dbImpl* impl() const;
};

}  // namespace fendra
