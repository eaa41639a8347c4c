// Compaction: what keeps the LSM tree in shape. Planning computes per-level
// size targets and scores, and picks the tables of one compaction; the
// levels controller carries it out (compaction_plan.cc: targets and
// scores).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fendra/options.h"

namespace fendra {

// Per-level size targets.
struct targets {
  int baseLevel = 0;               // the level that receives level-0 data
  std::vector<int64_t> targetSz;   // target total size per level; entry 0 unused
  std::vector<int64_t> fileSz;     // target table size per level
};

// One level's claim to be compacted.
struct compactionPriority {
  int level = 0;
  double score = 0;
  double adjusted = 0;
  std::vector<std::string> dropPrefixes;
  targets t;  // baseLevel 0: not computed
};

// The targets for the given total size of each level (pure arithmetic over
// the options; levelsController::levelTargets feeds it the live sizes).
targets levelTargetsFor(const Options& opt, const std::vector<int64_t>& levelSizes);

// The priorities of pickCompactLevels for l0Tables level-0 tables and the
// given sizes of levels 1 and up (already reduced by what running
// compactions remove): levels scoring at least 1, best adjusted first.
std::vector<compactionPriority> scoreLevels(const Options& opt, const targets& t, int l0Tables,
                                            const std::vector<int64_t>& levelSizes);

}  // namespace fendra
