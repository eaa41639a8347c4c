#include "fendra/write_batch.h"

#include "fendra/db_impl.h"
#include "fendra/meta.h"
#include "fendra/txn.h"
#include "fendra/y/assert.h"
#include "fendra/y/errors.h"

namespace fendra {

namespace {

constexpr int defaultMaxPendingTxns = 16;

}  // namespace

std::unique_ptr<WriteBatch> DB::NewWriteBatch() {
  if (impl()->options().managedTxns) {
    Fatal("cannot use NewWriteBatch in managed mode. Use NewWriteBatchAt instead");
  }
  return impl()->newWriteBatch(false);
}

std::unique_ptr<WriteBatch> dbImpl::newWriteBatch(bool isManaged) {
  return std::unique_ptr<WriteBatch>(new WriteBatch(this, isManaged));
}

WriteBatch::WriteBatch(dbImpl* db, bool isManaged)
    : txn(db->newTransaction(true, isManaged)),
      db(db),
      throttle(std::make_shared<y::Throttle>(defaultMaxPendingTxns)),
      isManaged(isManaged) {}

WriteBatch::~WriteBatch() { Cancel(); }

void WriteBatch::SetMaxPendingTxns(int max) {
  MutexLock l(errMu);
  throttle = std::make_shared<y::Throttle>(max);
}

Status WriteBatch::Error() const {
  MutexLock l(errMu);
  return err;
}

void WriteBatch::setError(const Status& e) {
  MutexLock l(errMu);
  if (err.ok()) err = e;
}

std::shared_ptr<y::Throttle> WriteBatch::currentThrottle() const {
  MutexLock l(errMu);
  return throttle;
}

void WriteBatch::callback(y::Throttle* admitted, const Status& e) {
  if (!e.ok()) setError(e);
  // Last: once every commit has reported, Flush may return and the batch
  // go away.
  admitted->Done(e);
}

Status WriteBatch::SetEntry(Entry e) {
  MutexLock l(mu);
  return handleEntry(e);
}

Status WriteBatch::Set(std::string key, std::string value) {
  Entry e = NewEntry(std::move(key), std::move(value));
  MutexLock l(mu);
  return handleEntry(e);
}

Status WriteBatch::Delete(std::string key) {
  Entry e;
  e.Key = std::move(key);
  e.meta = bitDelete;
  MutexLock l(mu);
  return handleEntry(e);
}

Status WriteBatch::SetEntries(std::span<Entry> group) {
  MutexLock l(mu);
  // A transaction holds the marker alone (count 1) until its first entry.
  if (txn->count > 1 && !txn->fits(group)) RETURN_IF_ERROR(commit());
  for (Entry& e : group) RETURN_IF_ERROR(handleEntry(e));
  return OkStatus();
}

Status WriteBatch::handleEntry(Entry& e) {
  Status s = txn->modify(e);
  if (!Is(s, ErrTxnTooBig)) return s;
  // The transaction is full: commit it and try again in the next one.
  RETURN_IF_ERROR(commit());
  s = txn->modify(e);
  if (!s.ok()) {
    // Too big even for an empty transaction: no later entry can be trusted
    // to follow it, so the batch fails for good.
    setError(s);
    return s;
  }
  return OkStatus();
}

Status WriteBatch::commit() {
  if (Status e = Error(); !e.ok()) return e;
  if (finished) return y::ErrCommitAfterFinish;
  // The commit reports to the throttle that admits it, even if the batch's
  // throttle were replaced meanwhile.
  std::shared_ptr<y::Throttle> th = currentThrottle();
  if (Status s = th->Do(); !s.ok()) {
    setError(s);
    return s;
  }
  txn->CommitWith([this, th](Status e) { callback(th.get(), e); });
  // Taking the next read timestamp waits for the commit just queued: it
  // holds the newest commit timestamp.
  txn = db->newTransaction(true, isManaged);
  txn->commitTs = commitTs;
  return Error();
}

Status WriteBatch::Flush() {
  {
    MutexLock l(mu);
    RETURN_IF_ERROR(commit());
    finished = true;
    txn->Discard();
  }
  Status finishErr = currentThrottle()->Finish();
  Status stored = Error();
  if (!finishErr.ok()) {
    if (!stored.ok()) {
      return Status::ErrorWithCause(fmt::format("wb.err: {} err: {}", stored, finishErr),
                                    finishErr);
    }
    return finishErr;
  }
  return stored;
}

void WriteBatch::Cancel() {
  MutexLock l(mu);
  finished = true;
  if (Status s = currentThrottle()->Finish(); !s.ok()) {
    db->options().Errorf("WatchBatch.Cancel error while finishing: {}", s);
  }
  txn->Discard();
}

}  // namespace fendra
