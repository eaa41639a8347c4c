#include "fendra/db.h"

#include <cmath>
#include <filesystem>

#include "fendra/build_table_options.h"
#include "fendra/y/metrics.h"
#include "fendra/table/table.h"
#include "fendra/y/assert.h"
#include "fendra/y/duration.h"
#include "fendra/y/file.h"
#include "fendra/y/ticker.h"

namespace fendra {

namespace fs = std::filesystem;

namespace {

constexpr auto kSizeInterval = std::chrono::minutes(1);
constexpr auto kCacheMonitorInterval = std::chrono::minutes(1);

}  // namespace

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  v = std::round(v * 10) / 10;
  if (v < 10) return fmt::format("{:.1f} {}", v, units[u]);
  return fmt::format("{:.0f} {}", v, units[u]);
}

DB::DB(Options o) : opt(std::move(o)), vlogRequestLimit_(maxVlogRequestBytes(opt)) {}

DB::~DB() { Close().IgnoreError(); }

table::Options DB::tableOptions() const {
  return buildTableOptions(opt, registry.get(), blockCache, indexCache, allocPool);
}

StatusOr<std::unique_ptr<DB>> DB::Open(const Options& options) {
  Options o = options;
  RETURN_IF_ERROR(checkAndSetOptions(o));
  std::unique_ptr<DB> db(new DB(std::move(o)));
  Status s = db->openSteps();
  if (!s.ok()) {
    // The handle never opened: nothing for its destructor to close.
    db->isClosed.store(1, std::memory_order_release);
    std::call_once(db->closeOnce, [] {});
    return s;
  }
  return db;
}

// The steps of Open from the directory lock on. On failure everything
// acquired so far is released and every started task joined.
Status DB::openSteps() {
  if (!opt.InMemory) {
    RETURN_IF_ERROR(createDirs(opt.Dir, opt.ValueDir, opt.ReadOnly));
    if (!opt.BypassLockGuard) {
      auto guard = acquireDirectoryLock(opt.Dir, lockFile, opt.ReadOnly);
      if (!guard.ok()) return guard.status();
      dirLockGuard = std::move(*guard);
      std::error_code ec1, ec2;
      fs::path absDir = fs::absolute(opt.Dir, ec1), absValueDir = fs::absolute(opt.ValueDir, ec2);
      if (ec1 || ec2) {
        dirLockGuard->release().IgnoreError();
        return Status::Errorf("cannot get absolute path of {}", ec1 ? opt.Dir : opt.ValueDir);
      }
      if (absDir != absValueDir) {
        auto vguard = acquireDirectoryLock(opt.ValueDir, lockFile, opt.ReadOnly);
        if (!vguard.ok()) {
          dirLockGuard->release().IgnoreError();
          return vguard.status();
        }
        valueDirGuard = std::move(*vguard);
      }
    }
  }

  auto mf = openOrCreateManifestFile(opt);
  if (!mf.ok()) {
    if (valueDirGuard) valueDirGuard->release().IgnoreError();
    if (dirLockGuard) dirLockGuard->release().IgnoreError();
    return mf.status();
  }
  manifest = std::move(mf->file);
  Manifest replayed = std::move(mf->manifest);

  // The handle exists: from here a failure cleans up.
  auto fail = [this](Status err) {
    opt.Errorf("Received err: {}. Cleaning up...", err.message());
    cleanup();
    return err;
  };

  flushChan =
      std::make_unique<y::Chan<memTableRef>>(static_cast<size_t>(std::max(1, opt.NumMemtables)));
  orc = std::make_unique<oracle>(opt);
  allocPool = std::make_shared<y::AllocatorPool>(8);
  threshold = std::make_unique<vlogThreshold>(opt);

  if (opt.BlockCacheSize > 0) blockCache = table::NewBlockCache(opt.BlockCacheSize);
  if (opt.IndexCacheSize > 0) indexCache = table::NewIndexCache(opt.IndexCacheSize);

  closers.cacheHealth.AddRunning(1);
  cacheTask = std::thread([this] {
    monitorCache();
    closers.cacheHealth.Done();
  });

  if (opt.InMemory) {
    opt.SyncWrites = false;
    // Values never go to a value log in memory.
    opt.ValueThreshold = 2147483647;
  }

  KeyRegistryOptions kro;
  kro.Dir = opt.Dir;
  kro.ReadOnly = opt.ReadOnly;
  kro.EncryptionKey = opt.EncryptionKey;
  kro.EncryptionKeyRotationDuration = opt.EncryptionKeyRotationDuration;
  kro.InMemory = opt.InMemory;
  auto reg = OpenKeyRegistry(kro);
  if (!reg.ok()) return fail(reg.status());
  registry = std::move(*reg);

  calculateSize();
  closers.updateSize.AddRunning(1);
  sizeTask = std::thread([this] {
    updateSize();
    closers.updateSize.Done();
  });

  {
    auto mts = openMemTables(opt, registry.get());
    if (!mts.ok()) return fail(Wrap(mts.status(), "while opening memtables"));
    WriterLock l(lock);
    imm = std::move(mts->imm);
    nextMemFid = mts->nextMemFid;
  }
  if (!opt.ReadOnly) {
    auto m = newMemTable(opt, registry.get(), &nextMemFid);
    if (!m.ok()) return fail(Wrap(m.status(), "cannot create memtable"));
    WriterLock l(lock);
    mt = std::move(*m);
  }

  levelsContext ctx;
  ctx.opt = &opt;
  ctx.manifest = manifest.get();
  ctx.registry = registry.get();
  ctx.tableOptions = [this] { return tableOptions(); };
  auto levels = levelsController::newLevelsController(std::move(ctx), replayed);
  if (!levels.ok()) return fail(levels.status());
  lc = std::move(*levels);

  if (Status s = vlog.init(opt, registry.get(), threshold.get()); !s.ok()) {
    return fail(Wrap(s, "During db.vlog.open"));
  }

  if (!opt.ReadOnly) {
    closers.memtable.AddRunning(1);
    flushTask = std::thread([this] {
      flushMemtable();
      closers.memtable.Done();
    });
    std::vector<memTableRef> replayedMts;
    {
      ReaderLock l(lock);
      replayedMts = imm;
    }
    for (memTableRef& m : replayedMts) flushChan->Send(std::move(m));
  }

  // Timestamps continue above every version the memtables and tables hold.
  const uint64_t maxVersion = MaxVersion();
  orc->setNextTxnTs(maxVersion);
  opt.Infof("Set nextTxnTs to {}", maxVersion);

  if (Status s = vlog.open(); !s.ok()) return fail(Wrap(s, "During db.vlog.open"));

  // Dones without begins move both marks to maxVersion: the first read
  // timestamp is maxVersion, the first commit timestamp one more.
  orc->txnMark.Done(maxVersion);
  orc->readMark.Done(maxVersion);
  orc->incrementNextTs();

  threshold->Start();
  startWriter();
  return OkStatus();
}

// Undoes a failed open: stops and joins every task that was started,
// releases the memtables without deleting their logs, closes the files and
// releases the locks.
void DB::cleanup() {
  blockWrites.store(1, std::memory_order_release);
  stopWriter();
  if (flushTask.joinable()) {
    flushChan->Close();
    flushTask.join();
  }
  closers.updateSize.Signal();
  closers.cacheHealth.Signal();
  if (sizeTask.joinable()) sizeTask.join();
  if (cacheTask.joinable()) cacheTask.join();
  if (orc) orc->Stop();
  if (threshold) threshold->Stop();
  {
    WriterLock l(lock);
    // Their contents never reached a table: keep the logs for the next open.
    releaseKeepingLogs(imm);
    if (mt != nullptr) {
      mt->keepLogFile();
      mt.reset();
    }
  }
  lc.reset();  // closes the table mappings, keeps the files
  vlog.Close().IgnoreError();
  if (blockCache) blockCache->Close();
  if (indexCache) indexCache->Close();
  if (manifest) manifest->close().IgnoreError();
  if (valueDirGuard) valueDirGuard->release().IgnoreError();
  if (dirLockGuard) dirLockGuard->release().IgnoreError();
  if (registry) registry->Close().IgnoreError();
  if (allocPool) allocPool->Release();
}

Status DB::Close() {
  std::call_once(closeOnce, [this] { closeResult = close(); });
  return closeResult;
}

Status DB::close() {
  Status first;
  auto keep = [&first](const Status& s) {
    if (first.ok() && !s.ok()) first = s;
  };

  opt.Debugf("Closing database");
  opt.Infof("Lifetime L0 stalled for: {}\n", y::FormatDuration(lc->l0stalls()));
  blockWrites.store(1, std::memory_order_release);
  isClosed.store(1, std::memory_order_release);

  // The writer finishes everything queued; later senders are refused.
  stopWriter();

  closers.cacheHealth.Signal();

  // Queue the last memtable for flush (an empty one is just released).
  bool logged = false;
  while (true) {
    {
      WriterLock l(lock);
      if (mt == nullptr) break;
      if (mt->sl()->Empty()) {
        mt.reset();
        break;
      }
      if (!logged) opt.Debugf("Flushing memtable");
      logged = true;
      if (flushChan->TrySend(mt) == y::ChanResult::kOk) {
        imm.push_back(std::move(mt));
        opt.Debugf("pushed to flush chan\n");
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (flushTask.joinable()) {
    flushChan->Close();
    closers.memtable.Wait();
    flushTask.join();
  }
  {
    // Only a read-only handle, which has no flush task, still holds
    // memtables here: release them, keeping their logs for the next open.
    WriterLock l(lock);
    releaseKeepingLogs(imm);
  }

  keep(vlog.Close());
  opt.Infof("{}", LevelsToString());
  keep(lc->close());

  opt.Debugf("Waiting for closer");
  closers.updateSize.SignalAndWait();
  if (sizeTask.joinable()) sizeTask.join();
  if (cacheTask.joinable()) cacheTask.join();
  // The writer has finished every request, so the commit tasks only run
  // their callbacks now; they report to the oracle before it stops.
  commitTasks.Wait();
  orc->Stop();

  if (blockCache) blockCache->Close();
  if (indexCache) indexCache->Close();
  threshold->Stop();

  if (!opt.InMemory) {
    if (dirLockGuard) keep(dirLockGuard->release());
    if (valueDirGuard) keep(valueDirGuard->release());
    keep(manifest->close());
    keep(registry->Close());
    keep(y::SyncDir(opt.Dir));
    keep(y::SyncDir(opt.ValueDir));
  }
  allocPool->Release();
  return Wrap(first, "DB.Close");
}

uint64_t DB::MaxVersion() {
  uint64_t maxv = 0;
  {
    WriterLock l(lock);
    if (mt != nullptr) maxv = std::max(maxv, mt->maxVersion());
    for (const memTableRef& m : imm) maxv = std::max(maxv, m->maxVersion());
  }
  return std::max(maxv, lc->maxVersion());
}

void DB::calculateSize() {
  if (opt.InMemory) return;
  auto walk = [this](const std::string& dir, int64_t* sst, int64_t* vlogSize) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      auto ext = it->path().extension();
      int64_t sz = static_cast<int64_t>(it->file_size(ec));
      if (ec) break;
      if (ext == ".sst") *sst += sz;
      if (ext == ".vlog") *vlogSize += sz;
    }
    if (ec) opt.Debugf("Got error while calculating total size of directory: {}", ec.message());
  };
  int64_t lsmSize = 0, vlogSize = 0;
  walk(opt.Dir, &lsmSize, &vlogSize);
  metrics::LSMSize.Set(opt.Dir, lsmSize);
  if (opt.ValueDir != opt.Dir) {
    int64_t ignored = 0;
    vlogSize = 0;
    walk(opt.ValueDir, &ignored, &vlogSize);
  }
  metrics::VlogSize.Set(opt.ValueDir, vlogSize);
}

void DB::updateSize() {
  if (opt.InMemory) return;
  y::Ticker ticker(kSizeInterval);
  while (ticker.WaitTick(closers.updateSize.HasBeenClosed())) calculateSize();
}

void DB::monitorCache() {
  y::Ticker ticker(kCacheMonitorInterval);
  int64_t rounds = 0;
  while (ticker.WaitTick(closers.cacheHealth.HasBeenClosed())) {
    auto check = [&](const char* name, const std::optional<y::CacheMetrics>& m) {
      if (!m) return;
      const y::LifeHistogram& life = m->LifeExpectancy;
      double ratio = m->Ratio();
      if (life.Count > 0 && life.Mean() < 10 && ratio > 0 && ratio < 0.4) {
        opt.Warningf("{} might be too small. Metrics: {}\n", name, m->String());
        opt.Warningf("Cache life expectancy (in seconds): {}\n", life.String());
      } else if (life.Count > 1000 && rounds % 5 == 0) {
        opt.Infof("{} metrics: {}\n", name, m->String());
      }
    };
    check("Block cache", BlockCacheMetrics());
    check("Index cache", IndexCacheMetrics());
    ++rounds;
  }
}

std::vector<LevelInfo> DB::Levels() const { return lc->getLevelInfo(); }

std::vector<TableInfo> DB::Tables() const { return lc->getTableInfo(); }

std::string DB::LevelsToString() const {
  std::string out = "\n";
  for (const LevelInfo& li : lc->getLevelInfo()) {
    out += fmt::format(
        "Level {} [{}]: NumTables: {:02}. Size: {} of {}. Score: {:.2f}->{:.2f} StaleData: {} "
        "Target FileSize: {}\n",
        li.Level, li.IsBaseLevel ? "B" : " ", li.NumTables, humanBytes(li.Size),
        humanBytes(li.TargetSize), li.Score, li.Adjusted, humanBytes(li.StaleDatSize),
        humanBytes(li.TargetFileSize));
  }
  out += "Level Done\n";
  return out;
}

StatusOr<int64_t> DB::CacheMaxCost(int cache, int64_t maxCost) {
  auto apply = [maxCost](auto& c) -> int64_t {
    if (!c) return 0;
    if (maxCost >= 0) c->UpdateMaxCost(maxCost);
    return c->MaxCost();
  };
  switch (cache) {
    case 0:
      return apply(blockCache);
    case 1:
      return apply(indexCache);
    default:
      return Status::Error("invalid cache type");
  }
}

std::optional<y::CacheMetrics> DB::BlockCacheMetrics() const {
  if (!blockCache) return std::nullopt;
  return blockCache->Metrics();
}

std::optional<y::CacheMetrics> DB::IndexCacheMetrics() const {
  if (!indexCache) return std::nullopt;
  return indexCache->Metrics();
}

}  // namespace fendra
