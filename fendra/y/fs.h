// FileSystem: the one door through which the engine reaches files and
// directories. Every open, read, write, sync, length change, allocation,
// mapping, rename, removal, listing and directory sync the engine performs
// is a call on this interface, so that a test can put a file system of its
// own underneath (failing chosen calls, or remembering what was synced so
// that a power cut can be simulated) without touching the process.
//
// The calls mirror the POSIX ones one for one and speak their language:
// each returns 0 on success or an errno value on failure, results come back
// through out-parameters, and descriptors are plain ints that only mean
// something to the file system that handed them out. File, MmapFile and
// SyncDir (file.h, mmap_file.h) turn these into Status values that name the
// operation and the path; engine code uses those wrappers, not this
// interface directly.
//
// A write or read may transfer fewer bytes than asked (as write(2) and
// pread(2) do): callers loop. EINTR is handled inside the implementation.
//
// Thread safety: every implementation is thread-safe; the engine calls it
// from its writer, flush, compaction and reader threads at once. The
// process default lives for the whole process; a file system given to a
// database through its Options must outlive the database (it is held by a
// shared_ptr there).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace fendra::y {

// What Fstat and Stat report.
struct FileStat {
  int64_t size = 0;
  struct timespec mtime = {};
  bool isDir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2): flags are the open(2) flags (O_CLOEXEC is added by the
  // implementation); mode applies when O_CREAT creates the file.
  virtual int Open(const std::string& path, int flags, mode_t mode, int* fd) = 0;
  virtual int Close(int fd) = 0;

  // write(2) at the current position; *n is the count written.
  virtual int Write(int fd, const char* buf, size_t len, size_t* n) = 0;
  // pwrite(2).
  virtual int Pwrite(int fd, const char* buf, size_t len, off_t off, size_t* n) = 0;
  // pwritev(2): cnt buffers, written in order from off.
  virtual int Pwritev(int fd, const struct iovec* iov, int cnt, off_t off, size_t* n) = 0;
  // pread(2); *n == 0 at the end of the file.
  virtual int Pread(int fd, char* buf, size_t len, off_t off, size_t* n) = 0;
  // lseek(2).
  virtual int Seek(int fd, off_t off, int whence, off_t* pos) = 0;

  // fsync(2): data and metadata; on a directory descriptor, its entries.
  virtual int Fsync(int fd) = 0;
  // fdatasync(2): data and the length.
  virtual int Fdatasync(int fd) = 0;
  // sync_file_range(2) with SYNC_FILE_RANGE_WRITE: starts writing back the
  // dirty pages of [off, off + len) without waiting for them. Makes nothing
  // durable; a later Fsync, Fdatasync or Msync still has to.
  virtual int StartWriteback(int fd, off_t off, off_t len) = 0;
  virtual int Ftruncate(int fd, off_t len) = 0;
  // posix_fallocate(3): the blocks of [off, off + len) are allocated, so
  // that writing them (through a mapping too) cannot find the disk full.
  virtual int Fallocate(int fd, off_t off, off_t len) = 0;
  virtual int Fstat(int fd, FileStat* st) = 0;

  // A shared mapping of the first len bytes of fd (read-only unless
  // writable). Writes through it reach the file; they are durable after
  // Msync (or Fsync of the descriptor).
  virtual int Mmap(int fd, size_t len, bool writable, char** addr) = 0;
  // msync(2) with MS_SYNC over [addr, addr + len) of a mapping from Mmap.
  virtual int Msync(char* addr, size_t len) = 0;
  virtual int Munmap(char* addr, size_t len) = 0;

  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int Stat(const std::string& path, FileStat* st) = 0;
  // The names in dir (without "." and ".."), in no particular order.
  virtual int ListDir(const std::string& dir, std::vector<std::string>* names) = 0;
  virtual int MkDir(const std::string& path, mode_t mode) = 0;
  // flock(2) without blocking: shared or exclusive.
  virtual int Lock(int fd, bool exclusive) = 0;
};

// The real file system (POSIX calls, nothing added). Always the same object.
FileSystem* PosixFileSystem();

// The file system a database uses when its Options name none: the POSIX
// one unless a program changed it with SetDefaultFileSystem.
FileSystem* DefaultFileSystem();
// Makes fs the default for databases opened from now on (null restores
// the POSIX one). REQUIRES: fs outlives every database opened with it.
void SetDefaultFileSystem(FileSystem* fs);

}  // namespace fendra::y
