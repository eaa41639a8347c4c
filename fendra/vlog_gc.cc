// Value-log collection: the file with the most discarded bytes (counted by
// compaction in the discard statistics) has its live values written again
// through the ordinary write pipeline, under their own versions, and is
// then deleted.
//
// Two rules keep collection from changing what readers see:
//  - A record whose key has a newer version is never moved: moving it would
//    put the old version above a newer deletion marker, which compaction
//    could then drop, bringing the old value back. Such a record is garbage
//    when the newer version is at or below the discard timestamp (no
//    reader can see the record any more); when it is above, a reader may
//    still need it, and the file is kept for a later attempt.
//  - Everything is made durable (Sync) before the old file leaves, moved
//    or not: without it, a machine crash could keep the unlink and lose
//    the copies, or the newer versions that made the old records garbage.
#include <algorithm>

#include "fendra/db_impl.h"
#include "fendra/errors.h"
#include "fendra/meta.h"
#include "fendra/value_log.h"
#include "fendra/value_pointer.h"
#include "fendra/y/assert.h"
#include "fendra/y/errors.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"
#include "fendra/y/quote.h"

namespace fendra {

namespace {

// A record is garbage for the version the database holds at its key and
// version (vs): another version, deleted or expired, stored inline now, or
// a transaction's finish marker.
bool discardEntry(const Entry& e, const foundValue& vs) {
  if (!vs.found || vs.Version != y::ParseTs(e.Key)) return true;
  if (isDeletedOrExpired(vs.Meta, vs.ExpiresAt)) return true;
  if (!(vs.Meta & bitValuePointer)) return true;
  return (vs.Meta & bitFinTxn) != 0;
}

}  // namespace

logFile* valueLog::pickLog(double discardRatio) {
  ReaderLock l(filesLock_);
  for (;;) {
    // A file that goes once the open iterators close is not picked again,
    // but keeps its count until it is really deleted: should the process
    // end first, the count is what finds the file again.
    auto [fid, discard] = discardStats_->MaxDiscard(filesToBeDeleted_);
    if (fid == 0) {
      settings_.log.Debugf("No file with discard stats");
      return nullptr;
    }
    // A file that went: its count goes with it.
    auto it = filesMap_.find(fid);
    if (it == filesMap_.end()) {
      discardStats_->Update(fid, -1);
      continue;
    }
    logFile* lf = it->second.get();
    StatusOr<y::FileStat> st = y::StatPath(settings_.file.fs, lf->path());
    if (!st.ok()) {
      settings_.log.Errorf("Unable to get stats for value log fid: {} err: {}", fid, st.status());
      return nullptr;
    }
    const double threshold = discardRatio * static_cast<double>(st->size);
    if (threshold > static_cast<double>(discard)) {
      settings_.log.Debugf("Discard: {} less than threshold: {:.0f} for file: {}", discard,
                           threshold, lf->path());
      return nullptr;
    }
    // The file taking appends is never collected.
    if (fid >= maxFid_) return nullptr;
    settings_.log.Infof("Found value log max discard fid: {} discard: {}\n", fid, discard);
    return lf;
  }
}

Status valueLog::runGC(double discardRatio, dbImpl& db) {
  if (garbageCh_.TrySend(1) != y::ChanResult::kOk) return ErrRejected;
  logFile* lf = pickLog(discardRatio);
  Status s = lf == nullptr ? ErrNoRewrite : doRunGC(lf, db);
  int token;
  garbageCh_.TryRecv(&token);
  return s;
}

void valueLog::waitOnGC(const y::Closer& stop) {
  stop.HasBeenClosed().Wait();
  // Taken for good: no collection starts after this one returns.
  garbageCh_.Send(1);
}

// The file's count is reset by its deletion (deleteLogFile), not here: a
// deletion put off until the open iterators close keeps the count, so that
// a process that ends before then finds the file again at its next
// collection (which moves nothing and deletes it).
Status valueLog::doRunGC(logFile* lf, dbImpl& db) { return rewrite(lf, db); }

Status valueLog::checkWalkReachedEnd(logFile* lf, uint32_t end) {
  ReaderLock l(lf->mappingLock());
  const std::string_view all = lf->mapping();
  const size_t limit = std::min<size_t>(all.size(), lf->size());
  if (end >= limit) return OkStatus();
  const size_t bad = all.substr(end, limit - end).find_first_not_of('\0');
  if (bad == std::string_view::npos) return OkStatus();
  return Wrapf(y::ErrChecksumMismatch,
               "value log file {} cannot be collected: its records stop at offset {}, before "
               "data at offset {}",
               lf->path(), end, end + bad);
}

Status valueLog::rewrite(logFile* lf, dbImpl& db) {
  const uint32_t fid = lf->fid();
  {
    ReaderLock l(filesLock_);
    for (uint32_t d : filesToBeDeleted_) {
      if (d == fid)
        return Status::Errorf("value log file already marked for deletion fid: {}", fid);
    }
    AssertTruef(fid < maxFid_, "fid to move: {}. Current max fid: {}", fid, maxFid_);
  }
  settings_.log.Infof("Rewriting fid: {}", fid);

  const Options& opt = db.options();
  // A read that ends at once moves the read watermark up to the newest
  // commit unless an older reader is still open: the discard timestamp is
  // then as high as the readers allow, not as old as the last read.
  db.newTransaction(false, false)->Discard();
  const uint64_t discardTs = db.oracleHandle()->discardAtOrBelow();
  std::vector<Entry> pending;
  int64_t pendingSize = 0;
  int64_t count = 0, moved = 0;
  // A copy the writer dropped because a newer version came meanwhile,
  // above the discard timestamp: the file must stay for its readers.
  bool keepFile = false;
  auto flushPending = [&]() -> Status {
    if (pending.empty()) return OkStatus();
    Status s = db.writeMovedCopies(std::move(pending), &keepFile);
    pending.clear();
    pendingSize = 0;
    return s;
  };
  StatusOr<uint32_t> end =
      lf->iterate(vlogHeaderSize, [&](const Entry& e, const valuePointer& vp) -> Status {
        if (++count % 100000 == 0) settings_.log.Debugf("Processing entry {}", count);
        StatusOr<foundValue> vs = db.get(e.Key);
        if (!vs.ok()) return vs.status();
        if (discardEntry(e, *vs)) return OkStatus();
        // A newer version of the key: never move this one under it.
        StatusOr<foundValue> newest = db.get(y::KeyWithTs(y::ParseKey(e.Key), UINT64_MAX));
        if (!newest.ok()) return newest.status();
        if (newest->found && newest->Version > vs->Version) {
          if (newest->Version <= discardTs) return OkStatus();  // no reader sees this record
          return Wrapf(
              ErrNoRewrite,
              "value log file {} keeps a value a reader may still need: key {} has version "
              "{} above the discard timestamp {}",
              fid, y::Quote(y::ParseKey(e.Key)), newest->Version, discardTs);
        }
        if (vs->Value.empty()) return Status::Errorf("Empty value: {}", y::Quote(e.Key));
        valuePointer cur;
        if (vs->Value.size() < vptrSize) return Status::Errorf("Empty value: {}", y::Quote(e.Key));
        cur.Decode(vs->Value);
        if (cur.Fid > fid || (cur.Fid == fid && cur.Offset > vp.Offset)) return OkStatus();
        if (cur.Fid != fid || cur.Offset != vp.Offset) return OkStatus();  // an older file's copy
        Entry ne;
        ne.Key = e.Key;
        ne.Value = e.Value;
        ne.UserMeta = e.UserMeta;
        ne.ExpiresAt = e.ExpiresAt;
        ne.meta = static_cast<uint8_t>(e.meta & ~(bitValuePointer | bitTxn | bitFinTxn));
        const int64_t es = ne.estimateSizeAndSetThreshold(db.valueThreshold()) +
                           static_cast<int64_t>(ne.Value.size());
        if (static_cast<int64_t>(pending.size()) + 1 >= opt.maxBatchCount ||
            pendingSize + es >= opt.maxBatchSize) {
          RETURN_IF_ERROR(flushPending());
        }
        pending.push_back(std::move(ne));
        pendingSize += es;
        ++moved;
        return OkStatus();
      });
  if (!end.ok()) return end.status();
  // The walk also stops quietly at a record that does not verify: the
  // records after it would never be moved. Only the writer's zeros may
  // follow the last record.
  RETURN_IF_ERROR(checkWalkReachedEnd(lf, *end));

  // What is left, in chunks that halve while a chunk is too big.
  size_t batchSize = 1024;
  int loops = 0;
  for (size_t i = 0; i < pending.size();) {
    ++loops;
    if (batchSize == 0) {
      settings_.log.Warningf("We shouldn't reach batch size of zero.");
      return ErrNoRewrite;
    }
    const size_t n = std::min(batchSize, pending.size() - i);
    std::vector<Entry> chunk(pending.begin() + static_cast<ptrdiff_t>(i),
                             pending.begin() + static_cast<ptrdiff_t>(i + n));
    Status s = db.writeMovedCopies(std::move(chunk), &keepFile);
    if (Is(s, ErrTxnTooBig)) {
      batchSize /= 2;
      continue;
    }
    RETURN_IF_ERROR(s);
    i += n;
  }
  settings_.log.Infof("Processed {} entries in {} loops", count, loops);
  settings_.log.Infof("Total entries: {}. Moved: {}", count, moved);
  if (keepFile) {
    return Wrapf(ErrNoRewrite,
                 "value log file {} keeps a value a reader may still need: a newer version was "
                 "committed while it was collected",
                 fid);
  }

  // Everything the walk relied on is durable before the file goes, even
  // when nothing moved: a record counts as garbage because of a newer
  // version, and that version may still sit unsynced in a memtable log or
  // the value log (or be a copy an earlier, failed collection wrote).
  // After a power cut without it, the older version would be back and
  // point into a file that is gone.
  RETURN_IF_ERROR(db.sync());
  settings_.log.Infof("Removing fid: {}", fid);

  std::unique_ptr<logFile> gone;
  {
    WriterLock l(filesLock_);
    auto it = filesMap_.find(fid);
    if (it == filesMap_.end()) return Status::Errorf("Unable to find fid: {}", fid);
    if (numActiveIterators_.load(std::memory_order_acquire) > 0) {
      // The last iterator to close deletes it.
      filesToBeDeleted_.push_back(fid);
    } else {
      gone = std::move(it->second);
      filesMap_.erase(it);
    }
  }
  if (gone) return deleteLogFile(gone.get());
  return OkStatus();
}

Status DB::RunValueLogGC(double discardRatio) {
  dbImpl* d = impl();
  if (d->options().InMemory) return ErrGCInMemoryMode;
  if (d->options().ReadOnly) return ErrGCReadOnlyMode;
  if (!(discardRatio > 0 && discardRatio < 1)) return ErrInvalidRequest;
  return d->vlogHandle()->runGC(discardRatio, *d);
}

}  // namespace fendra
