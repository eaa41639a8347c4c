// MmapFile: a file mapped whole into memory (shared, so that writes through
// the mapping reach the file), or an in-memory image with no file behind it.
//
// This is the engine's whole platform layer for mapped files: the write-ahead
// logs, the value log, the discard statistics and the tables use it as is.
//
// All file operations go through the FileSystem given at open (fs.h).
//
// Opening with a length creates the mapping of a new (or empty) file at that
// length and reports it as new; a prefix of it can have its blocks allocated
// at once, so that writing there through the mapping cannot meet a full disk
// (which would be a SIGBUS, not an error); when a step after the file was
// found empty fails, the empty file is removed again, so that a failed
// creation leaves nothing behind; opening with O_EXCL fails when the file
// exists; opening O_RDONLY maps read-only. Truncation and closing sync the
// mapping first, so what was written through it is on disk before the file
// changes length; deletion does not (the bytes are going away).
//
// Errors name the operation and the path ("mmap /db/00001.mem: ...").
//
// Thread safety: Data() may be read (and, for a writable mapping, written at
// disjoint ranges) from several threads. Truncate, Delete and Close move or
// drop the mapping: the owner runs them under its exclusive lock, while every
// reader of the bytes holds the shared side of that lock or a reference that
// keeps the owner from reaching them. Movable, not copyable; the destructor
// unmaps and closes without syncing (the pages stay in the page cache).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "fendra/y/fs.h"
#include "fendra/y/status.h"

namespace fendra::y {

// A sequential reader over a byte range, from an offset. Reads never run
// past the end: a read that would is refused whole with ErrEOF and consumes
// nothing.
class MmapReader {
 public:
  MmapReader(std::string_view data, size_t offset)
      : data_(data), pos_(offset < data.size() ? offset : data.size()) {}

  Status ReadByte(uint8_t* out);
  // Exactly n bytes into buf.
  Status Read(char* buf, size_t n);
  // Exactly n bytes as a view of the underlying range.
  StatusOr<std::string_view> View(size_t n);
  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_;
};

struct FileInfo {
  int64_t size = 0;
  struct timespec mtime = {};
};

class MmapFile {
 public:
  MmapFile() = default;
  ~MmapFile();
  MmapFile(MmapFile&& other) noexcept;
  MmapFile& operator=(MmapFile&& other) noexcept;
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;

  // Opens path on fs with the open(2) flags (new files get mode 0666 before
  // the umask). When the file is empty, size > 0 and the flags allow
  // writing, it is extended to size bytes, its first min(allocate, size)
  // bytes get their blocks, and NewFile() is true. The whole file is
  // mapped, writable unless the flags are O_RDONLY. REQUIRES: fs outlives
  // the MmapFile.
  static StatusOr<MmapFile> Open(FileSystem* fs, const std::string& path, int flags, int64_t size,
                                 int64_t allocate = 0);

  // An image with no file: Sync and Close do nothing but release it, Delete
  // does nothing at all.
  static MmapFile FromImage(std::string image);

  bool is_open() const { return open_; }
  bool InMemory() const { return inMemory_; }
  bool NewFile() const { return newFile_; }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

  // The mapped bytes; valid until the next Truncate, Delete or Close.
  char* Data() { return data_; }
  const char* Data() const { return data_; }
  size_t Size() const { return size_; }
  std::string_view View() const { return std::string_view(data_, size_); }
  // [off, off + n) of the mapping, or ErrEOF when it is not all inside.
  StatusOr<std::string_view> Bytes(size_t off, size_t n) const;
  MmapReader NewReader(size_t offset) const { return MmapReader(View(), offset); }

  // Writes data at offset through the descriptor (into the image, for an
  // in-memory file). The mapping shows the bytes at once (it shares the
  // file's pages), and a page first touched this way is filled by the copy
  // instead of being zeroed by a page fault first: the fast way to append
  // to a preallocated, sparse file. REQUIRES: the range lies inside the
  // mapping; no one else writes it.
  Status WriteAt(std::string_view data, int64_t offset);

  // The file's size and modification time from the operating system.
  StatusOr<FileInfo> Stat() const;

  // Writes the mapping to stable storage and waits for it.
  Status Sync();
  // Starts writing back [off, off + len) of the file without waiting: a
  // later Sync then finds less to write. Makes nothing durable.
  Status StartWriteback(int64_t off, int64_t len);
  // Syncs, sets the file's length to size and maps it again; with allocate,
  // the blocks of the whole new length are allocated first (a file written
  // through its mapping grows this way).
  Status Truncate(int64_t size, bool allocate = false);
  // Unmaps, truncates to 0, closes and removes the file. durable: the
  // truncation is synced before the file is closed, so that a crash that
  // undoes the removal (its directory not synced) finds the file empty.
  Status Delete(bool durable = false);
  // Syncs, unmaps, sets the length to maxSz when it is 0 or more, closes.
  Status Close(int64_t maxSz = -1);

 private:
  Status Map(size_t size);
  void Unmap();
  void Release();

  FileSystem* fs_ = nullptr;
  std::string path_;
  int fd_ = -1;
  char* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
  bool newFile_ = false;
  bool inMemory_ = false;
  bool open_ = false;
  std::string image_;  // the bytes of an in-memory file
};

}  // namespace fendra::y
