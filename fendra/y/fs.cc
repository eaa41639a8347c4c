/*
 * Implements FileSystem with direct POSIX calls and keeps the process-wide default. Each method
 * returns 0 or the errno value and fills its out-parameters only on success, except ListDir, which
 * edits its list as it goes. The transfer calls repeat after EINTR but pass short counts on to the
 * caller. PosixFS has no state of its own, so one shared object serves all threads.
 */
#include "fendra/y/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace fendra::y {

namespace {

void FillStat(const struct stat& st, FileStat* out) {
  out->size = st.st_size;
  out->mtime = st.st_mtim;
  out->isDir = S_ISDIR(st.st_mode);
}

class PosixFS final : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    for (;;) {
      // O_CLOEXEC is set in the open itself, leaving no moment in which another thread's fork and
      // exec could inherit the descriptor.
      int r = ::open(path.c_str(), flags | O_CLOEXEC, mode);
      if (r >= 0) {
        *fd = r;
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  // Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
  // a file another thread has just opened.
  int Close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }

  int Write(int fd, const char* buf, size_t len, size_t* n) override {
    for (;;) {
      ssize_t r = ::write(fd, buf, len);
      // Zero or fewer than len bytes still counts as success; File::Write does the looping.
      if (r >= 0) {
        *n = static_cast<size_t>(r);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  int Pwrite(int fd, const char* buf, size_t len, off_t off, size_t* n) override {
    for (;;) {
      ssize_t r = ::pwrite(fd, buf, len, off);
      if (r >= 0) {
        *n = static_cast<size_t>(r);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  int Pwritev(int fd, const struct iovec* iov, int cnt, off_t off, size_t* n) override {
    for (;;) {
      ssize_t r = ::pwritev(fd, iov, cnt, off);
      if (r >= 0) {
        *n = static_cast<size_t>(r);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  int StartWriteback(int fd, off_t off, off_t len) override {
    for (;;) {
      if (::sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int Pread(int fd, char* buf, size_t len, off_t off, size_t* n) override {
    for (;;) {
      ssize_t r = ::pread(fd, buf, len, off);
      if (r >= 0) {
        *n = static_cast<size_t>(r);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  int Seek(int fd, off_t off, int whence, off_t* pos) override {
    off_t r = ::lseek(fd, off, whence);
    if (r < 0) return errno;
    *pos = r;
    return 0;
  }

  int Fsync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
  int Fdatasync(int fd) override { return ::fdatasync(fd) == 0 ? 0 : errno; }
  int Ftruncate(int fd, off_t len) override { return ::ftruncate(fd, len) == 0 ? 0 : errno; }

  int Fallocate(int fd, off_t off, off_t len) override {
    // posix_fallocate returns the error instead of setting errno.
    int r;
    // The loop therefore tests r, not errno, for an interruption.
    do {
      r = ::posix_fallocate(fd, off, len);
    } while (r == EINTR);
    return r;
  }

  int Fstat(int fd, FileStat* out) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    FillStat(st, out);
    return 0;
  }

  int Mmap(int fd, size_t len, bool writable, char** addr) override {
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    // MAP_SHARED is what carries stores through to the file; a private mapping would keep them in
    // memory.
    void* p = ::mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
    // Failure is MAP_FAILED, which is not null, so a null test would miss it.
    if (p == MAP_FAILED) return errno;
    *addr = static_cast<char*>(p);
    return 0;
  }

  int Msync(char* addr, size_t len) override {
    return ::msync(addr, len, MS_SYNC) == 0 ? 0 : errno;
  }
  int Munmap(char* addr, size_t len) override { return ::munmap(addr, len) == 0 ? 0 : errno; }

  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int Unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  int Stat(const std::string& path, FileStat* out) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    FillStat(st, out);
    return 0;
  }

  int ListDir(const std::string& dir, std::vector<std::string>* names) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
    names->clear();
    for (;;) {
      // readdir returns null both at the end and on error, and leaves errno alone at the end.
      // Clearing it before each call tells the two apart.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        // Saved first because closedir may change errno. On an error, names keeps the entries read
        // so far.
        int err = errno;
        ::closedir(d);
        return err;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names->emplace_back(e->d_name);
    }
  }

  int MkDir(const std::string& path, mode_t mode) override {
    return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  }

  int Lock(int fd, bool exclusive) override {
    // With LOCK_NB a conflicting lock held elsewhere returns EWOULDBLOCK at once instead of
    // waiting.
    return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0 ? 0 : errno;
  }
};

// Set rarely (by a program at start-up or a test), read at each open:
// acquire/release so a reader sees the object the setter built.
std::atomic<FileSystem*> defaultFS{nullptr};

}  // namespace

FileSystem* PosixFileSystem() {
  // Built on the first call, and C++ makes that initialization happen once even when threads race
  // to it.
  static PosixFS fs;
  return &fs;
}

FileSystem* DefaultFileSystem() {
  FileSystem* fs = defaultFS.load(std::memory_order_acquire);
  // Null means no override, so storing null brings the POSIX file system back.
  return fs != nullptr ? fs : PosixFileSystem();
}

void SetDefaultFileSystem(FileSystem* fs) { defaultFS.store(fs, std::memory_order_release); }

}  // namespace fendra::y
