/*
 * Turns the errno results of a FileSystem into Status values that name the operation and the path.
 * File owns one descriptor, with -1 meaning none; moving, closing and destroying all keep to that
 * mark so that a descriptor is closed once. The read and write methods loop over short transfers
 * until the whole request is done or fails. The free functions open files or act on paths, and
 * build their errors with the same FileError.
 */
#include "fendra/y/file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fendra/y/errors.h"

namespace fendra::y {

Status FileError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  // Only ENOENT gets a cause, which lets callers test Is(ErrNotExist) while the text still names
  // the path.
  if (err == ENOENT) return Status::ErrorWithCause(std::move(text), ErrNotExist);
  return Status::Error(std::move(text));
}

// The result of this close is dropped; a caller that must learn of a close failure calls Close()
// first.
File::~File() {
  if (fd_ >= 0) fs_->Close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
File::File(File&& other) noexcept
    : fs_(other.fs_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep nothing.
  if (this != &other) {
    if (fd_ >= 0) fs_->Close(fd_);
    fs_ = other.fs_;
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Status File::Errno(std::string_view op, int err) const { return FileError(op, path_, err); }

// A short write continues with the rest: if 4 of 10 bytes are taken, the next call gets the last
// 6. After an error, the bytes already written stay in the file.
Status File::Write(std::string_view data) {
  while (!data.empty()) {
    size_t n = 0;
    if (int err = fs_->Write(fd_, data.data(), data.size(), &n); err != 0) {
      return Errno("write", err);
    }
    if (n == 0) return Errno("write", EIO);  // no progress: never spin
    data.remove_prefix(n);
  }
  return OkStatus();
}

Status File::WriteAt(std::string_view data, off_t offset) {
  while (!data.empty()) {
    size_t n = 0;
    if (int err = fs_->Pwrite(fd_, data.data(), data.size(), offset, &n); err != 0) {
      return Errno("write", err);
    }
    if (n == 0) return Errno("write", EIO);
    data.remove_prefix(n);
    // Moves in step with data: 4 of 10 bytes written at 100 leave 6 to write at 104.
    offset += static_cast<off_t>(n);
  }
  return OkStatus();
}

Status File::ReadAt(char* buf, size_t n, off_t offset) const {
  while (n > 0) {
    size_t r = 0;
    if (int err = fs_->Pread(fd_, buf, n, offset, &r); err != 0) return Errno("read", err);
    // n is above zero here, so a count of zero means the file has ended. Part of buf may already
    // be filled.
    if (r == 0) return Wrapf(ErrEOF, "read {}", path_);
    buf += r;
    n -= r;
    offset += static_cast<off_t>(r);
  }
  return OkStatus();
}

StatusOr<std::string> File::ReadAll() const {
  StatusOr<off_t> size = Size();
  if (!size.ok()) return size.status();
  // The size is taken once: a file that shrinks before the read ends gives an ErrEOF error, and
  // bytes appended later are not seen.
  std::string out(static_cast<size_t>(*size), '\0');
  RETURN_IF_ERROR(ReadAt(out.data(), out.size(), 0));
  return out;
}

Status File::Sync() {
  if (int err = fs_->Fsync(fd_); err != 0) return Errno("sync", err);
  return OkStatus();
}

Status File::Truncate(off_t size) {
  if (int err = fs_->Ftruncate(fd_, size); err != 0) return Errno("truncate", err);
  return OkStatus();
}

StatusOr<off_t> File::Seek(off_t offset, int whence) {
  off_t pos = 0;
  if (int err = fs_->Seek(fd_, offset, whence, &pos); err != 0) return Errno("seek", err);
  return pos;
}

StatusOr<off_t> File::Size() const {
  FileStat st;
  if (int err = fs_->Fstat(fd_, &st); err != 0) return Errno("stat", err);
  return static_cast<off_t>(st.size);
}

Status File::Close() {
  if (fd_ < 0) return OkStatus();
  // Cleared before the call, so even a failed close is not repeated by a second Close() or the
  // destructor, when the number could already belong to another file.
  int fd = std::exchange(fd_, -1);
  if (int err = fs_->Close(fd); err != 0) return Errno("close", err);
  return OkStatus();
}

StatusOr<File> OpenExistingFile(FileSystem* fs, const std::string& name, int flags) {
  int oflags = (flags & kReadOnly) ? O_RDONLY : O_RDWR;
  if (flags & kSync) oflags |= O_DSYNC;
  int fd = -1;
  if (int err = fs->Open(name, oflags, 0, &fd); err != 0) return FileError("open", name, err);
  return File(fs, fd, name);
}

StatusOr<File> OpenTruncFile(FileSystem* fs, const std::string& name, bool sync) {
  int oflags = O_RDWR | O_CREAT | O_TRUNC;
  if (sync) oflags |= O_DSYNC;
  int fd = -1;
  if (int err = fs->Open(name, oflags, 0600, &fd); err != 0) return FileError("open", name, err);
  return File(fs, fd, name);
}

Status SyncDir(FileSystem* fs, const std::string& dir) {
  int fd = -1;
  if (int err = fs->Open(dir, O_RDONLY | O_DIRECTORY, 0, &fd); err != 0) {
    return Wrapf(FileError("open", dir, err), "While opening directory: {}.", dir);
  }
  if (int err = fs->Fsync(fd); err != 0) {
    // Close comes after the sync error is captured, and its own result is ignored: the sync
    // failure is the one to report.
    Status s = Wrapf(FileError("sync", dir, err), "While syncing directory: {}.", dir);
    fs->Close(fd);
    return s;
  }
  if (int err = fs->Close(fd); err != 0) {
    return Wrapf(FileError("close", dir, err), "While closing directory: {}.", dir);
  }
  return OkStatus();
}

Status RenameFile(FileSystem* fs, const std::string& from, const std::string& to) {
  if (int err = fs->Rename(from, to); err != 0) return FileError("rename", from, err);
  return OkStatus();
}

Status RemoveFile(FileSystem* fs, const std::string& path) {
  if (int err = fs->Unlink(path); err != 0) return FileError("remove", path, err);
  return OkStatus();
}

StatusOr<std::vector<std::string>> ListDir(FileSystem* fs, const std::string& dir) {
  std::vector<std::string> names;
  if (int err = fs->ListDir(dir, &names); err != 0) return FileError("read directory", dir, err);
  return names;
}

StatusOr<FileStat> StatPath(FileSystem* fs, const std::string& path) {
  FileStat st;
  if (int err = fs->Stat(path, &st); err != 0) return FileError("stat", path, err);
  return st;
}

}  // namespace fendra::y
