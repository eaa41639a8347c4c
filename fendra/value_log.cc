#include "fendra/value_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "fendra/meta.h"
#include "fendra/y/metrics.h"
#include "fendra/y/assert.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/errors.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"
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
  opt = valueLogSettings::From(o);
  registry_ = registry;
  threshold_ = threshold;
  if (opt.InMemory) return OkStatus();
  dirPath = opt.ValueDir;
  StatusOr<std::unique_ptr<fendra::discardStats>> ds = discardStats::InitDiscardStats(opt.discard);
  if (!ds.ok()) return ds.status();
  discardStats = std::move(*ds);
  return OkStatus();
}

Status valueLog::populateFilesMap() {
  namespace fs = std::filesystem;
  std::map<uint32_t, std::string> found;  // id -> name on disk
  std::error_code ec;
  fs::directory_iterator it(dirPath, ec), endIt;
  for (; !ec && it != endIt; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(vlogFileExt)) continue;
    std::string path = it->path().string();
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
  if (ec) return errFile("Unable to open log dir.", dirPath, ec.message());

  WriterLock l(filesLock);
  for (auto& [fid, path] : found) {
    // The name found on disk, not the canonical one: a file named "1.vlog"
    // holds the values of id 1, and must not be shadowed by a new empty
    // "000001.vlog".
    filesMap.emplace(fid, std::make_unique<logFile>(fid, path, registry_, opt.file));
    if (fid > maxFid) maxFid = fid;
  }
  return OkStatus();
}

StatusOr<logFile*> valueLog::createVlogFile() {
  uint32_t fid;
  {
    ReaderLock l(filesLock);
    fid = maxFid + 1;
  }
  auto lf = std::make_unique<logFile>(fid, vlogFilePath(dirPath, fid), registry_, opt.file);
  StatusOr<bool> isNew = lf->open(O_CREAT | O_EXCL | O_RDWR, 2 * opt.ValueLogFileSize);
  if (!isNew.ok()) return isNew.status();
  // The file's name must survive a machine crash as surely as the values
  // synced into it.
  Status s = y::SyncDir(dirPath);
  if (!s.ok()) {
    lf->mf.Delete().IgnoreError();
    return s;
  }
  // Nothing is written yet: readers see the logical end, not the mapping's.
  lf->size.store(vlogHeaderSize, std::memory_order_release);

  logFile* out = lf.get();
  WriterLock l(filesLock);
  AssertTruef(maxFid < fid, "fid to create: {}. Current max fid: {}", fid, maxFid);
  filesMap.emplace(fid, std::move(lf));
  maxFid = fid;
  writableLogOffset.store(vlogHeaderSize, std::memory_order_release);
  numEntriesWritten = 0;
  return out;
}

Status valueLog::open() {
  if (opt.InMemory) return OkStatus();
  RETURN_IF_ERROR(populateFilesMap());

  std::vector<logFile*> files;
  uint32_t last;
  {
    ReaderLock l(filesLock);
    for (auto& [fid, lf] : filesMap) files.push_back(lf.get());
    last = maxFid;
  }
  if (files.empty()) {
    if (opt.ReadOnly) return OkStatus();
    StatusOr<logFile*> lf = createVlogFile();
    if (!lf.ok()) return Wrapf(lf.status(), "Error while creating log file in valueLog.open");
    return OkStatus();
  }

  for (logFile* lf : files) {
    if (!opt.ReadOnly && lf->fid != last) {
      // A file holding no more than its header (or not even that: a crash
      // while it was created) holds no values: it goes, unopened.
      std::error_code ec;
      uintmax_t len = std::filesystem::file_size(lf->path, ec);
      if (!ec && len <= vlogHeaderSize) {
        opt.log.Infof("Deleting empty file: {}", lf->path);
        if (::unlink(lf->path.c_str()) != 0) {
          return Wrapf(y::FileError("remove", lf->path, errno),
                       "while trying to delete empty file: {}", lf->path);
        }
        WriterLock l(filesLock);
        filesMap.erase(lf->fid);
        continue;
      }
    }
    // Read-only opens map what is there; read-write opens map the length a
    // new file gets (only an empty file is extended).
    StatusOr<bool> r =
        opt.ReadOnly ? lf->open(O_RDONLY, 0) : lf->open(O_RDWR, 2 * opt.ValueLogFileSize);
    if (!r.ok()) return Wrapf(r.status(), "Open existing file: {}", y::Quote(lf->path));
  }
  if (opt.ReadOnly) return OkStatus();

  logFile* lf = files.back();
  StatusOr<uint32_t> end =
      lf->iterate(vlogHeaderSize, [](const Entry&, const valuePointer&) { return OkStatus(); });
  if (!end.ok()) return Wrapf(end.status(), "while iterating over: {}", lf->path);
  Status s = lf->Truncate(*end);
  if (!s.ok()) return Wrapf(s, "while truncating last value log file: {}", lf->path);
  lf->writeAt = *end;

  StatusOr<logFile*> next = createVlogFile();
  if (!next.ok()) return Wrapf(next.status(), "Error while creating log file in valueLog.open");
  return OkStatus();
}

Status valueLog::validateWrites(const requests& reqs) {
  uint64_t vlogOffset = writableLogOffset.load(std::memory_order_acquire);
  for (const requestRef& req : reqs) {
    uint64_t estimated = vlogOffset + static_cast<uint64_t>(vlogRequestBytes(req->Entries));
    if (estimated > static_cast<uint64_t>(maxVlogFileSize)) {
      return Status::Errorf("Request size offset {} is bigger than maximum offset {}", estimated,
                            maxVlogFileSize);
    }
    if (estimated >= static_cast<uint64_t>(opt.ValueLogFileSize)) {
      vlogOffset = 0;  // the file rotates before the next request
      continue;
    }
    vlogOffset = estimated;
  }
  return OkStatus();
}

StatusOr<valuePointer> valueLog::appendRecord(logFile* lf, const Entry& e) {
  uint32_t start = writableLogOffset.load(std::memory_order_relaxed);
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
  uint32_t end = writableLogOffset.fetch_add(*n, std::memory_order_acq_rel) + *n;
  if (end > lf->mf.Size()) {
    // Readers of this file hold its lock shared while they use its bytes:
    // the remap waits for them and no one is left holding unmapped memory.
    Status s;
    {
      WriterLock l(lf->lock);
      s = lf->Truncate(end);
    }
    if (!s.ok() || lf->mf.Size() < end) {
      // Give the claim back: a gap of unwritten bytes would end replay at
      // open before every record appended after it.
      writableLogOffset.store(start, std::memory_order_release);
      if (s.ok()) s = Status::Errorf("value log file {} not grown to {} bytes", lf->path, end);
      return Wrapf(s, "while growing value log file {}", lf->path);
    }
  }
  // Through the descriptor rather than a copy into the mapping: the pages
  // are filled by the copy instead of being zeroed by a fault first, and the
  // mapping shows the bytes all the same.
  Status s = lf->mf.WriteAt(buf_, start);
  if (!s.ok()) {
    writableLogOffset.store(start, std::memory_order_release);
    return Wrapf(s, "while appending to value log file {}", lf->path);
  }
  lf->writeAt = end;
  // Release: a reader that sees the new size sees the record's bytes.
  lf->size.store(end, std::memory_order_release);
  return valuePointer{.Fid = lf->fid, .Len = *n, .Offset = start};
}

Status valueLog::writeRequests(const requests& reqs, logFile** curlf) {
  for (const requestRef& req : reqs) {
    req->Ptrs.clear();
    req->Ptrs.reserve(req->Entries.size());
    std::vector<int64_t> sizes;
    sizes.reserve(req->Entries.size());
    int64_t written = 0;
    int64_t bytesWritten = 0;
    for (Entry& e : req->Entries) {
      sizes.push_back(static_cast<int64_t>(e.Value.size()));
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
    if (opt.MetricsEnabled) {
      metrics::NumWritesVlog.Add(written);
      metrics::NumBytesWrittenVlog.Add(bytesWritten);
    }
    numEntriesWritten += static_cast<uint32_t>(written);
    if (threshold_) threshold_->update(std::move(sizes));

    uint32_t offset = writableLogOffset.load(std::memory_order_relaxed);
    if (int64_t{offset} > opt.ValueLogFileSize || numEntriesWritten > opt.ValueLogMaxEntries) {
      RETURN_IF_ERROR((*curlf)->doneWriting(offset));
      StatusOr<logFile*> next = createVlogFile();
      if (!next.ok()) return next.status();
      *curlf = *next;
    }
  }
  return OkStatus();
}

Status valueLog::write(const requests& reqs) {
  if (opt.InMemory) return OkStatus();
  Status v = validateWrites(reqs);
  if (!v.ok()) return Wrapf(v, "while validating writes");
  logFile* curlf = nullptr;
  {
    ReaderLock l(filesLock);
    auto it = filesMap.find(maxFid);
    if (it != filesMap.end()) curlf = it->second.get();
  }
  if (curlf == nullptr || opt.ReadOnly) {
    return Status::Errorf("value log in {} has no file to append to", dirPath);
  }

  Status err = writeRequests(reqs, &curlf);
  if (opt.SyncWrites) {
    Status s = curlf->Sync();
    if (!s.ok()) {
      opt.log.Errorf("Error while curlf sync: {}\n", s);
      // Durable writes were asked for: a failed sync fails the batch.
      if (err.ok()) err = Wrapf(s, "Error while curlf sync");
    }
  }
  return err;
}

StatusOr<vlogValue> valueLog::Read(const valuePointer& vp) {
  logFile* lf;
  {
    ReaderLock l(filesLock);
    auto it = filesMap.find(vp.Fid);
    if (it == filesMap.end()) return Status::Errorf("file with ID: {} not found", vp.Fid);
    lf = it->second.get();
    if (!opt.ReadOnly && vp.Fid == maxFid) {
      uint32_t cur = writableLogOffset.load(std::memory_order_acquire);
      if (vp.Offset >= cur) {
        return Status::Errorf("Invalid value pointer offset: {} greater than current offset: {}",
                              vp.Offset, cur);
      }
    }
    lf->lock.lock_shared();
  }
  vlogValue out;
  out.lock_ = &lf->lock;  // from here on every return releases it

  uint64_t end = uint64_t{vp.Offset} + vp.Len;
  size_t mapped = lf->mf.Size();
  uint32_t size = lf->size.load(std::memory_order_acquire);
  if (vp.Offset >= mapped || end > mapped || end > size) return y::ErrEOF;
  if (opt.MetricsEnabled) {
    metrics::NumReadsVlog.Add(1);
    metrics::NumBytesReadVlog.Add(vp.Len);
  }
  std::string_view buf(lf->mf.Data() + vp.Offset, vp.Len);

  if (opt.VerifyValueChecksum) {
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
    opt.log.Errorf("Invalid read: vp: {}", vp);
    return Status::Errorf("Invalid read: Len: {} read at:[{}:{}]", kv.size(), h.klen, kvLen);
  }
  if (lf->dataKey) {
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

Status valueLog::sync() {
  if (opt.SyncWrites || opt.InMemory) return OkStatus();
  logFile* lf;
  {
    ReaderLock l(filesLock);
    auto it = filesMap.find(maxFid);
    if (it == filesMap.end()) return OkStatus();
    lf = it->second.get();
    lf->lock.lock_shared();
  }
  Status s = lf->Sync();
  lf->lock.unlock_shared();
  return s;
}

Status valueLog::Close() {
  if (opt.InMemory) return OkStatus();
  opt.log.Debugf("Stopping garbage collection of values.");
  std::vector<logFile*> files;
  uint32_t last;
  {
    ReaderLock l(filesLock);
    for (auto& [fid, lf] : filesMap) files.push_back(lf.get());
    last = maxFid;
  }
  Status err;
  for (logFile* lf : files) {
    WriterLock l(lf->lock);
    int64_t maxSz = -1;
    if (!opt.ReadOnly && lf->fid == last) {
      maxSz = writableLogOffset.load(std::memory_order_acquire);
    }
    Status s = lf->mf.Close(maxSz);
    if (!s.ok() && err.ok()) err = s;
  }
  if (discardStats) {
    Status s = discardStats->Close();
    if (!s.ok() && err.ok()) err = s;
  }
  return err;
}

std::vector<uint32_t> valueLog::sortedFids() {
  ReaderLock l(filesLock);
  std::vector<uint32_t> out;
  out.reserve(filesMap.size());
  for (auto& [fid, lf] : filesMap) {
    if (std::find(filesToBeDeleted.begin(), filesToBeDeleted.end(), fid) ==
        filesToBeDeleted.end()) {
      out.push_back(fid);
    }
  }
  return out;  // filesMap is ordered
}

Status valueLog::decrIteratorCount() {
  if (numActiveIterators.fetch_sub(1, std::memory_order_acq_rel) != 1) return OkStatus();
  std::vector<std::unique_ptr<logFile>> lfs;
  {
    WriterLock l(filesLock);
    // An iterator opened meanwhile takes over: the last one to close deletes.
    if (numActiveIterators.load(std::memory_order_acquire) > 0) return OkStatus();
    for (uint32_t fid : filesToBeDeleted) {
      auto it = filesMap.find(fid);
      if (it == filesMap.end()) continue;
      lfs.push_back(std::move(it->second));
      filesMap.erase(it);
    }
    filesToBeDeleted.clear();
  }
  Status err;
  for (auto& lf : lfs) {
    Status s = deleteLogFile(lf.get());
    if (!s.ok() && err.ok()) err = s;
  }
  return err;
}

Status valueLog::deleteLogFile(logFile* lf) {
  if (lf == nullptr) return OkStatus();
  WriterLock l(lf->lock);
  if (discardStats) discardStats->Update(lf->fid, -1);
  return lf->mf.Delete();
}

StatusOr<int> valueLog::dropAll() {
  if (opt.InMemory) return 0;
  std::map<uint32_t, std::unique_ptr<logFile>> old;
  {
    // The files leave the map first and are deleted after filesLock is
    // released: a reader holding a value of one of them may still look up
    // another, and deletion waits for it.
    WriterLock l(filesLock);
    old.swap(filesMap);
    filesToBeDeleted.clear();
    maxFid = 0;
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
  opt.log.Infof("Value logs deleted. Creating value log file: 1");
  StatusOr<logFile*> lf = createVlogFile();
  if (!lf.ok()) return Wrapf(lf.status(), "Error while creating log file in vlog.dropAll");
  return count;
}

void valueLog::updateDiscardStats(const std::map<uint32_t, int64_t>& stats) {
  if (opt.InMemory || !discardStats) return;
  for (const auto& [fid, discard] : stats) discardStats->Update(fid, discard);
}

}  // namespace fendra
