// Compaction planning: level targets and scores, the compactor tasks, and
// picking the tables of one compaction.
#include <algorithm>
#include <random>

#include "fendra/compaction.h"
#include "fendra/levels_controller.h"
#include "fendra/table/table_format.h"
#include "fendra/y/assert.h"
#include "fendra/y/keys.h"
#include "fendra/y/ticker.h"

namespace fendra {

namespace {

// Level-0 tables merged into one level-0 table must be at least this old
// and this many.
constexpr auto kL0ToL0MinAge = std::chrono::seconds(10);
constexpr size_t kL0ToL0MinTables = 4;
// A last-level table is rewritten for its stale data only when it holds
// this much of it and is this old.
constexpr int64_t kLmaxMinStaleSize = int64_t{10} << 20;
constexpr auto kLmaxMinAge = std::chrono::hours(1);
// The compactors' schedule.
constexpr auto kCompactorTick = std::chrono::milliseconds(50);
constexpr int kLmaxTicks = 200;
constexpr int kLmaxCompactorID = 2;

std::vector<uint64_t> ids(const std::vector<table::TableRef>& tables) {
  std::vector<uint64_t> out;
  out.reserve(tables.size());
  for (const table::TableRef& t : tables) out.push_back(t->ID());
  return out;
}

std::string tableList(const std::vector<table::TableRef>& tables) {
  std::string out;
  for (const table::TableRef& t : tables) {
    if (!out.empty()) out += ' ';
    out += std::to_string(t->ID());
  }
  return out;
}

}  // namespace

compactRegistration compactDef::registration() const {
  compactRegistration r;
  r.thisLevel = thisLevel->level();
  r.nextLevel = nextLevel->level();
  r.thisRange = thisRange;
  // Into another level, a compaction writes every key of both ranges
  // there: it claims all of them, not only the range of the tables it
  // replaces, so that no other compaction writes an overlapping table into
  // that level meanwhile.
  r.nextRange = nextRange;
  if (thisLevel != nextLevel) r.nextRange.extend(thisRange);
  r.thisSize = thisSize;
  r.tableIDs = ids(top);
  for (uint64_t id : ids(bot)) r.tableIDs.push_back(id);
  return r;
}

std::string compactDef::String() const {
  return fmt::format("compaction {} of level {} into level {}: top [{}] {} bot [{}] {}",
                     compactorId, thisLevel->level(), nextLevel->level(), tableList(top),
                     thisRange.String(), tableList(bot), nextRange.String());
}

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
  // (With a last level beyond B x M^(N-2) bytes, about 1 TB by default, no
  // level qualified above: level 1 receives level 0 then.)
  if (t.baseLevel == 0) t.baseLevel = 1;
  for (size_t i = static_cast<size_t>(t.baseLevel) + 1; i < n - 1; ++i) {
    if (sizes[i] > 0) break;
    t.baseLevel = static_cast<int>(i);
  }
  const size_t b = static_cast<size_t>(t.baseLevel);
  if (b < n - 1 && sizes[b] == 0 && sizes[b + 1] < t.targetSz[b + 1]) {
    t.baseLevel = static_cast<int>(b + 1);
  }
  // Never below a level that still holds data (the last level shrank, or
  // the base moved down while a compaction filled a level above it): level
  // 0 would write newer versions under older ones, and a later compaction
  // of that lower level, which looks only down for older versions, could
  // drop a deletion marker while the value it deletes waits above. Such a
  // level is the base until it drains.
  for (int i = 1; i < t.baseLevel; ++i) {
    if (sizes[static_cast<size_t>(i)] > 0) {
      t.baseLevel = i;
      break;
    }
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

uint64_t levelsController::discardTs() const { return kv.discardTs ? kv.discardTs() : 0; }

std::chrono::system_clock::duration levelsController::ageOf(const table::Table& t) const {
  return kv.now() - t.CreatedAt();
}

// ---- the compactor tasks ----

void levelsController::startCompact(int n) {
  for (int id = 0; id < n; ++id) {
    compactors_.Go([this, id](const y::Closer& closer) { runCompactor(id, closer); });
  }
}

void levelsController::stopCompact() { compactors_.SignalAndWait(); }

void levelsController::runCompactor(int id, const y::Closer& closer) {
  // A random start spreads the compactors' ticks apart.
  std::mt19937 rng(std::random_device{}());
  const auto delay = std::chrono::milliseconds(rng() % 1000);
  if (closer.HasBeenClosed().WaitFor(delay)) return;

  y::Ticker ticker(kCompactorTick);
  int count = 0;
  auto run = [&](const compactionPriority& p) {
    Status s = doCompact(id, p);
    if (!s.ok() && !Is(s, errFillTables)) opt_.Warningf("While running doCompact: {}\n", s);
    return s;
  };
  while (ticker.WaitTick(closer.HasBeenClosed())) {
    ++count;
    if (opt_.LmaxCompaction && id == kLmaxCompactorID && count >= kLmaxTicks) {
      compactionPriority p;
      p.level = maxLevels() - 1;
      p.t = levelTargets();
      run(p).IgnoreError();
      count = 0;
      continue;
    }
    std::vector<compactionPriority> prios = pickCompactLevels();
    if (id == 0) {
      // Compactor 0 prefers level 0.
      std::stable_partition(prios.begin(), prios.end(),
                            [](const compactionPriority& p) { return p.level == 0; });
    }
    for (const compactionPriority& p : prios) {
      if (!(id == 0 && p.level == 0) && p.adjusted < 1.0) break;
      if (run(p).ok()) break;
    }
  }
}

// ---- one compaction ----

Status levelsController::doCompact(int id, compactionPriority p) {
  AssertTruef(p.level < maxLevels(), "level {} of {}", p.level, maxLevels());
  if (p.t.baseLevel == 0) p.t = levelTargets();

  compactDef cd;
  cd.compactorId = id;
  cd.p = p;
  cd.t = p.t;
  cd.thisLevel = levels[static_cast<size_t>(p.level)].get();
  cd.dropPrefixes = p.dropPrefixes;
  if (p.level == 0) {
    cd.nextLevel = levels[static_cast<size_t>(cd.t.baseLevel)].get();
    if (!fillTablesL0(cd)) return errFillTables;
  } else {
    cd.nextLevel =
        cd.thisLevel->isLastLevel() ? cd.thisLevel : levels[static_cast<size_t>(p.level + 1)].get();
    if (!fillTables(cd)) return errFillTables;
  }
  cd.registered = true;

  Status s = runCompactDef(id, p.level, cd);
  if (!s.ok()) {
    compactionFailures_.record(s);
    opt_.Warningf("[Compactor: {}] LOG Compact FAILED with error: {}: {}", id, s, cd.String());
  } else {
    opt_.Debugf("[Compactor: {}] Compaction for level: {} DONE", id, p.level);
  }
  cstatus.remove(cd.registration());
  return s;
}

bool levelsController::fillTablesL0(compactDef& cd) {
  if (fillTablesL0ToLbase(cd)) return true;
  return fillTablesL0ToL0(cd);
}

bool levelsController::fillTablesL0ToLbase(compactDef& cd) {
  AssertTruef(cd.nextLevel->level() != 0, "Base level can't be zero.");
  // Forced compactions (at close, of dropped prefixes) pass adjusted 0.
  if (cd.p.adjusted > 0.0 && cd.p.adjusted < 1.0) return false;
  ReaderLock l0(cd.thisLevel->lock());
  ReaderLock base(cd.nextLevel->lock());
  const std::vector<table::TableRef>& tables = cd.thisLevel->tablesLocked();
  if (tables.empty()) return false;
  if (!cd.dropPrefixes.empty()) {
    cd.top = tables;
  } else {
    // The overlapping chain from the oldest table: newer tables stay above
    // what moves down.
    keyRange kr;
    for (const table::TableRef& t : tables) {
      keyRange dkr = getKeyRange({t});
      if (!kr.overlapsWith(dkr)) break;
      cd.top.push_back(t);
      kr.extend(dkr);
    }
  }
  cd.thisRange = getKeyRange(cd.top);
  auto [l, r] = cd.nextLevel->overlappingTables(cd.thisRange);
  const std::vector<table::TableRef>& baseTables = cd.nextLevel->tablesLocked();
  cd.bot.assign(baseTables.begin() + static_cast<ptrdiff_t>(l),
                baseTables.begin() + static_cast<ptrdiff_t>(r));
  cd.nextRange = cd.bot.empty() ? cd.thisRange : getKeyRange(cd.bot);
  if (cstatus.compareAndAdd(cd.registration())) return true;
  cd.top.clear();
  cd.bot.clear();
  return false;
}

bool levelsController::fillTablesL0ToL0(compactDef& cd) {
  if (cd.compactorId != 0) return false;
  cd.nextLevel = levels[0].get();
  cd.nextRange = keyRange{};
  cd.bot.clear();
  const int64_t maxSize = 2 * cd.t.fileSz[0];
  auto qualifies = [&](const table::Table& t) {
    return static_cast<int64_t>(t.Size()) < maxSize && ageOf(t) >= kL0ToL0MinAge;
  };
  {
    ReaderLock l0(cd.thisLevel->lock());
    cd.top = cstatus.pickLevel0Run(cd.thisLevel->tablesLocked(), qualifies, kL0ToL0MinTables);
  }
  if (cd.top.empty()) return false;
  cd.thisRange = infRange();
  // One output table, as large as the table format allows. A run beyond
  // that (memtables of a few hundred MiB) comes out as several tables with
  // disjoint key ranges, which take the run's place together.
  cd.t.fileSz[0] = static_cast<int64_t>(table::kMaxTableSize);
  return true;
}

bool levelsController::fillTables(compactDef& cd) {
  if (cd.thisLevel == cd.nextLevel) {
    // The last level: its one lock, taken once.
    ReaderLock lock(cd.thisLevel->lock());
    const std::vector<table::TableRef>& tables = cd.thisLevel->tablesLocked();
    if (tables.empty()) return false;
    return fillMaxLevelTables(cd, tables);
  }
  ReaderLock thisLock(cd.thisLevel->lock());
  ReaderLock nextLock(cd.nextLevel->lock());
  std::vector<table::TableRef> tables = cd.thisLevel->tablesLocked();
  if (tables.empty()) return false;
  // Tables holding the oldest data first.
  std::stable_sort(tables.begin(), tables.end(),
                   [](const table::TableRef& a, const table::TableRef& b) {
                     return a->MaxVersion() < b->MaxVersion();
                   });
  const int thisLevel = cd.thisLevel->level(), nextLevel = cd.nextLevel->level();
  for (const table::TableRef& t : tables) {
    cd.thisSize = static_cast<int64_t>(t->Size());
    cd.thisRange = getKeyRange({t});
    if (cstatus.overlapsWith(thisLevel, cd.thisRange)) continue;
    cd.top = {t};
    auto [l, r] = cd.nextLevel->overlappingTables(cd.thisRange);
    const std::vector<table::TableRef>& next = cd.nextLevel->tablesLocked();
    cd.bot.assign(next.begin() + static_cast<ptrdiff_t>(l),
                  next.begin() + static_cast<ptrdiff_t>(r));
    if (cd.bot.empty()) {
      cd.nextRange = cd.thisRange;
    } else {
      cd.nextRange = getKeyRange(cd.bot);
      if (cstatus.overlapsWith(nextLevel, cd.nextRange)) continue;
    }
    if (cstatus.compareAndAdd(cd.registration())) return true;
  }
  cd.top.clear();
  cd.bot.clear();
  cd.thisSize = 0;
  return false;
}

bool levelsController::fillMaxLevelTables(compactDef& cd,
                                          const std::vector<table::TableRef>& tables) {
  std::vector<table::TableRef> sorted = tables;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const table::TableRef& a, const table::TableRef& b) {
                     return a->StaleDataSize() > b->StaleDataSize();
                   });
  if (sorted.empty() || sorted[0]->StaleDataSize() == 0) return false;
  const uint64_t discard = discardTs();
  const int level = cd.thisLevel->level();
  const int64_t fileSz = cd.t.fileSz[static_cast<size_t>(level)];
  cd.bot.clear();
  for (const table::TableRef& t : sorted) {
    // A table with versions above the discard timestamp could not lose any.
    if (t->MaxVersion() > discard) continue;
    if (ageOf(*t) < kLmaxMinAge) continue;
    if (static_cast<int64_t>(t->StaleDataSize()) < kLmaxMinStaleSize) continue;
    keyRange kr = getKeyRange({t});
    if (cstatus.overlapsWith(level, kr)) continue;

    cd.thisSize = static_cast<int64_t>(t->Size());
    cd.thisRange = kr;
    cd.nextRange = kr;
    cd.top = {t};
    if (static_cast<int64_t>(t->Size()) >= fileSz) break;

    // Small: take the neighbours after it while the total stays below the
    // level's table size.
    auto it = std::partition_point(tables.begin(), tables.end(), [&](const table::TableRef& x) {
      return y::CompareKeys(x->Smallest(), t->Smallest()) < 0;
    });
    AssertTrue(it != tables.end() && it->get() == t.get());
    int64_t total = static_cast<int64_t>(t->Size());
    for (++it; it != tables.end(); ++it) {
      total += static_cast<int64_t>((*it)->Size());
      if (total >= fileSz) break;
      cd.bot.push_back(*it);
      cd.nextRange.extend(getKeyRange({*it}));
    }
    if (cstatus.compareAndAdd(cd.registration())) return true;
    cd.top.clear();
    cd.bot.clear();
  }
  // Here only a table at least the level's table size, taken alone.
  if (cd.top.empty()) return false;
  if (cstatus.compareAndAdd(cd.registration())) return true;
  cd.top.clear();
  cd.bot.clear();
  return false;
}

}  // namespace fendra
