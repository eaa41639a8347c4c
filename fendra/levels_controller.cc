#include "fendra/levels_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "fendra/metrics.h"
#include "fendra/table/bloom.h"
#include "fendra/table/table_iterator.h"
#include "fendra/y/assert.h"
#include "fendra/y/duration.h"
#include "fendra/y/file.h"
#include "fendra/y/hex_dump.h"
#include "fendra/y/keys.h"
#include "fendra/y/quote.h"
#include "fendra/y/throttle.h"

namespace fendra {

namespace {

namespace fs = std::filesystem;

bool bySmallest(const table::Table* a, const table::Table* b) {
  return y::CompareKeys(a->Smallest(), b->Smallest()) < 0;
}
bool byID(const table::Table* a, const table::Table* b) { return a->ID() < b->ID(); }

std::chrono::milliseconds roundToMs(std::chrono::steady_clock::duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

std::string formatElapsed(std::chrono::steady_clock::time_point start) {
  return y::FormatDuration(roundToMs(std::chrono::steady_clock::now() - start));
}

}  // namespace

// ---- levelHandler ----

levelHandler::levelHandler(int level, const levelsContext* ctx)
    : level(level),
      strLevel("l" + std::to_string(level)),
      ctx(ctx),
      numLSMGets(metrics::NumLSMGets.Slot(strLevel)),
      numLSMBloomHits(metrics::NumLSMBloomHits.Slot(strLevel)) {}

levelHandler::~levelHandler() {
  WriterLock lock(mu);
  for (table::Table* t : tables) {
    // Never delete a live table's file from here: close the mapping first,
    // so the last reference only frees memory.
    t->Close().IgnoreError();
    t->DecrRef().IgnoreError();
  }
  tables.clear();
}

void levelHandler::sortLocked() {
  std::sort(tables.begin(), tables.end(), level == 0 ? byID : bySmallest);
}

void levelHandler::initTables(std::vector<table::Table*> ts) {
  WriterLock lock(mu);
  tables = std::move(ts);
  totalSize = 0;
  totalStaleSize = 0;
  for (table::Table* t : tables) {
    totalSize += static_cast<int64_t>(t->Size());
    totalStaleSize += t->StaleDataSize();
  }
  sortLocked();
}

void levelHandler::addTable(table::Table* t) {
  WriterLock lock(mu);
  t->IncrRef();
  tables.push_back(t);
  totalSize += static_cast<int64_t>(t->Size());
  totalStaleSize += t->StaleDataSize();
}

void levelHandler::sortTables() {
  WriterLock lock(mu);
  sortLocked();
}

bool levelHandler::tryAddLevel0Table(table::Table* t) {
  AssertTrue(level == 0);
  WriterLock lock(mu);
  if (static_cast<int>(tables.size()) >= ctx->opt.NumLevelZeroTablesStall) return false;
  t->IncrRef();
  tables.push_back(t);
  totalSize += static_cast<int64_t>(t->Size());
  totalStaleSize += t->StaleDataSize();
  return true;
}

namespace {

// Removes the tables whose ids are in toDel from list, keeping the order of
// the rest; returns the size and stale size removed.
std::pair<int64_t, int64_t> removeTables(std::vector<table::Table*>& list,
                                         const std::vector<table::Table*>& toDel) {
  std::set<uint64_t> ids;
  for (const table::Table* t : toDel) ids.insert(t->ID());
  int64_t size = 0, stale = 0;
  std::vector<table::Table*> kept;
  kept.reserve(list.size());
  for (table::Table* t : list) {
    if (ids.contains(t->ID())) {
      size += static_cast<int64_t>(t->Size());
      stale += t->StaleDataSize();
    } else {
      kept.push_back(t);
    }
  }
  list = std::move(kept);
  return {size, stale};
}

Status releaseAll(const std::vector<table::Table*>& toDel) {
  for (table::Table* t : toDel) RETURN_IF_ERROR(t->DecrRef());
  return OkStatus();
}

}  // namespace

Status levelHandler::deleteTables(const std::vector<table::Table*>& toDel) {
  {
    WriterLock lock(mu);
    auto [size, stale] = removeTables(tables, toDel);
    totalSize -= size;
    totalStaleSize -= stale;
  }
  return releaseAll(toDel);
}

Status levelHandler::replaceTables(const std::vector<table::Table*>& toDel,
                                   const std::vector<table::Table*>& toAdd) {
  {
    WriterLock lock(mu);
    auto [size, stale] = removeTables(tables, toDel);
    totalSize -= size;
    totalStaleSize -= stale;
    for (table::Table* t : toAdd) {
      t->IncrRef();
      tables.push_back(t);
      totalSize += static_cast<int64_t>(t->Size());
      totalStaleSize += t->StaleDataSize();
    }
    std::sort(tables.begin(), tables.end(), bySmallest);
  }
  return releaseAll(toDel);
}

int levelHandler::numTables() const {
  ReaderLock lock(mu);
  return static_cast<int>(tables.size());
}

int64_t levelHandler::getTotalSize() const {
  ReaderLock lock(mu);
  return totalSize;
}

int64_t levelHandler::getTotalStaleSize() const {
  ReaderLock lock(mu);
  return totalStaleSize;
}

std::pair<size_t, size_t> levelHandler::overlappingTables(const keyRange& r) const {
  if (r.left.empty() || r.right.empty()) return {0, 0};
  auto left = std::partition_point(tables.begin(), tables.end(), [&](const table::Table* t) {
    return y::CompareKeys(t->Biggest(), r.left) < 0;
  });
  auto right = std::partition_point(tables.begin(), tables.end(), [&](const table::Table* t) {
    return y::CompareKeys(t->Smallest(), r.right) <= 0;
  });
  size_t l = static_cast<size_t>(left - tables.begin());
  size_t rr = static_cast<size_t>(right - tables.begin());
  return {l, std::max(l, rr)};
}

Status levelHandler::validate() const {
  if (level == 0) return OkStatus();
  ReaderLock lock(mu);
  const size_t n = tables.size();
  for (size_t j = 1; j < n; ++j) {
    const table::Table* prev = tables[j - 1];
    const table::Table* cur = tables[j];
    if (y::CompareKeys(prev->Biggest(), cur->Smallest()) >= 0) {
      return Status::Errorf(
          "Inter: Biggest(j-1)[{}] \n{}\n vs Smallest(j)[{}]: \n{}\n: level={} j={} numTables={}",
          prev->ID(), y::HexDump(prev->Biggest()), cur->ID(), y::HexDump(cur->Smallest()), level, j,
          n);
    }
    if (y::CompareKeys(cur->Smallest(), cur->Biggest()) > 0) {
      return Status::Errorf("Intra: \n{}\n vs \n{}\n: level={} j={} numTables={}",
                            y::HexDump(cur->Smallest()), y::HexDump(cur->Biggest()), level, j, n);
    }
  }
  return OkStatus();
}

Status levelHandler::close() {
  ReaderLock lock(mu);
  Status first;
  for (table::Table* t : tables) {
    Status s = t->Close();
    if (first.ok() && !s.ok()) first = s;
  }
  return Wrap(first, "levelHandler.close");
}

std::vector<table::Table*> levelHandler::tablesWithRefs() const {
  ReaderLock lock(mu);
  for (table::Table* t : tables) t->IncrRef();
  return tables;
}

std::vector<table::Table*> levelHandler::getTableForKey(std::string_view key) const {
  ReaderLock lock(mu);
  if (level == 0) {
    // Overlapping tables: any may hold a version, the newest first.
    std::vector<table::Table*> out(tables.rbegin(), tables.rend());
    for (table::Table* t : out) t->IncrRef();
    return out;
  }
  // Disjoint and sorted: only the first table whose biggest key is at or
  // after key can hold it (whether its smallest key is at or before key
  // the search inside the table settles).
  auto it = std::partition_point(tables.begin(), tables.end(), [&](const table::Table* t) {
    return y::CompareKeys(t->Biggest(), key) < 0;
  });
  if (it == tables.end()) return {};
  (*it)->IncrRef();
  return {*it};
}

StatusOr<foundValue> levelHandler::get(std::string_view key) const {
  std::vector<table::Table*> ts = getTableForKey(key);
  const uint32_t hash = table::Hash(y::ParseKey(key));
  const bool countMetrics = ctx->opt.MetricsEnabled;
  foundValue best;
  Status err;
  for (table::Table* t : ts) {
    // The filter answers before any block is read.
    if (t->DoesNotHave(hash)) {
      if (countMetrics) numLSMBloomHits->fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (countMetrics) numLSMGets->fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<table::Iterator> it = t->NewIterator(0);
    it->Seek(key);
    if (it->Valid()) {
      if (y::SameKey(key, it->Key())) {
        uint64_t version = y::ParseTs(it->Key());
        if (!best.found || version > best.Version) {
          best.set(it->Value(), version);
        }
      }
    } else if (!it->status().ok()) {
      // A block that cannot be read may hold the newest version: answering
      // with an older one would be a wrong result.
      err = it->status();
    }
    err = CombineErrors(err, it->Close());
    if (!err.ok()) break;
  }
  // Every reference goes, whatever failed; the first failure is the answer.
  for (table::Table* t : ts) {
    Status s = t->DecrRef();
    if (err.ok()) err = s;
  }
  if (!err.ok()) return err;
  return best;
}

// ---- levelsController ----

levelsController::levelsController(levelsContext ctx)
    : cstatus(ctx.opt.MaxLevels), kv(std::move(ctx)) {
  for (int i = 0; i < kv.opt.MaxLevels; ++i) {
    levels.push_back(std::make_unique<levelHandler>(i, &kv));
  }
}

levelsController::~levelsController() = default;

StatusOr<std::unique_ptr<levelsController>> levelsController::newLevelsController(
    levelsContext ctx, const Manifest& mf) {
  AssertTrue(ctx.opt.NumLevelZeroTables < ctx.opt.NumLevelZeroTablesStall);
  std::unique_ptr<levelsController> s(new levelsController(std::move(ctx)));
  if (s->kv.opt.InMemory) return s;
  RETURN_IF_ERROR(s->openTables(mf));
  return s;
}

Status levelsController::openTables(const Manifest& mf) {
  const Options& opt = kv.opt;

  // Every manifest table must have a file at a level this database has.
  std::set<uint64_t> onDisk;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(opt.Dir, ec)) {
    if (entry.is_directory()) continue;
    if (auto id = table::ParseFileID(entry.path().filename().string())) onDisk.insert(*id);
  }
  AssertTruef(!ec, "cannot list directory {}: {}", opt.Dir, ec.message());
  for (const auto& [id, tm] : mf.Tables) {
    if (!onDisk.contains(id)) return Status::Errorf("file does not exist for table {}", id);
    if (tm.Level >= opt.MaxLevels) {
      return Status::Errorf(
          "table {} is at level {} in the MANIFEST, but this database has only {} levels "
          "(MaxLevels)",
          id, tm.Level, opt.MaxLevels);
    }
  }
  for (uint64_t id : onDisk) {
    if (mf.Tables.contains(id)) continue;
    opt.Debugf("Table file {} not referenced in MANIFEST\n", id);
    if (opt.ReadOnly) continue;  // a read-only open never deletes
    std::string path = table::NewFilename(id, opt.Dir);
    if (::unlink(path.c_str()) != 0) {
      return Wrapf(y::FileError("remove", path, errno), "While removing table {}", id);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  auto lastLog = start;
  Mutex mu;
  std::vector<std::vector<table::Table*>> tables(levels.size());
  std::atomic<int> numOpened{0};
  y::Throttle throttle(3);
  std::vector<std::thread> tasks;
  uint64_t maxFileID = 0;
  Status firstErr;
  const table::Options baseTopt = kv.tableOptions();
  const int total = static_cast<int>(mf.Tables.size());

  for (const auto& [fileID, tm] : mf.Tables) {
    if (std::chrono::steady_clock::now() - lastLog > std::chrono::seconds(3)) {
      opt.Infof("{} tables out of {} opened in {}\n", numOpened.load(), total,
                formatElapsed(start));
      lastLog = std::chrono::steady_clock::now();
    }
    firstErr = throttle.Do();
    if (!firstErr.ok()) break;
    maxFileID = std::max(maxFileID, fileID);
    tasks.emplace_back([&, fileID = fileID, tm = tm] {
      Status s = [&]() -> Status {
        std::shared_ptr<const fendrapb4::DataKey> dk;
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
        std::string path = table::NewFilename(fileID, opt.Dir);
        auto mf = y::MmapFile::Open(path, opt.ReadOnly ? O_RDONLY : O_RDWR, 0);
        if (!mf.ok()) return Wrapf(mf.status(), "Opening file: {}", y::Quote(path));
        auto t = table::Table::OpenTable(std::move(*mf), topt);
        if (!t.ok()) return Wrapf(t.status(), "Opening table: {}", y::Quote(path));
        MutexLock lock(mu);
        tables[tm.Level].push_back(*t);
        return OkStatus();
      }();
      numOpened.fetch_add(1, std::memory_order_relaxed);
      throttle.Done(s);
    });
  }
  Status finished = throttle.Finish();
  for (auto& t : tasks) t.join();
  if (firstErr.ok()) firstErr = finished;

  auto closeAll = [&] {
    for (auto& level : tables) {
      for (table::Table* t : level) {
        t->Close().IgnoreError();
        t->DecrRef().IgnoreError();
      }
      level.clear();
    }
  };
  if (!firstErr.ok()) {
    closeAll();
    return firstErr;
  }
  opt.Infof("All {} tables opened in {}\n", numOpened.load(), formatElapsed(start));
  nextFileID.store(maxFileID + 1, std::memory_order_relaxed);
  for (size_t i = 0; i < levels.size(); ++i) levels[i]->initTables(std::move(tables[i]));

  auto closeLevels = [&] {
    for (auto& l : levels) l->close().IgnoreError();
  };
  if (Status s = validate(); !s.ok()) {
    closeLevels();
    return Wrap(s, "Level validation");
  }
  if (Status s = y::SyncDir(opt.Dir); !s.ok()) {
    closeLevels();
    return s;
  }
  return OkStatus();
}

Status levelsController::addLevel0Table(table::Table* t) {
  if (!t->IsInmemory()) {
    RETURN_IF_ERROR(
        kv.manifest->addChanges({newCreateChange(t->ID(), 0, t->KeyID(), t->CompressionType())}));
  }
  levelHandler& l0 = *levels[0];
  while (!l0.tryAddLevel0Table(t)) {
    const auto start = std::chrono::steady_clock::now();
    while (l0.numTables() >= kv.opt.NumLevelZeroTablesStall) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto stalled = roundToMs(std::chrono::steady_clock::now() - start);
    if (stalled > std::chrono::seconds(1)) {
      kv.opt.Infof("L0 was stalled for {}\n", y::FormatDuration(stalled));
    }
    l0stallsMs.fetch_add(stalled.count(), std::memory_order_relaxed);
  }
  return OkStatus();
}

StatusOr<foundValue> levelsController::get(std::string_view key, foundValue best,
                                           int startLevel) const {
  const uint64_t version = y::ParseTs(key);
  const bool countMetrics = kv.opt.MetricsEnabled;
  // Strictly in ascending order, one level after another: a lower level
  // holds newer data, and on equal versions the first found wins.
  for (const auto& h : levels) {
    if (h->level < startLevel) continue;
    StatusOr<foundValue> vs = h->get(key);
    if (!vs.ok()) return Wrapf(vs.status(), "get key: {}", y::Quote(key));
    if (!vs->found) continue;
    if (countMetrics) metrics::NumBytesReadLSM.Add(static_cast<int64_t>(vs->Value.size()));
    if (vs->Version == version) return vs;
    if (!best.found || vs->Version > best.Version) best = std::move(*vs);
  }
  if (countMetrics && !best.Value.empty()) metrics::NumGetsWithResults.Add(1);
  return best;
}

Status levelsController::close() {
  Status first;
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
    ReaderLock lock(l->mu);
    for (const table::Table* t : l->tables) {
      out.push_back(TableInfo{.ID = t->ID(),
                              .Level = l->level,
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
  std::sort(out.begin(), out.end(), [](const TableInfo& a, const TableInfo& b) {
    if (a.Level != b.Level) return a.Level < b.Level;
    return a.ID < b.ID;
  });
  return out;
}

std::vector<LevelInfo> levelsController::getLevelInfo() const {
  targets t = levelTargets();
  std::vector<compactionPriority> prios = pickCompactLevels();
  std::vector<LevelInfo> out(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    const levelHandler& l = *levels[i];
    ReaderLock lock(l.mu);
    out[i].Level = static_cast<int>(i);
    out[i].NumTables = static_cast<int>(l.tables.size());
    out[i].Size = l.totalSize;
    out[i].StaleDatSize = l.totalStaleSize;
    out[i].TargetSize = t.targetSz[i];
    out[i].TargetFileSize = t.fileSz[i];
    out[i].IsBaseLevel = t.baseLevel == static_cast<int>(i);
  }
  for (const auto& p : prios) {
    out[static_cast<size_t>(p.level)].Score = p.score;
    out[static_cast<size_t>(p.level)].Adjusted = p.adjusted;
  }
  return out;
}

Status levelsController::verifyChecksum() const {
  for (const auto& l : levels) {
    std::vector<table::Table*> ts = l->tablesWithRefs();
    Status first;
    for (table::Table* t : ts) {
      if (first.ok()) first = t->VerifyChecksum();
      if (Status s = t->DecrRef(); !s.ok()) {
        kv.opt.Errorf(
            "unable to decrease reference of table: {} while verifying checksum with "
            "error: {}",
            t->Filename(), s.message());
      }
    }
    if (!first.ok()) return first;
  }
  return OkStatus();
}

std::vector<std::string> levelsController::keySplits(int numPerTable,
                                                     std::string_view prefix) const {
  std::vector<std::string> splits;
  for (const auto& l : levels) {
    ReaderLock lock(l->mu);
    for (const table::Table* t : l->tables) {
      for (auto& k : t->KeySplits(numPerTable, prefix)) splits.push_back(std::move(k));
    }
  }
  std::sort(splits.begin(), splits.end());
  return splits;
}

StatusOr<int> levelsController::dropTree() {
  std::vector<table::Table*> all;
  for (const auto& l : levels) {
    ReaderLock lock(l->mu);
    all.insert(all.end(), l->tables.begin(), l->tables.end());
  }
  if (all.empty()) return 0;
  std::vector<fendrapb4::ManifestChange> changes;
  for (const table::Table* t : all) {
    if (!t->IsInmemory()) changes.push_back(newDeleteChange(t->ID()));
  }
  if (!changes.empty()) RETURN_IF_ERROR(kv.manifest->addChanges(changes));
  for (auto& l : levels) {
    WriterLock lock(l->mu);
    l->tables.clear();
    l->totalSize = 0;
    l->totalStaleSize = 0;
  }
  RETURN_IF_ERROR(releaseAll(all));
  return static_cast<int>(all.size());
}

// ---- planning: targets and scores ----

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
  return levelTargetsFor(kv.opt, sizes);
}

std::vector<compactionPriority> levelsController::pickCompactLevels() const {
  std::vector<int64_t> sizes;
  for (const auto& l : levels) sizes.push_back(l->getTotalSize());
  targets t = levelTargetsFor(kv.opt, sizes);
  for (size_t i = 1; i < sizes.size(); ++i) sizes[i] -= cstatus.delSize(static_cast<int>(i));
  return scoreLevels(kv.opt, t, levels[0]->numTables(), sizes);
}

}  // namespace fendra
