#include "fendra/y/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fendra/y/errors.h"

namespace fendra::y {

Status FileError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Status::ErrorWithCause(std::move(text), ErrNotExist);
  return Status::Error(std::move(text));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Status File::Errno(std::string_view op, int err) const { return FileError(op, path_, err); }

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status File::WriteAt(std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return OkStatus();
}

Status File::ReadAt(char* buf, size_t n, off_t offset) const {
  while (n > 0) {
    ssize_t r = ::pread(fd_, buf, n, offset);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno("read", errno);
    }
    if (r == 0) return Wrapf(ErrEOF, "read {}", path_);
    buf += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
  return OkStatus();
}

StatusOr<std::string> File::ReadAll() const {
  StatusOr<off_t> size = Size();
  if (!size.ok()) return size.status();
  std::string out(static_cast<size_t>(*size), '\0');
  RETURN_IF_ERROR(ReadAt(out.data(), out.size(), 0));
  return out;
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Errno("sync", errno);
  return OkStatus();
}

Status File::Truncate(off_t size) {
  if (::ftruncate(fd_, size) != 0) return Errno("truncate", errno);
  return OkStatus();
}

StatusOr<off_t> File::Seek(off_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return Errno("seek", errno);
  return r;
}

StatusOr<off_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Errno("stat", errno);
  return st.st_size;
}

Status File::Close() {
  if (fd_ < 0) return OkStatus();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Errno("close", errno);
  return OkStatus();
}

StatusOr<File> OpenExistingFile(const std::string& name, int flags) {
  int oflags = (flags & kReadOnly) ? O_RDONLY : O_RDWR;
  if (flags & kSync) oflags |= O_DSYNC;
  int fd = ::open(name.c_str(), oflags | O_CLOEXEC);
  if (fd < 0) return FileError("open", name, errno);
  return File(fd, name);
}

StatusOr<File> OpenTruncFile(const std::string& name, bool sync) {
  int oflags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (sync) oflags |= O_DSYNC;
  int fd = ::open(name.c_str(), oflags, 0600);
  if (fd < 0) return FileError("open", name, errno);
  return File(fd, name);
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Wrapf(FileError("open", dir, errno), "While opening directory: {}.", dir);
  if (::fsync(fd) != 0) {
    Status s = Wrapf(FileError("sync", dir, errno), "While syncing directory: {}.", dir);
    ::close(fd);
    return s;
  }
  if (::close(fd) != 0) {
    return Wrapf(FileError("close", dir, errno), "While closing directory: {}.", dir);
  }
  return OkStatus();
}

}  // namespace fendra::y
