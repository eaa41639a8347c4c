#include "fendra/oracle.h"

#include <xxhash.h>

#include "fendra/txn.h"
#include "fendra/y/assert.h"

namespace fendra {

uint64_t keyFingerprint(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

oracle::oracle(const Options& opt)
    : isManaged(opt.managedTxns), detectConflicts(opt.DetectConflicts) {}

oracle::~oracle() { Stop(); }

void oracle::Stop() {
  txnMark.Stop();
  readMark.Stop();
}

uint64_t oracle::readTs() {
  if (isManaged) Fatal("ReadTs should not be retrieved for managed DB");
  MutexLock l(mu);
  const uint64_t ts = nextTxnTs - 1;
  readMark.Begin(ts);
  return ts;
}

void oracle::waitForSnapshot(uint64_t readTs) {
  if (isManaged) return;
  // Stopping the oracle ends the wait: a database that is closing refuses
  // the reads anyway.
  txnMark.WaitForMark(readTs).IgnoreError();
}

bool oracle::hasConflict(Txn* txn) {
  MutexLock rl(txn->readsLock);
  if (txn->reads.empty()) return false;
  for (const committedTxn& c : committedTxns) {
    // Committed inside the snapshot: the transaction saw its writes.
    if (c.ts <= txn->readTs) continue;
    for (uint64_t ro : txn->reads) {
      if (c.conflictKeys->contains(ro)) return true;
    }
  }
  return false;
}

std::pair<uint64_t, bool> oracle::newCommitTs(Txn* txn) {
  MutexLock l(mu);
  if (hasConflict(txn)) return {0, true};

  uint64_t ts;
  if (!isManaged) {
    // The transaction's own read ends here, after its conflict check and
    // before the pruning, which may then drop what only it could need.
    doneRead(txn);
    cleanupCommittedTransactions();
    ts = nextTxnTs++;
    txnMark.Begin(ts);
  } else {
    ts = txn->commitTs;
  }
  AssertTrue(ts >= lastCleanupTs);
  if (detectConflicts) committedTxns.push_back(committedTxn{ts, txn->conflictKeys});
  return {ts, false};
}

void oracle::doneRead(Txn* txn) {
  if (txn->doneRead) return;
  txn->doneRead = true;
  readMark.Done(txn->readTs);
}

void oracle::doneCommit(uint64_t commitTs) {
  if (isManaged) return;
  txnMark.Done(commitTs);
}

void oracle::doneCommits(const std::vector<uint64_t>& commitTs) {
  if (isManaged || commitTs.empty()) return;
  txnMark.DoneMany(commitTs);
}

void oracle::cleanupCommittedTransactions() {
  if (!detectConflicts) return;
  uint64_t maxReadTs = isManaged ? discardTs : readMark.DoneUntil();
  AssertTrue(maxReadTs >= lastCleanupTs);
  if (maxReadTs == lastCleanupTs) return;
  lastCleanupTs = maxReadTs;
  // Every reader still open reads above maxReadTs, so hasConflict skips
  // these entries for all of them.
  std::erase_if(committedTxns, [maxReadTs](const committedTxn& c) { return c.ts <= maxReadTs; });
}

void oracle::incrementNextTs() {
  MutexLock l(mu);
  ++nextTxnTs;
}

void oracle::setDiscardTs(uint64_t ts) {
  MutexLock l(mu);
  discardTs = ts;
  cleanupCommittedTransactions();
}

uint64_t oracle::discardAtOrBelow() {
  if (isManaged) {
    MutexLock l(mu);
    return discardTs;
  }
  return readMark.DoneUntil();
}

void oracle::setNextTxnTs(uint64_t ts) {
  MutexLock l(mu);
  nextTxnTs = ts;
}

uint64_t oracle::nextTs() {
  MutexLock l(mu);
  return nextTxnTs;
}

size_t oracle::numCommittedTxns() {
  MutexLock l(mu);
  return committedTxns.size();
}

}  // namespace fendra
