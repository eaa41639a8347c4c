// levelsController: the LSM tree, MaxLevels levels of open tables.
//
// Built at open from the manifest: it removes table files the manifest does
// not know, opens the others and checks the level invariants. Afterwards it
// admits level-0 tables from the memtable flush (stalling while level 0 is
// full), hands out table ids, answers point lookups across the levels, and
// runs the compactor tasks that keep the tree in shape (compaction.h).
//
// Ownership: each level holds one handle on each of its tables (see
// level_handler.h). close() closes every mapping and keeps the files;
// destroying the controller then drops the levels' handles (a closed table
// only frees memory).
//
// Thread safety: every method may be called from any thread once
// newLevelsController returned. Lock order: see lock_order.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/background_failures.h"
#include "fendra/compact_status.h"
#include "fendra/compaction.h"
#include "fendra/iterator.h"
#include "fendra/key_registry.h"
#include "fendra/level_handler.h"
#include "fendra/levels_info.h"
#include "fendra/manifest.h"
#include "fendra/options.h"
#include "fendra/table/table.h"
#include "fendra/y/closer.h"
#include "fendra/y/iterator.h"
#include "fendra/y/status.h"

namespace fendra {

// What the levels need of the database. Everything is owned by the
// database and outlives the controller.
struct levelsContext {
  const Options* opt = nullptr;  // the checked options
  manifestFile* manifest = nullptr;
  KeyRegistry* registry = nullptr;  // may be null only without encryption
  // The database's table options (buildTableOptions); writers add the
  // data key (setLatestDataKey).
  std::function<table::Options()> tableOptions;
  // The oracle's discard timestamp: compaction drops no version above it.
  // Unset: 0, nothing older than the newest version is dropped.
  std::function<uint64_t()> discardTs;
  // Receives the value-log bytes that compaction dropped, per file id (the
  // value log's discard statistics); may be unset.
  std::function<void(const std::map<uint32_t, int64_t>&)> updateDiscardStats;
  // The clock that table ages are measured against (a seam for tests).
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class levelsController {
 public:
  // Reconciles Dir with the manifest, opens every table (3 at a time) and
  // validates the levels.
  static StatusOr<std::unique_ptr<levelsController>> newLevelsController(levelsContext ctx,
                                                                         const Manifest& mf);
  ~levelsController();
  levelsController(const levelsController&) = delete;
  levelsController& operator=(const levelsController&) = delete;

  uint64_t reserveFileID() { return nextFileID_.fetch_add(1, std::memory_order_relaxed); }

  // Records t in the manifest, then admits it to level 0, waiting while
  // level 0 is full. The caller keeps (and later drops) its own handle.
  Status addLevel0Table(const table::TableRef& t);

  // The newest version of key's user key at or below key's version: best
  // (what the memtables found), or what the levels from startLevel up
  // hold, visited in ascending order; a version equal to key's ends the
  // search at once.
  StatusOr<foundValue> get(std::string_view key, foundValue best, int startLevel) const;

  // Appends, for an iterator with opt, the iterators of every level: level
  // 0's tables one by one, newest first, and above one concatenation per
  // level, each over the tables that can hold what opt asks for (by
  // prefix, whole-key bloom filter and SinceTs).
  void appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters,
                       const IteratorOptions& opt) const;

  Status close();
  Status validate() const;
  std::vector<TableInfo> getTableInfo() const;
  std::vector<LevelInfo> getLevelInfo() const;
  Status verifyChecksum() const;
  std::vector<std::string> keySplits(int numPerTable, std::string_view prefix) const;
  // Removes every table of every level; answers how many.
  StatusOr<int> dropTree();
  // The highest version of any table.
  uint64_t maxVersion() const;

  targets levelTargets() const;
  // Levels whose score is at least 1, best adjusted score first.
  std::vector<compactionPriority> pickCompactLevels() const;

  // --- compaction (compaction_plan.cc, compaction_run.cc) ---

  // Starts n compactor tasks with ids 0 ... n - 1 (none for 0).
  void startCompact(int n);
  // Stops the compactor tasks and waits for them (each finishes the
  // compaction it runs).
  void stopCompact();
  // Picks the tables of one compaction for p and runs it; errFillTables
  // when nothing could be picked.
  Status doCompact(int id, compactionPriority p);
  // Rewrites every table holding keys that start with one of prefixes,
  // dropping those keys at every version, from the last level up.
  Status dropPrefixes(const std::vector<std::string>& prefixes);
  // The discard timestamp compaction works with: no version above it is
  // dropped (0 without an oracle).
  uint64_t discardTs() const;

  // Level 0 admits flushed tables without stalling from now on (a closing
  // database), and a flush waiting for room goes on.
  void stopL0Stalls() { levels[0]->stopStalls(); }
  // How many times a flush began to wait for room in level 0.
  int64_t numL0Stalls() const { return numL0Stalls_.load(std::memory_order_relaxed); }
  // Every failed compaction (not one that found nothing to do).
  const backgroundFailures& compactionFailures() const { return compactionFailures_; }
  // Total time flushes waited on a full level 0.
  std::chrono::milliseconds l0stalls() const {
    return std::chrono::milliseconds(l0stallsMs_.load(std::memory_order_relaxed));
  }
  int maxLevels() const { return static_cast<int>(levels.size()); }
  levelHandler& level(int i) { return *levels[static_cast<size_t>(i)]; }
  const levelHandler& level(int i) const { return *levels[static_cast<size_t>(i)]; }

 private:
  friend class levelsControllerTestPeer;

  explicit levelsController(levelsContext ctx);
  Status openTables(const Manifest& mf);

  // Planning.
  void runCompactor(int id, const y::Closer& closer);
  bool fillTablesL0(compactDef& cd);
  bool fillTablesL0ToLbase(compactDef& cd);
  bool fillTablesL0ToL0(compactDef& cd);
  bool fillTables(compactDef& cd);
  bool fillMaxLevelTables(compactDef& cd, const std::vector<table::TableRef>& tables)
      FENDRA_REQUIRES_SHARED(cd.thisLevel->lock());
  // The age of t by the clock seam.
  std::chrono::system_clock::duration ageOf(const table::Table& t) const;

  // Execution.
  Status runCompactDef(int id, int level, compactDef& cd);
  StatusOr<std::vector<table::TableRef>> compactBuildTables(int level, compactDef& cd);
  // Merges the range kr of it into new tables, handed to out (whose
  // throttle holds their failures); returns a failure of another task that
  // stopped it.
  struct subcompactOutput;
  Status subcompact(y::Iterator& it, const keyRange& kr, const compactDef& cd,
                    subcompactOutput& out);
  // Whether any level from level down, except the level except, holds a
  // table overlapping tables.
  bool checkOverlap(const std::vector<table::TableRef>& tables, int level, int except = -1) const;
  // Whether a table that cd does not merge, on a level from 1 to cd's own
  // (none for a compaction out of level 0), holds a version of key's user
  // key older than key (a versioned key). A table that cannot be read
  // counts as holding one.
  bool olderVersionAbove(std::string_view key, const compactDef& cd) const;
  std::vector<fendrapb4::ManifestChange> buildChangeSet(
      const compactDef& cd, const std::vector<table::TableRef>& newTables) const;

  const levelsContext kv;
  const Options& opt_;
  std::vector<std::unique_ptr<levelHandler>> levels;
  // Relaxed: ids only need to be unique, not ordered with anything else.
  std::atomic<uint64_t> nextFileID_{0};
  // Relaxed: a running total for reports.
  std::atomic<int64_t> l0stallsMs_{0};
  // Relaxed: a count for reports and tests.
  std::atomic<int64_t> numL0Stalls_{0};
  compactStatus cstatus;
  backgroundFailures compactionFailures_;
  y::Tasks compactors_;
};

}  // namespace fendra
