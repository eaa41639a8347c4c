#include "fendra/memtable.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "fendra/entry.h"
#include "fendra/errors.h"
#include "fendra/meta.h"
#include "fendra/y/assert.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {

void releaseKeepingLogs(std::vector<memTableRef>& mts) {
  for (memTableRef& mt : mts) mt->keepLogFile();
  mts.clear();
}

std::string mtFilePath(const std::string& dir, uint32_t fid) {
  return fmt::format("{}/{:05d}{}", dir, fid, memFileExt);
}

int64_t arenaSize(const Options& opt) {
  return opt.MemTableSize + opt.maxBatchSize + opt.maxBatchCount * int64_t{skl::MaxNodeSize};
}

memTable::memTable(y::Ref<skl::Skiplist> sl, memTableSettings settings)
    : sl_(sl.detach()), settings_(std::move(settings)) {
  sl_->OnClose = [this] { onLastRef(); };
}

void memTable::onLastRef() {
  if (wal_) {
    if (settings_.ReadOnly || keepLog_.load(std::memory_order_relaxed)) {
      Status s = wal_->close();
      if (!s.ok()) settings_.log.Errorf("while closing file: {}, err: {}", wal_->path(), s);
    } else {
      Status s = wal_->remove();
      if (!s.ok()) settings_.log.Errorf("while deleting file: {}, err: {}", wal_->path(), s);
    }
  }
  delete this;
}

void memTable::raiseMaxVersion(uint64_t v) {
  // One writing task: a plain load and store cannot lose a raise.
  if (v > maxVersion_.load(std::memory_order_relaxed)) {
    maxVersion_.store(v, std::memory_order_relaxed);
  }
}

namespace {

Status checkKey(std::string_view key) {
  // Refused before the log sees it: a logged record that replay cannot put
  // back would keep the database from opening.
  if (key.size() > skl::maxKeySize) {
    return Status::Errorf("Key of {} bytes does not fit a memtable (at most {})", key.size(),
                          skl::maxKeySize);
  }
  // Replay stops at a record with an empty key, dropping every record after
  // it: such a key must never reach the log.
  if (key.empty()) return Status::Error("An empty key cannot be put into a memtable");
  return OkStatus();
}

}  // namespace

Status memTable::logRecord(std::string_view key, const y::ValueStruct& value) {
  if (!wal_) return OkStatus();
  header h{.klen = static_cast<uint32_t>(key.size()),
           .vlen = static_cast<uint32_t>(value.Value.size()),
           .expiresAt = value.ExpiresAt,
           .meta = value.Meta,
           .userMeta = value.UserMeta};
  Status s = wal_->writeRecord(&buf_, h, key, value.Value);
  if (!s.ok()) return Wrapf(s, "cannot write entry to WAL file");
  return OkStatus();
}

void memTable::insert(std::string_view key, const y::ValueStruct& value) {
  sl_->Put(key, value);
  raiseMaxVersion(y::ParseTs(key));
  if (settings_.MetricsEnabled) {
    metrics::NumBytesWrittenToL0.Add(
        estimateEntrySize(key.size(), value.Value.size(), settings_.ValueThreshold));
  }
}

Status memTable::Put(std::string_view key, const y::ValueStruct& value) {
  RETURN_IF_ERROR(checkKey(key));
  RETURN_IF_ERROR(logRecord(key, value));
  // The finish marker closes a transaction in the log; readers never see it.
  if (value.Meta & bitFinTxn) return OkStatus();
  insert(key, value);
  return OkStatus();
}

Status memTable::PutAll(std::span<const record> records) {
  for (const record& r : records) RETURN_IF_ERROR(checkKey(r.key));
  for (const record& r : records) RETURN_IF_ERROR(logRecord(r.key, r.value));
  std::vector<uint32_t> order;
  order.reserve(records.size());
  for (uint32_t i = 0; i < records.size(); ++i) {
    if (!(records[i].value.Meta & bitFinTxn)) order.push_back(i);
  }
  auto before = [&](uint32_t a, uint32_t b) {
    return y::CompareKeys(records[a].key, records[b].key) < 0;
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::stable_sort(order.begin(), order.end(), before);
  }
  for (uint32_t i : order) insert(records[i].key, records[i].value);
  return OkStatus();
}

Status memTable::SyncWAL() {
  if (!wal_) return OkStatus();
  return wal_->Sync();
}

bool memTable::isFull() const {
  if (sl_->MemSize() >= settings_.MemTableSize) return true;
  return wal_ && wal_->writeOffset() >= settings_.MemTableSize;
}

Status memTable::UpdateSkipList() {
  if (!wal_) return OkStatus();
  bool first = true;
  auto replay = [&](const Entry& e, const valuePointer&) -> Status {
    if (first) {
      settings_.log.Debugf("First key={:?}\n", e.Key);
      first = false;
    }
    raiseMaxVersion(y::ParseTs(e.Key));
    y::ValueStruct v;
    v.Meta = e.meta;
    v.UserMeta = e.UserMeta;
    v.ExpiresAt = e.ExpiresAt;
    v.Value = e.Value;
    // A log written under larger options (or a damaged one) must fail the
    // open, not run the arena out and end the process.
    if (e.Key.size() > skl::maxKeySize) {
      return Status::Errorf("key of {} bytes does not fit a skiplist node", e.Key.size());
    }
    if (!sl_->hasRoom(e.Key.size(), v.EncodedSize())) {
      return Status::Errorf(
          "arena of {} bytes too small to replay the log: it was written with a larger "
          "MemTableSize than {}",
          settings_.arenaSize, settings_.MemTableSize);
    }
    sl_->Put(e.Key, v);
    return OkStatus();
  };
  StatusOr<uint32_t> end = wal_->iterate(0, replay);
  if (!end.ok()) return Wrapf(end.status(), "while iterating wal: {}", wal_->path());

  uint32_t size = wal_->size();
  if (*end < size) {
    if (settings_.ReadOnly)
      return Wrapf(ErrTruncateNeeded, "end offset: {} < size: {}", *end, size);
    RETURN_IF_ERROR(wal_->Truncate(*end));
  }
  wal_->resumeAt(*end);
  return OkStatus();
}

StatusOr<openedMemTable> openMemTable(const Options& opt, KeyRegistry* registry, uint32_t fid,
                                      int flags) {
  std::string path = mtFilePath(opt.Dir, fid);
  memTableRef mt = memTableRef::Adopt(
      new memTable(skl::NewSkiplist(arenaSize(opt)), memTableSettings::From(opt)));
  if (opt.InMemory) return openedMemTable{std::move(mt), true};

  auto wal = std::make_unique<logFile>(fid, path, registry, logFileSettings::From(opt));
  StatusOr<bool> isNew = wal->open(flags, 2 * opt.MemTableSize);
  if (!isNew.ok()) return Wrapf(isNew.status(), "While opening memtable: {}", path);
  mt->wal_ = std::move(wal);
  if (*isNew) return openedMemTable{std::move(mt), true};

  Status s = mt->UpdateSkipList();
  if (!s.ok()) {
    mt->keepLogFile();
    return Wrapf(s, "while updating skiplist");
  }
  return openedMemTable{std::move(mt), false};
}

StatusOr<memTableRef> newMemTable(const Options& opt, KeyRegistry* registry, uint32_t* nextMemFid) {
  StatusOr<openedMemTable> r = openMemTable(opt, registry, *nextMemFid, O_CREAT | O_RDWR);
  if (!r.ok()) {
    opt.Errorf("Got error: {} for id: {}\n", r.status(), *nextMemFid);
    return Wrapf(r.status(), "newMemTable");
  }
  if (r->newFile) {
    ++*nextMemFid;
    // A synced write must never live in a file whose name a machine crash
    // could still take away.
    if (!opt.InMemory) {
      // Released on return: empty, its log goes with it.
      if (Status s = y::SyncDir(opt.Dir); !s.ok()) return Wrapf(s, "newMemTable");
    }
    return std::move(r->mt);
  }
  // A log with this id already held records: it is not ours to append to.
  r->mt->keepLogFile();
  return Status::Errorf("File {} already exists", mtFilePath(opt.Dir, *nextMemFid));
}

StatusOr<openedMemTables> openMemTables(const Options& opt, KeyRegistry* registry) {
  openedMemTables out;
  if (opt.InMemory) return out;

  namespace fs = std::filesystem;
  std::vector<uint32_t> fids;
  std::error_code ec;
  fs::directory_iterator it(opt.Dir, ec), endIt;
  for (; !ec && it != endIt; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(memFileExt)) continue;
    uint32_t fid;
    if (!parseLogFid(std::string_view(name).substr(0, name.size() - memFileExt.size()), &fid)) {
      return Status::Errorf("{}. Path={}. Error={}", "Unable to parse log id.", it->path().string(),
                            "not a decimal file id");
    }
    fids.push_back(fid);
  }
  if (ec) {
    return Status::Errorf("{}. Path={}. Error={}", "Unable to open mem dir.", opt.Dir,
                          ec.message());
  }
  std::sort(fids.begin(), fids.end());
  // "7.mem" and "00007.mem" name the same id; its log is opened once.
  fids.erase(std::unique(fids.begin(), fids.end()), fids.end());

  for (uint32_t fid : fids) {
    std::string path = mtFilePath(opt.Dir, fid);
    // A crash right after creating a log leaves it empty: nothing to replay.
    if (fs::file_size(path, ec) == 0 && !ec) {
      if (opt.ReadOnly) continue;
      if (!fs::remove(path, ec) && ec) {
        releaseKeepingLogs(out.imm);
        return Wrapf(Status::Errorf("remove {}: {}", path, ec.message()), "while opening fid: {}",
                     fid);
      }
      continue;
    }
    StatusOr<openedMemTable> r = openMemTable(opt, registry, fid, opt.ReadOnly ? O_RDONLY : O_RDWR);
    if (!r.ok()) {
      releaseKeepingLogs(out.imm);
      return Wrapf(r.status(), "while opening fid: {}", fid);
    }
    // An empty one is released here: nothing to flush, its log goes.
    if (!r->mt->sl()->Empty()) out.imm.push_back(std::move(r->mt));
  }
  if (!fids.empty()) out.nextMemFid = fids.back() + 1;
  return out;
}

}  // namespace fendra
