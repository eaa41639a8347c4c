// Compaction: what keeps the LSM tree in shape.
//
// Planning (compaction_plan.cc) computes per-level size targets and scores,
// runs the compactor tasks that act on them and picks the tables of one
// compaction; execution (compaction_run.cc) merges the picked tables range
// by range, drops the versions no reader can see any more, writes the new
// tables, records the change in the manifest in one change set and swaps
// the tables in the levels. Both are levelsController operations; this
// header holds the plain records they share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fendra/compact_status.h"
#include "fendra/options.h"
#include "fendra/table/table.h"
#include "fendra/y/status.h"

namespace fendra {

class levelHandler;

// No compaction could be picked for a priority: routine, never logged.
inline const Status errFillTables = Status::Sentinel("Unable to fill tables");

// Compactor ids of the engine's own compactions outside the compactor tasks.
inline constexpr int compactL0OnCloseID = 173;
inline constexpr int dropPrefixesL0ID = 174;

// Per-level size targets.
struct targets {
  int baseLevel = 0;              // the level that receives level-0 data
  std::vector<int64_t> targetSz;  // target total size per level; entry 0 unused
  std::vector<int64_t> fileSz;    // target table size per level
};

// One level's claim to be compacted.
struct compactionPriority {
  int level = 0;
  double score = 0;
  double adjusted = 0;
  std::vector<std::string> dropPrefixes;
  targets t;  // baseLevel 0: not computed
};

// One compaction: what was picked and how it runs.
struct compactDef {
  int compactorId = 0;
  compactionPriority p;
  targets t;
  levelHandler* thisLevel = nullptr;
  levelHandler* nextLevel = nullptr;  // == thisLevel within one level
  // Held for the compaction's life. top is in thisLevel's order (level 0:
  // oldest first); bot in key order.
  std::vector<table::TableRef> top;
  std::vector<table::TableRef> bot;
  keyRange thisRange;
  keyRange nextRange;
  std::vector<keyRange> splits;  // sub-compaction ranges, in key order
  // Value-log bytes per file that the dropped entries pointed to, summed
  // over the sub-compactions; reported once the compaction took effect.
  std::map<uint32_t, int64_t> discardStats;
  int64_t thisSize = 0;          // bytes removed from thisLevel, for delSize
  std::vector<std::string> dropPrefixes;
  // Registered in the compaction status (the compactor tasks' compactions;
  // not the prefix drops run directly on a level).
  bool registered = false;

  compactRegistration registration() const;
  // A readable dump for logs and errors.
  std::string String() const;
};

// The targets for the given total size of each level (pure arithmetic over
// the options; levelsController::levelTargets feeds it the live sizes).
targets levelTargetsFor(const Options& opt, const std::vector<int64_t>& levelSizes);

// The priorities of pickCompactLevels for l0Tables level-0 tables and the
// given sizes of levels 1 and up (already reduced by what running
// compactions remove): levels scoring at least 1, best adjusted first.
std::vector<compactionPriority> scoreLevels(const Options& opt, const targets& t, int l0Tables,
                                            const std::vector<int64_t>& levelSizes);

// The split ranges of a compaction between two levels, from its bottom
// tables (empty for none).
std::vector<keyRange> splitsFor(const keyRange& thisRange, const keyRange& nextRange,
                                const std::vector<table::TableRef>& bot);

// Whether table holds a key that starts with prefix.
bool containsPrefix(table::Table& t, std::string_view prefix);

}  // namespace fendra
