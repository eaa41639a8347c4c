// oracle: the single authority over timestamps.
//
// Every version of a key is the commit timestamp of the transaction that
// wrote it. The oracle hands every transaction a read timestamp (its
// snapshot: it reads versions at or below it), hands every committing update
// transaction the next commit timestamp, and rejects a commit that read a key
// which another transaction wrote and committed after the reader's snapshot
// (optimistic concurrency). It also tells compaction below which timestamp no
// open reader needs old versions (discardAtOrBelow).
//
// Two watermarks carry the state that moves asynchronously: readMark tracks
// open readers by read timestamp, txnMark commits in flight by commit
// timestamp. A snapshot is stable once txnMark has passed it: every commit
// that got a timestamp at or below it has finished writing.
//
// Conflict detection never compares key bytes: keys are 64-bit fingerprints
// (keyFingerprint). Two keys with the same fingerprint count as one key; a
// false conflict costs a retry, never a wrong result.
//
// Invariants: nextTxnTs only grows, by exactly one per commit timestamp
// handed out and per incrementNextTs; a conflicting commit consumes none.
// Both watermarks receive their begins in non-decreasing order, because
// both begins happen under `mu` in timestamp order. lastCleanupTs only
// grows, and no commit timestamp is ever below it.
//
// writeChLock comes before mu (fendra/lock_order.h): a committing
// transaction holds writeChLock from taking its commit timestamp until its
// write request is queued, so requests reach the write pipeline in
// commit-timestamp order. No oracle lock is held while waiting on a
// watermark.
//
// Thread safety: every method may be called from any thread. `mu` guards
// nextTxnTs, discardTs, committedTxns and lastCleanupTs. The fields of a
// transaction the oracle reads and writes (reads, conflictKeys, doneRead)
// belong to the transaction's single user, who is the caller.
//
// Lifecycle: Stop (or destruction) ends every wait on the watermarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "fendra/options.h"
#include "fendra/y/fingerprint_table.h"
#include "fendra/y/mutex.h"
#include "fendra/y/watermark.h"

namespace fendra {

class Txn;

// The fingerprint of a user key for conflict detection: XXH3, 64 bits,
// seed 0. Used for read keys and written keys alike.
uint64_t keyFingerprint(std::string_view key);

// A set of key fingerprints. A committing transaction's set is shared with
// the oracle's history and never changes afterwards.
using fingerprintSet = y::fingerprintSet;

// An update transaction that committed recently enough to conflict with a
// reader still open.
struct committedTxn {
  uint64_t ts = 0;
  std::shared_ptr<const fingerprintSet> conflictKeys;
};

class oracle {
 public:
  // newOracle: nextTxnTs starts at 0; the database seeds it after
  // replaying its logs.
  explicit oracle(const Options& opt);
  ~oracle();
  oracle(const oracle&) = delete;
  oracle& operator=(const oracle&) = delete;

  // Ends every wait on both watermarks, now and later (idempotent).
  void Stop();

  // The read timestamp for a new transaction: nextTxnTs - 1, registered in
  // readMark. Commits at or below it may still be in flight: the snapshot
  // is stable only after waitForSnapshot.
  uint64_t readTs() FENDRA_EXCLUDES(mu);
  // Returns once every commit at or below readTs has finished writing, at
  // once when none is in flight (one atomic load). A transaction calls it
  // before its first look into the database rather than when it is
  // created: a transaction that only writes then never waits for the
  // commits ahead of it, so concurrent committers can share a group commit
  // instead of each waiting out the previous group. Nothing it reads
  // differs: every read still waits for the same snapshot. No-op in
  // managed mode.
  void waitForSnapshot(uint64_t readTs);

  // The commit timestamp for txn and no conflict, or (0, true) when txn
  // read a key that a transaction committed after txn's snapshot wrote.
  // Releases txn's read mark and remembers its written keys.
  std::pair<uint64_t, bool> newCommitTs(Txn* txn) FENDRA_REQUIRES(writeChLock) FENDRA_EXCLUDES(mu);

  // Releases txn's read mark, once per transaction.
  void doneRead(Txn* txn);
  // The write of the commit at commitTs finished (or was never queued).
  void doneCommit(uint64_t commitTs);
  // doneCommit for each, under one lock of the mark.
  void doneCommits(const std::vector<uint64_t>& commitTs);

  void incrementNextTs() FENDRA_EXCLUDES(mu);
  // Managed mode only.
  void setDiscardTs(uint64_t ts) FENDRA_EXCLUDES(mu);
  // No open reader reads below this timestamp: older versions that a newer
  // version at or below it hides may be dropped.
  uint64_t discardAtOrBelow() FENDRA_EXCLUDES(mu);

  // Seeding at open.
  void setNextTxnTs(uint64_t ts) FENDRA_EXCLUDES(mu);
  uint64_t nextTs() FENDRA_EXCLUDES(mu);
  // The length of the conflict history (for reports and tests).
  size_t numCommittedTxns() FENDRA_EXCLUDES(mu);

  const bool isManaged;
  const bool detectConflicts;
  Mutex writeChLock FENDRA_ACQUIRED_BEFORE(mu);
  Mutex mu;

  y::WaterMark txnMark{"fendra.TxnTimestamp"};
  y::WaterMark readMark{"fendra.PendingReads"};

 private:
  bool hasConflict(Txn* txn) FENDRA_REQUIRES(mu);
  // Drops history that no open reader can conflict with.
  void cleanupCommittedTransactions() FENDRA_REQUIRES(mu);

  uint64_t nextTxnTs FENDRA_GUARDED_BY(mu) = 0;
  uint64_t discardTs FENDRA_GUARDED_BY(mu) = 0;
  std::vector<committedTxn> committedTxns FENDRA_GUARDED_BY(mu);
  uint64_t lastCleanupTs FENDRA_GUARDED_BY(mu) = 0;
};

}  // namespace fendra
