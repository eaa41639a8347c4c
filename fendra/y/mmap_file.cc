#include "fendra/y/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fendra/y/errors.h"
#include "fendra/y/file.h"

namespace fendra::y {

Status MmapReader::ReadByte(uint8_t* out) {
  if (pos_ >= data_.size()) return ErrEOF;
  *out = static_cast<uint8_t>(data_[pos_++]);
  return OkStatus();
}

Status MmapReader::Read(char* buf, size_t n) {
  if (n > remaining()) return ErrEOF;
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return OkStatus();
}

StatusOr<std::string_view> MmapReader::View(size_t n) {
  if (n > remaining()) return ErrEOF;
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

MmapFile::~MmapFile() { Release(); }

MmapFile::MmapFile(MmapFile&& other) noexcept { *this = std::move(other); }

MmapFile& MmapFile::operator=(MmapFile&& other) noexcept {
  if (this == &other) return *this;
  Release();
  path_ = std::move(other.path_);
  fd_ = std::exchange(other.fd_, -1);
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  writable_ = std::exchange(other.writable_, false);
  newFile_ = std::exchange(other.newFile_, false);
  inMemory_ = std::exchange(other.inMemory_, false);
  open_ = std::exchange(other.open_, false);
  image_ = std::move(other.image_);
  // A moved string may have moved its bytes (short strings live inline).
  if (inMemory_) data_ = image_.data();
  return *this;
}

void MmapFile::Release() {
  Unmap();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  image_.clear();
  data_ = nullptr;
  size_ = 0;
  open_ = false;
}

StatusOr<MmapFile> MmapFile::Open(const std::string& path, int flags, int64_t size) {
  MmapFile f;
  f.path_ = path;
  f.writable_ = (flags & O_ACCMODE) != O_RDONLY;
  f.fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (f.fd_ < 0) return FileError("open", path, errno);
  f.open_ = true;
  struct stat st;
  if (::fstat(f.fd_, &st) != 0) return FileError("stat", path, errno);
  int64_t length = st.st_size;
  // A read-only open never changes the file, not even an empty one.
  if (length == 0 && size > 0 && f.writable_) {
    if (::ftruncate(f.fd_, size) != 0) return FileError("truncate", path, errno);
    length = size;
    f.newFile_ = true;
  }
  RETURN_IF_ERROR(f.Map(static_cast<size_t>(length)));
  return f;
}

MmapFile MmapFile::FromImage(std::string image) {
  MmapFile f;
  f.inMemory_ = true;
  f.open_ = true;
  f.writable_ = true;
  f.image_ = std::move(image);
  f.data_ = f.image_.data();
  f.size_ = f.image_.size();
  return f;
}

Status MmapFile::Map(size_t size) {
  data_ = nullptr;
  size_ = 0;
  // A mapping of no bytes is not allowed; an empty file has no mapping.
  if (size == 0) return OkStatus();
  int prot = PROT_READ | (writable_ ? PROT_WRITE : 0);
  void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return FileError("mmap", path_, errno);
  data_ = static_cast<char*>(p);
  size_ = size;
  return OkStatus();
}

void MmapFile::Unmap() {
  if (!inMemory_ && data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

StatusOr<std::string_view> MmapFile::Bytes(size_t off, size_t n) const {
  if (off > size_ || n > size_ - off) {
    return Wrapf(ErrEOF, "read of {} bytes at {} past the end {} of {}", n, off, size_, path_);
  }
  return std::string_view(data_ + off, n);
}

Status MmapFile::WriteAt(std::string_view data, int64_t offset) {
  if (offset < 0 || static_cast<size_t>(offset) > size_ || data.size() > size_ - offset) {
    return Status::Errorf("write of {} bytes at {} past the end {} of {}", data.size(), offset,
                          size_, path_);
  }
  if (inMemory_) {
    std::memcpy(data_ + offset, data.data(), data.size());
    return OkStatus();
  }
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return OkStatus();
}

StatusOr<FileInfo> MmapFile::Stat() const {
  FileInfo info;
  if (inMemory_) {
    info.size = static_cast<int64_t>(image_.size());
    return info;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return FileError("stat", path_, errno);
  info.size = st.st_size;
  info.mtime = st.st_mtim;
  return info;
}

Status MmapFile::Sync() {
  if (inMemory_ || data_ == nullptr) return OkStatus();
  if (::msync(data_, size_, MS_SYNC) != 0) return FileError("msync", path_, errno);
  return OkStatus();
}

Status MmapFile::Truncate(int64_t size) {
  if (inMemory_) {
    image_.resize(static_cast<size_t>(size));
    data_ = image_.data();
    size_ = image_.size();
    return OkStatus();
  }
  RETURN_IF_ERROR(Sync());
  size_t old = size_;
  Unmap();
  if (::ftruncate(fd_, size) != 0) {
    Status s = FileError("truncate", path_, errno);
    // The file kept its length: map it again, so that the owner is not
    // left holding a file without its bytes.
    Map(old).IgnoreError();
    return s;
  }
  return Map(static_cast<size_t>(size));
}

Status MmapFile::Delete() {
  if (inMemory_) return OkStatus();
  if (!open_) return OkStatus();
  Unmap();
  Status s;
  if (::ftruncate(fd_, 0) != 0) s = FileError("truncate", path_, errno);
  if (::close(fd_) != 0 && s.ok()) s = FileError("close", path_, errno);
  fd_ = -1;
  open_ = false;
  if (::unlink(path_.c_str()) != 0 && s.ok()) s = FileError("remove", path_, errno);
  return s;
}

Status MmapFile::Close(int64_t maxSz) {
  if (!open_) return OkStatus();
  if (inMemory_) {
    Release();
    return OkStatus();
  }
  Status s = Sync();
  Unmap();
  if (maxSz >= 0 && ::ftruncate(fd_, maxSz) != 0 && s.ok()) {
    s = FileError("truncate", path_, errno);
  }
  if (::close(fd_) != 0 && s.ok()) s = FileError("close", path_, errno);
  fd_ = -1;
  open_ = false;
  return s;
}

}  // namespace fendra::y
