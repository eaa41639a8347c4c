// Tests' windows on the private state of log files and the value log:
// what a test sets up or inspects that no caller of the engine may touch
// (the mapping under a record, the append offsets, files marked for
// deletion, a setting switched on an open value log).
//
// Thread safety: as the state it reaches; a test calls these where the
// class's own contract would allow the access.
#pragma once

#include <cstdint>
#include <string_view>

#include "fendra/log_file.h"
#include "fendra/value_log.h"
#include "fendra/y/mutex.h"

namespace fendra {

class logFileTestPeer {
 public:
  static y::MmapFile& mf(logFile& lf) { return lf.mf_; }
  // Moves the append offset, as if the bytes before it had been appended.
  static void setWriteOffset(logFile& lf, uint32_t offset) { lf.writeAt_ = offset; }
  static std::string_view baseIV(const logFile& lf) {
    return std::string_view(lf.baseIV_.data(), lf.baseIV_.size());
  }
  // REQUIRES: lf.encrypted().
  static std::string_view dataKey(const logFile& lf) { return lf.dataKey_->data(); }
  // Callers waiting for the mapping's exclusive lock (a remap or deletion
  // waiting for a reader).
  static int exclusiveWaiters(const logFile& lf) {
    return lf.exclusiveWaiters_.load(std::memory_order_relaxed);
  }
};

class valueLogTestPeer {
 public:
  static uint32_t writableOffset(const valueLog& v) {
    return v.writableLogOffset_.load(std::memory_order_acquire);
  }
  static void setWritableOffset(valueLog& v, uint32_t offset) {
    v.writableLogOffset_.store(offset, std::memory_order_release);
  }
  // The file with id fid, or null. It stays valid while the test deletes
  // nothing.
  static logFile* file(valueLog& v, uint32_t fid) {
    ReaderLock l(v.filesLock_);
    auto it = v.filesMap_.find(fid);
    return it == v.filesMap_.end() ? nullptr : it->second.get();
  }
  // Marks file fid for deletion once no iterator is open, as collection
  // does with a file it has rewritten.
  static void markForDeletion(valueLog& v, uint32_t fid) {
    WriterLock l(v.filesLock_);
    v.filesToBeDeleted_.push_back(fid);
  }
  static void setVerifyValueChecksum(valueLog& v, bool on) { v.settings_.VerifyValueChecksum = on; }
  // Null when InMemory.
  static discardStats* discard(valueLog& v) { return v.discardStats_.get(); }
  static uint32_t maxFid(valueLog& v) {
    ReaderLock l(v.filesLock_);
    return v.maxFid_;
  }
  // Takes (and gives back) the collection permit, as a running collection
  // holds it.
  static bool takeGCPermit(valueLog& v) { return v.garbageCh_.TrySend(1) == y::ChanResult::kOk; }
  static void releaseGCPermit(valueLog& v) {
    int token;
    v.garbageCh_.TryRecv(&token);
  }
};

}  // namespace fendra
