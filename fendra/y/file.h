// File: an owned file descriptor with the few operations the engine's
// plainly written files (manifest, key registry) need.
//
// Errors name the operation and the path ("open /db/MANIFEST: No such file
// or directory"); a missing file is Is(ErrNotExist).
//
// Not thread-safe: one owner at a time. Movable, not copyable.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "fendra/y/status.h"

namespace fendra::y {

class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of data at the current position.
  Status Write(std::string_view data);
  // Writes all of data at offset; the file position does not move.
  Status WriteAt(std::string_view data, off_t offset);
  // Reads exactly n bytes at offset; ErrEOF-based error when the file is shorter.
  Status ReadAt(char* buf, size_t n, off_t offset) const;
  // Reads the whole file from offset 0.
  StatusOr<std::string> ReadAll() const;
  Status Sync();
  Status Truncate(off_t size);
  StatusOr<off_t> Seek(off_t offset, int whence);
  StatusOr<off_t> Size() const;
  Status Close();

 private:
  Status Errno(std::string_view op, int err) const;
  int fd_ = -1;
  std::string path_;
};

// Flag bits of OpenExistingFile.
inline constexpr int kSync = 1;
inline constexpr int kReadOnly = 2;

// Opens an existing file: read-only with kReadOnly, otherwise read-write;
// with kSync every write is durable on return (O_DSYNC).
StatusOr<File> OpenExistingFile(const std::string& name, int flags);

// Opens read-write, creating (mode 0600) or truncating; O_DSYNC when sync.
StatusOr<File> OpenTruncFile(const std::string& name, bool sync);

// A file error: "<op> <path>: <strerror>", Is(ErrNotExist) for ENOENT.
Status FileError(std::string_view op, std::string_view path, int err);

// Syncs a directory so that creations, renames and deletions in it are
// durable. Failures read "While opening directory: <dir>. error: ...",
// "While syncing directory: ..." or "While closing directory: ...".
Status SyncDir(const std::string& dir);

}  // namespace fendra::y
