// memTable: the engine's in-memory write buffer. A skiplist plus the
// write-ahead log that receives every record before the skiplist does, so
// that the memtable can be rebuilt after a crash.
//
// Write-ahead logs are named by file id: "%05d.mem" in Options.Dir (00001.mem;
// id 100000 gives 100000.mem), created at 2 × MemTableSize bytes and mapped
// whole. The arena of every memtable's skiplist holds MemTableSize plus one
// largest write request (maxBatchSize bytes, maxBatchCount nodes), so a
// request always fits once the memtable was found not full.
//
// Ownership: a memTable is owned by its references, held through
// memTableRef handles and counted on its skiplist: openMemTable and
// newMemTable return a handle, each skiplist iterator holds a reference
// too, and the last release deletes the log file (its contents are then in
// a table) and frees the memtable. A memtable given up before its contents
// reached a table (a failed open) is first marked with keepLogFile, so that
// the last release only closes the log. In ReadOnly mode the log is always
// only closed.
//
// Thread safety: Put, SyncWAL, UpdateSkipList and isFull (which reads the
// log's append offset) come from one writing task (the write pipeline, or
// replay at open before that task exists). Readers of the skiplist run
// concurrently with Put. maxVersion and the handles may be used from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/key_registry.h"
#include "fendra/log_file.h"
#include "fendra/logger.h"
#include "fendra/mem_filter.h"
#include "fendra/options.h"
#include "fendra/skl/skl.h"
#include "fendra/y/ref.h"
#include "fendra/y/status.h"
#include "fendra/y/value_struct.h"

namespace fendra {

inline constexpr std::string_view memFileExt = ".mem";

// Dir/<fid, zero-padded to 5 digits>.mem
std::string mtFilePath(const std::string& dir, uint32_t fid);

// The skiplist arena of every memtable: MemTableSize + maxBatchSize +
// maxBatchCount × MaxNodeSize. REQUIRES: checkAndSetOptions has run.
int64_t arenaSize(const Options& opt);

// What a memtable uses of the options.
struct memTableSettings {
  int64_t MemTableSize = 0;    // the skiplist or the log this full: isFull
  int64_t arenaSize = 0;       // arenaSize(opt), named when replay runs out
  int64_t ValueThreshold = 0;  // the configured one, for the level-0 byte count
  bool ReadOnly = false;       // the last release only closes the log
  bool MetricsEnabled = false;
  logHandle log;

  // REQUIRES: checkAndSetOptions has run on opt.
  static memTableSettings From(const Options& opt) {
    return {.MemTableSize = opt.MemTableSize,
            .arenaSize = fendra::arenaSize(opt),
            .ValueThreshold = opt.ValueThreshold,
            .ReadOnly = opt.ReadOnly,
            .MetricsEnabled = opt.MetricsEnabled,
            .log = logHandle(opt.Logger)};
  }
};

struct openedMemTable;
class memTable;

using memTableRef = y::Ref<memTable>;

class memTable {
 public:
  memTable(const memTable&) = delete;
  memTable& operator=(const memTable&) = delete;

  // Appends the record to the log, then (unless it is a transaction's
  // finish marker, which is only logged) inserts it into the skiplist.
  // A key longer than skl::maxKeySize is refused. REQUIRES: !isFull() was
  // seen before this write request (the arena and the log hold one more
  // request; beyond that running out is fatal).
  Status Put(std::string_view key, const y::ValueStruct& value);
  // One record of PutAll.
  struct record {
    std::string_view key;
    y::ValueStruct value;
  };
  // Put for each record, appended to the log in the order given (a
  // transaction's finish marker stays last), inserted into the skiplist in
  // key order (an equal key keeps its last record), several searches at a
  // time (Skiplist::PutMany): consecutive inserts walk mostly the same upper
  // nodes, still in the cache, and the cache misses of the lower ones
  // overlap. Every key is checked before anything is logged.
  Status PutAll(std::span<const record> records);
  // Writes the whole log mapping to stable storage (nothing once the log
  // is retired). Any thread.
  Status SyncWAL();
  // Removes the log once a table the manifest names holds every record of
  // the memtable, emptied and synced first: a crash that undoes the
  // removal (the directory is not synced) must find the log empty, never
  // holding the part of it that had been synced. Replayed, that part
  // would sit in a memtable above newer versions that later tables hold,
  // and once a compaction dropped a deletion of them (nothing older below
  // it), the value it deleted would be back. The skiplist stays readable;
  // the last release then has nothing left to remove. The flush task's,
  // once.
  Status retireLog();
  // Replays the log into the skiplist, then cuts the log after the last
  // accepted record (ErrTruncateNeeded instead when ReadOnly). A record
  // valuePresent refuses ends the replay there (see openMemTables).
  Status UpdateSkipList(const recordCheckFn& valuePresent);
  // The skiplist or the log has reached MemTableSize.
  bool isFull() const;
  // The last DecrRef closes the log instead of deleting it.
  void keepLogFile() { keepLog_.store(true, std::memory_order_relaxed); }

  // The newest version of key's user key at or below key's version, as
  // the skiplist's Get answers it, asking the filter first; hash is
  // table::Hash of the user key. Any thread.
  y::ValueStruct get(std::string_view key, uint32_t hash) const;

  skl::Skiplist* sl() const { return sl_; }
  // Null when InMemory.
  logFile* wal() const { return wal_.get(); }
  // The highest version of any key put into the skiplist. Relaxed: a
  // maximum read at any moment is as good as any other.
  uint64_t maxVersion() const { return maxVersion_.load(std::memory_order_relaxed); }

 private:
  friend StatusOr<openedMemTable> openMemTable(const Options& opt, KeyRegistry* registry,
                                               uint32_t fid, int flags, std::string path,
                                               const recordCheckFn& valuePresent);
  friend class y::Ref<memTable>;
  // Takes over the list's creation reference as the memtable's first.
  memTable(y::Ref<skl::Skiplist> sl, memTableSettings settings);
  ~memTable() = default;

  // The memtable's references are its skiplist's.
  void IncrRef() { sl_->IncrRef(); }
  void DecrRef() { sl_->DecrRef(); }

  Status logRecord(std::string_view key, const y::ValueStruct& value);
  // Into the skiplist.
  void insert(std::string_view key, const y::ValueStruct& value);
  void raiseMaxVersion(uint64_t v);
  // Into the skiplist and the filter (replay too).
  void insertKey(std::string_view key, const y::ValueStruct& value);
  // The bookkeeping of a key inserted: the highest version, the metrics.
  void noteInserted(std::string_view key, const y::ValueStruct& value);
  // Turns the filter on once the list has outgrown the caches.
  void checkFilterOn();
  // The skiplist's OnClose: releases the log, then the memtable.
  void onLastRef();

  skl::Skiplist* const sl_;  // holds the memtable's references
  std::unique_ptr<logFile> wal_;
  std::atomic<uint64_t> maxVersion_{0};
  memFilter filter_;  // every user key in the skiplist
  // Reads ask the filter only once the list has outgrown the caches: a
  // small list answers from lines already cached, where the filter's line
  // would be one more miss (a reopened database reads from an empty
  // memtable). Set once by the writer; either value gives right answers.
  static constexpr int64_t kFilterFromBytes = 256 << 10;
  std::atomic<bool> filterOn_{false};
  // Relaxed: set by the holder of a reference before it drops it; the
  // skiplist's acquire-release count orders it before onLastRef.
  std::atomic<bool> keepLog_{false};
  const memTableSettings settings_;
  std::string buf_;  // record encoding scratch of the writing task
};

struct openedMemTable {
  memTableRef mt;
  bool newFile;  // the log was just created (always true InMemory)
};

// Opens the memtable of file fid with the open(2) flags (O_RDWR for an
// existing log, O_RDONLY when ReadOnly, O_CREAT | O_RDWR for a new one) and
// replays an existing log. path is the log's name as found on disk ("7.mem"
// holds id 7 as well as "00007.mem"); empty means the canonical name.
StatusOr<openedMemTable> openMemTable(const Options& opt, KeyRegistry* registry, uint32_t fid,
                                      int flags, std::string path = {},
                                      const recordCheckFn& valuePresent = {});

// The next memtable: a new log with id *nextMemFid, which advances.
StatusOr<memTableRef> newMemTable(const Options& opt, KeyRegistry* registry, uint32_t* nextMemFid);

struct openedMemTables {
  std::vector<memTableRef> imm;  // non-empty memtables, oldest first
  uint32_t nextMemFid = 1;       // one past the largest fid found
};

// Gives up memtables whose contents never reached a table, keeping their
// logs for the next open, and empties mts.
void releaseKeepingLogs(std::vector<memTableRef>& mts);

// Rebuilds every memtable left in Dir, in fid order. Empty ones are
// released at once (their logs deleted; a zero-length log is removed in
// read-write mode and skipped in ReadOnly mode).
//
// valuePresent tells whether the value-log record a log record points to
// survived. Without SyncWrites a crash can keep a log's record and lose the
// value-log bytes it points to (the two files reach the disk apart): each
// log's replay ends at its first record whose value is gone, as at a torn
// tail, instead of leaving a key that can never be read.
StatusOr<openedMemTables> openMemTables(const Options& opt, KeyRegistry* registry,
                                        const recordCheckFn& valuePresent = {});

}  // namespace fendra
