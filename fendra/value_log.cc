#include "fendra/value_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "fendra/meta.h"
#include "fendra/y/assert.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/errors.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"
#include "fendra/y/quote.h"

namespace fendra {

namespace {

Status errFile(std::string_view what, const std::string& path, std::string_view cause) {
  return Status::Errorf("{}. Path={}. Error={}", what, path, cause);
}

}  // namespace

int64_t vlogRequestBytes(const std::vector<Entry>& entries) {
  int64_t n = 0;
  for (const Entry& e : entries) n += vlogEntryBytes(e.Key.size(), e.Value.size());
  return n;
}

std::string vlogFilePath(const std::string& dir, uint32_t fid) {
  return fmt::format("{}/{:06d}{}", dir, fid, vlogFileExt);
}

// --- vlogValue ---

vlogValue& vlogValue::operator=(vlogValue&& o) noexcept {
  if (this == &o) return *this;
  release();
  view_ = std::exchange(o.view_, {});
  plain_ = std::move(o.plain_);
  owned_ = std::exchange(o.owned_, false);
  lock_ = std::exchange(o.lock_, nullptr);
  return *this;
}

void vlogValue::release() {
  if (lock_ == nullptr) return;
  lock_->unlock_shared();
  lock_ = nullptr;
  view_ = {};
}

// --- valueLog ---

Status valueLog::init(const Options& o, KeyRegistry* registry, vlogThreshold* threshold) {
  settings_ = valueLogSettings::From(o);
  registry_ = registry;
  threshold_ = threshold;
  if (settings_.InMemory) return OkStatus();
  dirPath_ = settings_.ValueDir;
  StatusOr<std::unique_ptr<fendra::discardStats>> ds =
      discardStats::InitDiscardStats(settings_.discard);
  if (!ds.ok()) return ds.status();
  discardStats_ = std::move(*ds);
  return OkStatus();
}

Status valueLog::populateFilesMap() {
  std::map<uint32_t, std::string> found;  // id -> name on disk
  StatusOr<std::vector<std::string>> names = y::ListDir(settings_.file.fs, dirPath_);
  if (!names.ok()) return errFile("Unable to open log dir.", dirPath_, names.status().message());
  for (const std::string& name : *names) {
    if (!name.ends_with(vlogFileExt)) continue;
    std::string path = (std::filesystem::path(dirPath_) / name).string();
    uint32_t fid;
    if (!parseLogFid(std::string_view(name).substr(0, name.size() - vlogFileExt.size()), &fid)) {
      return errFile("Unable to parse log id.", path, "not a decimal file id");
    }
    auto [prev, inserted] = found.emplace(fid, path);
    if (!inserted) {
      return errFile("Duplicate file found. Please delete one.", path,
                     fmt::format("file id {} is also named by {}", fid, prev->second));
    }
  }

  WriterLock l(filesLock_);
  for (auto& [fid, path] : found) {
    // The name found on disk, not the canonical one: a file named "1.vlog"
    // holds the values of id 1, and must not be shadowed by a new empty
    // "000001.vlog".
    filesMap_.emplace(fid, std::make_unique<logFile>(fid, path, registry_, settings_.file));
    if (fid > maxFid_) maxFid_ = fid;
  }
  return OkStatus();
}

StatusOr<logFile*> valueLog::createVlogFile() {
  uint32_t fid;
  {
    ReaderLock l(filesLock_);
    fid = maxFid_ + 1;
  }
  auto lf = std::make_unique<logFile>(fid, vlogFilePath(dirPath_, fid), registry_, settings_.file);
  // Records are written through the descriptor (a full disk is an error
  // there); only the header and the zeros after it go through the mapping.
  StatusOr<bool> isNew = lf->open(O_CREAT | O_EXCL | O_RDWR, 2 * settings_.ValueLogFileSize,
                                  vlogHeaderSize + maxHeaderSize);
  if (!isNew.ok()) return isNew.status();
  // The file's name must survive a machine crash as surely as the values
  // synced into it.
  Status s = y::SyncDir(settings_.file.fs, dirPath_);
  if (!s.ok()) {
    lf->remove().IgnoreError();
    return s;
  }
  // Nothing is written yet: readers see the logical end, not the mapping's.
  lf->sizeToAppendOffset();

  logFile* out = lf.get();
  WriterLock l(filesLock_);
  AssertTruef(maxFid_ < fid, "fid to create: {}. Current max fid: {}", fid, maxFid_);
  filesMap_.emplace(fid, std::move(lf));
  maxFid_ = fid;
  writableLogOffset_.store(vlogHeaderSize, std::memory_order_release);
  numEntriesWritten_ = 0;
  writebackFrom_ = 0;
  return out;
}

Status valueLog::open() {
  if (settings_.InMemory) return OkStatus();
  RETURN_IF_ERROR(populateFilesMap());

  std::vector<logFile*> files;
  uint32_t last;
  {
    ReaderLock l(filesLock_);
    for (auto& [fid, lf] : filesMap_) files.push_back(lf.get());
    last = maxFid_;
  }
  if (files.empty()) {
    if (settings_.ReadOnly) return OkStatus();
    StatusOr<logFile*> lf = createVlogFile();
    if (!lf.ok()) return Wrapf(lf.status(), "Error while creating log file in valueLog.open");
    return OkStatus();
  }

  for (logFile* lf : files) {
    if (!settings_.ReadOnly && lf->fid() != last) {
      // A file holding no more than its header (or not even that: a crash
      // while it was created) holds no values: it goes, unopened.
      StatusOr<y::FileStat> st = y::StatPath(settings_.file.fs, lf->path());
      if (st.ok() && st->size <= static_cast<int64_t>(vlogHeaderSize)) {
        settings_.log.Infof("Deleting empty file: {}", lf->path());
        if (Status rm = y::RemoveFile(settings_.file.fs, lf->path()); !rm.ok()) {
          return Wrapf(rm, "while trying to delete empty file: {}", lf->path());
        }
        emptiedAtOpen_.insert(lf->fid());
        WriterLock l(filesLock_);
        filesMap_.erase(lf->fid());
        continue;
      }
    }
    // Read-only opens map what is there; read-write opens map the length a
    // new file gets (only an empty file is extended).
    StatusOr<bool> r = settings_.ReadOnly ? lf->open(O_RDONLY, 0, 0)
                                          : lf->open(O_RDWR, 2 * settings_.ValueLogFileSize,
                                                     vlogHeaderSize + maxHeaderSize);
    if (!r.ok()) return Wrapf(r.status(), "Open existing file: {}", y::Quote(lf->path()));
  }
  if (settings_.ReadOnly) return OkStatus();

  // The newest file is cut after its last good record. Its tail may hold
  // anything: a torn write, or stale bytes behind a failed append of a
  // build that did not zero them, which can read as a header varint that
  // never ends. Neither is a reason to refuse the open.
  logFile* lf = files.back();
  StatusOr<uint32_t> end = lf->iterate(
      vlogHeaderSize, [](const Entry&, const valuePointer&) { return OkStatus(); },
      /*overflowEnds=*/true);
  if (!end.ok()) return Wrapf(end.status(), "while iterating over: {}", lf->path());
  Status s = lf->Truncate(*end);
  if (!s.ok()) return Wrapf(s, "while truncating last value log file: {}", lf->path());
  lf->resumeAt(*end);

  StatusOr<logFile*> next = createVlogFile();
  if (!next.ok()) return Wrapf(next.status(), "Error while creating log file in valueLog.open");
  return OkStatus();
}

Status valueLog::validateWrites(const requests& reqs) {
  uint64_t vlogOffset = writableLogOffset_.load(std::memory_order_acquire);
  for (const requestRef& req : reqs) {
    uint64_t estimated = vlogOffset + static_cast<uint64_t>(vlogRequestBytes(req->Entries));
    if (estimated > static_cast<uint64_t>(maxVlogFileSize)) {
      return Status::Errorf("Request size offset {} is bigger than maximum offset {}", estimated,
                            maxVlogFileSize);
    }
    if (estimated >= static_cast<uint64_t>(settings_.ValueLogFileSize)) {
      vlogOffset = 0;  // the file rotates before the next request
      continue;
    }
    vlogOffset = estimated;
  }
  return OkStatus();
}

StatusOr<valuePointer> valueLog::appendRecord(logFile* lf, const Entry& e) {
  uint32_t start = writableLogOffset_.load(std::memory_order_relaxed);
  // Every value-log record stands alone: no transaction marks.
  header h{.klen = static_cast<uint32_t>(e.Key.size()),
           .vlen = static_cast<uint32_t>(e.Value.size()),
           .expiresAt = e.ExpiresAt,
           .meta = static_cast<uint8_t>(e.meta & ~(bitTxn | bitFinTxn)),
           .userMeta = e.UserMeta};
  buf_.clear();
  StatusOr<uint32_t> n = lf->encodeRecord(&buf_, h, e.Key, e.Value, start);
  if (!n.ok()) return n.status();

  // validateWrites keeps every request within maxVlogFileSize.
  uint64_t end64 = uint64_t{start} + *n;
  AssertTruef(end64 <= static_cast<uint64_t>(maxVlogFileSize),
              "value log offset {} beyond the maximum {}", end64, maxVlogFileSize);
  writableLogOffset_.fetch_add(*n, std::memory_order_acq_rel);
  // The zeros after the record end reading there, whatever an earlier
  // failed append left behind.
  buf_.append(maxHeaderSize, '\0');
  Status s = lf->appendAt(buf_, start);
  if (!s.ok()) {
    // Give the claim back: a gap of unwritten bytes would end replay at
    // open before every record appended after it. An encrypted file takes
    // no more appends, though: the next record at this offset would be
    // encrypted with the same counter blocks as the bytes that may have
    // reached the disk.
    writableLogOffset_.store(start, std::memory_order_release);
    if (lf->keyID() != 0) rotateBeforeAppend_ = true;
    return s;
  }
  return valuePointer{.Fid = lf->fid(), .Len = *n, .Offset = start};
}

Status valueLog::writeRequests(const requests& reqs, logFile** curlf) {
  const bool countSizes = threshold_ != nullptr && threshold_->moves();
  for (const requestRef& req : reqs) {
    if (rotateBeforeAppend_) {
      RETURN_IF_ERROR((*curlf)->doneWriting(writableLogOffset_.load(std::memory_order_relaxed)));
      StatusOr<logFile*> next = createVlogFile();
      if (!next.ok()) return next.status();
      *curlf = *next;
      rotateBeforeAppend_ = false;
    }
    req->Ptrs.clear();
    req->Ptrs.reserve(req->Entries.size());
    std::vector<int64_t> sizes;
    if (countSizes) sizes.reserve(req->Entries.size());
    int64_t written = 0;
    int64_t bytesWritten = 0;
    for (Entry& e : req->Entries) {
      if (countSizes) sizes.push_back(static_cast<int64_t>(e.Value.size()));
      if (e.skipVlogAndSetThreshold(currentThreshold())) {
        req->Ptrs.push_back(valuePointer{});
        continue;
      }
      StatusOr<valuePointer> vp = appendRecord(*curlf, e);
      if (!vp.ok()) return vp.status();
      req->Ptrs.push_back(*vp);
      ++written;
      bytesWritten += vp->Len;
    }
    if (settings_.MetricsEnabled) {
      metrics::NumWritesVlog.Add(written);
      metrics::NumBytesWrittenVlog.Add(bytesWritten);
    }
    numEntriesWritten_ += static_cast<uint32_t>(written);
    if (countSizes) threshold_->update(std::move(sizes));

    uint32_t offset = writableLogOffset_.load(std::memory_order_relaxed);
    if (int64_t{offset} > settings_.ValueLogFileSize ||
        numEntriesWritten_ > settings_.ValueLogMaxEntries) {
      RETURN_IF_ERROR((*curlf)->doneWriting(offset));
      StatusOr<logFile*> next = createVlogFile();
      if (!next.ok()) return next.status();
      *curlf = *next;
    }
  }
  return OkStatus();
}

// Large enough that a hint costs little beside the copy of its bytes, small
// enough that the disk starts early: 256 KiB to 2 MiB measured alike on
// 4 KiB to 1 MiB values, 16 MiB gained nothing.
constexpr uint32_t kWritebackChunk = 1 << 20;
constexpr uint32_t kWritebackPage = 4096;

void valueLog::startWriteback(logFile* lf) {
  if (writebackOff_) return;
  // Whole pages only: the page the next record goes on is left out, so that
  // no append waits for its write-back and no page is written back twice.
  const uint32_t end = writableLogOffset_.load(std::memory_order_relaxed) & ~(kWritebackPage - 1);
  if (end <= writebackFrom_ || end - writebackFrom_ < kWritebackChunk) return;
  // Only a hint: a failure loses nothing, and a failed write-back shows
  // in the next sync's result.
  if (Status s = lf->startWriteback(writebackFrom_, end); !s.ok()) {
    settings_.log.Warningf("While starting write-back: {}; no more is started early\n", s);
    writebackOff_ = true;
  }
  writebackFrom_ = end;
}

Status valueLog::write(const requests& reqs) {
  if (settings_.InMemory) return OkStatus();
  Status v = validateWrites(reqs);
  if (!v.ok()) return Wrapf(v, "while validating writes");
  logFile* curlf = nullptr;
  {
    ReaderLock l(filesLock_);
    auto it = filesMap_.find(maxFid_);
    if (it != filesMap_.end()) curlf = it->second.get();
  }
  if (curlf == nullptr || settings_.ReadOnly) {
    return Status::Errorf("value log in {} has no file to append to", dirPath_);
  }

  const logFile* const startFile = curlf;
  const uint32_t startOffset = writableLogOffset_.load(std::memory_order_relaxed);
  Status err = writeRequests(reqs, &curlf);
  // Nothing appended (every value inline): nothing to make durable.
  const bool appended =
      curlf != startFile || writableLogOffset_.load(std::memory_order_relaxed) != startOffset;
  if (!settings_.SyncWrites && appended) startWriteback(curlf);
  if (settings_.SyncWrites && appended) {
    Status s = curlf->Sync();
    if (!s.ok()) {
      settings_.log.Errorf("Error while curlf sync: {}\n", s);
      // Durable writes were asked for: a failed sync fails the batch.
      if (err.ok()) err = Wrapf(s, "Error while curlf sync");
    }
  }
  return err;
}

StatusOr<vlogValue> valueLog::Read(const valuePointer& vp) {
  logFile* lf;
  {
    ReaderLock l(filesLock_);
    auto it = filesMap_.find(vp.Fid);
    if (it == filesMap_.end()) {
      return Status::ErrorWithCause(fmt::format("file with ID: {} not found", vp.Fid),
                                    errVlogFileGone);
    }
    lf = it->second.get();
    if (!settings_.ReadOnly && vp.Fid == maxFid_) {
      uint32_t cur = writableLogOffset_.load(std::memory_order_acquire);
      if (vp.Offset >= cur) {
        return Status::Errorf("Invalid value pointer offset: {} greater than current offset: {}",
                              vp.Offset, cur);
      }
    }
    lf->mappingLock().lock_shared();
  }
  vlogValue out;
  out.lock_ = &lf->mappingLock();  // from here on every return releases it

  uint64_t end = uint64_t{vp.Offset} + vp.Len;
  std::string_view mapping = lf->mapping();
  size_t mapped = mapping.size();
  uint32_t size = lf->size();
  if (vp.Offset >= mapped || end > mapped || end > size) {
    // A pointer past the end of a damaged or cut file: say which file.
    return Wrapf(y::ErrEOF, "value pointer {} past the end of {} ({} bytes)", vp, lf->path(), size);
  }
  if (settings_.MetricsEnabled) {
    metrics::NumReadsVlog.Add(1);
    metrics::NumBytesReadVlog.Add(vp.Len);
  }
  std::string_view buf = mapping.substr(vp.Offset, vp.Len);

  if (settings_.VerifyValueChecksum) {
    bool good =
        buf.size() >= logCrcSize && y::crc32c::Value(buf.substr(0, buf.size() - logCrcSize)) ==
                                        y::GetUint32BE(buf.data() + buf.size() - logCrcSize);
    if (!good) return Wrapf(y::ErrChecksumMismatch, "value corrupted for vp: {}", vp);
  }

  header h;
  size_t hlen = h.Decode(buf);
  std::string_view kv = buf.substr(hlen);
  uint64_t kvLen = uint64_t{h.klen} + h.vlen;
  if (hlen == 0 || kv.size() < kvLen) {
    settings_.log.Errorf("Invalid read: vp: {}", vp);
    return Status::Errorf("Invalid read: Len: {} read at:[{}:{}]", kv.size(), h.klen, kvLen);
  }
  if (lf->encrypted()) {
    StatusOr<std::string> plain = lf->decryptKV(kv.substr(0, kvLen), vp.Offset);
    if (!plain.ok()) return plain.status();
    out.plain_ = std::move(*plain);
    out.plain_.erase(0, h.klen);
    out.owned_ = true;
    out.release();  // the bytes are our own: the file may move on
    return out;
  }
  out.view_ = kv.substr(h.klen, h.vlen);
  return out;
}

bool valueLog::recordLost(const valuePointer& vp) {
  if (emptiedAtOpen_.contains(vp.Fid)) return true;
  logFile* lf;
  {
    ReaderLock l(filesLock_);
    auto it = filesMap_.find(vp.Fid);
    if (it == filesMap_.end()) return false;
    lf = it->second.get();
    lf->mappingLock().lock_shared();
  }
  const uint64_t end = uint64_t{vp.Offset} + vp.Len;
  const std::string_view mapping = lf->mapping();
  bool intact = vp.Len > logCrcSize && end <= mapping.size() && end <= lf->size();
  if (intact) {
    const std::string_view buf = mapping.substr(vp.Offset, vp.Len);
    intact = y::crc32c::Value(buf.substr(0, buf.size() - logCrcSize)) ==
             y::GetUint32BE(buf.data() + buf.size() - logCrcSize);
  }
  lf->mappingLock().unlock_shared();
  return !intact;
}

Status valueLog::sync() {
  uint32_t newest;
  {
    ReaderLock l(filesLock_);
    newest = maxFid_;
  }
  return syncThrough(newest);
}

Status valueLog::syncThrough(uint32_t fid) {
  if (settings_.SyncWrites || settings_.InMemory) return OkStatus();
  // Read before any sync: a file below it took its last write before the
  // sync below began, so once synced it stays synced. The newest may take
  // more writes after its sync and stays in the range.
  uint32_t newest;
  {
    ReaderLock l(filesLock_);
    newest = maxFid_;
  }
  for (uint32_t next = unsyncedFrom_.load(std::memory_order_acquire); next <= fid; ++next) {
    logFile* lf;
    {
      ReaderLock l(filesLock_);
      auto it = filesMap_.lower_bound(next);
      if (it == filesMap_.end() || it->first > fid) break;
      next = it->first;
      lf = it->second.get();
      // Held across the sync: the file can be neither remapped nor
      // deleted meanwhile.
      lf->mappingLock().lock_shared();
    }
    Status s = lf->Sync();
    lf->mappingLock().unlock_shared();
    if (!s.ok()) return s;
  }
  const uint32_t done = std::min(fid + 1, newest);
  uint32_t cur = unsyncedFrom_.load(std::memory_order_relaxed);
  while (cur < done && !unsyncedFrom_.compare_exchange_weak(cur, done, std::memory_order_acq_rel)) {
  }
  return OkStatus();
}

Status valueLog::Close() {
  if (settings_.InMemory) return OkStatus();
  settings_.log.Debugf("Stopping garbage collection of values.");
  std::vector<logFile*> files;
  std::vector<std::unique_ptr<logFile>> collected;
  uint32_t last;
  {
    WriterLock l(filesLock_);
    // Files collection left for the last iterator to delete go now: an
    // iterator still open cannot read past Close anyway, and a file left
    // behind here would hold its space until it is collected again.
    collected = takeFilesToBeDeleted();
    for (auto& [fid, lf] : filesMap_) files.push_back(lf.get());
    last = maxFid_;
  }
  Status err = deleteLogFiles(collected);
  for (logFile* lf : files) {
    int64_t maxSz = -1;
    if (!settings_.ReadOnly && lf->fid() == last) {
      maxSz = writableLogOffset_.load(std::memory_order_acquire);
    }
    Status s = lf->close(maxSz);
    if (!s.ok() && err.ok()) err = s;
  }
  if (discardStats_) {
    Status s = discardStats_->Close();
    if (!s.ok() && err.ok()) err = s;
  }
  return err;
}

std::vector<uint32_t> valueLog::sortedFids() {
  ReaderLock l(filesLock_);
  std::vector<uint32_t> out;
  out.reserve(filesMap_.size());
  for (auto& [fid, lf] : filesMap_) {
    if (std::find(filesToBeDeleted_.begin(), filesToBeDeleted_.end(), fid) ==
        filesToBeDeleted_.end()) {
      out.push_back(fid);
    }
  }
  return out;  // filesMap_ is ordered
}

Status valueLog::decrIteratorCount() {
  if (numActiveIterators_.fetch_sub(1, std::memory_order_acq_rel) != 1) return OkStatus();
  std::vector<std::unique_ptr<logFile>> lfs;
  {
    WriterLock l(filesLock_);
    // An iterator opened meanwhile takes over: the last one to close deletes.
    if (numActiveIterators_.load(std::memory_order_acquire) > 0) return OkStatus();
    lfs = takeFilesToBeDeleted();
  }
  return deleteLogFiles(lfs);
}

std::vector<std::unique_ptr<logFile>> valueLog::takeFilesToBeDeleted() {
  std::vector<std::unique_ptr<logFile>> out;
  for (uint32_t fid : filesToBeDeleted_) {
    auto it = filesMap_.find(fid);
    if (it == filesMap_.end()) continue;
    out.push_back(std::move(it->second));
    filesMap_.erase(it);
  }
  filesToBeDeleted_.clear();
  return out;
}

Status valueLog::deleteLogFiles(const std::vector<std::unique_ptr<logFile>>& files) {
  Status err;
  for (const auto& lf : files) {
    Status s = deleteLogFile(lf.get());
    if (!s.ok() && err.ok()) err = s;
  }
  return err;
}

Status valueLog::deleteLogFile(logFile* lf) {
  if (lf == nullptr) return OkStatus();
  Status s = lf->remove();
  if (discardStats_) discardStats_->Update(lf->fid(), -1);
  return s;
}

StatusOr<int> valueLog::dropAll() {
  if (settings_.InMemory) return 0;
  std::map<uint32_t, std::unique_ptr<logFile>> old;
  {
    // The files leave the map first and are deleted after filesLock_ is
    // released: a reader holding a value of one of them may still look up
    // another, and deletion waits for it.
    WriterLock l(filesLock_);
    old.swap(filesMap_);
    filesToBeDeleted_.clear();
    maxFid_ = 0;
  }
  int count = 0;
  Status err;
  for (auto& [fid, lf] : old) {
    Status s = deleteLogFile(lf.get());
    if (!s.ok()) {
      if (err.ok()) err = s;
      continue;
    }
    ++count;
  }
  if (!err.ok()) return err;
  settings_.log.Infof("Value logs deleted. Creating value log file: 1");
  StatusOr<logFile*> lf = createVlogFile();
  if (!lf.ok()) return Wrapf(lf.status(), "Error while creating log file in vlog.dropAll");
  return count;
}

void valueLog::updateDiscardStats(const std::map<uint32_t, int64_t>& stats) {
  if (settings_.InMemory || !discardStats_) return;
  for (const auto& [fid, discard] : stats) discardStats_->Update(fid, discard);
}

}  // namespace fendra
