// File: an owned descriptor of a FileSystem with the few operations the
// engine's plainly written files (manifest, key registry) need, and the
// Status-returning forms of the file system's path operations.
//
// Errors name the operation and the path ("open /db/MANIFEST: No such file
// or directory"); a missing file is Is(ErrNotExist).
//
// Not thread-safe: one owner at a time. Movable, not copyable.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "fendra/y/fs.h"
#include "fendra/y/status.h"

namespace fendra::y {

class File {
 public:
  File() = default;
  // REQUIRES: fd came from fs, which outlives the File.
  File(FileSystem* fs, int fd, std::string path) : fs_(fs), fd_(fd), path_(std::move(path)) {}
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
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
  std::string path_;
};

// Flag bits of OpenExistingFile.
inline constexpr int kSync = 1;
inline constexpr int kReadOnly = 2;

// Opens an existing file: read-only with kReadOnly, otherwise read-write;
// with kSync every write is durable on return (O_DSYNC).
StatusOr<File> OpenExistingFile(FileSystem* fs, const std::string& name, int flags);

// Opens read-write, creating (mode 0600) or truncating; O_DSYNC when sync.
StatusOr<File> OpenTruncFile(FileSystem* fs, const std::string& name, bool sync);

// A file error: "<op> <path>: <strerror>", Is(ErrNotExist) for ENOENT.
Status FileError(std::string_view op, std::string_view path, int err);

// Syncs a directory so that creations, renames and deletions in it are
// durable. Failures read "While opening directory: <dir>. error: ...",
// "While syncing directory: ..." or "While closing directory: ...".
Status SyncDir(FileSystem* fs, const std::string& dir);

// rename(2); failures read "rename <from>: ...".
Status RenameFile(FileSystem* fs, const std::string& from, const std::string& to);
// unlink(2); failures read "remove <path>: ...", Is(ErrNotExist) when gone.
Status RemoveFile(FileSystem* fs, const std::string& path);
// The names in dir; failures read "read directory <dir>: ...".
StatusOr<std::vector<std::string>> ListDir(FileSystem* fs, const std::string& dir);
// stat(2) of a path; failures read "stat <path>: ...".
StatusOr<FileStat> StatPath(FileSystem* fs, const std::string& path);

}  // namespace fendra::y
