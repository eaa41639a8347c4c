// valueLog: key/value separation. Values at or above the value threshold are
// appended to numbered value-log files and the key's entry in the LSM tree
// keeps only a 12-byte valuePointer (file id, record length, offset).
//
// Files: Options.ValueDir/<fid, zero-padded to 6 digits>.vlog (000001.vlog),
// in the log-file format of log_file.h (20-byte header, framed and
// optionally encrypted records). Records are written with bitTxn and
// bitFinTxn cleared, so each stands alone. Ids start at 1 and only grow
// (until dropAll). Only the newest file, maxFid, takes appends; every
// read-write open starts a fresh one. Appends go through the descriptor
// into the mapped file (MmapFile::WriteAt), reads come straight from the
// mapping. A new file is mapped at
// 2 × ValueLogFileSize bytes; after a request leaves it above
// ValueLogFileSize bytes or ValueLogMaxEntries records it is cut to its used
// length and the next file takes over. Offsets are 32-bit: no request may
// end beyond maxVlogFileSize, which the write pipeline guarantees by
// bounding each request's vlogRequestBytes by maxVlogRequestBytes(opt).
//
// Thread safety and locks:
//  - write, dropAll and the writing side of open run on the single writing
//    task (dropAll while writes are blocked), so numEntriesWritten and the
//    choice of the current file need no lock.
//  - Read, sync, sortedFids and the iterator count may be called from any
//    thread, concurrently with the writer and each other.
//  - filesLock_ guards filesMap_, maxFid_ and filesToBeDeleted_; it is held
//    shared only to look a file up, exclusively only to add or remove one.
//  - Each file's mapping lock is held shared by a reader for as long as it
//    uses the value bytes (they alias the mapping), and exclusively by
//    whatever moves or drops the mapping: growing it, rotation's
//    truncation, deletion, Close.
//  - filesLock_ comes before a file's lock and the discard statistics'
//    lock (fendra/lock_order.h).
//  - writableLogOffset_ is atomic because readers check pointers into the
//    newest file against it.
//  - The state is private; tests reach it through valueLogTestPeer.
//
// Ownership: the value log owns its files; a file leaves filesMap before it
// is deleted, and is freed only after deletion has taken its lock
// exclusively, i.e. after the last reader released it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/discard_stats.h"
#include "fendra/entry.h"
#include "fendra/key_registry.h"
#include "fendra/log_file.h"
#include "fendra/log_header.h"
#include "fendra/options.h"
#include "fendra/request.h"
#include "fendra/value_pointer.h"
#include "fendra/vlog_threshold.h"
#include "fendra/vlog_value.h"
#include "fendra/y/chan.h"
#include "fendra/y/closer.h"
#include "fendra/y/mutex.h"
#include "fendra/y/status.h"

namespace fendra {

class dbImpl;

inline constexpr std::string_view vlogFileExt = ".vlog";

// The largest end offset any request may reach in a value-log file: offsets
// and lengths are 32-bit.
inline constexpr int64_t maxVlogFileSize = 4294967295LL;

// The most bytes an entry can take in a value-log file, counted for every
// entry whether or not its value goes there: versioned key + value + the
// largest header + the checksum.
inline int64_t vlogEntryBytes(size_t keyLen, size_t valueLen) {
  return static_cast<int64_t>(keyLen + valueLen + maxHeaderSize + logCrcSize);
}

// The sum of vlogEntryBytes over a request's entries.
int64_t vlogRequestBytes(const std::vector<Entry>& entries);

// The bound on vlogRequestBytes of one request, so that a request started
// at any offset a file can have (at most ValueLogFileSize before rotation)
// ends within maxVlogFileSize. REQUIRES: ValueLogFileSize checked.
inline int64_t maxVlogRequestBytes(const Options& opt) {
  return maxVlogFileSize - opt.ValueLogFileSize;
}

// dir/<fid, zero-padded to 6 digits>.vlog
std::string vlogFilePath(const std::string& dir, uint32_t fid);

// What the value log uses of the options, with what its files and its
// discard statistics use.
struct valueLogSettings {
  std::string ValueDir;
  bool InMemory = false;    // no files at all
  bool ReadOnly = false;    // open and read; nothing is created, cut or deleted
  bool SyncWrites = false;  // every write syncs the current file
  bool MetricsEnabled = false;
  bool VerifyValueChecksum = false;
  int64_t ValueLogFileSize = 0;     // rotation; a new file is mapped at twice this
  uint32_t ValueLogMaxEntries = 0;  // rotation
  int64_t ValueThreshold = 0;       // without a vlogThreshold
  logHandle log;
  logFileSettings file;
  discardStatsSettings discard;

  static valueLogSettings From(const Options& opt) {
    return {.ValueDir = opt.ValueDir,
            .InMemory = opt.InMemory,
            .ReadOnly = opt.ReadOnly,
            .SyncWrites = opt.SyncWrites,
            .MetricsEnabled = opt.MetricsEnabled,
            .VerifyValueChecksum = opt.VerifyValueChecksum,
            .ValueLogFileSize = opt.ValueLogFileSize,
            .ValueLogMaxEntries = opt.ValueLogMaxEntries,
            .ValueThreshold = opt.ValueThreshold,
            .log = logHandle(opt.Logger),
            .file = logFileSettings::From(opt),
            .discard = discardStatsSettings::From(opt)};
  }
};

class valueLog {
 public:
  valueLog() = default;
  valueLog(const valueLog&) = delete;
  valueLog& operator=(const valueLog&) = delete;

  // Takes the settings it uses from opt; with InMemory nothing more. Otherwise opens the
  // discard statistics; their failure is returned. threshold may be null
  // (then Options.ValueThreshold applies and no sizes are reported).
  // REQUIRES: registry and threshold outlive the value log.
  Status init(const Options& opt, KeyRegistry* registry, vlogThreshold* threshold);

  // At database open, after init: finds the files, deletes header-only ones
  // that are not the newest, cuts the newest after its last whole record
  // and starts a fresh file to append to. Read-only opens only open the
  // files: nothing is created, truncated or deleted.
  Status open();

  // Appends the values of every entry at or above its threshold and fills
  // each request's Ptrs (the zero pointer for an inline value). With
  // SyncWrites the current file is synced on every exit and a failed sync is
  // the result. On a failure records already copied stay in the file,
  // unreferenced. Writing task only.
  Status write(const requests& reqs);

  // Checks that no request of reqs can end beyond maxVlogFileSize (see
  // vlogEntryBytes): the offset estimate restarts at 0 once it reaches
  // ValueLogFileSize, where a rotation will follow.
  Status validateWrites(const requests& reqs);

  // The value vp points to. Errors: no such file; a pointer at or beyond
  // the append offset of the newest file; bytes outside the file (ErrEOF);
  // a checksum mismatch when VerifyValueChecksum; a record too short for
  // its header's lengths. On every error nothing stays locked.
  StatusOr<vlogValue> Read(const valuePointer& vp) FENDRA_NO_THREAD_SAFETY_ANALYSIS;

  // Whether the record vp points to can have been lost in a crash: its
  // file is there and the record is not whole in it (outside the file, or
  // its checksum does not match, whatever VerifyValueChecksum says), or
  // its file was removed at open for holding no records. A file that is
  // not there at all was deleted by collection, which only deletes files
  // whose records are no one's newest version: such a record is not lost.
  bool recordLost(const valuePointer& vp) FENDRA_NO_THREAD_SAFETY_ANALYSIS;

  // Syncs every file written since the last sync, through the newest
  // (nothing with SyncWrites, which syncs on write).
  Status sync();

  // Syncs every file up to fid that may hold bytes not yet synced. Without
  // SyncWrites a file that fills up is not synced when the next one
  // starts: whatever is about to make pointers into it durable (a flushed
  // table, a synced memtable log) calls this first, so that no durable
  // pointer ever names bytes a power cut can take.
  Status syncThrough(uint32_t fid) FENDRA_NO_THREAD_SAFETY_ANALYSIS;

  // At database close: deletes the files collection left for the last
  // iterator to delete, cuts the newest file to its used length (unless
  // ReadOnly), closes every file and the discard statistics; the first
  // failure is returned.
  Status Close();

  // Ids of the files not waiting for deletion, ascending.
  std::vector<uint32_t> sortedFids();

  // Every database iterator counts itself here while it is open; the last
  // one to close deletes the files collection left in filesToBeDeleted.
  void incrIteratorCount() { numActiveIterators_.fetch_add(1, std::memory_order_relaxed); }
  Status decrIteratorCount();

  // Deletes every file and starts again at id 1; returns how many files
  // were deleted. Writes must be blocked.
  StatusOr<int> dropAll();

  // Adds the bytes compaction dropped, per file id.
  void updateDiscardStats(const std::map<uint32_t, int64_t>& stats);

  // --- collection (vlog_gc.cc) ---

  // Collects the file with the most discarded bytes when at least
  // discardRatio of it is garbage: its live values are written again
  // through db's write pipeline, made durable, and the file deleted (once
  // no iterator is open). ErrRejected while another collection runs or
  // after waitOnGC took the permit; ErrNoRewrite when no file qualifies.
  Status runGC(double discardRatio, dbImpl& db);
  // The closing task: waits for stop, then takes the collection permit for
  // good (after a running collection ends).
  void waitOnGC(const y::Closer& stop);

 private:
  friend class valueLogTestPeer;

  // The file to collect, or null (collection, vlog_gc.cc).
  logFile* pickLog(double discardRatio) FENDRA_EXCLUDES(filesLock_);
  Status doRunGC(logFile* lf, dbImpl& db);
  Status rewrite(logFile* lf, dbImpl& db);
  // Fails unless only zeros follow end, where the walk of lf stopped.
  Status checkWalkReachedEnd(logFile* lf, uint32_t end);

  Status populateFilesMap() FENDRA_EXCLUDES(filesLock_);
  // Creates file maxFid + 1 (exclusively) and makes it the newest.
  StatusOr<logFile*> createVlogFile() FENDRA_EXCLUDES(filesLock_);
  // The body of write, on the current file; *curlf follows rotations.
  Status writeRequests(const requests& reqs, logFile** curlf);
  // Starts write-back of the whole pages appended to lf once enough have
  // gathered since the last start, so that the disk writes while the
  // writer goes on and a sync or rotation later waits for little.
  void startWriteback(logFile* lf);
  // Appends one record of e at writableLogOffset into lf.
  StatusOr<valuePointer> appendRecord(logFile* lf, const Entry& e);
  // Resets the file's discard count and deletes the file (unmap, truncate,
  // close, unlink), waiting for its readers. REQUIRES: lf is no longer in
  // filesMap; the caller frees it afterwards.
  Status deleteLogFile(logFile* lf);
  // deleteLogFile of each; the first failure is returned.
  Status deleteLogFiles(const std::vector<std::unique_ptr<logFile>>& files);
  // Takes the files waiting for deletion out of filesMap.
  std::vector<std::unique_ptr<logFile>> takeFilesToBeDeleted() FENDRA_REQUIRES(filesLock_);
  int64_t currentThreshold() const {
    return threshold_ ? threshold_->valueThreshold() : settings_.ValueThreshold;
  }

  // --- state (fields in the design's terms) ---

  std::string dirPath_;
  SharedMutex filesLock_;
  std::map<uint32_t, std::unique_ptr<logFile>> filesMap_ FENDRA_GUARDED_BY(filesLock_);
  uint32_t maxFid_ FENDRA_GUARDED_BY(filesLock_) = 0;
  std::vector<uint32_t> filesToBeDeleted_ FENDRA_GUARDED_BY(filesLock_);
  // Files open removed for holding nothing past their header: a crash
  // took their records (or they never had any). Written by open only.
  std::set<uint32_t> emptiedAtOpen_;
  // Relaxed: a count, ordered with deletions through filesLock_.
  std::atomic<int32_t> numActiveIterators_{0};
  // Offset of the next append in file maxFid. Acquire/release with the
  // writer, which stores it under filesLock_ when a file starts.
  std::atomic<uint32_t> writableLogOffset_{0};
  // Without SyncWrites: every file below this id is synced for good (it
  // was full when synced). Only grows.
  std::atomic<uint32_t> unsyncedFrom_{0};
  // Records appended to file maxFid; the writing task's alone.
  uint32_t numEntriesWritten_ = 0;
  // An append to an encrypted file failed: the next write starts a new
  // file rather than reuse the offset (and its counter blocks). The
  // writing task's alone.
  bool rotateBeforeAppend_ = false;
  // Write-back of the current file has been started up to this offset
  // (startWriteback); 0 when a file starts. The writing task's alone.
  uint32_t writebackFrom_ = 0;
  // A start of write-back failed: no more are tried for the life of this
  // value log. They are only hints, and a file system that refuses one
  // usually refuses them all. The writing task's alone.
  bool writebackOff_ = false;
  valueLogSettings settings_;
  // The single collection permit: holding it means having put a token in.
  y::Chan<int> garbageCh_{1};
  // Null when InMemory.
  std::unique_ptr<discardStats> discardStats_;

  KeyRegistry* registry_ = nullptr;
  vlogThreshold* threshold_ = nullptr;
  std::string buf_;  // record encoding scratch of the writing task
};

}  // namespace fendra
