// Compaction bookkeeping shared by the levels and the compactors: key
// ranges, and the status of compactions in flight per level.
//
// A keyRange covers every version of its end keys: left carries the first
// possible version of its user key, right the last. An empty range (both
// keys empty, not infinite) overlaps every range when it is the one asking;
// infRange overlaps every non-empty range.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fendra/y/mutex.h"

namespace fendra {

namespace table {
class Table;
}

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
keyRange getKeyRange(const std::vector<table::Table*>& tables);

struct levelCompactStatus {
  std::vector<keyRange> ranges;  // compactions in flight reading or writing this level
  int64_t delSize = 0;           // bytes they are removing from this level
};

// The compactions in flight. Thread-safe: its own lock, taken after the
// read locks of the levels involved (this level, then the next).
class compactStatus {
 public:
  explicit compactStatus(int maxLevels) : levels_(static_cast<size_t>(maxLevels)) {}

  bool overlapsWith(int level, const keyRange& r) const FENDRA_EXCLUDES(mu_);
  int64_t delSize(int level) const FENDRA_EXCLUDES(mu_);
  // Whether a table takes part in a compaction in flight.
  bool inFlight(uint64_t tableID) const FENDRA_EXCLUDES(mu_);

 private:
  friend class levelsController;
  mutable SharedMutex mu_;
  std::vector<levelCompactStatus> levels_ FENDRA_GUARDED_BY(mu_);
  std::set<uint64_t> tables_ FENDRA_GUARDED_BY(mu_);
};

}  // namespace fendra
