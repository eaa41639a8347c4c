/*
 * Turns a seed into a small engine configuration, a line of text that describes it, and the
 * Options to open a database with. A generator seeded from the run's seed alone feeds every draw,
 * so a repeated run gets the same profile.
 */
#include "stress/fendra_stress/profile.h"

#include <random>

#include <fmt/format.h>

namespace fendra::stress {

Profile DrawProfile(uint64_t seed) {
  std::mt19937_64 rng(seed ^ 0x70726f66696c65ULL);  // its own stream: "profile"
  // Each call uses one generator output, so adding, removing or reordering picks changes the later
  // fields for seeds already in use. A repeated choice weighs more: {7, 7, 7, 7, 2} gives 7 four
  // times in five.
  auto pick = [&rng](std::initializer_list<int64_t> choices) {
    return *(choices.begin() + static_cast<ptrdiff_t>(rng() % choices.size()));
  };
  Profile p;
  p.memTableSize = pick({64 << 10, 128 << 10, 256 << 10, 512 << 10});
  p.baseTableSize = pick({8 << 10, 16 << 10, 32 << 10});
  // Needs baseTableSize drawn first; the product runs from 16 KiB (8 * 2) to 128 KiB (32 * 4).
  p.baseLevelSize = p.baseTableSize * pick({2, 4});
  p.levelSizeMultiplier = static_cast<int>(pick({2, 3, 4}));
  p.maxLevels = static_cast<int>(pick({7, 7, 7, 7, 2}));
  p.numLevelZeroTables = static_cast<int>(pick({1, 2, 3, 5, 8}));
  // Even the lowest stall, 12, stays above the highest numLevelZeroTables, 8.
  p.numLevelZeroTablesStall = static_cast<int>(pick({12, 20}));
  p.numCompactors = static_cast<int>(pick({2, 3, 4}));
  p.valueThreshold = pick({256, 512, 1024});
  p.valueLogMaxEntries = static_cast<uint32_t>(pick({200, 1000, 5000}));
  p.blockSize = static_cast<int>(pick({1 << 10, 4 << 10}));
  p.blockCacheSize = pick({1 << 20, 8 << 20});
  return p;
}

std::string Describe(const Profile& p) {
  // The shifts lose nothing while the choices are whole KiB or MiB.
  return fmt::format(
      "memtable {} KiB, base table {} KiB, base level {} KiB, level multiplier {}, {} levels, "
      "level-0 "
      "tables {} (stall {}), compactors {}, value threshold {} B, value-log file {} entries, "
      "block {} KiB, block cache {} MiB",
      p.memTableSize >> 10, p.baseTableSize >> 10, p.baseLevelSize >> 10, p.levelSizeMultiplier,
      p.maxLevels, p.numLevelZeroTables, p.numLevelZeroTablesStall, p.numCompactors,
      p.valueThreshold, p.valueLogMaxEntries, p.blockSize >> 10, p.blockCacheSize >> 20);
}

Options OptionsFor(const Profile& p, const std::string& dir, std::shared_ptr<Logger> log) {
  return DefaultOptions(dir)
      .WithLogger(std::move(log))
      .WithMemTableSize(p.memTableSize)
      .WithBaseTableSize(p.baseTableSize)
      .WithBaseLevelSize(p.baseLevelSize)
      .WithLevelSizeMultiplier(p.levelSizeMultiplier)
      .WithMaxLevels(p.maxLevels)
      .WithNumLevelZeroTables(p.numLevelZeroTables)
      .WithNumLevelZeroTablesStall(p.numLevelZeroTablesStall)
      .WithNumCompactors(p.numCompactors)
      .WithValueThreshold(p.valueThreshold)
      .WithValueLogFileSize(1 << 20)
      .WithValueLogMaxEntries(p.valueLogMaxEntries)
      .WithBlockSize(p.blockSize)
      .WithBlockCacheSize(p.blockCacheSize);
}

}  // namespace fendra::stress
