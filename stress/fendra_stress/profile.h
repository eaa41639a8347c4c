// Profile: the engine's options for a run, drawn from its seed.
//
// Everything is small so that background work never rests: memtables of
// 64 to 512 KiB flush every few hundred writes, tables of tens of KiB and
// base levels of a few of them make every level fill, spill and (after a
// phase of deletes) empty again, so that the base level moves; level 0 is
// due at one to three tables in most profiles and stalls only at many
// more, while some let it hold five or eight, so that its tables age
// (level 0 is merged into itself only from four tables ten seconds old,
// when the base level is busier than level 0); the value threshold is
// low, so most values go to value-log files that close after a few hundred
// entries and collection has files to pick. One profile in five has only
// two levels: level 0 compacts straight into the last level, where
// deletion markers go at once.
//
// The draw covers a range around these points; the same seed gives the
// same profile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fendra/options.h"

namespace fendra::stress {

struct Profile {
  int64_t memTableSize = 0;
  int64_t baseTableSize = 0;
  int64_t baseLevelSize = 0;
  int levelSizeMultiplier = 0;
  int maxLevels = 0;
  int numLevelZeroTables = 0;
  int numLevelZeroTablesStall = 0;
  int numCompactors = 0;
  int64_t valueThreshold = 0;
  uint32_t valueLogMaxEntries = 0;
  int blockSize = 0;
  int64_t blockCacheSize = 0;
};

Profile DrawProfile(uint64_t seed);
std::string Describe(const Profile& p);

// The options of a database at dir for profile p.
Options OptionsFor(const Profile& p, const std::string& dir, std::shared_ptr<Logger> log);

}  // namespace fendra::stress
