/*
 * Implements transactions: writes gather in memory, reads see them before the stored data, and a
 * commit turns them into one request to the write channel. Set, SetEntry and Delete all go through
 * modify, which validates an entry, charges its size and files it under its key's fingerprint.
 * Commit and CommitWith share commitAndSend, which takes the commit timestamp, stamps the entries
 * and queues them; they differ in who waits for the write. Discard ends a transaction on either
 * path, and iterators must be closed before it.
 */
#include "fendra/txn.h"

#include <algorithm>
#include <thread>

#include "fendra/db_impl.h"
#include "fendra/errors.h"
#include "fendra/meta.h"
#include "fendra/txn_internal.h"
#include "fendra/value_log.h"
#include "fendra/y/assert.h"
#include "fendra/y/hex_dump.h"
#include "fendra/y/keys.h"
#include "fendra/y/quote.h"

namespace fendra {

namespace {

// The meta bits a caller may set on an entry; the others are the engine's
// own (value-log pointers, transaction marks) and are cleared.
constexpr uint8_t callerMetaBits = bitDelete | bitDiscardEarlierVersions | bitMergeEntry;

// The transaction-finish marker's key and value at most: the versioned
// marker key and a commit timestamp of up to 20 decimal digits.
constexpr size_t markerKeySize = txnKey.size() + y::kTsSize;
constexpr size_t markerMaxValueSize = 20;

}  // namespace

// The message gives the full size but dumps at most the first 1024 bytes.
Status exceedsSize(std::string_view prefix, int64_t max, std::string_view bytes) {
  return Status::Errorf("{} with size {} exceeded {} limit. {}:\n{}", prefix, bytes.size(), max,
                        prefix, y::HexDump(bytes.substr(0, 1024)));
}

// The counters start with the finish marker already charged (count is 1, not 0), so the marker
// that commitAndSend adds cannot push a full transaction over the limits. A managed transaction
// gets no read timestamp here.
Txn::Txn(dbImpl* db, bool update, bool isManaged)
    : count(1), db(db), update(update && !db->options().ReadOnly) {
  // The marker's share of the request, reserved from the start.
  size = static_cast<int64_t>(txnKey.size()) + 10;
  pipelineSize = estimateEntrySize(markerKeySize, markerMaxValueSize, INT64_MAX);
  vlogBytes = vlogEntryBytes(markerKeySize, markerMaxValueSize);
  if (this->update && db->options().DetectConflicts)
    conflictKeys = std::make_shared<fingerprintSet>();
  if (!isManaged) readTs = db->oracleHandle()->readTs();
}

Txn::~Txn() { Discard(); }

Status Txn::Set(std::string key, std::string value) {
  Entry e = NewEntry(std::move(key), std::move(value));
  return modify(e);
}

Status Txn::SetEntry(Entry e) { return modify(e); }

Status Txn::Delete(std::string key) {
  Entry e;
  e.Key = std::move(key);
  e.meta = bitDelete;
  return modify(e);
}

Status DB::CheckEntry(std::string_view key, std::string_view value) {
  return impl()->checkEntry(key, value);
}

// The limits are inclusive: a key of exactly maxKeySize bytes passes, one byte more does not. An
// in-memory database also refuses values above the value threshold.
Status dbImpl::checkEntry(std::string_view key, std::string_view value) {
  if (key.empty()) return ErrEmptyKey;
  if (key.starts_with(fendraPrefix)) return ErrInvalidKey;
  if (key.size() > maxKeySize) return exceedsSize("Key", static_cast<int64_t>(maxKeySize), key);
  if (static_cast<int64_t>(value.size()) > opt.ValueLogFileSize) {
    return exceedsSize("Value", opt.ValueLogFileSize, value);
  }
  if (opt.InMemory) {
    int64_t threshold = valueThreshold();
    if (static_cast<int64_t>(value.size()) > threshold) {
      return exceedsSize("Value", threshold, value);
    }
  }
  return isBanned(key);
}

// Everything that can refuse the entry runs before the pending writes change, and checkSize comes
// last because it charges the counters. An overwrite is charged like a new entry and the replaced
// one is not refunded: setting one key three times takes count from 1 to 4.
Status Txn::modify(Entry& e) {
  if (!update) return ErrReadOnlyTxn;
  if (discarded) return ErrDiscardedTxn;
  RETURN_IF_ERROR(db->checkEntry(e.Key, e.Value));
  RETURN_IF_ERROR(checkSize(e));

  if (!db->options().managedTxns) e.version = 0;  // versions are the oracle's to give
  e.meta &= callerMetaBits;
  const uint64_t fp = keyFingerprint(e.Key);
  if (conflictKeys) conflictKeys->insert(fp);

  Entry* existing = findPending(e.Key, fp);
  if (existing == nullptr) {
    std::deque<Entry>& entries = pending();
    AssertTrue(entries.size() < UINT32_MAX);
    entries.push_back(std::move(e));
    // Positions are stored from 1: the first entry is filed as 1, and findPending subtracts 1 to
    // index the deque.
    pendingWrites.Insert(fp, static_cast<uint32_t>(entries.size()));
    return OkStatus();
  }
  // Writes of one key at different versions must both reach the database, so the earlier one moves
  // aside: version 5 followed by version 7 leaves 5 in duplicateWrites and 7 pending. Without
  // managed transactions both versions are 0 here, and the later write simply replaces the
  // earlier.
  if (existing->version != e.version) duplicateWrites.push_back(std::move(*existing));
  *existing = std::move(e);
  return OkStatus();
}

Entry* Txn::findPending(std::string_view key, uint64_t fp) {
  // Different keys can share a fingerprint, so the key itself decides the match.
  uint32_t* pos = pendingWrites.Find(fp, [&](uint32_t p) { return pending()[p - 1].Key == key; });
  return pos == nullptr ? nullptr : &pending()[*pos - 1];
}

// Adds one entry to c, or returns ErrTxnTooBig and leaves c as it was, since c is assigned only
// after every limit has passed. Reaching a batch limit already counts as too big: with
// maxBatchCount 10 and the count starting at 1, eight entries fit and the ninth is refused.
Status Txn::grow(sizeCounts& c, Entry& e) const {
  const Options& opt = db->options();
  const int64_t est = e.estimateSizeAndSetThreshold(db->valueThreshold());
  const int64_t newCount = c.count + 1;
  const int64_t newSize = c.size + est + 10;
  if (newCount >= opt.maxBatchCount || newSize >= opt.maxBatchSize) return ErrTxnTooBig;
  // The write pipeline counts versioned keys and the marker as it really
  // is, which for a few entries can exceed the estimate above by a few
  // bytes; and the value log takes a request only if it fits its offsets.
  const int64_t newPipelineSize = c.pipelineSize + est + static_cast<int64_t>(y::kTsSize);
  if (newPipelineSize >= opt.maxBatchSize) return ErrTxnTooBig;
  const int64_t newVlogBytes =
      c.vlogBytes + vlogEntryBytes(e.Key.size() + y::kTsSize, e.Value.size());
  if (!opt.InMemory && newVlogBytes > db->vlogRequestLimit()) return ErrTxnTooBig;
  c = {newCount, newSize, newPipelineSize, newVlogBytes};
  return OkStatus();
}

Status Txn::checkSize(Entry& e) {
  sizeCounts c = counts();
  RETURN_IF_ERROR(grow(c, e));
  count = c.count;
  size = c.size;
  pipelineSize = c.pipelineSize;
  vlogBytes = c.vlogBytes;
  return OkStatus();
}

// Tries the whole group against a copy of the counters, each entry on top of the ones before it.
// Nothing is charged to the transaction; modify still does that for each write.
bool Txn::fits(std::span<Entry> group) const {
  sizeCounts c = counts();
  for (Entry& e : group) {
    if (!grow(c, e).ok()) return false;
  }
  return true;
}

// A read-only transaction records nothing.
void Txn::addReadKey(uint64_t fp) {
  if (!update) return;
  MutexLock l(readsLock);
  reads.push_back(fp);
}

// Looks in the transaction's own writes first, then in the database as of readTs. Deleted and
// expired entries count as not found in both places, so a pending delete hides a stored version
// without a lookup.
StatusOr<std::unique_ptr<Item>> Txn::Get(std::string_view key) {
  if (key.empty()) return ErrEmptyKey;
  if (discarded) return ErrDiscardedTxn;
  RETURN_IF_ERROR(db->isBanned(key));

  // An item is made only for a key that is found: a miss costs no
  // allocation.
  auto newItem = [&] {
    auto item = std::make_unique<Item>();
    item->txn = this;
    item->db = db;
    item->key.assign(key);
    return item;
  };
  if (update) {
    const uint64_t fp = keyFingerprint(key);
    if (const Entry* pending = findPending(key, fp); pending != nullptr) {
      const Entry& e = *pending;
      if (isDeletedOrExpired(e.meta, e.ExpiresAt)) return ErrKeyNotFound;
      // Own writes look committed at the read timestamp, value at hand.
      auto item = newItem();
      item->meta = e.meta;
      item->val = e.Value;
      item->vptr = e.Value;
      item->userMeta = e.UserMeta;
      item->expiresAt = e.ExpiresAt;
      item->version = readTs;
      item->status = prefetched;
      return item;
    }
    // Reached only when no own write answered, so reading back a pending key adds nothing to the
    // read set. It runs before the lookup, so a key that turns out to be missing is recorded too.
    addReadKey(fp);
  }

  db->oracleHandle()->waitForSnapshot(readTs);
  StatusOr<foundValue> vs = db->get(y::KeyWithTs(key, readTs));
  if (!vs.ok()) return Wrapf(vs.status(), "DB::Get key: {}", y::Quote(key));
  if (!vs->found || isDeletedOrExpired(vs->Meta, vs->ExpiresAt)) return ErrKeyNotFound;
  auto item = newItem();
  item->version = vs->Version;
  item->meta = vs->Meta;
  item->userMeta = vs->UserMeta;
  item->expiresAt = vs->ExpiresAt;
  item->vptr = std::move(vs->Value);
  return item;
}

// Repeated calls do nothing, which lets the destructor call it after a commit or an explicit
// discard, and the oracle hears of the finished read only once. An iterator still open is fatal.
void Txn::Discard() {
  if (discarded) return;
  if (numIterators.load(std::memory_order_acquire) > 0) {
    Fatal("Unclosed iterator at time of Txn.Discard.");
  }
  discarded = true;
  if (!db->options().managedTxns) db->oracleHandle()->doneRead(this);
}

// A managed transaction without a commit timestamp passes if at least one pending entry has a
// version of its own.
Status Txn::commitPrecheck() {
  if (discarded) return Status::Error("Trying to commit a discarded txn");
  // Only a managed transaction can carry versions of its own.
  if (db->options().managedTxns && commitTs == 0 &&
      std::all_of(pending().begin(), pending().end(),
                  [](const Entry& e) { return e.version == 0; })) {
    return Status::Error("CommitTs cannot be zero. Please use commitAt instead");
  }
  return OkStatus();
}

StatusOr<std::function<Status()>> Txn::commitAndSend(bool senderLeads) {
  oracle* orc = db->oracleHandle();
  // Held from taking the timestamp until the request is queued, so that requests enter the write
  // channel in the order of their commit timestamps. Released in between, a later timestamp could
  // be queued first.
  MutexLock wl(orc->writeChLock);
  const std::pair<uint64_t, bool> commit = orc->newCommitTs(this);
  if (commit.second) return ErrConflict;
  const uint64_t ts = commit.first;

  bool keepTogether = true;
  // Versions are set for all entries before any entry is tagged: one entry with its own version
  // turns keepTogether off for the whole batch, and the last entry may be the one that does.
  auto setVersion = [&](Entry& e) {
    if (e.version == 0) {
      e.version = ts;
    } else {
      keepTogether = false;
    }
  };
  for (Entry& e : pending()) setVersion(e);
  for (Entry& e : duplicateWrites) setVersion(e);

  pendingWrites.clear();
  std::vector<Entry> entries;
  entries.reserve(pending().size() + duplicateWrites.size() + 1);
  auto add = [&](Entry& e) {
    // With an empty user key only the timestamp is appended, which turns e.Key into its versioned
    // form in place.
    y::AppendKeyWithTs(&e.Key, "", e.version);
    if (keepTogether) e.meta |= bitTxn;
    entries.push_back(std::move(e));
  };
  for (Entry& e : pending()) add(e);
  for (Entry& e : duplicateWrites) add(e);
  pending().clear();
  duplicateWrites.clear();

  // The marker goes last, after every entry tagged bitTxn, and closes the group. At ts 42 its
  // value is the text "42".
  if (keepTogether) {
    AssertTrue(ts != 0);
    Entry marker;
    marker.Key = y::KeyWithTs(txnKey, ts);
    marker.Value = std::to_string(ts);
    marker.meta = bitFinTxn;
    entries.push_back(std::move(marker));
  }

  // Once queued, the writer marks ts done when it has written the request.
  StatusOr<requestRef> req = db->sendToWriteCh(std::move(entries), senderLeads, ts);
  if (!req.ok()) {
    // Nothing was queued, so the writer will never finish ts; it must be marked done here.
    orc->doneCommit(ts);
    return req.status();
  }
  // Captures the database pointer and the request, not the transaction, so it can still run after
  // the Txn has been discarded or destroyed. CommitWith depends on this.
  return std::function<Status()>([db = db, r = std::move(*req), senderLeads] {
    return senderLeads ? db->writeAndWait(r.get()) : r->Wait();
  });
}

Status Txn::Commit() {
  // Checked before the precheck, so a transaction with no writes returns OK even if it was already
  // discarded.
  if (pendingWrites.empty()) {
    Discard();
    return OkStatus();
  }
  RETURN_IF_ERROR(commitPrecheck());
  // The committer waits anyway: it writes its own request when it can.
  StatusOr<std::function<Status()>> wait = commitAndSend(/*senderLeads=*/true);
  Status s = wait.ok() ? (*wait)() : wait.status();
  Discard();
  return s;
}

// Queues the writes on the calling thread and leaves the waiting to a task thread, which then runs
// the callback. Only a failed precheck calls back on the caller's thread, before this returns; a
// conflict or a failed send is delivered by the task.
void Txn::CommitWith(std::function<void(Status)> callback) {
  if (!callback) Fatal("Nil callback provided to CommitWith");
  if (pendingWrites.empty()) {
    db->startCommitTask([cb = std::move(callback)] { cb(OkStatus()); });
    Discard();
    return;
  }
  if (Status s = commitPrecheck(); !s.ok()) {
    callback(s);
    return;
  }
  StatusOr<std::function<Status()>> wait = commitAndSend(/*senderLeads=*/false);
  Discard();
  txnCb cb;
  cb.user = std::move(callback);
  if (wait.ok()) {
    cb.commit = std::move(*wait);
  } else {
    cb.err = wait.status();
  }
  db->startCommitTask([cb = std::move(cb)]() mutable { runTxnCallback(&cb); });
}

void Txn::CommitAt(uint64_t, std::function<void(Status)>) {
  Fatal("Cannot use CommitAt with managedDB=false. Use Commit instead.");
}

// An error from queueing takes precedence; otherwise commit() blocks until the write has its
// result, which goes to the user's callback.
void runTxnCallback(txnCb* cb) {
  if (cb == nullptr) Fatal("txn callback is nil");
  if (!cb->user) Fatal("Must have caught a nil callback for txn.CommitWith");
  if (!cb->err.ok()) {
    cb->user(cb->err);
  } else if (cb->commit) {
    cb->user(cb->commit());
  } else {
    cb->user(OkStatus());
  }
}

// ---- the pending-writes iterator ----

std::unique_ptr<pendingWritesIterator> Txn::newPendingWritesIterator(bool reversed) {
  if (!update || pendingWrites.empty()) return nullptr;
  // Sorts pointers rather than copies. A deque leaves its elements in place when more are pushed,
  // so the pointers survive later writes, but not the clearing done by a commit. Keys added later
  // are not seen.
  std::vector<const Entry*> entries;
  entries.reserve(pendingWrites.size());
  for (const Entry& e : pending()) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [reversed](const Entry* a, const Entry* b) {
    int c = y::CompareBytes(a->Key, b->Key);
    return reversed ? c > 0 : c < 0;
  });
  return std::make_unique<pendingWritesIterator>(std::move(entries), readTs, reversed);
}

// Ignores the timestamp in key and finds the first entry at or past the user key in the
// iteration's direction. With keys a, c and e, seeking b lands on c going forward and on a in
// reverse; if nothing qualifies, nextIdx is the number of entries.
void pendingWritesIterator::Seek(std::string_view key) {
  std::string_view user = y::ParseKey(key);
  auto first = std::partition_point(entries.begin(), entries.end(), [&](const Entry* e) {
    int c = y::CompareBytes(e->Key, user);
    return reversed ? c > 0 : c < 0;
  });
  nextIdx = static_cast<size_t>(first - entries.begin());
}

std::string_view pendingWritesIterator::Key() const {
  AssertTrue(Valid());
  // The view points into key_, so the next call to Key() invalidates it.
  key_ = y::KeyWithTs(entries[nextIdx]->Key, readTs);
  return key_;
}

y::ValueStruct pendingWritesIterator::Value() const {
  AssertTrue(Valid());
  const Entry* e = entries[nextIdx];
  y::ValueStruct v;
  v.Value = e->Value;
  v.Meta = e->meta;
  v.UserMeta = e->UserMeta;
  v.ExpiresAt = e->ExpiresAt;
  v.Version = readTs;
  return v;
}

// ---- the database's transaction entry points ----

std::unique_ptr<Txn> dbImpl::newTransaction(bool update, bool isManaged) {
  return std::unique_ptr<Txn>(new Txn(this, update, isManaged));
}

std::unique_ptr<Txn> DB::NewTransaction(bool update) {
  return impl()->newTransaction(update, false);
}

std::unique_ptr<Txn> DB::NewTransactionAt(uint64_t, bool) {
  Fatal("Cannot use NewTransactionAt with managedDB=false. Use NewTransaction instead.");
}

void DB::SetDiscardTs(uint64_t) { Fatal("Cannot use SetDiscardTs with managedDB=false."); }

Status DB::View(const std::function<Status(Txn*)>& fn) {
  if (IsClosed()) return ErrDBClosed;
  std::unique_ptr<Txn> txn =
      impl()->options().managedTxns ? NewTransactionAt(UINT64_MAX, false) : NewTransaction(false);
  Status s = fn(txn.get());
  txn->Discard();
  return s;
}

Status DB::Update(const std::function<Status(Txn*)>& fn) {
  if (IsClosed()) return ErrDBClosed;
  if (impl()->options().managedTxns) Fatal("Update can only be used with managedDB=false.");
  std::unique_ptr<Txn> txn = NewTransaction(true);
  // An error from fn drops its writes, and the caller gets that error rather than a commit status.
  if (Status s = fn(txn.get()); !s.ok()) {
    txn->Discard();
    return s;
  }
  return txn->Commit();
}

Status dbImpl::isBanned(std::string_view key) {
  if (opt.NamespaceOffset < 0) return OkStatus();
  const size_t off = static_cast<size_t>(opt.NamespaceOffset);
  // The namespace is the 8 bytes at the offset, read big-endian, and a key must go on beyond them
  // to be checked. With offset 0, an 8-byte key passes without a lookup and a 9-byte key is looked
  // up. A negative offset turns the check off.
  if (key.size() <= off + 8) return OkStatus();
  uint64_t ns = y::GetUint64BE(key.data() + off);
  ReaderLock l(bannedNamespaces.mu);
  if (bannedNamespaces.keys.contains(ns)) return ErrBannedKey;
  return OkStatus();
}

void dbImpl::startCommitTask(std::function<void()> task) {
  // Counted before the thread starts, so that a wait on commitTasks cannot miss a task that has
  // not yet run. The thread is detached, which leaves this count as the only trace of its end.
  commitTasks.Add(1);
  std::thread([this, task = std::move(task)] {
    task();
    commitTasks.Done();
  }).detach();
}

}  // namespace fendra
