#include "fendra/level_handler.h"

#include <algorithm>
#include <set>

#include "fendra/table/bloom.h"
#include "fendra/table/table_iterator.h"
#include "fendra/value_pointer.h"
#include "fendra/y/assert.h"
#include "fendra/y/hex_dump.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {

namespace {

bool bySmallest(const table::TableRef& a, const table::TableRef& b) {
  return y::CompareKeys(a->Smallest(), b->Smallest()) < 0;
}

}  // namespace

levelHandler::levelHandler(int level, const Options& opt)
    : level_(level),
      strLevel_("l" + std::to_string(level)),
      opt_(opt),
      numLSMGets_(metrics::NumLSMGets.Slot(strLevel_)),
      numLSMBloomHits_(metrics::NumLSMBloomHits.Slot(strLevel_)) {}

levelHandler::~levelHandler() {
  WriterLock lock(mu_);
  // Never delete a live table's file from here: close the mapping first,
  // so that the level's release only frees memory.
  for (table::TableRef& t : tables_) t->Close().IgnoreError();
  tables_.clear();
  publishCountLocked();
}

void levelHandler::sortLocked() {
  // Level 0 keeps the order its tables were admitted in.
  if (level_ != 0) std::sort(tables_.begin(), tables_.end(), bySmallest);
}

void levelHandler::addLocked(table::TableRef t) {
  totalSize_ += static_cast<int64_t>(t->Size());
  totalStaleSize_ += t->StaleDataSize();
  tables_.push_back(std::move(t));
}

void levelHandler::initTables(std::vector<table::TableRef> ts) {
  WriterLock lock(mu_);
  tables_.clear();
  totalSize_ = 0;
  totalStaleSize_ = 0;
  for (table::TableRef& t : ts) addLocked(std::move(t));
  if (level_ == 0) {
    // The age of a table's data: its highest version; flushed tables of
    // equal versions by id.
    std::sort(tables_.begin(), tables_.end(),
              [](const table::TableRef& a, const table::TableRef& b) {
                if (a->MaxVersion() != b->MaxVersion()) return a->MaxVersion() < b->MaxVersion();
                return a->ID() < b->ID();
              });
  }
  sortLocked();
  publishCountLocked();
}

void levelHandler::addTable(table::TableRef t) {
  WriterLock lock(mu_);
  addLocked(std::move(t));
  publishCountLocked();
}

void levelHandler::sortTables() {
  WriterLock lock(mu_);
  sortLocked();
}

bool levelHandler::tryAddLevel0Table(const table::TableRef& t) {
  AssertTrue(level_ == 0);
  bool stall;
  {
    MutexLock room(roomMu_);
    stall = !stallsStopped_;
  }
  WriterLock lock(mu_);
  if (stall && static_cast<int>(tables_.size()) >= opt_.NumLevelZeroTablesStall) return false;
  addLocked(t);
  publishCountLocked();
  return true;
}

void levelHandler::waitForRoom() {
  AssertTrue(level_ == 0);
  MutexLock room(roomMu_);
  // A removal changes the count under mu_ and then notifies under roomMu_,
  // so a count read here cannot miss the wake-up that follows it.
  while (!stallsStopped_ && numTables() >= opt_.NumLevelZeroTablesStall) roomCv_.Wait(roomMu_);
}

void levelHandler::stopStalls() {
  {
    MutexLock room(roomMu_);
    stallsStopped_ = true;
  }
  roomCv_.NotifyAll();
}

void levelHandler::notifyRoom() {
  if (level_ != 0) return;
  // Taking the lock orders this notification after a waiter's check.
  { MutexLock room(roomMu_); }
  roomCv_.NotifyAll();
}

void levelHandler::removeLocked(const std::vector<table::TableRef>& toDel,
                                std::vector<table::TableRef>* removed) {
  std::set<uint64_t> ids;
  for (const table::TableRef& t : toDel) ids.insert(t->ID());
  std::vector<table::TableRef> kept;
  kept.reserve(tables_.size());
  for (table::TableRef& t : tables_) {
    if (ids.contains(t->ID())) {
      totalSize_ -= static_cast<int64_t>(t->Size());
      totalStaleSize_ -= t->StaleDataSize();
      removed->push_back(std::move(t));
    } else {
      kept.push_back(std::move(t));
    }
  }
  tables_ = std::move(kept);
}

Status levelHandler::deleteTables(const std::vector<table::TableRef>& toDel) {
  std::vector<table::TableRef> removed;
  {
    WriterLock lock(mu_);
    removeLocked(toDel, &removed);
    publishCountLocked();
  }
  notifyRoom();
  return y::releaseAll(removed);
}

Status levelHandler::replaceTables(const std::vector<table::TableRef>& toDel,
                                   const std::vector<table::TableRef>& toAdd) {
  AssertTrue(level_ != 0);
  std::vector<table::TableRef> removed;
  {
    WriterLock lock(mu_);
    removeLocked(toDel, &removed);
    for (const table::TableRef& t : toAdd) addLocked(t);
    sortLocked();
    publishCountLocked();
  }
  return y::releaseAll(removed);
}

Status levelHandler::replaceLevel0Run(const std::vector<table::TableRef>& run,
                                      const std::vector<table::TableRef>& outs) {
  AssertTrue(level_ == 0 && !run.empty());
  std::vector<table::TableRef> removed;
  {
    WriterLock lock(mu_);
    auto first = std::find_if(tables_.begin(), tables_.end(),
                              [&](const table::TableRef& t) { return t->ID() == run[0]->ID(); });
    AssertTruef(first != tables_.end(), "level-0 table {} is gone", run[0]->ID());
    const size_t at = static_cast<size_t>(first - tables_.begin());
    AssertTruef(at + run.size() <= tables_.size(), "level-0 run of {} tables is cut", run.size());
    for (size_t i = 0; i < run.size(); ++i) {
      AssertTruef(tables_[at + i]->ID() == run[i]->ID(), "level-0 run broken at table {}",
                  run[i]->ID());
      totalSize_ -= static_cast<int64_t>(tables_[at + i]->Size());
      totalStaleSize_ -= tables_[at + i]->StaleDataSize();
      removed.push_back(std::move(tables_[at + i]));
    }
    tables_.erase(tables_.begin() + static_cast<ptrdiff_t>(at),
                  tables_.begin() + static_cast<ptrdiff_t>(at + run.size()));
    // The outputs hold disjoint key ranges: among themselves their order
    // does not matter, only that they all sit where the run was.
    for (const table::TableRef& out : outs) {
      totalSize_ += static_cast<int64_t>(out->Size());
      totalStaleSize_ += out->StaleDataSize();
    }
    tables_.insert(tables_.begin() + static_cast<ptrdiff_t>(at), outs.begin(), outs.end());
    publishCountLocked();
  }
  notifyRoom();
  return y::releaseAll(removed);
}

int levelHandler::numTables() const {
  ReaderLock lock(mu_);
  return static_cast<int>(tables_.size());
}

void levelHandler::publishCountLocked() {
  numTables_.store(tables_.size(), std::memory_order_release);
}

int64_t levelHandler::getTotalSize() const {
  ReaderLock lock(mu_);
  return totalSize_;
}

int64_t levelHandler::getTotalStaleSize() const {
  ReaderLock lock(mu_);
  return totalStaleSize_;
}

std::vector<table::TableRef> levelHandler::tables() const {
  ReaderLock lock(mu_);
  return tables_;
}

std::pair<size_t, size_t> levelHandler::overlappingTables(const keyRange& r) const {
  if (r.left.empty() || r.right.empty()) return {0, 0};
  auto left = std::partition_point(tables_.begin(), tables_.end(), [&](const table::TableRef& t) {
    return y::CompareKeys(t->Biggest(), r.left) < 0;
  });
  auto right = std::partition_point(tables_.begin(), tables_.end(), [&](const table::TableRef& t) {
    return y::CompareKeys(t->Smallest(), r.right) <= 0;
  });
  size_t l = static_cast<size_t>(left - tables_.begin());
  size_t rr = static_cast<size_t>(right - tables_.begin());
  return {l, std::max(l, rr)};
}

Status levelHandler::validate() const {
  if (level_ == 0) return OkStatus();
  ReaderLock lock(mu_);
  const size_t n = tables_.size();
  for (size_t j = 1; j < n; ++j) {
    const table::Table& prev = *tables_[j - 1];
    const table::Table& cur = *tables_[j];
    if (y::CompareKeys(prev.Biggest(), cur.Smallest()) >= 0) {
      return Status::Errorf(
          "Inter: Biggest(j-1)[{}] \n{}\n vs Smallest(j)[{}]: \n{}\n: level={} j={} numTables={}",
          prev.ID(), y::HexDump(prev.Biggest()), cur.ID(), y::HexDump(cur.Smallest()), level_, j,
          n);
    }
    if (y::CompareKeys(cur.Smallest(), cur.Biggest()) > 0) {
      return Status::Errorf("Intra: \n{}\n vs \n{}\n: level={} j={} numTables={}",
                            y::HexDump(cur.Smallest()), y::HexDump(cur.Biggest()), level_, j, n);
    }
  }
  return OkStatus();
}

Status levelHandler::close() {
  ReaderLock lock(mu_);
  Status first;
  for (const table::TableRef& t : tables_) {
    Status s = t->Close();
    if (first.ok() && !s.ok()) first = s;
  }
  return Wrap(first, "levelHandler.close");
}

std::vector<table::TableRef> levelHandler::getTableForKey(std::string_view key,
                                                          uint32_t hash) const {
  // The filter of an unencrypted table is a view of its mapping: asking it
  // here, a few memory reads, spares the refused tables a handle, and a
  // missing key on a level of refusals an allocation.
  std::vector<table::TableRef> out;
  auto consider = [&](const table::TableRef& t) {
    if (!t->FilterNeedsIndex() && t->DoesNotHave(hash)) {
      countBloomHit();
      return;
    }
    out.push_back(t);
  };
  ReaderLock lock(mu_);
  if (level_ == 0) {
    // Overlapping tables: any may hold a version, the newest first.
    std::for_each(tables_.rbegin(), tables_.rend(), consider);
    return out;
  }
  // Disjoint and sorted: only the first table whose biggest key is at or
  // after key can hold it (whether its smallest key is at or before key
  // the search inside the table settles).
  auto it = std::partition_point(tables_.begin(), tables_.end(), [&](const table::TableRef& t) {
    return y::CompareKeys(t->Biggest(), key) < 0;
  });
  if (it != tables_.end()) consider(*it);
  return out;
}

void levelHandler::countBloomHit() const {
  if (opt_.MetricsEnabled) numLSMBloomHits_->fetch_add(1, std::memory_order_relaxed);
}

StatusOr<foundValue> levelHandler::get(std::string_view key, uint32_t hash) const {
  foundValue best;
  // An empty level answers without its lock. Tables move down a level by
  // being added below before they leave here, and both changes publish the
  // counts with release; a reader that saw a table gone from the level
  // above (through its lock or its count) therefore sees this level's
  // count of it.
  if (numTables_.load(std::memory_order_acquire) == 0) return best;
  std::vector<table::TableRef> ts = getTableForKey(key, hash);
  const bool countMetrics = opt_.MetricsEnabled;
  Status err;
  for (table::TableRef& t : ts) {
    // The filter answers before any block is read (an encrypted table's
    // filter is in its index, fetched here, outside the level's lock).
    if (t->FilterNeedsIndex() && t->DoesNotHave(hash)) {
      countBloomHit();
      continue;
    }
    if (countMetrics) numLSMGets_->fetch_add(1, std::memory_order_relaxed);
    // The iterator lives on the stack and takes this table's reference
    // over: a point read allocates no iterator and counts no extra
    // reference; its Close releases the table.
    table::Iterator it(std::move(t), 0);
    it.Seek(key);
    if (it.Valid()) {
      if (y::SameKey(key, it.Key())) {
        uint64_t version = y::ParseTs(it.Key());
        const y::ValueStruct vs = it.Value();
        if (!best.found || version > best.Version ||
            (version == best.Version && preferSecondCopy(best.valueStruct(), vs))) {
          best.set(vs, version);
        }
      }
    } else if (!it.status().ok()) {
      // A block that cannot be read may hold the newest version: answering
      // with an older one would be a wrong result.
      err = it.status();
    }
    err = CombineErrors(err, it.Close());
    if (!err.ok()) break;
  }
  // Every handle goes, whatever failed; the first failure is the answer.
  Status released = y::releaseAll(ts);
  if (err.ok()) err = released;
  if (!err.ok()) return err;
  return best;
}

}  // namespace fendra
