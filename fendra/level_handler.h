// levelHandler: one level of the LSM tree, the list of its open tables.
//
// Level 0 holds whole flushed memtables: its tables overlap and are kept in
// the order of their data's age, oldest first. Flushes append, and a
// level-0-to-level-0 compaction puts its table where the tables it merged
// were; at open the tables are ordered by their highest version, then by
// id. (Ordering by id alone would put such a compaction's table, which
// holds old data under a new id, after newer tables: a newer deletion
// marker could then move down first and lose to the old version.) Lookups
// and merges prefer the newer table on equal versions. Every other level
// holds tables with disjoint key ranges, sorted by smallest key.
//
// Ownership: the level holds one handle on each of its tables. Dropping a
// table from the level releases that handle, which deletes the file once no
// reader holds the table; the level reports a failed deletion. Readers get
// their own handles (getTableForKey, tables) and use the tables after the
// lock is released.
//
// Thread safety: every method may be called from any thread. mu_ guards the
// table list and the sizes; it is held only to read or change the list, to
// take handles and to ask filters that lie in a table's mapping, never
// while a block is read or a file deleted. The
// levels controller's planning holds mu_ shared (through lock()) while it
// consults the list with the *Locked accessors; see lock_order.h for the
// order in which level locks are taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendra/compact_status.h"
#include "fendra/options.h"
#include "fendra/table/table.h"
#include "fendra/y/mutex.h"
#include "fendra/y/status.h"
#include "fendra/y/value_struct.h"

namespace fendra {

// The answer of a point lookup: the newest version of a user key at or
// below a read timestamp, with its value bytes copied out (the memtable or
// table they came from may go away once the lookup returns).
struct foundValue {
  bool found = false;  // false: no version at or below the read timestamp
  uint8_t Meta = 0;
  uint8_t UserMeta = 0;
  uint64_t ExpiresAt = 0;
  uint64_t Version = 0;
  std::string Value;  // the stored bytes: the value, or an encoded valuePointer

  // Takes vs as the version found (vs's bytes are copied).
  void set(const y::ValueStruct& vs, uint64_t version) {
    found = true;
    Meta = vs.Meta;
    UserMeta = vs.UserMeta;
    ExpiresAt = vs.ExpiresAt;
    Version = version;
    Value.assign(vs.Value);
  }
  // The found version as a ValueStruct over Value's bytes.
  y::ValueStruct valueStruct() const {
    y::ValueStruct vs;
    vs.Meta = Meta;
    vs.UserMeta = UserMeta;
    vs.ExpiresAt = ExpiresAt;
    vs.Value = Value;
    vs.Version = Version;
    return vs;
  }
};

class levelHandler {
 public:
  // REQUIRES: opt outlives the level.
  levelHandler(int level, const Options& opt);
  ~levelHandler();
  levelHandler(const levelHandler&) = delete;
  levelHandler& operator=(const levelHandler&) = delete;

  int level() const { return level_; }
  // "l" and the level number: the label of per-level metrics.
  const std::string& strLevel() const { return strLevel_; }
  bool isLastLevel() const { return level_ == opt_.MaxLevels - 1; }

  // Takes tables as the level's whole list.
  void initTables(std::vector<table::TableRef> tables) FENDRA_EXCLUDES(mu_);
  // Appends t without sorting; then sortTables.
  void addTable(table::TableRef t) FENDRA_EXCLUDES(mu_);
  void sortTables() FENDRA_EXCLUDES(mu_);
  // Level 0 only: appends t unless the level holds NumLevelZeroTablesStall
  // tables or more (and the level is not closing: see stopStalls).
  bool tryAddLevel0Table(const table::TableRef& t) FENDRA_EXCLUDES(mu_);
  // Level 0 only: waits until the level holds fewer than
  // NumLevelZeroTablesStall tables, or stalls were stopped. Every removal
  // from the level wakes it.
  void waitForRoom() FENDRA_EXCLUDES(mu_, roomMu_);
  // From now on level 0 admits tables without stalling, and waiters return:
  // a closing database must not wait for compactions that have stopped.
  void stopStalls() FENDRA_EXCLUDES(roomMu_);
  // Drops the tables with the ids of toDel (the others keep their order),
  // then releases the level's handles of them: every handle is released,
  // and the first failure to delete a file is returned.
  Status deleteTables(const std::vector<table::TableRef>& toDel) FENDRA_EXCLUDES(mu_);
  // Levels above 0: drops toDel, adds toAdd, sorts; then releases as
  // deleteTables does.
  Status replaceTables(const std::vector<table::TableRef>& toDel,
                       const std::vector<table::TableRef>& toAdd) FENDRA_EXCLUDES(mu_);
  // Level 0: replaces the consecutive run of tables by outs (tables whose
  // key ranges do not overlap; possibly none) at the run's place, in one
  // step; then releases as deleteTables does.
  Status replaceLevel0Run(const std::vector<table::TableRef>& run,
                          const std::vector<table::TableRef>& outs)
      FENDRA_EXCLUDES(mu_);

  int numTables() const FENDRA_EXCLUDES(mu_);
  int64_t getTotalSize() const FENDRA_EXCLUDES(mu_);
  int64_t getTotalStaleSize() const FENDRA_EXCLUDES(mu_);
  // The level's tables in their order, each held for the caller.
  std::vector<table::TableRef> tables() const FENDRA_EXCLUDES(mu_);

  // The tables that may hold key (a versioned key whose user key hashes to
  // hash), each held for the caller: on level 0 all of them, newest first;
  // above, the one table whose range may hold it, if any. A table whose
  // filter is at hand (FilterNeedsIndex false) and rules the key out is
  // left out.
  std::vector<table::TableRef> getTableForKey(std::string_view key, uint32_t hash) const
      FENDRA_EXCLUDES(mu_);
  // The newest version of key's user key at or below key's version on this
  // level; hash is the user key's filter hash. A table that cannot be read
  // is an error, never taken for one that does not hold the key.
  StatusOr<foundValue> get(std::string_view key, uint32_t hash) const FENDRA_EXCLUDES(mu_);

  // Level 0 is never invalid; above, tables must be sorted and disjoint.
  Status validate() const FENDRA_EXCLUDES(mu_);
  // Closes every table's mapping, keeping the files.
  Status close() FENDRA_EXCLUDES(mu_);

  // --- for compaction planning, under lock() held shared ---

  SharedMutex& lock() const FENDRA_RETURN_CAPABILITY(mu_) { return mu_; }
  const std::vector<table::TableRef>& tablesLocked() const FENDRA_REQUIRES_SHARED(mu_) {
    return tables_;
  }
  // The span [left, right) of tables overlapping r; [0, 0) for a range
  // with an empty bound. REQUIRES: level >= 1.
  std::pair<size_t, size_t> overlappingTables(const keyRange& r) const FENDRA_REQUIRES_SHARED(mu_);

 private:
  void sortLocked() FENDRA_REQUIRES(mu_);
  // Removes the tables with the ids of toDel from the list, keeping the
  // order of the rest, and moves the level's handles of them to *removed.
  void removeLocked(const std::vector<table::TableRef>& toDel,
                    std::vector<table::TableRef>* removed) FENDRA_REQUIRES(mu_);
  void addLocked(table::TableRef t) FENDRA_REQUIRES(mu_);
  // Stores tables_.size() in numTables_. Called once at the end of every
  // change of the list, never midway: a reader without the lock must not
  // see the empty level in the middle of a replacement.
  void publishCountLocked() FENDRA_REQUIRES(mu_);
  // Counts a table refused by its bloom filter.
  void countBloomHit() const;
  // Wakes waitForRoom after a removal.
  void notifyRoom() FENDRA_EXCLUDES(roomMu_);

  mutable SharedMutex mu_;
  std::vector<table::TableRef> tables_ FENDRA_GUARDED_BY(mu_);
  // tables_.size(), readable without mu_: a point read skips an empty
  // level without taking the lock.
  std::atomic<size_t> numTables_{0};
  int64_t totalSize_ FENDRA_GUARDED_BY(mu_) = 0;
  int64_t totalStaleSize_ FENDRA_GUARDED_BY(mu_) = 0;
  // Level 0's stall: waiters sleep on roomCv_. Taken before mu_.
  Mutex roomMu_ FENDRA_ACQUIRED_BEFORE(mu_);
  CondVar roomCv_;
  bool stallsStopped_ FENDRA_GUARDED_BY(roomMu_) = false;
  const int level_;
  const std::string strLevel_;
  const Options& opt_;
  // This level's entries of "fendra_get_num_lsm" and
  // "fendra_hit_num_lsm_bloom_filter", looked up once.
  std::atomic<int64_t>* const numLSMGets_;
  std::atomic<int64_t>* const numLSMBloomHits_;
};

}  // namespace fendra
