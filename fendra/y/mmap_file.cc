/*
 * Ties a descriptor, its shared mapping and the length of that mapping together, and keeps the
 * three in step while the file is created, resized, closed or deleted. Map and Unmap change the
 * mapping alone, while Release also gives up the descriptor and the image and serves the
 * destructor, assignment and failed creation. An in-memory file takes the same calls, with data_
 * pointing into image_ and no descriptor. Where several steps can fail, the first error is
 * reported and the cleanup still runs.
 */
#include "fendra/y/mmap_file.h"

#include <fcntl.h>

#include <algorithm>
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
  // pos_ never exceeds the size, so remaining() cannot wrap; comparing n with it also avoids the
  // overflow that pos_ + n could have.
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

// The member defaults apply first, so the Release inside the assignment finds nothing to free.
MmapFile::MmapFile(MmapFile&& other) noexcept { *this = std::move(other); }

MmapFile& MmapFile::operator=(MmapFile&& other) noexcept {
  if (this == &other) return *this;
  // Must precede the copy of fs_: the old descriptor and mapping are released through the file
  // system they came from.
  Release();
  fs_ = other.fs_;
  path_ = std::move(other.path_);
  // The source is left without descriptor or mapping, so its destructor closes nothing.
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
  // Comes before the descriptor and the image are dropped. A default-constructed file has a null
  // fs_, which is not touched because data_ is null and fd_ is -1.
  Unmap();
  if (fd_ >= 0) fs_->Close(fd_);
  fd_ = -1;
  image_.clear();
  data_ = nullptr;
  size_ = 0;
  open_ = false;
}

StatusOr<MmapFile> MmapFile::Open(FileSystem* fs, const std::string& path, int flags, int64_t size,
                                  int64_t allocate) {
  MmapFile f;
  f.fs_ = fs;
  f.path_ = path;
  // The access mode is a field, not a set of flags, and has to be masked out before it is
  // compared.
  f.writable_ = (flags & O_ACCMODE) != O_RDONLY;
  if (int err = fs->Open(path, flags, 0666, &f.fd_); err != 0) {
    // Keeps the destructor from closing whatever a failed open stored here.
    f.fd_ = -1;
    return FileError("open", path, err);
  }
  f.open_ = true;
  FileStat st;
  if (int err = fs->Fstat(f.fd_, &st); err != 0) return FileError("stat", path, err);
  int64_t length = st.size;
  // A read-only open never changes the file, not even an empty one.
  if (length == 0 && size > 0 && f.writable_) {
    Status s;
    if (int err = fs->Ftruncate(f.fd_, size); err != 0) s = FileError("truncate", path, err);
    int64_t alloc = std::min(allocate, size);
    if (s.ok() && alloc > 0) {
      if (int err = fs->Fallocate(f.fd_, 0, alloc); err != 0) s = FileError("fallocate", path, err);
    }
    if (s.ok()) s = f.Map(static_cast<size_t>(size));
    if (!s.ok()) {
      // The file was empty when found: removing it loses nothing, and a
      // leftover would stand in the way of the next creation under its name.
      f.Release();
      fs->Unlink(path);
      return s;
    }
    f.newFile_ = true;
    return f;
  }
  // A file that has bytes keeps its own length; size and allocate play no part.
  RETURN_IF_ERROR(f.Map(static_cast<size_t>(length)));
  return f;
}

MmapFile MmapFile::FromImage(std::string image) {
  MmapFile f;
  f.inMemory_ = true;
  f.open_ = true;
  f.writable_ = true;
  f.image_ = std::move(image);
  // Taken after the move, since a short string's bytes change address when it moves.
  f.data_ = f.image_.data();
  f.size_ = f.image_.size();
  return f;
}

Status MmapFile::Map(size_t size) {
  // Cleared first, so a failed mmap leaves an empty range and not a stale pointer. The caller has
  // already unmapped the old range, as its address is lost here.
  data_ = nullptr;
  size_ = 0;
  // A mapping of no bytes is not allowed; an empty file has no mapping.
  if (size == 0) return OkStatus();
  char* p = nullptr;
  if (int err = fs_->Mmap(fd_, size, writable_, &p); err != 0) return FileError("mmap", path_, err);
  data_ = p;
  size_ = size;
  return OkStatus();
}

void MmapFile::Unmap() {
  // An image's bytes belong to image_ and must not reach munmap.
  if (!inMemory_ && data_ != nullptr) fs_->Munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

StatusOr<std::string_view> MmapFile::Bytes(size_t off, size_t n) const {
  // Testing off first keeps size_ - off from wrapping. With 100 bytes, 20 at 90 are refused
  // because only 10 remain, while 0 bytes at 100 are allowed.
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
  // A write may be partial: if 60 of 100 bytes at offset 0 are written, the next round writes 40
  // at offset 60.
  while (!data.empty()) {
    size_t n = 0;
    if (int err = fs_->Pwrite(fd_, data.data(), data.size(), offset, &n); err != 0) {
      return FileError("write", path_, err);
    }
    if (n == 0) return FileError("write", path_, EIO);  // no progress: never spin
    data.remove_prefix(n);
    offset += static_cast<int64_t>(n);
  }
  return OkStatus();
}

StatusOr<FileInfo> MmapFile::Stat() const {
  FileInfo info;
  if (inMemory_) {
    info.size = static_cast<int64_t>(image_.size());
    return info;
  }
  FileStat st;
  if (int err = fs_->Fstat(fd_, &st); err != 0) return FileError("stat", path_, err);
  info.size = st.size;
  info.mtime = st.mtime;
  return info;
}

Status MmapFile::Sync() {
  if (inMemory_ || data_ == nullptr) return OkStatus();
  if (int err = fs_->Msync(data_, size_); err != 0) return FileError("msync", path_, err);
  return OkStatus();
}

Status MmapFile::StartWriteback(int64_t off, int64_t len) {
  if (inMemory_ || fd_ < 0) return OkStatus();
  if (int err = fs_->StartWriteback(fd_, off, len); err != 0) {
    return FileError("sync_file_range", path_, err);
  }
  return OkStatus();
}

Status MmapFile::Truncate(int64_t size, bool allocate) {
  if (inMemory_) {
    // Growing appends zero bytes, and either direction may move the buffer, so data_ is read
    // again.
    image_.resize(static_cast<size_t>(size));
    data_ = image_.data();
    size_ = image_.size();
    return OkStatus();
  }
  // A failed sync returns here, with the mapping and the length unchanged.
  RETURN_IF_ERROR(Sync());
  // Saved because Unmap sets size_ to 0, and the failure paths need the old length.
  size_t old = size_;
  // Dropped before the length changes, since touching mapped pages beyond the end of a shortened
  // file raises SIGBUS.
  Unmap();
  int err = fs_->Ftruncate(fd_, size);
  Status s = err != 0 ? FileError("truncate", path_, err) : OkStatus();
  // From 0, not from the old length: a file an older build left sparse
  // gets its blocks too (on blocks already allocated this costs little).
  if (s.ok() && allocate && size > 0) {
    if ((err = fs_->Fallocate(fd_, 0, size)) != 0) {
      s = FileError("fallocate", path_, err);
      fs_->Ftruncate(fd_, static_cast<off_t>(old));  // back to the length the owner knows
    }
  }
  if (!s.ok()) {
    // The file kept (or got back) its length: map it again, so that the
    // owner is not left holding a file without its bytes.
    Map(old).IgnoreError();
    return s;
  }
  return Map(static_cast<size_t>(size));
}

// Failure of one step does not stop the later ones: the descriptor is closed and the removal tried
// in every case. Afterwards the object counts as closed, so a second call does nothing.
Status MmapFile::Delete(bool durable) {
  if (inMemory_) return OkStatus();
  if (!open_) return OkStatus();
  Unmap();
  Status s;
  if (int err = fs_->Ftruncate(fd_, 0); err != 0) s = FileError("truncate", path_, err);
  if (durable && s.ok()) {
    if (int err = fs_->Fsync(fd_); err != 0) s = FileError("sync", path_, err);
  }
  if (int err = fs_->Close(fd_); err != 0 && s.ok()) s = FileError("close", path_, err);
  fd_ = -1;
  open_ = false;
  if (int err = fs_->Unlink(path_); err != 0 && s.ok()) s = FileError("remove", path_, err);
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
  if (maxSz >= 0) {
    // The truncation runs even after a failed sync; s decides only which error is reported. A
    // maxSz of 0 empties the file, and -1 leaves its length alone.
    if (int err = fs_->Ftruncate(fd_, maxSz); err != 0 && s.ok()) {
      s = FileError("truncate", path_, err);
    }
  }
  if (int err = fs_->Close(fd_); err != 0 && s.ok()) s = FileError("close", path_, err);
  // Cleared even when close failed, so the destructor does not close the same number again.
  fd_ = -1;
  open_ = false;
  return s;
}

}  // namespace fendra::y
