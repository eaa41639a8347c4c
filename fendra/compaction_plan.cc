// Compaction planning: level targets and scores.
#include <algorithm>

#include "fendra/compaction.h"
#include "fendra/levels_controller.h"

namespace fendra {

targets levelTargetsFor(const Options& o, const std::vector<int64_t>& sizes) {
  const size_t n = sizes.size();
  targets t;
  t.targetSz.assign(n, 0);
  t.fileSz.assign(n, 0);

  int64_t dbSize = sizes[n - 1];
  for (size_t i = n - 1; i > 0; --i) {
    t.targetSz[i] = std::max(dbSize, o.BaseLevelSize);
    if (t.baseLevel == 0 && t.targetSz[i] <= o.BaseLevelSize) t.baseLevel = static_cast<int>(i);
    dbSize /= o.LevelSizeMultiplier;
  }

  int64_t tsz = o.BaseTableSize;
  for (size_t i = 0; i < n; ++i) {
    if (i == 0) {
      t.fileSz[i] = o.MemTableSize;  // level-0 tables are whole memtables
    } else if (static_cast<int>(i) <= t.baseLevel) {
      t.fileSz[i] = tsz;
    } else {
      tsz *= o.TableSizeMultiplier;
      t.fileSz[i] = tsz;
    }
  }

  // Move the base level down over empty levels. File sizes stay as above.
  for (size_t i = static_cast<size_t>(t.baseLevel) + 1; i < n - 1; ++i) {
    if (sizes[i] > 0) break;
    t.baseLevel = static_cast<int>(i);
  }
  const size_t b = static_cast<size_t>(t.baseLevel);
  if (b < n - 1 && sizes[b] == 0 && sizes[b + 1] < t.targetSz[b + 1]) {
    t.baseLevel = static_cast<int>(b + 1);
  }
  return t;
}

std::vector<compactionPriority> scoreLevels(const Options& opt, const targets& t, int l0Tables,
                                            const std::vector<int64_t>& sizes) {
  const size_t n = sizes.size();
  std::vector<compactionPriority> prios(n);
  for (size_t i = 0; i < n; ++i) {
    prios[i].level = static_cast<int>(i);
    prios[i].score = i == 0 ? static_cast<double>(l0Tables) / opt.NumLevelZeroTables
                            : static_cast<double>(sizes[i]) / static_cast<double>(t.targetSz[i]);
    prios[i].adjusted = prios[i].score;
    prios[i].t = t;
  }

  // Judge each level against the one below it: level 0 against the base
  // level, and each level from the base level on against the next. Levels
  // between 1 and the base level are not adjusted.
  size_t prevLevel = 0;
  for (size_t level = static_cast<size_t>(t.baseLevel); level < n; ++level) {
    if (prios[prevLevel].adjusted >= 1) {
      constexpr double minScore = 0.01;
      prios[prevLevel].adjusted /= std::max(prios[level].score, minScore);
    }
    prevLevel = level;
  }

  // The last level never gets a priority here.
  std::vector<compactionPriority> out;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (prios[i].score >= 1.0) out.push_back(prios[i]);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.adjusted > b.adjusted; });
  return out;
}

targets levelsController::levelTargets() const {
  std::vector<int64_t> sizes;
  for (const auto& l : levels) sizes.push_back(l->getTotalSize());
  return levelTargetsFor(opt_, sizes);
}

std::vector<compactionPriority> levelsController::pickCompactLevels() const {
  std::vector<int64_t> sizes;
  for (const auto& l : levels) sizes.push_back(l->getTotalSize());
  targets t = levelTargetsFor(opt_, sizes);
  for (size_t i = 1; i < sizes.size(); ++i) sizes[i] -= cstatus.delSize(static_cast<int>(i));
  return scoreLevels(opt_, t, levels[0]->numTables(), sizes);
}

}  // namespace fendra
