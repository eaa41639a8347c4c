#include "fendra/memtable.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "fendra/entry.h"
#include "fendra/errors.h"
#include "fendra/meta.h"
#include "fendra/table/bloom.h"
#include "fendra/y/assert.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"
#include "fendra/y/mutex.h"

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
    : sl_(sl.detach()), filter_(settings.MemTableSize), settings_(std::move(settings)) {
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

void memTable::insertKey(std::string_view key, const y::ValueStruct& value) {
  // The bits go first: a reader that finds the node linked finds them set.
  filter_.add(table::Hash(y::ParseKey(key)));
  sl_->Put(key, value);
  checkFilterOn();
}

void memTable::checkFilterOn() {
  if (!filterOn_.load(std::memory_order_relaxed) && sl_->MemSize() >= kFilterFromBytes) {
    filterOn_.store(true, std::memory_order_relaxed);
  }
}

y::ValueStruct memTable::get(std::string_view key, uint32_t hash) const {
  if (filterOn_.load(std::memory_order_relaxed) && !filter_.mayContain(hash)) return {};
  return sl_->Get(key);
}

void memTable::insert(std::string_view key, const y::ValueStruct& value) {
  insertKey(key, value);
  noteInserted(key, value);
}

void memTable::noteInserted(std::string_view key, const y::ValueStruct& value) {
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
  std::vector<skl::Skiplist::entry> entries;
  entries.reserve(order.size());
  for (uint32_t i : order) {
    // The bits go first: a reader that finds a node linked finds them set.
    filter_.add(table::Hash(y::ParseKey(records[i].key)));
    entries.push_back({records[i].key, &records[i].value});
  }
  sl_->PutMany(entries);
  checkFilterOn();
  for (uint32_t i : order) noteInserted(records[i].key, records[i].value);
  return OkStatus();
}

Status memTable::SyncWAL() {
  if (!wal_) return OkStatus();
  // Shared: the mapping stays while it is written back (retireLog drops
  // it under the exclusive lock).
  ReaderLock l(wal_->mappingLock());
  return wal_->Sync();
}

Status memTable::retireLog() {
  if (!wal_ || settings_.ReadOnly) return OkStatus();
  return wal_->remove(/*durable=*/true);
}

bool memTable::isFull() const {
  if (sl_->MemSize() >= settings_.MemTableSize) return true;
  return wal_ && wal_->writeOffset() >= settings_.MemTableSize;
}

Status memTable::UpdateSkipList(const recordCheckFn& valuePresent) {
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
    insertKey(e.Key, v);
    return OkStatus();
  };
  StatusOr<uint32_t> end = wal_->iterate(0, replay, /*overflowEnds=*/false, valuePresent);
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
                                      int flags, std::string path,
                                      const recordCheckFn& valuePresent) {
  if (path.empty()) path = mtFilePath(opt.Dir, fid);
  memTableRef mt = memTableRef::Adopt(
      new memTable(skl::NewSkiplist(arenaSize(opt)), memTableSettings::From(opt)));
  if (opt.InMemory) return openedMemTable{std::move(mt), true};

  auto wal = std::make_unique<logFile>(fid, path, registry, logFileSettings::From(opt));
  // Records are copied into the mapping: the whole file gets its blocks.
  StatusOr<bool> isNew = wal->open(flags, 2 * opt.MemTableSize, 2 * opt.MemTableSize);
  if (!isNew.ok()) return Wrapf(isNew.status(), "While opening memtable: {}", path);
  mt->wal_ = std::move(wal);
  if (*isNew) return openedMemTable{std::move(mt), true};

  Status s = mt->UpdateSkipList(valuePresent);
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
      if (Status s = y::SyncDir(opt.fs(), opt.Dir); !s.ok()) return Wrapf(s, "newMemTable");
    }
    return std::move(r->mt);
  }
  // A log with this id already held records: it is not ours to append to.
  // It stays for the next open to replay; the next attempt takes the next id
  // instead of meeting it again for ever.
  r->mt->keepLogFile();
  Status s = Status::Errorf("File {} already exists", mtFilePath(opt.Dir, *nextMemFid));
  ++*nextMemFid;
  return s;
}

StatusOr<openedMemTables> openMemTables(const Options& opt, KeyRegistry* registry,
                                        const recordCheckFn& valuePresent) {
  openedMemTables out;
  if (opt.InMemory) return out;

  std::map<uint32_t, std::string> logs;  // id -> name on disk
  StatusOr<std::vector<std::string>> names = y::ListDir(opt.fs(), opt.Dir);
  if (!names.ok()) {
    return Status::Errorf("{}. Path={}. Error={}", "Unable to open mem dir.", opt.Dir,
                          names.status().message());
  }
  for (const std::string& name : *names) {
    if (!name.ends_with(memFileExt)) continue;
    std::string path = (std::filesystem::path(opt.Dir) / name).string();
    uint32_t fid;
    if (!parseLogFid(std::string_view(name).substr(0, name.size() - memFileExt.size()), &fid)) {
      return Status::Errorf("{}. Path={}. Error={}", "Unable to parse log id.", path,
                            "not a decimal file id");
    }
    // "7.mem" and "00007.mem" name the same id: which one holds its
    // records is not for the engine to guess.
    auto [prev, inserted] = logs.emplace(fid, path);
    if (!inserted) {
      return Status::Errorf("{}. Path={}. Error=file id {} is also named by {}",
                            "Duplicate file found. Please delete one.", path, fid, prev->second);
    }
  }

  for (const auto& [fid, path] : logs) {
    // A crash right after creating a log leaves it empty: nothing to replay.
    StatusOr<y::FileStat> st = y::StatPath(opt.fs(), path);
    if (st.ok() && st->size == 0) {
      if (opt.ReadOnly) continue;
      if (Status rm = y::RemoveFile(opt.fs(), path); !rm.ok()) {
        releaseKeepingLogs(out.imm);
        return Wrapf(rm, "while opening fid: {}", fid);
      }
      continue;
    }
    StatusOr<openedMemTable> r =
        openMemTable(opt, registry, fid, opt.ReadOnly ? O_RDONLY : O_RDWR, path, valuePresent);
    if (!r.ok()) {
      releaseKeepingLogs(out.imm);
      return Wrapf(r.status(), "while opening fid: {}", fid);
    }
    // An empty one is released here: nothing to flush, its log goes.
    if (!r->mt->sl()->Empty()) out.imm.push_back(std::move(r->mt));
  }
  if (!logs.empty()) out.nextMemFid = logs.rbegin()->first + 1;
  return out;
}

}  // namespace fendra
