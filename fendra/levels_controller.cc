/*
 * Runs the LSM tree as a vector of level handlers whose index is the level number. Opening checks
 * the manifest against the directory, opens the tables in parallel, hands them to their levels and
 * validates the result. New tables enter at level 0, where the adding thread waits while the level
 * is full; lookups and iterators then walk the levels from 0 downwards, so newer data comes first.
 * Changes to the table set are written to the manifest before the levels change. There is no lock
 * over the whole tree: each level guards its own list, so a walk over several levels is not one
 * snapshot.
 */
#include "fendra/levels_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "fendra/meta.h"
#include "fendra/table/bloom.h"
#include "fendra/table/concat_iterator.h"
#include "fendra/table/table_iterator.h"
#include "fendra/value_pointer.h"
#include "fendra/y/assert.h"
#include "fendra/y/duration.h"
#include "fendra/y/file.h"
#include "fendra/y/hex_dump.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"
#include "fendra/y/quote.h"
#include "fendra/y/throttle.h"

namespace fendra {

namespace {

namespace fs = std::filesystem;

// Rounds to the nearest millisecond, ties to the even one: 1.5 ms and 2.5 ms both give 2 ms.
std::chrono::milliseconds roundToMs(std::chrono::steady_clock::duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

std::string formatElapsed(std::chrono::steady_clock::time_point start) {
  return y::FormatDuration(roundToMs(std::chrono::steady_clock::now() - start));
}

}  // namespace

// ---- levelsController ----

levelsController::levelsController(levelsContext ctx)
    : kv(std::move(ctx)), opt_(*kv.opt), cstatus(opt_.MaxLevels) {
  // levels[i] must be level i: addLevel0Table takes levels[0] for level 0, and openTables indexes
  // by the manifest's level. Each handler keeps a reference to opt_, so the options must outlive
  // the controller.
  for (int i = 0; i < opt_.MaxLevels; ++i) {
    levels.push_back(std::make_unique<levelHandler>(i, opt_));
  }
}

// Destroying the levels keeps the table files, since each handler closes its tables before it
// drops its handles.
levelsController::~levelsController() = default;

StatusOr<std::unique_ptr<levelsController>> levelsController::newLevelsController(
    levelsContext ctx, const Manifest& mf) {
  AssertTrue(ctx.opt->NumLevelZeroTables < ctx.opt->NumLevelZeroTablesStall);
  std::unique_ptr<levelsController> s(new levelsController(std::move(ctx)));
  // An in-memory database has no table files to reopen, so its levels start empty and the manifest
  // is not consulted.
  if (s->opt_.InMemory) return s;
  RETURN_IF_ERROR(s->openTables(mf));
  return s;
}

// Fills the levels from the manifest. Up to the initTables call the opened tables belong to the
// local lists, after it to the levels, and each failure path closes them through whichever owns
// them at that point.
Status levelsController::openTables(const Manifest& mf) {
  const Options& opt = opt_;

  // Every manifest table must have a file at a level this database has.
  // Files are known by the name found on disk: "7.sst" holds table 7 as
  // well as "000007.sst" does.
  std::map<uint64_t, std::string> onDisk;  // id -> path
  StatusOr<std::vector<std::string>> names = y::ListDir(opt.fs(), opt.Dir);
  if (!names.ok()) return Wrapf(names.status(), "cannot list directory {}", opt.Dir);
  for (const std::string& name : *names) {
    std::optional<uint64_t> id = table::ParseFileID(name);
    if (!id) continue;
    std::string path = (fs::path(opt.Dir) / name).string();
    auto [prev, inserted] = onDisk.emplace(*id, path);
    if (!inserted) {
      return Status::Errorf("table {} is named by both {} and {}: please delete one", *id,
                            prev->second, path);
    }
  }
  // Runs before the removal loop, so an open refused here has deleted nothing. The level check
  // also keeps tables[tm.Level] in range below: with MaxLevels 7, level 6 passes and level 7 is
  // refused.
  for (const auto& [id, tm] : mf.Tables) {
    if (!onDisk.contains(id)) return Status::Errorf("file does not exist for table {}", id);
    if (tm.Level >= opt.MaxLevels) {
      return Status::Errorf(
          "table {} is at level {} in the MANIFEST, but this database has only {} levels "
          "(MaxLevels)",
          id, tm.Level, opt.MaxLevels);
    }
  }
  // The manifest decides what belongs to the database: a table file it does not list is left over
  // and is removed, for instance one whose deletion was recorded but not carried out.
  for (const auto& [id, path] : onDisk) {
    if (mf.Tables.contains(id)) continue;
    opt.Debugf("Table file {} not referenced in MANIFEST\n", id);
    if (opt.ReadOnly) continue;  // a read-only open never deletes
    if (Status s = y::RemoveFile(opt.fs(), path); !s.ok()) {
      return Wrapf(s, "While removing table {}", id);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  auto lastLog = start;
  Mutex mu;
  std::vector<std::vector<table::TableRef>> tables(levels.size());
  std::atomic<int> numOpened{0};
  y::Throttle throttle(3);
  std::vector<std::thread> tasks;
  uint64_t maxFileID = 0;
  Status firstErr;
  const table::Options baseTopt = kv.tableOptions();
  const int total = static_cast<int>(mf.Tables.size());

  for (const auto& [fileID, tm] : mf.Tables) {
    // Checked only when another table is about to be started, so progress is logged at most once
    // every three seconds.
    if (std::chrono::steady_clock::now() - lastLog > std::chrono::seconds(3)) {
      opt.Infof("{} tables out of {} opened in {}\n", numOpened.load(), total,
                formatElapsed(start));
      lastLog = std::chrono::steady_clock::now();
    }
    firstErr = throttle.Do();
    if (!firstErr.ok()) break;
    // Only this thread touches maxFileID, so it needs no lock.
    maxFileID = std::max(maxFileID, fileID);
    // The id and the manifest entry are copied into the task; everything else is captured by
    // reference to this frame, so all tasks must be joined before the function returns.
    tasks.emplace_back([&, fileID = fileID, tm = tm] {
      Status s = [&]() -> Status {
        std::shared_ptr<const fendrapb4::DataKey> dk;
        // With a registry even key id 0 is looked up there. Without one, id 0 means no data key,
        // and any other id is an error because the table could not be read.
        if (tm.KeyID != 0 || kv.registry != nullptr) {
          if (kv.registry == nullptr) {
            return Wrap(Status::Error("no key registry"), "Error while reading datakey");
          }
          auto key = kv.registry->DataKey(tm.KeyID);
          if (!key.ok()) return Wrap(key.status(), "Error while reading datakey");
          dk = *key;
        }
        table::Options topt = baseTopt;
        topt.Compression = tm.Compression;
        topt.DataKey = dk;
        // Cannot throw: each manifest id was found in onDisk above, and the tasks only read the
        // map.
        const std::string& path = onDisk.at(fileID);
        // From here to the end of the task mf is the mapped file and hides the manifest parameter.
        auto mf = y::MmapFile::Open(opt.fs(), path, opt.ReadOnly ? O_RDONLY : O_RDWR, 0);
        if (!mf.ok()) return Wrapf(mf.status(), "Opening file: {}", y::Quote(path));
        auto t = table::Table::OpenTable(std::move(*mf), topt);
        if (!t.ok()) return Wrapf(t.status(), "Opening table: {}", y::Quote(path));
        // Taken only for the append, so tables open in parallel. They arrive in the order they
        // finish; initTables puts them in the level's order.
        MutexLock lock(mu);
        tables[tm.Level].push_back(std::move(*t));
        return OkStatus();
      }();
      numOpened.fetch_add(1, std::memory_order_relaxed);
      throttle.Done(s);
    });
  }
  Status finished = throttle.Finish();
  // Needed even after Finish: destroying a thread that is still joinable ends the process. Only
  // after the joins may this thread read the tables lists without mu.
  for (auto& t : tasks) t.join();
  if (firstErr.ok()) firstErr = finished;

  // Closed first: releasing them then keeps their files.
  auto closeAll = [&] {
    for (auto& level : tables) {
      for (table::TableRef& t : level) t->Close().IgnoreError();
      level.clear();
    }
  };
  if (!firstErr.ok()) {
    closeAll();
    return firstErr;
  }
  opt.Infof("All {} tables opened in {}\n", numOpened.load(), formatElapsed(start));
  // New ids start above the highest one in the manifest: 13 after 12, or 1 for an empty manifest.
  nextFileID_.store(maxFileID + 1, std::memory_order_relaxed);
  for (size_t i = 0; i < levels.size(); ++i) levels[i]->initTables(std::move(tables[i]));

  auto closeLevels = [&] {
    for (auto& l : levels) l->close().IgnoreError();
  };
  // Needs the order initTables made, since each table is compared with its left neighbour.
  // Overlapping tables on a level above 0 would make the binary searches there miss keys.
  if (Status s = validate(); !s.ok()) {
    closeLevels();
    return Wrap(s, "Level validation");
  }
  if (Status s = y::SyncDir(opt.fs(), opt.Dir); !s.ok()) {
    closeLevels();
    return s;
  }
  return OkStatus();
}

// Adds a table to level 0, blocking while the level is at its stall limit. The level takes its own
// handle; the caller's stays with the caller.
Status levelsController::addLevel0Table(const table::TableRef& t) {
  // Recorded once, before the loop, so a stall repeats only the admission. If the manifest cannot
  // be written, the level stays unchanged.
  if (!t->IsInmemory()) {
    RETURN_IF_ERROR(
        kv.manifest->addChanges({newCreateChange(t->ID(), 0, t->KeyID(), t->CompressionType())}));
  }
  levelHandler& l0 = *levels[0];
  // Waking up reserves no place: another thread may add a table first, so the count is tested
  // again together with the append. With a limit of 15, a level of 14 admits the table and one of
  // 15 refuses it. Once stalls are stopped, the next try succeeds.
  while (!l0.tryAddLevel0Table(t)) {
    const auto start = std::chrono::steady_clock::now();
    numL0Stalls_.fetch_add(1, std::memory_order_relaxed);
    l0.waitForRoom();
    auto stalled = roundToMs(std::chrono::steady_clock::now() - start);
    if (stalled > std::chrono::seconds(1)) {
      opt_.Infof("L0 was stalled for {}\n", y::FormatDuration(stalled));
    }
    l0stallsMs_.fetch_add(stalled.count(), std::memory_order_relaxed);
  }
  return OkStatus();
}

// Finds the newest version of key's user key at or below key's version, from startLevel down. best
// is what the caller has already found, and a level's answer must beat it.
StatusOr<foundValue> levelsController::get(std::string_view key, foundValue best,
                                           int startLevel) const {
  const uint64_t version = y::ParseTs(key);
  const uint32_t hash = table::Hash(y::ParseKey(key));
  const bool countMetrics = opt_.MetricsEnabled;
  // Strictly in ascending order, one level after another: a lower level
  // holds newer data, and on equal versions the first found wins.
  for (const auto& h : levels) {
    if (h->level() < startLevel) continue;
    StatusOr<foundValue> vs = h->get(key, hash);
    // An unreadable level ends the lookup, because it may hold a newer version than the best so
    // far.
    if (!vs.ok()) return Wrapf(vs.status(), "get key: {}", y::Quote(key));
    if (!vs->found) continue;
    if (countMetrics) metrics::NumBytesReadLSM.Add(static_cast<int64_t>(vs->Value.size()));
    // With best at version 7, a level's version 9 replaces it and version 5 does not; another
    // version 7 replaces it only if preferSecondCopy chooses it.
    const bool better =
        !best.found || vs->Version > best.Version ||
        (vs->Version == best.Version && preferSecondCopy(best.valueStruct(), vs->valueStruct()));
    if (better) best = std::move(*vs);
    // An exact version ends the search, unless it points into the value
    // log: a copy that collection moved may wait in a lower level.
    if (best.Version == version && !(best.Meta & bitValuePointer)) return best;
  }
  if (countMetrics && !best.Value.empty()) metrics::NumGetsWithResults.Add(1);
  return best;
}

// The highest version in any table, 0 if there are none. Reads each list under its shared lock
// instead of copying the handles.
uint64_t levelsController::maxVersion() const {
  uint64_t maxv = 0;
  for (const auto& l : levels) {
    ReaderLock lock(l->lock());
    for (const table::TableRef& t : l->tablesLocked()) maxv = std::max(maxv, t->MaxVersion());
  }
  return maxv;
}

namespace {

// Compares the user key of key, cut to the prefix's length, with prefix.
int compareToPrefix(std::string_view key, std::string_view prefix) {
  std::string_view user = y::ParseKey(key);
  if (user.size() > prefix.size()) user = user.substr(0, prefix.size());
  return user.compare(prefix);
}

}  // namespace

// Appends one iterator per matching level-0 table, newest first, then at most one concatenated
// iterator per further level. The order matters, as merging prefers the newer table on equal
// versions.
void levelsController::appendIterators(std::vector<std::unique_ptr<y::Iterator>>* iters,
                                       const IteratorOptions& opt) const {
  const int topt = opt.Reverse ? table::REVERSED : 0;
  const uint32_t prefixHash = opt.prefixIsKey ? table::Hash(opt.Prefix) : 0;
  auto newer = [&](const table::TableRef& t) {
    // With SinceTs 50, a table whose highest version is 49 is skipped and one at 50 is kept; 0
    // turns the test off.
    return opt.SinceTs == 0 || t->MaxVersion() >= opt.SinceTs;
  };
  // Whether the prefix's keys can lie in t (key range, and for a whole key
  // the bloom filter).
  auto mayHold = [&](const table::TableRef& t) {
    if (opt.Prefix.empty()) return true;
    if (compareToPrefix(t->Smallest(), opt.Prefix) > 0) return false;
    if (compareToPrefix(t->Biggest(), opt.Prefix) < 0) return false;
    return !opt.prefixIsKey || !t->DoesNotHave(prefixHash);
  };
  for (const auto& l : levels) {
    std::vector<table::TableRef> tables = l->tables();
    if (l->level() == 0) {
      for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
        if (newer(*t) && mayHold(*t)) iters->push_back((*t)->NewIterator(topt));
      }
      continue;
    }
    std::vector<table::TableRef> picked;
    auto first = tables.begin();
    if (!opt.Prefix.empty()) {
      // For prefix "k" and tables a-c, d-m and n-z, the search skips the first because "c" sorts
      // before "k" and starts at the second; the loop below stops at the third, whose smallest key
      // is past the prefix.
      first = std::partition_point(tables.begin(), tables.end(), [&](const table::TableRef& t) {
        return compareToPrefix(t->Biggest(), opt.Prefix) < 0;
      });
    }
    for (auto t = first; t != tables.end(); ++t) {
      if (!opt.Prefix.empty() && compareToPrefix((*t)->Smallest(), opt.Prefix) > 0) break;
      // A filter speaks only for its own table, so the walk goes on to the next.
      if (opt.prefixIsKey && (*t)->DoesNotHave(prefixHash)) continue;
      if (newer(*t)) picked.push_back(*t);
    }
    if (!picked.empty()) iters->push_back(table::NewConcatIterator(std::move(picked), topt));
  }
}

Status levelsController::close() {
  Status first;
  // Closes every level even after a failure; the first error is the one returned.
  for (auto& l : levels) {
    Status s = l->close();
    if (first.ok() && !s.ok()) first = s;
  }
  return Wrap(first, "levelsController.Close");
}

Status levelsController::validate() const {
  for (const auto& l : levels) {
    if (Status s = l->validate(); !s.ok()) return Wrap(s, "Levels Controller");
  }
  return OkStatus();
}

std::vector<TableInfo> levelsController::getTableInfo() const {
  std::vector<TableInfo> out;
  for (const auto& l : levels) {
    for (const table::TableRef& t : l->tables()) {
      out.push_back(TableInfo{.ID = t->ID(),
                              .Level = l->level(),
                              .Left = t->Smallest(),
                              .Right = t->Biggest(),
                              .KeyCount = t->KeyCount(),
                              .OnDiskSize = t->OnDiskSize(),
                              .StaleDataSize = t->StaleDataSize(),
                              .UncompressedSize = t->UncompressedSize(),
                              .MaxVersion = t->MaxVersion(),
                              .IndexSz = t->IndexSize(),
                              .BloomFilterSize = t->BloomFilterSize()});
    }
  }
  // Level 0 lists its tables by age, which need not follow their ids, so the ids are sorted here.
  std::sort(out.begin(), out.end(), [](const TableInfo& a, const TableInfo& b) {
    if (a.Level != b.Level) return a.Level < b.Level;
    return a.ID < b.ID;
  });
  return out;
}

// Targets, priorities and sizes are read one after another under separate locks, so under
// concurrent changes they may describe slightly different moments.
std::vector<LevelInfo> levelsController::getLevelInfo() const {
  targets t = levelTargets();
  std::vector<compactionPriority> prios = pickCompactLevels();
  std::vector<LevelInfo> out(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    const levelHandler& l = *levels[i];
    {
      // The block ends before getTotalSize, which locks the same mutex itself; it must not be held
      // by this thread at that call.
      ReaderLock lock(l.lock());
      out[i].NumTables = static_cast<int>(l.tablesLocked().size());
    }
    out[i].Level = static_cast<int>(i);
    out[i].Size = l.getTotalSize();
    out[i].StaleDatSize = l.getTotalStaleSize();
    out[i].TargetSize = t.targetSz[i];
    out[i].TargetFileSize = t.fileSz[i];
    out[i].IsBaseLevel = t.baseLevel == static_cast<int>(i);
  }
  // Levels without a priority entry keep their initial score.
  for (const auto& p : prios) {
    out[static_cast<size_t>(p.level)].Score = p.score;
    out[static_cast<size_t>(p.level)].Adjusted = p.adjusted;
  }
  return out;
}

Status levelsController::verifyChecksum() const {
  for (const auto& l : levels) {
    std::vector<table::TableRef> ts = l->tables();
    Status first;
    for (table::TableRef& t : ts) {
      // After a failure the remaining tables are no longer checked, but the loop goes on to
      // release their handles.
      if (first.ok()) first = t->VerifyChecksum();
      // Copied before the release, after which the table may be gone.
      const std::string name = t->Filename();
      if (Status s = t.release(); !s.ok()) {
        opt_.Errorf(
            "unable to decrease reference of table: {} while verifying checksum with "
            "error: {}",
            name, s.message());
      }
    }
    if (!first.ok()) return first;
  }
  return OkStatus();
}

// Collects split keys from all levels into one sorted list; equal keys from different tables are
// kept.
std::vector<std::string> levelsController::keySplits(int numPerTable,
                                                     std::string_view prefix) const {
  std::vector<std::string> splits;
  for (const auto& l : levels) {
    for (const table::TableRef& t : l->tables()) {
      for (auto& k : t->KeySplits(numPerTable, prefix)) splits.push_back(std::move(k));
    }
  }
  std::sort(splits.begin(), splits.end());
  return splits;
}

// Drops the tables listed at the start and returns their number. A table added to a level after
// its list was copied stays, since removal goes by id.
StatusOr<int> levelsController::dropTree() {
  std::vector<std::vector<table::TableRef>> perLevel;
  size_t total = 0;
  for (const auto& l : levels) {
    perLevel.push_back(l->tables());
    total += perLevel.back().size();
  }
  if (total == 0) return 0;
  std::vector<fendrapb4::ManifestChange> changes;
  for (const auto& ts : perLevel) {
    for (const table::TableRef& t : ts) {
      if (!t->IsInmemory()) changes.push_back(newDeleteChange(t->ID()));
    }
  }
  // Must come before the levels change: if this write fails, the tree is still whole. If the
  // process stops after it, the next writable open finds the files unlisted and removes them.
  if (!changes.empty()) RETURN_IF_ERROR(kv.manifest->addChanges(changes));
  // Every level drops its handles; the first failed deletion is reported
  // after all of them are released.
  Status first;
  for (size_t i = 0; i < levels.size(); ++i) {
    Status s = levels[i]->deleteTables(perLevel[i]);
    if (first.ok()) first = s;
  }
  perLevel.clear();
  RETURN_IF_ERROR(first);
  return static_cast<int>(total);
}

}  // namespace fendra
