// The LSM tree: MaxLevels levels of open tables.
//
// Level 0 holds whole flushed memtables; its tables overlap and are kept in
// ascending id order (oldest first). Every other level holds tables with
// disjoint key ranges, sorted by smallest key. The controller is built at
// open from the manifest, admits level-0 tables from the memtable flush
// (stalling while level 0 is full), hands out table ids, and is what
// compaction plans and works on.
//
// Ownership: each level holds one reference on each of its tables; dropping
// a table from a level releases it, which deletes the file once no reader
// holds it. close() closes every mapping and keeps the files; destroying the
// controller then drops the levels' references (a table closed that way
// only frees memory).
//
// Lock order: the read lock of this level, then of the next level, then
// the compaction status's lock. A level is never read-locked twice by one
// thread. Level locks are held only to choose tables and take references;
// tables are used after the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendra/compact_status.h"
#include "fendra/key_registry.h"
#include "fendra/manifest.h"
#include "fendra/options.h"
#include "fendra/table/table.h"
#include "fendra/y/mutex.h"
#include "fendra/y/status.h"
#include "fendra/y/value_struct.h"

namespace fendra {

// What the levels need of the database. Pointers are owned by the database
// and outlive the controller.
struct levelsContext {
  Options opt;  // checked options
  manifestFile* manifest = nullptr;
  KeyRegistry* registry = nullptr;  // may be null only without encryption
  // The database's table options (buildTableOptions).
  std::function<table::Options()> tableOptions;
};

struct TableInfo {
  uint64_t ID = 0;
  int Level = 0;
  std::string Left;
  std::string Right;
  uint32_t KeyCount = 0;
  uint32_t OnDiskSize = 0;
  uint32_t StaleDataSize = 0;
  uint32_t UncompressedSize = 0;
  uint64_t MaxVersion = 0;
  uint32_t IndexSz = 0;
  uint32_t BloomFilterSize = 0;
};

struct LevelInfo {
  int Level = 0;
  int NumTables = 0;
  int64_t Size = 0;
  int64_t TargetSize = 0;
  int64_t TargetFileSize = 0;
  bool IsBaseLevel = false;
  double Score = 0;
  double Adjusted = 0;
  int64_t StaleDatSize = 0;
};

// Per-level size targets.
struct targets {
  int baseLevel = 0;
  std::vector<int64_t> targetSz;  // entry 0 unused
  std::vector<int64_t> fileSz;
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
};

class levelsController;

// One level. Thread-safe: mu guards the table list and the sizes.
class levelHandler {
 public:
  levelHandler(int level, const levelsContext* ctx);
  ~levelHandler();
  levelHandler(const levelHandler&) = delete;
  levelHandler& operator=(const levelHandler&) = delete;

  // Takes over the references of tables as the level's own.
  void initTables(std::vector<table::Table*> tables) EXCLUDES(mu);
  // Appends t (taking a reference) without sorting; then sortTables.
  void addTable(table::Table* t) EXCLUDES(mu);
  void sortTables() EXCLUDES(mu);
  // Level 0 only: appends t (taking a reference) unless the level holds
  // NumLevelZeroTablesStall tables or more.
  bool tryAddLevel0Table(table::Table* t) EXCLUDES(mu);
  // Drops the tables with the ids of toDel, then releases their references.
  Status deleteTables(const std::vector<table::Table*>& toDel) EXCLUDES(mu);
  // Levels above 0: drops toDel, adds toAdd (taking references), sorts.
  Status replaceTables(const std::vector<table::Table*>& toDel,
                       const std::vector<table::Table*>& toAdd) EXCLUDES(mu);

  int numTables() const EXCLUDES(mu);
  int64_t getTotalSize() const EXCLUDES(mu);
  int64_t getTotalStaleSize() const EXCLUDES(mu);
  // The span [left, right) of tables overlapping r; [0, 0) for a range
  // with an empty bound. REQUIRES: level >= 1.
  std::pair<size_t, size_t> overlappingTables(const keyRange& r) const REQUIRES_SHARED(mu);
  Status validate() const EXCLUDES(mu);
  // Closes every table's mapping, keeping the files.
  Status close() EXCLUDES(mu);
  bool isLastLevel() const { return level == ctx->opt.MaxLevels - 1; }

  // A copy of the table list, each with a reference for the caller.
  std::vector<table::Table*> tablesWithRefs() const EXCLUDES(mu);

  // The tables that may hold key (a versioned key), each with a reference
  // for the caller: on level 0 all of them, newest first; above, the one
  // table whose range may hold it, if any.
  std::vector<table::Table*> getTableForKey(std::string_view key) const EXCLUDES(mu);
  // The newest version of key's user key at or below key's version on this
  // level. A table that cannot be read is an error, never taken for one
  // that does not hold the key.
  StatusOr<foundValue> get(std::string_view key) const EXCLUDES(mu);

  mutable SharedMutex mu;
  std::vector<table::Table*> tables GUARDED_BY(mu);
  int64_t totalSize GUARDED_BY(mu) = 0;
  int64_t totalStaleSize GUARDED_BY(mu) = 0;
  const int level;
  const std::string strLevel;
  const levelsContext* const ctx;
  // This level's entries of "fendra_get_num_lsm" and
  // "fendra_hit_num_lsm_bloom_filter", looked up once.
  std::atomic<int64_t>* const numLSMGets;
  std::atomic<int64_t>* const numLSMBloomHits;

 private:
  void sortLocked() REQUIRES(mu);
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

  uint64_t reserveFileID() { return nextFileID.fetch_add(1, std::memory_order_relaxed); }

  // Records t in the manifest, then admits it to level 0, waiting while
  // level 0 is full. The caller keeps (and later drops) its own reference.
  Status addLevel0Table(table::Table* t);

  // The newest version of key's user key at or below key's version: best
  // (what the memtables found), or what the levels from startLevel up
  // hold, visited in ascending order; a version equal to key's ends the
  // search at once.
  StatusOr<foundValue> get(std::string_view key, foundValue best, int startLevel) const;

  Status close();
  Status validate() const;
  std::vector<TableInfo> getTableInfo() const;
  std::vector<LevelInfo> getLevelInfo() const;
  Status verifyChecksum() const;
  std::vector<std::string> keySplits(int numPerTable, std::string_view prefix) const;
  // Removes every table of every level; answers how many.
  StatusOr<int> dropTree();

  targets levelTargets() const;
  // Levels whose score is at least 1, best adjusted score first.
  std::vector<compactionPriority> pickCompactLevels() const;

  // Total time flushes waited on a full level 0.
  std::chrono::milliseconds l0stalls() const {
    return std::chrono::milliseconds(l0stallsMs.load(std::memory_order_relaxed));
  }
  int maxLevels() const { return static_cast<int>(levels.size()); }
  levelHandler& level(int i) { return *levels[static_cast<size_t>(i)]; }
  const levelHandler& level(int i) const { return *levels[static_cast<size_t>(i)]; }
  const levelsContext& context() const { return kv; }

  // Relaxed: ids only need to be unique, not ordered with anything else.
  std::atomic<uint64_t> nextFileID{0};
  // Relaxed: a running total for reports.
  std::atomic<int64_t> l0stallsMs{0};
  compactStatus cstatus;

 private:
  explicit levelsController(levelsContext ctx);
  Status openTables(const Manifest& mf);

  levelsContext kv;
  std::vector<std::unique_ptr<levelHandler>> levels;
};

}  // namespace fendra
