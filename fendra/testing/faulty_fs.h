// FaultyFileSystem: a file system for tests, over the real one, that fails
// chosen calls and can simulate a power cut.
//
// Faults: AddFault(rule) makes calls of one kind (optionally only those on
// paths containing a text) fail with an errno value after letting a number
// of them pass ("fail the 3rd write to the value log with ENOSPC"), or
// transfer only half of a write and fail the next one (a short write, as a
// disk filling up mid-write gives). A descriptor-based call matches by the
// path the descriptor was opened with.
//
// Power loss: StartTracking(dirs) declares everything now in those
// directories durable. From then on the file system remembers, per file,
// the bytes last made durable (by Fsync or Fdatasync, Msync of a mapping,
// or any write on a descriptor opened O_DSYNC/O_SYNC), and per directory
// the entries last made durable (by Fsync of the directory). Crash() then
// rewrites the directories to what a machine would find after losing
// power: only durable entries exist, each holding its durable bytes, with
// the bytes written since the last sync either dropped or (TearUnsynced)
// kept up to a random point. After a crash every call fails with EIO,
// except those that release descriptors and mappings, until Restart().
//
// While power loss is tracked, mappings are memory this file system owns,
// not the kernel's page cache (call StartTracking before opening anything
// that maps, so that every mapping is of this kind):
// writes into them reach the file only when the mapping is synced, written
// back by a read or sync of the file, or unmapped, and reach the durable
// image only by Msync or Fsync. Writes through a descriptor are copied
// into the file's live mappings, as a shared mapping shows them.
//
// Thread-safe: one mutex serialises every call (tests only; speed does
// not matter here). Descriptors are real ones of the underlying POSIX
// file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fendra/y/fs.h"
#include "fendra/y/mutex.h"

namespace fendra::testutil {

// The kinds of call a fault can target.
enum class FsOp {
  kOpen,       // Open of a file (not of a directory)
  kWrite,      // Write, Pwrite, Pwritev
  kRead,       // Pread
  kSync,       // Fsync or Fdatasync of a file, Msync
  kWriteback,  // StartWriteback
  kTruncate,   // Ftruncate
  kFallocate,
  kMmap,
  kMunmap,
  kRename,
  kUnlink,
  kListDir,
  kSyncDir,  // Fsync of a directory descriptor
  kStat,     // Stat and Fstat
  kClose,
};

struct FaultRule {
  FsOp op = FsOp::kWrite;
  // Only calls on paths containing this text; empty matches every path.
  std::string path;
  // Matching calls that succeed before the first failure: 0 fails the
  // first one, 2 the third.
  int skip = 0;
  // Failures after that; -1 fails every later matching call.
  int times = 1;
  // The errno value of a failure.
  int err = EIO;
  // For kWrite: the failing call writes half of its bytes and reports
  // that, and the next write on the same path fails with err.
  bool shortWrite = false;
};

class FaultyFileSystem final : public y::FileSystem {
 public:
  enum class CrashMode {
    kDropUnsynced,  // every file holds exactly its durable bytes
    kTearUnsynced,  // and also a random prefix of what was written after
  };

  explicit FaultyFileSystem(y::FileSystem* base = y::PosixFileSystem()) : base_(base) {}
  ~FaultyFileSystem() override;

  // --- faults ---
  void AddFault(FaultRule rule) FENDRA_EXCLUDES(mu_);
  void ClearFaults() FENDRA_EXCLUDES(mu_);
  // Failures injected so far.
  int64_t Injected() const FENDRA_EXCLUDES(mu_);

  // --- power loss ---
  // Declares the current contents of dirs durable and starts remembering
  // syncs there. Directories are flat (their subdirectories are ignored).
  void StartTracking(const std::vector<std::string>& dirs) FENDRA_EXCLUDES(mu_);
  // Rewrites the tracked directories to their durable image (see above);
  // seed drives the tearing. Calls fail from now on, until Restart.
  void Crash(CrashMode mode, uint64_t seed) FENDRA_EXCLUDES(mu_);
  // Calls work again; what is on disk now is durable, and tracking of the
  // same directories goes on.
  void Restart() FENDRA_EXCLUDES(mu_);

  // --- y::FileSystem ---
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override;
  int Close(int fd) override;
  int Write(int fd, const char* buf, size_t len, size_t* n) override;
  int Pwrite(int fd, const char* buf, size_t len, off_t off, size_t* n) override;
  int Pwritev(int fd, const struct iovec* iov, int cnt, off_t off, size_t* n) override;
  int Pread(int fd, char* buf, size_t len, off_t off, size_t* n) override;
  int Seek(int fd, off_t off, int whence, off_t* pos) override;
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  int StartWriteback(int fd, off_t off, off_t len) override;
  int Ftruncate(int fd, off_t len) override;
  int Fallocate(int fd, off_t off, off_t len) override;
  int Fstat(int fd, y::FileStat* st) override;
  int Mmap(int fd, size_t len, bool writable, char** addr) override;
  int Msync(char* addr, size_t len) override;
  int Munmap(char* addr, size_t len) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int Stat(const std::string& path, y::FileStat* st) override;
  int ListDir(const std::string& dir, std::vector<std::string>* names) override;
  int MkDir(const std::string& path, mode_t mode) override;
  int Lock(int fd, bool exclusive) override;

 private:
  // A file's identity across renames: what its durable bytes belong to.
  struct Node {
    std::string durable;
  };
  struct OpenFile {
    std::string path;  // normalised
    bool isDir = false;
    bool syncWrites = false;  // O_DSYNC or O_SYNC: every write is durable
    ino_t ino = 0;
  };
  struct Mapping {
    size_t len = 0;
    int fd = -1;  // a duplicate of the mapped descriptor, for write-back
    ino_t ino = 0;
    bool writable = false;
    bool real = false;  // the kernel's shared mapping (no tracking)
  };
  struct Rule {
    FaultRule r;
  };

  // The errno value a call of op on path fails with, or 0. Sets *shortWrite
  // for a short-write rule that fired.
  int fault(FsOp op, const std::string& path, bool* shortWrite = nullptr) FENDRA_REQUIRES(mu_);
  // 0, or EIO after a crash.
  int dead() const FENDRA_REQUIRES(mu_) { return crashed_ ? EIO : 0; }
  const OpenFile* file(int fd) const FENDRA_REQUIRES(mu_);
  // Copies the writable mappings of ino into the file.
  void writeBack(ino_t ino) FENDRA_REQUIRES(mu_);
  // A write through a descriptor shows in the mappings of the file.
  void copyToMappings(ino_t ino, const char* buf, size_t len, off_t off) FENDRA_REQUIRES(mu_);
  // The file's durable bytes become its current bytes.
  void syncFile(int fd, ino_t ino) FENDRA_REQUIRES(mu_);
  // Fsync or Fdatasync (baseSync) of a regular file: the fault check, the
  // write-back of its mappings, the real call, then its durable bytes.
  int syncRegular(int fd, const OpenFile& f, int (y::FileSystem::*baseSync)(int))
      FENDRA_REQUIRES(mu_);
  void syncDir(const std::string& dir) FENDRA_REQUIRES(mu_);
  // The node of the file at ino, made when missing.
  std::shared_ptr<Node> node(ino_t ino) FENDRA_REQUIRES(mu_);
  bool tracked(const std::string& dir) const FENDRA_REQUIRES(mu_);
  // The current bytes of the file at path (mappings written back), or
  // false when it cannot be read.
  bool readAll(const std::string& path, std::string* out) FENDRA_REQUIRES(mu_);
  void snapshot() FENDRA_REQUIRES(mu_);
  int doWrite(int fd, const char* buf, size_t len, off_t off, size_t* n) FENDRA_REQUIRES(mu_);

  y::FileSystem* const base_;
  mutable Mutex mu_;
  std::vector<FaultRule> rules_ FENDRA_GUARDED_BY(mu_);
  int64_t injected_ FENDRA_GUARDED_BY(mu_) = 0;
  std::map<int, OpenFile> files_ FENDRA_GUARDED_BY(mu_);
  std::map<char*, Mapping> mappings_ FENDRA_GUARDED_BY(mu_);
  bool crashed_ FENDRA_GUARDED_BY(mu_) = false;
  std::vector<std::string> trackedDirs_ FENDRA_GUARDED_BY(mu_);
  std::map<ino_t, std::shared_ptr<Node>> nodes_ FENDRA_GUARDED_BY(mu_);
  // dir -> name -> node: the entries a power cut keeps.
  std::map<std::string, std::map<std::string, std::shared_ptr<Node>>> durableDirs_
      FENDRA_GUARDED_BY(mu_);
};

}  // namespace fendra::testutil
