// Compaction bookkeeping shared by the levels and the compactors: key
// ranges, and the status of the compactions in flight, per level.
//
// A keyRange covers every version of its end keys: left carries the first
// possible version of its user key, right the last. An empty range (both
// keys empty, not infinite) overlaps every range when it is the one asking;
// infRange overlaps every non-empty range.
//
// The status is what lets several compactions run at once: a compaction is
// registered (compareAndAdd) when its tables are picked and removed when it
// ends, whether it succeeded or not; while registered, its key ranges keep
// overlapping compactions on the same levels from registering, and its
// tables cannot be picked by a level-0-to-level-0 compaction.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fendra/table/table.h"
#include "fendra/y/mutex.h"

namespace fendra {

struct keyRange {
  std::string left;
  std::string right;
  bool inf = false;

  bool isEmpty() const { return left.empty() && right.empty() && !inf; }
  // Whether this range (asking) overlaps dst.
  bool overlapsWith(const keyRange& dst) const;
  // Grows this range to cover kr.
  void extend(const keyRange& kr);
  // "[left=<hex>, right=<hex>, inf=<bool>]"
  std::string String() const;

  friend bool operator==(const keyRange&, const keyRange&) = default;
};

inline keyRange infRange() { return keyRange{.left = {}, .right = {}, .inf = true}; }

// The range covering every version of the tables' smallest and biggest user
// keys; empty for no tables.
keyRange getKeyRange(const std::vector<table::TableRef>& tables);

struct levelCompactStatus {
  std::vector<keyRange> ranges;  // compactions in flight reading or writing this level
  int64_t delSize = 0;           // bytes they are removing from this level
};

// What registering and unregistering a compaction needs of it.
struct compactRegistration {
  int thisLevel = 0;
  int nextLevel = 0;
  keyRange thisRange;
  keyRange nextRange;
  int64_t thisSize = 0;
  std::vector<uint64_t> tableIDs;  // of top and bot
};

// The compactions in flight. Thread-safe: its own lock, taken after the
// read locks of the levels involved (lock_order.h).
class compactStatus {
 public:
  explicit compactStatus(int maxLevels) : levels_(static_cast<size_t>(maxLevels)) {}

  bool overlapsWith(int level, const keyRange& r) const FENDRA_EXCLUDES(mu_);
  int64_t delSize(int level) const FENDRA_EXCLUDES(mu_);
  // Whether a table takes part in a compaction in flight.
  bool inFlight(uint64_t tableID) const FENDRA_EXCLUDES(mu_);

  // Registers c unless a range registered on its level overlaps thisRange
  // or one registered on its next level overlaps nextRange. REQUIRES: the
  // read locks of both levels are held by the caller.
  bool compareAndAdd(const compactRegistration& c) FENDRA_EXCLUDES(mu_);
  // Unregisters c (the design's delete): its ranges (nextRange also on the
  // same level when it is not empty and differs from thisRange), its size
  // and its tables. A range or table that is not registered is fatal.
  void remove(const compactRegistration& c) FENDRA_EXCLUDES(mu_);

  // A level-0-to-level-0 compaction's choice, made under the status's lock
  // so that no other compaction takes its tables meanwhile: from the oldest
  // of l0 (in level 0's order), the first consecutive run of tables that
  // qualify and are not in flight, past any leading ones that do not. With
  // at least minTables of them, registers infRange on level 0 and the run's
  // tables, and returns the run; otherwise nothing.
  std::vector<table::TableRef> pickLevel0Run(
      const std::vector<table::TableRef>& l0,
      const std::function<bool(const table::Table&)>& qualifies, size_t minTables)
      FENDRA_EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::vector<levelCompactStatus> levels_ FENDRA_GUARDED_BY(mu_);
  std::set<uint64_t> tables_ FENDRA_GUARDED_BY(mu_);
};

}  // namespace fendra
