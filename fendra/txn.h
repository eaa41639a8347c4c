// Txn: the engine's unit of reading and writing.
//
// Every read sees the snapshot of the transaction's read timestamp: the
// newest version at or below it. The timestamp is taken when the
// transaction is created; its first look into the database (Get, an
// iterator) waits until every commit at or below it has finished writing,
// so a transaction that only writes never waits for others. Writes are
// buffered in the transaction and become visible to others only when it
// commits, all at once, at one commit timestamp from the oracle. Update
// transactions are optimistic: nothing is locked while they run, and a
// commit fails with ErrConflict when the transaction read a key that
// another transaction wrote and committed after this one's snapshot.
// Write-only transactions never conflict.
//
// A commit becomes one write request: the pending entries with the commit
// timestamp appended to every key, each marked bitTxn, and last the
// transaction-finish marker ("!fendra!txn" at the commit timestamp, the
// timestamp in decimal as its value, bitFinTxn alone). Log replay applies a
// transaction only up to a matching marker, so a commit is replayed whole
// or not at all.
//
// Size: a transaction accepts entries while the request it becomes stays
// within the write pipeline's limits: fewer than maxBatchCount entries,
// fewer than maxBatchSize estimated bytes, and (on disk) no more
// value-log bytes than a request may take; the marker's share is counted
// from the start. What checkSize accepts, the pipeline never refuses for
// size.
//
// Ownership: an entry handed to the transaction (SetEntry, or made by Set
// and Delete) belongs to it; its key and value are moved in, not copied.
// A transaction must be discarded (or destroyed) before its database is
// destroyed.
//
// Thread safety: one user at a time, except that several readers (Get) may
// run at once: the only state they change, reads, is guarded by readsLock.
// Writes, commits and Discard must not run beside anything else on the same
// transaction. Many transactions run concurrently; they meet only in the
// oracle.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/entry.h"
#include "fendra/item.h"
#include "fendra/iterator.h"
#include "fendra/y/fingerprint_table.h"
#include "fendra/y/mutex.h"
#include "fendra/y/status.h"

namespace fendra {

class dbImpl;
class oracle;
class pendingWritesIterator;

// The longest user key a transaction accepts.
inline constexpr size_t maxKeySize = 65000;

class Txn {
 public:
  ~Txn();  // discards
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  uint64_t ReadTs() const { return readTs; }

  Status Set(std::string key, std::string value);
  // The entry's version (outside managed mode) and its meta bits other
  // than bitDelete, bitDiscardEarlierVersions and bitMergeEntry are the
  // engine's to set: they are cleared.
  Status SetEntry(Entry e);
  Status Delete(std::string key);

  // The newest version of key at or below the read timestamp; this
  // transaction's own pending write of key first. ErrKeyNotFound when there
  // is none or it is deleted or expired.
  StatusOr<std::unique_ptr<Item>> Get(std::string_view key);

  // Commits and waits until the write pipeline has written the request.
  // Without pending writes: discards and succeeds. A failed precheck leaves
  // the transaction open; every other outcome discards it.
  Status Commit();
  // Commits without waiting; callback gets the outcome in another task
  // (in the calling task only when the precheck fails).
  void CommitWith(std::function<void(Status)> callback);
  // Ends the transaction (idempotent).
  void Discard();
  // Managed mode, which is not built: always fatal.
  [[noreturn]] void CommitAt(uint64_t commitTs, std::function<void(Status)> callback);

  // An iterator over what the transaction sees (iterator.h); it must be
  // closed before the transaction is discarded. Fatal on a discarded
  // transaction or a closed database.
  std::unique_ptr<Iterator> NewIterator(const IteratorOptions& opt);
  // Every version of exactly key: NewIterator with key as the whole-key
  // prefix and AllVersions. opt.Prefix must be empty (fatal otherwise).
  std::unique_ptr<Iterator> NewKeyIterator(std::string_view key, IteratorOptions opt = {});

 private:
  // The engine's layers reach a transaction's state; users do not.
  friend class dbImpl;
  friend class oracle;
  friend class WriteBatch;
  friend class Iterator;
  friend class txnTestPeer;  // the tests' window on the state below
  Txn(dbImpl* db, bool update, bool isManaged);

  // Records a read key by its fingerprint (update transactions only).
  void addReadKey(uint64_t fp);
  // Buffers e after the checks of a write; on any error e is left as it
  // was (but for its captured value threshold) and the transaction too.
  Status modify(Entry& e);
  // The pending writes sorted by key (descending when reversed), as if
  // committed at the read timestamp; null for a read-only transaction or
  // when nothing is pending.
  std::unique_ptr<pendingWritesIterator> newPendingWritesIterator(bool reversed);

  uint64_t readTs = 0;
  uint64_t commitTs = 0;  // managed mode only
  int64_t size = 0;
  int64_t count = 0;
  dbImpl* const db;
  Mutex readsLock;
  std::vector<uint64_t> reads FENDRA_GUARDED_BY(readsLock);  // read-key fingerprints, in read order
  // Written-key fingerprints; update transactions with DetectConflicts.
  std::shared_ptr<y::fingerprintSet> conflictKeys;
  // The latest write of each key, in the order of each key's first write
  // (a deque: entries keep their addresses while more are added, for the
  // pending-writes iterator); pendingWrites indexes them by key
  // fingerprint, with position + 1 as the value.
  // Made on the first write: an empty deque already allocates its map and
  // a first chunk, which every read-only transaction would pay for.
  std::optional<std::deque<Entry>> pendingEntries;
  std::deque<Entry>& pending() {
    if (!pendingEntries) pendingEntries.emplace();
    return *pendingEntries;
  }
  y::fingerprintTable pendingWrites;
  // The pending entry of key (fingerprint fp), or null.
  Entry* findPending(std::string_view key, uint64_t fp);
  std::vector<Entry> duplicateWrites;  // managed mode: earlier writes of other versions
  // Iterators open on the transaction. Acquire in Discard, release by the
  // iterators: a Close on another thread is seen before the check.
  std::atomic<int32_t> numIterators{0};
  bool discarded = false;
  bool doneRead = false;
  const bool update;

  // The size counts of the request a transaction becomes (see Size above).
  struct sizeCounts {
    int64_t count = 0;
    int64_t size = 0;
    int64_t pipelineSize = 0;
    int64_t vlogBytes = 0;
  };
  sizeCounts counts() const { return {count, size, pipelineSize, vlogBytes}; }
  // Adds e to c, or ErrTxnTooBig (c unchanged) when the request would no
  // longer fit.
  Status grow(sizeCounts& c, Entry& e) const;
  Status checkSize(Entry& e);
  // Whether every entry of group still fits beside the pending writes.
  // Changes nothing but the entries' captured value thresholds.
  bool fits(std::span<Entry> group) const;
  Status commitPrecheck();
  // Takes the commit timestamp and queues the request; the returned
  // function waits for the write and must be called exactly once.
  StatusOr<std::function<Status()>> commitAndSend(bool senderLeads);

  // Beside size: the request's size counted as the write pipeline counts
  // it, and its value-log bytes as the value log counts them.
  int64_t pipelineSize = 0;
  int64_t vlogBytes = 0;
};

}  // namespace fendra
