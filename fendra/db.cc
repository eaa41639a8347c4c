#include "fendra/db_impl.h"

#include <cmath>
#include <filesystem>

#include "fendra/build_table_options.h"
#include "fendra/iterator.h"
#include "fendra/meta.h"
#include "fendra/table/table.h"
#include "fendra/txn.h"
#include "fendra/y/assert.h"
#include "fendra/y/duration.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"
#include "fendra/y/ticker.h"
#include "fendra/y/undo.h"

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

dbImpl::dbImpl(Options o) : opt(std::move(o)), vlogRequestLimit_(maxVlogRequestBytes(opt)) {}

dbImpl::~dbImpl() { Close().IgnoreError(); }

DB::~DB() = default;

dbImpl* DB::impl() { return static_cast<dbImpl*>(this); }
const dbImpl* DB::impl() const { return static_cast<const dbImpl*>(this); }

table::Options dbImpl::tableOptions() const {
  return buildTableOptions(opt, blockCache, indexCache, allocPool);
}

StatusOr<std::unique_ptr<DB>> DB::Open(const Options& options) {
  Options o = options;
  RETURN_IF_ERROR(checkAndSetOptions(o));
  auto db = std::make_unique<dbImpl>(std::move(o));
  Status s = db->open();
  if (!s.ok()) {
    // The handle never opened and open undid everything: nothing is left
    // for its destructor to close.
    db->isClosed_.store(1, std::memory_order_release);
    std::call_once(db->closeOnce_, [] {});
    return s;
  }
  return std::unique_ptr<DB>(std::move(db));
}

// The steps of Open from the directories on. Each step that succeeds adds
// its undo; a failure undoes them, newest first, and returns the error.
Status dbImpl::open() {
  y::Undo undo;
  if (!opt.InMemory) {
    RETURN_IF_ERROR(createDirs(opt.fs(), opt.Dir, opt.ValueDir, opt.ReadOnly));
    if (!opt.BypassLockGuard) {
      auto guard = acquireDirectoryLock(opt.fs(), opt.Dir, lockFile, opt.ReadOnly);
      if (!guard.ok()) return guard.status();
      dirLockGuard = std::move(*guard);
      undo.Add([this] { dirLockGuard->release().IgnoreError(); });
      std::error_code ec1, ec2;
      fs::path absDir = fs::absolute(opt.Dir, ec1), absValueDir = fs::absolute(opt.ValueDir, ec2);
      if (ec1 || ec2) {
        return Status::Errorf("cannot get absolute path of {}", ec1 ? opt.Dir : opt.ValueDir);
      }
      if (absDir != absValueDir) {
        auto vguard = acquireDirectoryLock(opt.fs(), opt.ValueDir, lockFile, opt.ReadOnly);
        if (!vguard.ok()) return vguard.status();
        valueDirGuard = std::move(*vguard);
        undo.Add([this] { valueDirGuard->release().IgnoreError(); });
      }
    }
  }

  auto mf = openOrCreateManifestFile(opt);
  if (!mf.ok()) return mf.status();
  manifest = std::move(mf->file);
  Manifest replayed = std::move(mf->manifest);
  undo.Add([this] { manifest->close().IgnoreError(); });

  // The handle exists: from here a failure is logged before it is undone.
  auto fail = [this](Status err) {
    opt.Errorf("Received err: {}. Cleaning up...", err.message());
    return err;
  };

  flushChan =
      std::make_unique<y::Chan<memTableRef>>(static_cast<size_t>(std::max(1, opt.NumMemtables)));
  orc = std::make_unique<oracle>(opt);
  undo.Add([this] { orc->Stop(); });
  allocPool = std::make_shared<y::AllocatorPool>(8);
  undo.Add([this] { allocPool->Release(); });
  threshold = initVlogThreshold(opt);
  undo.Add([this] { threshold->Stop(); });

  if (opt.BlockCacheSize > 0) blockCache = table::NewBlockCache(opt.BlockCacheSize);
  if (opt.IndexCacheSize > 0) indexCache = table::NewIndexCache(opt.IndexCacheSize);
  undo.Add([this] {
    if (blockCache) blockCache->Close();
    if (indexCache) indexCache->Close();
  });

  closers.cacheHealth.Go([this](const y::Closer& c) { monitorCache(c); });
  undo.Add([this] { closers.cacheHealth.SignalAndWait(); });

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
  kro.fs = opt.fs();
  auto reg = OpenKeyRegistry(kro);
  if (!reg.ok()) return fail(reg.status());
  registry = std::move(*reg);
  undo.Add([this] { registry->Close().IgnoreError(); });

  calculateSize();
  closers.updateSize.Go([this](const y::Closer& c) { updateSize(c); });
  undo.Add([this] { closers.updateSize.SignalAndWait(); });

  // The value log opens first: replaying a memtable log checks that the
  // values its records point to survived.
  if (Status s = vlog.init(opt, registry.get(), threshold.get()); !s.ok()) {
    return fail(Wrap(s, "During db.vlog.open"));
  }
  undo.Add([this] { vlog.Close().IgnoreError(); });
  if (Status s = vlog.open(); !s.ok()) return fail(Wrap(s, "During db.vlog.open"));

  {
    bool cut = false;
    // With SyncWrites a log record is written only once its value is
    // synced: a value missing then is damage, and reading it reports it.
    auto valuePresent = [this, &cut](const Entry& e) {
      if (opt.SyncWrites || !(e.meta & bitValuePointer)) return true;
      valuePointer vp;
      if (e.Value.size() >= vptrSize) vp.Decode(e.Value);
      if (!vlog.recordLost(vp)) return true;
      if (!cut) {
        opt.Warningf(
            "a memtable log points to value {} that is not in the value log (lost "
            "in a crash before it was synced): that log's replay ends there",
            vp);
      }
      cut = true;
      return false;
    };
    auto mts = openMemTables(opt, registry.get(), valuePresent);
    if (!mts.ok()) return fail(Wrap(mts.status(), "while opening memtables"));
    WriterLock l(lock);
    imm = std::move(mts->imm);
    nextMemFid = mts->nextMemFid;
  }
  // Memtables given up here never reached a table: their logs stay for the
  // next open.
  undo.Add([this] {
    WriterLock l(lock);
    releaseKeepingLogs(imm);
    if (mt != nullptr) {
      mt->keepLogFile();
      mt.reset();
    }
  });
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
  ctx.discardTs = [this] { return orc->discardAtOrBelow(); };
  ctx.updateDiscardStats = [this](const std::map<uint32_t, int64_t>& stats) {
    vlog.updateDiscardStats(stats);
  };
  auto levels = levelsController::newLevelsController(std::move(ctx), replayed);
  if (!levels.ok()) return fail(levels.status());
  lc = std::move(*levels);
  undo.Add([this] { lc.reset(); });  // closes the table mappings, keeps the files

  if (!opt.ReadOnly) {
    lc->startCompact(opt.NumCompactors);
    undo.Add([this] { lc->stopCompact(); });
    closers.memtable.Go([this](const y::Closer&) { flushMemtable(); });
    std::vector<memTableRef> replayedMts;
    {
      ReaderLock l(lock);
      replayedMts = imm;
    }
    for (memTableRef& m : replayedMts) flushChan->Send(std::move(m));
    // The flush task flushes what is queued, then ends; level 0 must not
    // keep it waiting meanwhile.
    undo.Add([this] {
      lc->stopL0Stalls();
      flushChan->Close();
      closers.memtable.Join();
    });
  }

  // Timestamps continue above every version the memtables and tables hold.
  const uint64_t maxv = maxVersion();
  orc->setNextTxnTs(maxv);
  opt.Infof("Set nextTxnTs to {}", maxv);

  // Dones without begins move both marks to maxv: the first read timestamp
  // is maxv, the first commit timestamp one more.
  orc->txnMark.Done(maxv);
  orc->readMark.Done(maxv);
  orc->incrementNextTs();

  threshold->Start();
  if (Status s = initBannedNamespaces(); !s.ok()) {
    return fail(Status::Errorf("While setting banned keys: {}", s));
  }
  startWriter();
  undo.Add([this] { stopWriter(); });
  if (!opt.InMemory) {
    closers.valueGC.Go([this](const y::Closer& c) { vlog.waitOnGC(c); });
    undo.Add([this] { closers.valueGC.SignalAndWait(); });
  }
  undo.Dismiss();
  return OkStatus();
}

Status dbImpl::initBannedNamespaces() {
  if (opt.NamespaceOffset < 0) return OkStatus();
  std::unique_ptr<Txn> txn = newTransaction(false, false);
  IteratorOptions o;
  o.InternalAccess = true;
  o.PrefetchValues = false;
  o.Prefix.assign(bannedNsKey);
  std::unique_ptr<Iterator> it = txn->NewIterator(o);
  for (it->Rewind(); it->Valid(); it->Next()) {
    std::string_view key = it->Item()->Key();
    if (key.size() < bannedNsKey.size() + 8) continue;
    const uint64_t ns = y::GetUint64BE(key.data() + bannedNsKey.size());
    WriterLock l(bannedNamespaces.mu);
    bannedNamespaces.keys.insert(ns);
  }
  it->Close();
  return it->Error();
}

Status DB::Close() {
  dbImpl* d = impl();
  std::call_once(d->closeOnce_, [d] { d->closeResult = d->close(); });
  return d->closeResult;
}

bool DB::IsClosed() const { return impl()->isClosed(); }

StatusOr<std::unique_ptr<Subscription>> DB::Subscribe(std::vector<std::string> prefixes,
                                                      int64_t maxBufferBytes) {
  if (maxBufferBytes <= 0) return ErrInvalidRequest;
  const std::shared_ptr<publisher>& pub = impl()->publisherHandle();
  StatusOr<std::shared_ptr<subscriberState>> s =
      pub->subscribe(std::move(prefixes), maxBufferBytes);
  if (!s.ok()) return s.status();
  return std::make_unique<Subscription>(pub, std::move(*s));
}

Options DB::Opts() const { return impl()->opt; }

Status DB::Sync() { return impl()->sync(); }

uint64_t DB::MaxVersion() { return impl()->maxVersion(); }

std::vector<LevelInfo> DB::Levels() const { return impl()->lc->getLevelInfo(); }

std::vector<TableInfo> DB::Tables() const { return impl()->lc->getTableInfo(); }

StatusOr<int64_t> DB::CacheMaxCost(int cache, int64_t maxCost) {
  return impl()->cacheMaxCost(cache, maxCost);
}

std::optional<y::CacheMetrics> DB::BlockCacheMetrics() const { return impl()->blockCacheMetrics(); }

std::optional<y::CacheMetrics> DB::IndexCacheMetrics() const { return impl()->indexCacheMetrics(); }

// The steps of Close, in order. Errors of a failed flush and of the steps from the value log's
// close on are collected and the first one returned; every step runs.
Status dbImpl::close() {
  Status first;
  auto keep = [&first](const Status& s) {
    if (first.ok() && !s.ok()) first = s;
  };

  // 1-2. Refuse new writes.
  opt.Debugf("Closing database");
  opt.Infof("Lifetime L0 stalled for: {}\n", y::FormatDuration(lc->l0stalls()));
  blockWrites.store(1, std::memory_order_release);
  isClosed_.store(1, std::memory_order_release);
  // Level 0 admits flushes without waiting for compaction from now on:
  // everything below waits for the writes in flight, and a write may be
  // waiting for room in the memtables that only a flush makes. Compaction
  // may be unable to progress (no compactors, or one that fails every
  // attempt); Close must not wait for it.
  lc->stopL0Stalls();

  // 3. No value-log collection starts from here on; one running ends first.
  closers.valueGC.SignalAndWait();

  // 4. The writer finishes everything queued; later senders are refused.
  stopWriter();

  // 5. The subscriptions end, after everything written was published.
  pub_->closeAll();
  // 6. The cache monitor is told to stop; it is joined below.
  closers.cacheHealth.Signal();

  // 7. Queue the last memtable for flush (an empty one is just released).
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
  // 8. The flush task writes every queued memtable and ends (level 0 no
  // longer stalls it, see above).
  if (closers.memtable.started()) {
    flushChan->Close();
    closers.memtable.Join();
  }
  {
    // Only a read-only handle, which has no flush task, still holds
    // memtables here: release them, keeping their logs for the next open.
    WriterLock l(lock);
    releaseKeepingLogs(imm);
    // Memtables a failed flush left behind are in their logs, not lost;
    // but the caller must learn that they never reached a table.
    keep(flushFailed);
  }

  // 9. Only now: the flushes above may have needed compactions for room.
  lc->stopCompact();

  // 10. Level 0 into the base level, when asked for.
  if (opt.CompactL0OnClose && !opt.ReadOnly) {
    compactionPriority p;
    p.level = 0;
    p.score = 1.73;
    p.adjusted = 0;
    Status s = lc->doCompact(compactL0OnCloseID, p);
    if (Is(s, errFillTables)) {
      // Nothing to compact.
    } else if (!s.ok()) {
      opt.Warningf("While forcing compaction on level 0: {}", s);
    } else {
      opt.Debugf("Force compaction on level 0 done");
    }
  }

  // 11-13. The value log, the levels report, the levels.
  keep(vlog.Close());
  opt.Infof("{}", levelsToString());
  keep(lc->close());

  // 14. The size accounting and the oracle. The writer has finished every
  // request, so commit tasks only run their callbacks now; they report to
  // the oracle before it stops.
  opt.Debugf("Waiting for closer");
  closers.updateSize.SignalAndWait();
  closers.cacheHealth.SignalAndWait();
  commitTasks.Wait();
  orc->Stop();

  // 15-16. The caches and the value-threshold listener.
  if (blockCache) blockCache->Close();
  if (indexCache) indexCache->Close();
  threshold->Stop();

  // 17-21. Locks, manifest, key registry, directory syncs.
  if (!opt.InMemory) {
    if (dirLockGuard) keep(dirLockGuard->release());
    if (valueDirGuard) keep(valueDirGuard->release());
    keep(manifest->close());
    keep(registry->Close());
    keep(y::SyncDir(opt.fs(), opt.Dir));
    keep(y::SyncDir(opt.fs(), opt.ValueDir));
  }
  // 22. The allocator pool (and the iterators' value readers).
  allocPool->Release();
  prefetchPool_.Stop();
  // 23.
  return Wrap(first, "DB.Close");
}

uint64_t dbImpl::maxVersion() {
  uint64_t maxv = 0;
  {
    WriterLock l(lock);
    if (mt != nullptr) maxv = std::max(maxv, mt->maxVersion());
    for (const memTableRef& m : imm) maxv = std::max(maxv, m->maxVersion());
  }
  return std::max(maxv, lc->maxVersion());
}

void dbImpl::calculateSize() {
  if (opt.InMemory) return;
  // The engine's directories are flat: their files are all it owns.
  auto walk = [this](const std::string& dir, int64_t* sst, int64_t* vlogSize) {
    StatusOr<std::vector<std::string>> names = y::ListDir(opt.fs(), dir);
    if (!names.ok()) {
      opt.Debugf("Got error while calculating total size of directory: {}", names.status());
      return;
    }
    for (const std::string& name : *names) {
      bool isSst = name.ends_with(".sst"), isVlog = name.ends_with(".vlog");
      if (!isSst && !isVlog) continue;
      StatusOr<y::FileStat> st = y::StatPath(opt.fs(), (fs::path(dir) / name).string());
      if (!st.ok() || st->isDir) continue;  // gone meanwhile: not counted
      *(isSst ? sst : vlogSize) += st->size;
    }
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

void dbImpl::updateSize(const y::Closer& closer) {
  if (opt.InMemory) return;
  y::Ticker ticker(kSizeInterval);
  while (ticker.WaitTick(closer.HasBeenClosed())) calculateSize();
}

void dbImpl::monitorCache(const y::Closer& closer) {
  y::Ticker ticker(kCacheMonitorInterval);
  int64_t rounds = 0;
  while (ticker.WaitTick(closer.HasBeenClosed())) {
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
    check("Block cache", blockCacheMetrics());
    check("Index cache", indexCacheMetrics());
    ++rounds;
  }
}

std::string DB::LevelsToString() const { return impl()->levelsToString(); }

std::string dbImpl::levelsToString() const {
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

StatusOr<int64_t> dbImpl::cacheMaxCost(int cache, int64_t maxCost) {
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

std::optional<y::CacheMetrics> dbImpl::blockCacheMetrics() const {
  if (!blockCache) return std::nullopt;
  return blockCache->Metrics();
}

std::optional<y::CacheMetrics> dbImpl::indexCacheMetrics() const {
  if (!indexCache) return std::nullopt;
  return indexCache->Metrics();
}

}  // namespace fendra
