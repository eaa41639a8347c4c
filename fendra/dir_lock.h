// The directory lock: one read-write opener of a database directory at a
// time, any number of read-only ones.
//
// The lock is an advisory whole-file lock (flock) on the directory itself,
// exclusive for read-write and shared for read-only. A read-write holder
// also writes its process id to the pid file "LOCK" and removes it when it
// releases the lock. The kernel drops the lock when the process ends, so a
// crashed holder never blocks the next open; its stale "LOCK" file is
// simply overwritten.
//
// Not thread-safe: one owner.
#pragma once

#include <memory>
#include <string>

#include "fendra/y/fs.h"
#include "fendra/y/status.h"

namespace fendra {

inline constexpr char lockFile[] = "LOCK";

class directoryLockGuard {
 public:
  ~directoryLockGuard();
  directoryLockGuard(const directoryLockGuard&) = delete;
  directoryLockGuard& operator=(const directoryLockGuard&) = delete;

  // Removes the pid file (read-write only) and closes the directory, which
  // drops the lock. Returns the removal error, else the close error.
  Status release();

 private:
  friend StatusOr<std::unique_ptr<directoryLockGuard>> acquireDirectoryLock(
      y::FileSystem* fs, const std::string& dir, const std::string& pidFileName, bool readOnly);
  directoryLockGuard(y::FileSystem* fs, int f, std::string path, bool readOnly)
      : fs_(fs), f_(f), path_(std::move(path)), readOnly_(readOnly) {}

  y::FileSystem* fs_;
  int f_ = -1;        // the open directory holding the lock
  std::string path_;  // absolute path of the pid file
  bool readOnly_ = false;
};

// REQUIRES: fs outlives the guard.
StatusOr<std::unique_ptr<directoryLockGuard>> acquireDirectoryLock(y::FileSystem* fs,
                                                                   const std::string& dir,
                                                                   const std::string& pidFileName,
                                                                   bool readOnly);

// Creates Dir and ValueDir (0700, with parents) unless they exist; in
// read-only mode a missing directory is an error.
Status createDirs(y::FileSystem* fs, const std::string& dir, const std::string& valueDir,
                  bool readOnly);

}  // namespace fendra
