/*
 * Turns a merged stream of versioned keys into the items a transaction may see. Seek positions the
 * stream and prepares a batch, and Next then takes one queued item and prepares one more, so the
 * stream runs ahead of the caller. Items circulate from waste through fill into data, become
 * current and return to waste, while items_ owns them throughout. An item with a running read must
 * be waited for before it is refilled or destroyed.
 */
#include "fendra/iterator.h"

#include "fendra/db_impl.h"
#include "fendra/meta.h"
#include "fendra/table/merge_iterator.h"
#include "fendra/table/skl_iterator.h"
#include "fendra/txn.h"
#include "fendra/txn_internal.h"
#include "fendra/value_pointer.h"
#include "fendra/y/assert.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {

void Iterator::list::push(fendra::Item* i) {
  i->next = nullptr;
  if (tail == nullptr) {
    head = tail = i;
    return;
  }
  tail->next = i;
  tail = i;
}

fendra::Item* Iterator::list::pop() {
  fendra::Item* i = head;
  if (i == nullptr) return nullptr;
  head = i->next;
  // push tells an empty queue by its tail, so a stale tail would link new items behind one already
  // taken out.
  if (head == nullptr) tail = nullptr;
  i->next = nullptr;
  return i;
}

std::unique_ptr<Iterator> Txn::NewIterator(const IteratorOptions& opt) {
  if (discarded) Fatal(ErrDiscardedTxn.message());
  if (db->isClosed()) Fatal(ErrDBClosed.message());
  return std::unique_ptr<Iterator>(new Iterator(this, opt));
}

// The prefix alone would also admit longer keys, such as "ab1" for "ab"; prefixIsKey makes Valid
// stop at the first item whose key is not the whole prefix.
std::unique_ptr<Iterator> Txn::NewKeyIterator(std::string_view key, IteratorOptions opt) {
  if (!opt.Prefix.empty()) Fatal("opt.Prefix should be nil for NewKeyIterator.");
  opt.Prefix.assign(key);
  opt.prefixIsKey = true;
  opt.AllVersions = true;
  return NewIterator(opt);
}

Iterator::Iterator(Txn* t, IteratorOptions o) : txn(t), readTs(t->readTs), opt(std::move(o)) {
  dbImpl* db = txn->db;
  if (db->options().MetricsEnabled) metrics::NumIteratorsCreated.Add(1);
  // Balanced by the one decrement in Close, as is the value log's iterator count below.
  txn->numIterators.fetch_add(1, std::memory_order_acq_rel);
  // Before the sources are chosen: a commit of the snapshot still in
  // flight may be about to land in a memtable that does not exist yet.
  db->oracleHandle()->waitForSnapshot(readTs);
  // Held while the sources are chosen; the skiplist iterators take their
  // own references.
  memTables mts = db->getMemTables();
  db->vlogHandle()->incrIteratorCount();

  std::vector<std::unique_ptr<y::Iterator>> iters;
  if (std::unique_ptr<pendingWritesIterator> pending = txn->newPendingWritesIterator(opt.Reverse)) {
    iters.push_back(std::move(pending));
  }
  for (const memTableRef& m : mts) {
    iters.push_back(table::NewSkiplistIterator(m->sl(), opt.Reverse));
  }
  db->levels()->appendIterators(&iters, opt);
  iitr = table::NewMergeIterator(std::move(iters), opt.Reverse, preferSecondCopy);
}

Iterator::~Iterator() { Close(); }

int Iterator::compareToPrefix(std::string_view key) const {
  std::string_view user = y::ParseKey(key);
  if (user.size() > opt.Prefix.size()) user = user.substr(0, opt.Prefix.size());
  return user.compare(opt.Prefix);
}

// False ends the callers' loops. Because the stream runs ahead, an error can be recorded here
// while good items are still queued for the caller.
bool Iterator::onPrefix() {
  if (!iitr->Valid()) {
    // The end of the data, or a source that failed: the latter is kept.
    if (err_.ok()) err_ = iitr->status();
    return false;
  }
  return y::ParseKey(iitr->Key()).starts_with(opt.Prefix);
}

// A worker may still be writing into the item, and newItem can give out anything in waste for
// refilling.
void Iterator::retire(fendra::Item* i) {
  i->wg.Wait();
  waste.push(i);
}

fendra::Item* Iterator::newItem() {
  if (fendra::Item* i = waste.pop()) return i;
  items_.push_back(std::make_unique<fendra::Item>());
  fendra::Item* i = items_.back().get();
  i->txn = txn;
  i->db = txn->db;
  return i;
}

void Iterator::fill(fendra::Item* i) {
  const std::string_view k = iitr->Key();
  const y::ValueStruct vs = iitr->Value();
  i->meta = vs.Meta;
  i->userMeta = vs.UserMeta;
  i->expiresAt = vs.ExpiresAt;
  i->version = y::ParseTs(k);
  i->key.assign(y::ParseKey(k));
  i->vptr.assign(vs.Value);
  i->val.clear();
  // A reused item still carries the last read's outcome, which Value would return as final while
  // status says prefetched.
  i->err = OkStatus();
  i->status = 0;
  if (!opt.PrefetchValues) return;
  if (!(i->meta & bitValuePointer)) {
    // An inline value is at hand: taking it here is what a read ahead
    // would do, without the hand-off.
    i->prefetchValue();
    return;
  }
  // Counted before the task is submitted, so that a wait starting at once cannot miss it.
  i->wg.Add(1);
  txn->db->prefetchPool().Submit([i] {
    i->prefetchValue();
    i->wg.Done();
  });
}

void Iterator::handOver(fendra::Item* i) {
  if (item == nullptr) {
    item = i;
  } else {
    data.push(i);
  }
}

// Returns true when an item was handed over. On false the stream has still moved on, so callers
// can simply call again while onPrefix holds.
bool Iterator::parseItem() {
  const std::string_view k = iitr->Key();
  if (k.starts_with(fendraPrefix) && !opt.InternalAccess) {
    iitr->Next();
    return false;
  }
  const uint64_t version = y::ParseTs(k);
  // With readTs 7 and SinceTs 5, only versions 6 and 7 pass.
  if (version > readTs || (opt.SinceTs != 0 && version <= opt.SinceTs)) {
    iitr->Next();
    return false;
  }
  if (!k.starts_with(fendraPrefix) && !txn->db->isBanned(y::ParseKey(k)).ok()) {
    iitr->Next();
    return false;
  }
  if (opt.AllVersions) {
    fendra::Item* i = newItem();
    fill(i);
    handOver(i);
    iitr->Next();
    return true;
  }
  if (!opt.Reverse) {
    // An older version of a key already decided.
    if (y::SameKey(lastKey, k)) {
      iitr->Next();
      return false;
    }
    // Noted before the deletion check, so that a marker hides what lies under it: with d deleted
    // at 7 and written at 6, d@7 is skipped and d@6 then matches lastKey.
    lastKey.assign(k);
  }
  for (;;) {
    const y::ValueStruct vs = iitr->Value();
    if (isDeletedOrExpired(vs.Meta, vs.ExpiresAt)) {
      iitr->Next();
      return false;
    }
    fendra::Item* i = newItem();
    fill(i);
    // The item has its own copies by now; moving the stream first would have filled it from the
    // following entry.
    iitr->Next();
    if (!opt.Reverse || !iitr->Valid()) {
      handOver(i);
      return true;
    }
    // Reversed, versions of a key come oldest first: a newer visible one
    // that follows supersedes this candidate.
    const std::string_view next = iitr->Key();
    // Reading at 6 over k@3, k@5 and k@9, k@5 replaces k@3, then k@9 is too new and k@5 is handed
    // over. If the newer version is a deletion, the next round drops the key altogether.
    if (!(y::ParseKey(next) == i->key && y::ParseTs(next) <= readTs)) {
      handOver(i);
      return true;
    }
    retire(i);
  }
}

void Iterator::prefetch() {
  // Counts the current item too: a PrefetchSize of 100 leaves 99 queued, while a size of 1, or no
  // prefetching, gives one current and one queued.
  const int target = opt.PrefetchValues && opt.PrefetchSize > 1 ? opt.PrefetchSize : 2;
  item = nullptr;
  int count = 0;
  while (onPrefix()) {
    if (parseItem() && ++count == target) break;
  }
}

void Iterator::Seek(std::string_view key) {
  if (iitr == nullptr) return;
  if (!key.empty()) txn->addReadKey(keyFingerprint(key));
  while (fendra::Item* i = data.pop()) retire(i);
  if (item != nullptr) {
    retire(item);
    item = nullptr;
  }
  // Otherwise a seek back to the key decided last would skip it as an older version.
  lastKey.clear();
  err_ = OkStatus();
  if (key.empty()) key = opt.Prefix;
  if (key.empty()) {
    iitr->Rewind();
  } else {
    // Versions of a key sort newest first. For k@9, k@5 and k@3 read at 6, forward starts at k@5,
    // past the invisible k@9; reversed, timestamp 0 sorts after them all, so the walk starts at
    // k@3 and meets each version.
    iitr->Seek(y::KeyWithTs(key, opt.Reverse ? 0 : readTs));
  }
  prefetch();
}

void Iterator::Rewind() { Seek({}); }

void Iterator::Next() {
  if (iitr == nullptr) return;
  if (item != nullptr) {
    // The size of val is read next, and the item goes straight to waste without passing through
    // retire.
    item->wg.Wait();
    scanned += static_cast<int64_t>(item->key.size() + item->val.size() + item->vptr.size() + 2);
    waste.push(item);
  }
  item = data.pop();
  // Adds one item to replace the one taken. If the queue was empty, handOver makes it current;
  // once the stream ends, the queue drains until item is null and Valid turns false.
  while (onPrefix()) {
    if (parseItem()) break;
  }
}

bool Iterator::Valid() const {
  if (item == nullptr) return false;
  if (opt.prefixIsKey) return item->key == opt.Prefix;
  return std::string_view(item->key).starts_with(opt.Prefix);
}

bool Iterator::ValidForPrefix(std::string_view prefix) const {
  return Valid() && std::string_view(item->key).starts_with(prefix);
}

fendra::Item* Iterator::Item() {
  // Only an update transaction checks its reads for conflicts.
  if (txn->update) txn->addReadKey(keyFingerprint(item->key));
  return item;
}

void Iterator::Close() {
  if (closed) return;
  // The destructor calls Close again, and the two counters below must drop only once.
  closed = true;
  if (iitr != nullptr) {
    iitr->Close().IgnoreError();
    // Every value read ahead finishes before its item goes.
    if (item != nullptr) item->wg.Wait();
    for (fendra::Item* i = waste.head; i != nullptr; i = i->next) i->wg.Wait();
    for (fendra::Item* i = data.head; i != nullptr; i = i->next) i->wg.Wait();
  }
  txn->db->vlogHandle()->decrIteratorCount().IgnoreError();
  txn->numIterators.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace fendra
