// WriteBatch: writes any number of entries with the throughput of large
// transactions, without the caller sizing them.
//
// The batch fills one update transaction at a time. When the next entry
// would make it too big, the batch commits it without waiting for the write
// and starts another; a Throttle bounds the commits in flight (16 unless
// SetMaxPendingTxns says otherwise) and collects their errors. Flush
// commits the last transaction and returns once every commit of the batch
// has been written.
//
// Atomicity: each committed transaction is atomic, the batch as a whole is
// not; Cancel drops only the entries not yet committed. SetEntries keeps a
// group of entries in one transaction: it commits the current transaction
// first when the group does not fit beside it, so the batch cuts only
// between groups, unless a group is too big even for an empty transaction
// (then that group alone is split wherever it fills one).
//
// Errors: an entry the transaction refuses for any reason but size is
// refused alone and the batch stays usable. An entry too large even for an
// empty transaction, or a commit that failed, makes the batch failed for
// good: the error is sticky, returned by every later commit, by Flush and by
// Error. Entries are then accepted only until the current transaction
// fills. A batch is finished by Flush or Cancel and is not reused.
//
// Thread safety: every operation may be called from any thread; all but
// Error and SetMaxPendingTxns hold the batch lock `mu` for their whole run.
// Commit callbacks run in other tasks and touch only the sticky error and
// the throttle, under errMu; mu comes before errMu (fendra/lock_order.h).
//
// Lifetime: destroying a batch cancels it (waiting for its commits); it
// must be finished or destroyed before its database is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fendra/entry.h"
#include "fendra/y/mutex.h"
#include "fendra/y/status.h"
#include "fendra/y/throttle.h"

namespace fendra {

class dbImpl;
class Txn;

class WriteBatch {
 public:
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  Status SetEntry(Entry e) FENDRA_EXCLUDES(mu);
  Status Set(std::string key, std::string value) FENDRA_EXCLUDES(mu);
  Status Delete(std::string key) FENDRA_EXCLUDES(mu);
  // Every entry of group, in order, in one transaction where it fits in
  // one (see Atomicity). Stops at the first entry refused: the entries
  // before it stay in the batch. The entries are moved from.
  Status SetEntries(std::span<Entry> group) FENDRA_EXCLUDES(mu);

  // Commits what is pending and waits for every commit of the batch.
  Status Flush() FENDRA_EXCLUDES(mu);
  // Finishes the batch without committing what is pending; waits for the
  // commits in flight. Safe after Flush.
  void Cancel() FENDRA_EXCLUDES(mu);
  // The sticky error, or OK.
  Status Error() const FENDRA_EXCLUDES(errMu);
  // At most max commits in flight. Call before the first commit.
  void SetMaxPendingTxns(int max) FENDRA_EXCLUDES(errMu);

 private:
  friend class dbImpl;
  WriteBatch(dbImpl* db, bool isManaged);

  Status handleEntry(Entry& e) FENDRA_REQUIRES(mu);
  Status commit() FENDRA_REQUIRES(mu);
  // Reports a finished commit to the throttle that admitted it.
  void callback(y::Throttle* admitted, const Status& err) FENDRA_EXCLUDES(errMu);
  // Stores err unless an error is stored already (the first one stays).
  void setError(const Status& err) FENDRA_EXCLUDES(errMu);
  std::shared_ptr<y::Throttle> currentThrottle() const FENDRA_EXCLUDES(errMu);

  Mutex mu FENDRA_ACQUIRED_BEFORE(errMu);
  std::unique_ptr<Txn> txn FENDRA_GUARDED_BY(mu);
  dbImpl* const db;
  mutable Mutex errMu;
  std::shared_ptr<y::Throttle> throttle FENDRA_GUARDED_BY(errMu);
  Status err FENDRA_GUARDED_BY(errMu);
  const bool isManaged;
  uint64_t commitTs = 0;  // managed mode only
  bool finished FENDRA_GUARDED_BY(mu) = false;
};

}  // namespace fendra
