/*
 * Wraps a real file system so that a test can make chosen calls fail and can replay what a power
 * cut leaves on disk. Calls run under one mutex; a typical descriptor call checks for a crash,
 * finds its path in files_, asks fault() whether to fail, forwards to base_, and then updates the
 * mappings or the durable image. Durable state is kept per inode in nodes_ and per directory in
 * durableDirs_, which share the same nodes. Crash() rebuilds the tracked directories from that
 * state, and Restart() must follow before calls work again.
 */
#include "fendra/testing/faulty_fs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fendra::testutil {

namespace {

// Rules and tracked directories are matched as text, so equal paths must be spelled alike:
// "a/./b/" becomes "a/b". The loop stops at one character to keep the root "/". Symbolic links are
// not resolved.
std::string Normal(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool PageIsZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

// Mappings still alive are released without being written back. A kernel mapping has fd -1, so
// there is no duplicate to close.
FaultyFileSystem::~FaultyFileSystem() {
  MutexLock l(mu_);
  for (auto& [addr, m] : mappings_) {
    ::munmap(addr, m.len);
    if (m.fd >= 0) ::close(m.fd);
  }
}

// ---- faults ----

void FaultyFileSystem::AddFault(FaultRule rule) {
  MutexLock l(mu_);
  rules_.push_back(std::move(rule));
}

void FaultyFileSystem::ClearFaults() {
  MutexLock l(mu_);
  rules_.clear();
}

int64_t FaultyFileSystem::Injected() const {
  MutexLock l(mu_);
  return injected_;
}

// Rules are tried in the order they were added, and the first that fires ends the scan. A rule
// still skipping uses up one skip and lets later rules see the same call. With skip 2 and times 1,
// calls one and two pass, the third fails, and the rule then stays in the list with times 0,
// matching nothing.
int FaultyFileSystem::fault(FsOp op, const std::string& path, bool* shortWrite) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    FaultRule& r = rules_[i];
    if (r.op != op || r.times == 0) continue;
    if (!r.path.empty() && path.find(r.path) == std::string::npos) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    // A negative count is never lowered, which is what makes -1 last until the rules are cleared.
    if (r.times > 0) --r.times;
    ++injected_;
    // r points into rules_, so it must not be used after the push_back below, which can reallocate
    // the vector.
    int err = r.err;
    if (r.shortWrite && shortWrite != nullptr) {
      *shortWrite = true;
      // The disk is full after the half that fits.
      rules_.push_back(FaultRule{.op = FsOp::kWrite, .path = path, .err = err});
      // 0 lets the caller go on with the shortened write. The rule just added fires on a later
      // write to this path and counts as a second injected failure.
      return 0;
    }
    return err;
  }
  return 0;
}

// The pointer stays valid while other descriptors come and go, because std::map does not move its
// elements; it dies when this entry is erased.
const FaultyFileSystem::OpenFile* FaultyFileSystem::file(int fd) const {
  auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

// ---- power loss ----

bool FaultyFileSystem::tracked(const std::string& dir) const {
  return std::find(trackedDirs_.begin(), trackedDirs_.end(), dir) != trackedDirs_.end();
}

// One inode maps to one shared Node. A directory entry in durableDirs_ holds the same Node, so a
// later sync of the file also updates what that entry will contain after a crash, even if the file
// was renamed in between.
std::shared_ptr<FaultyFileSystem::Node> FaultyFileSystem::node(ino_t ino) {
  std::shared_ptr<Node>& n = nodes_[ino];
  if (!n) n = std::make_shared<Node>();
  return n;
}

// Uses system calls directly, so it neither triggers rules nor counts as a call to this file
// system.
bool FaultyFileSystem::readAll(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // Bytes stored in a mapping are not in the file yet; without this the read would miss them.
  writeBack(st.st_ino);
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  out->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out->size()) {
    ssize_t r = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  out->resize(done);
  ::close(fd);
  return true;
}

// Forgets all earlier sync history and takes the disk as it stands as durable. A directory that
// cannot be listed gets an empty set of entries.
void FaultyFileSystem::snapshot() {
  nodes_.clear();
  durableDirs_.clear();
  for (const std::string& dir : trackedDirs_) {
    auto& entries = durableDirs_[dir];
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (!e.is_regular_file()) continue;
      struct stat st;
      if (::stat(e.path().c_str(), &st) != 0) continue;
      std::shared_ptr<Node> n = node(st.st_ino);
      readAll(e.path().string(), &n->durable);
      entries[e.path().filename().string()] = n;
    }
  }
}

// The snapshot covers the directories of earlier calls too, so calling this again also makes their
// unsynced contents durable.
void FaultyFileSystem::StartTracking(const std::vector<std::string>& dirs) {
  MutexLock l(mu_);
  for (const std::string& d : dirs) {
    std::string n = Normal(d);
    if (!tracked(n)) trackedDirs_.push_back(n);
  }
  snapshot();
}

// The durable bytes are replaced by the whole file, read back through fd, so fd needs read access.
// Does nothing while no directory is tracked.
void FaultyFileSystem::syncFile(int fd, ino_t ino) {
  if (trackedDirs_.empty()) return;
  writeBack(ino);
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  std::shared_ptr<Node> n = node(ino);
  n->durable.assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < n->durable.size()) {
    ssize_t r =
        ::pread(fd, n->durable.data() + done, n->durable.size() - done, static_cast<off_t>(done));
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  n->durable.resize(done);
}

// Replaces the whole set of names, so removals and renames since the last sync become durable as
// well. A file never synced itself gets a node with no bytes and would come back empty after a
// crash.
void FaultyFileSystem::syncDir(const std::string& dir) {
  if (!tracked(dir)) return;
  std::map<std::string, std::shared_ptr<Node>> entries;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    if (::stat(e.path().c_str(), &st) != 0) continue;
    entries[e.path().filename().string()] = node(st.st_ino);
  }
  durableDirs_[dir] = std::move(entries);
}

void FaultyFileSystem::Crash(CrashMode mode, uint64_t seed) {
  MutexLock l(mu_);
  // Directories and names are visited in a fixed order, so the same seed on the same state tears
  // the files in the same way.
  std::mt19937_64 rnd(seed);
  for (const std::string& dir : trackedDirs_) {
    const auto& durable = durableDirs_[dir];
    // What each durable entry holds after the cut.
    std::map<std::string, std::string> image;
    for (const auto& [name, n] : durable) {
      std::string bytes = n->durable;
      std::string path = dir + "/" + name;
      struct stat st;
      std::string current;
      // Tearing applies only if the name still leads to the inode that was synced; a file replaced
      // since then keeps its plain durable bytes. contains() comes first because operator[] would
      // insert an empty node.
      if (mode == CrashMode::kTearUnsynced && ::stat(path.c_str(), &st) == 0 &&
          nodes_.contains(st.st_ino) && nodes_[st.st_ino] == n && readAll(path, &current) &&
          current != bytes) {
        // Writes reach the disk in no promised order; model the common
        // case of a prefix of the unsynced bytes making it.
        size_t first = 0;
        while (first < std::min(current.size(), bytes.size()) && current[first] == bytes[first]) {
          ++first;
        }
        // With durable "abcd" and current "abXYZ", first is 2 and end is 5, so cut is 2 to 5. A
        // cut of 3 gives "abX" plus the old "d"; 2 gives the durable bytes and 5 the current ones.
        // If the file shrank from "abcdef" to "ab", only a cut of 6 gives "ab"; smaller cuts keep
        // the old bytes.
        size_t end = std::max(current.size(), bytes.size());
        size_t cut = first + static_cast<size_t>(rnd() % (end - first + 1));
        std::string torn = current.substr(0, std::min(cut, current.size()));
        if (cut < bytes.size()) torn.append(bytes, torn.size(), std::string::npos);
        bytes = std::move(torn);
      }
      image[name] = std::move(bytes);
    }
    std::error_code ec;
    // Names are gathered before any removal, since it is unspecified whether a directory iterator
    // notices files deleted while it runs.
    std::vector<std::string> present;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) present.push_back(e.path().filename().string());
    }
    // Removing the files, rather than overwriting them, gives the restored ones new inodes.
    // Descriptors still open from before the crash keep pointing at the old files and cannot alter
    // the restored ones.
    for (const std::string& name : present) ::unlink((dir + "/" + name).c_str());
    for (const auto& [name, bytes] : image) {
      std::string path = dir + "/" + name;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      ::close(fd);
    }
  }
  // Set last, because writeBack does nothing once this is true, and tearing needs it to count
  // mapped bytes among the unsynced ones.
  crashed_ = true;
}

// Open descriptors and mappings stay recorded so that their owners can still release them. The
// count of injected failures is kept too.
void FaultyFileSystem::Restart() {
  MutexLock l(mu_);
  crashed_ = false;
  rules_.clear();
  snapshot();
}

// ---- mappings ----

void FaultyFileSystem::writeBack(ino_t ino) {
  // Mapped bytes that were not written back before the power cut are lost.
  if (crashed_) return;
  for (auto& [addr, m] : mappings_) {
    if (m.ino != ino || !m.writable || m.real) continue;
    struct stat st;
    if (::fstat(m.fd, &st) != 0) continue;
    // Never past the file's end: a mapping does not grow its file.
    size_t n = std::min(m.len, static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(m.fd, addr + done, n - done, static_cast<off_t>(done));
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
}

// Read-only mappings are updated too. Bytes beyond the mapping are dropped: 10 bytes written at
// offset 6 into a mapping of 8 copy only 2.
void FaultyFileSystem::copyToMappings(ino_t ino, const char* buf, size_t len, off_t off) {
  for (auto& [addr, m] : mappings_) {
    if (m.ino != ino || m.real) continue;
    size_t start = static_cast<size_t>(off);
    if (start >= m.len) continue;
    std::memcpy(addr + start, buf, std::min(len, m.len - start));
  }
}

int FaultyFileSystem::Mmap(int fd, size_t len, bool writable, char** addr) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  const OpenFile* f = file(fd);
  if (f == nullptr) return EBADF;
  if (int e = fault(FsOp::kMmap, f->path)) return e;
  if (trackedDirs_.empty()) {
    // Nothing to remember: the kernel's mapping behaves as it always does.
    if (int e = base_->Mmap(fd, len, writable, addr)) return e;
    mappings_[*addr] = Mapping{.len = len, .ino = f->ino, .writable = writable, .real = true};
    return 0;
  }
  // Other mappings of this file may hold newer bytes, and the copy below is taken from the file.
  writeBack(f->ino);
  // Writable even when the caller asked for read-only, because copyToMappings stores into it.
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errno;
  char* mem = static_cast<char*>(p);
  // Copied page by page, leaving pages of zeros untouched: a large sparse
  // log then costs no memory until it is written.
  constexpr size_t kPage = 4096;
  std::string page(kPage, '\0');
  for (size_t off = 0; off < len; off += kPage) {
    size_t want = std::min(kPage, len - off);
    ssize_t r = ::pread(fd, page.data(), want, static_cast<off_t>(off));
    if (r <= 0) break;
    if (!PageIsZero(page.data(), static_cast<size_t>(r))) {
      std::memcpy(mem + off, page.data(), static_cast<size_t>(r));
    }
  }
  // A mapping outlives the descriptor it was made from, so write-back needs a descriptor of its
  // own.
  int dup = ::dup(fd);
  if (dup < 0) {
    int err = errno;
    ::munmap(mem, len);
    return err;
  }
  ::fcntl(dup, F_SETFD, FD_CLOEXEC);
  mappings_[mem] = Mapping{.len = len, .fd = dup, .ino = f->ino, .writable = writable};
  *addr = mem;
  return 0;
}

// addr must be the start of a mapping. For a mapping owned here, len is ignored and the whole file
// becomes durable.
int FaultyFileSystem::Msync(char* addr, size_t len) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  auto it = mappings_.find(addr);
  if (it == mappings_.end()) return EINVAL;
  std::string path;
  // The path comes from a descriptor open on the same inode. If there is none it stays empty, and
  // only rules with an empty path can match.
  for (const auto& [fd, f] : files_) {
    if (f.ino == it->second.ino) path = f.path;
  }
  if (int e = fault(FsOp::kSync, path)) return e;
  if (it->second.real) return base_->Msync(addr, len);
  syncFile(it->second.fd, it->second.ino);
  return 0;
}

int FaultyFileSystem::Munmap(char* addr, size_t len) {
  MutexLock l(mu_);
  auto it = mappings_.find(addr);
  if (it == mappings_.end()) return EINVAL;
  // After a crash the mapping is released without faults or write-back, so cleanup can finish.
  if (!crashed_) {
    std::string path;
    for (const auto& [fd, f] : files_) {
      if (f.ino == it->second.ino) path = f.path;
    }
    // A failure here leaves the mapping in place and recorded, unlike a failed Close.
    if (int e = fault(FsOp::kMunmap, path)) return e;
    writeBack(it->second.ino);
  }
  if (it->second.fd >= 0) ::close(it->second.fd);
  ::munmap(addr, len);
  mappings_.erase(it);
  return 0;
}

// ---- descriptors ----

int FaultyFileSystem::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  std::string p = Normal(path);
  bool isDir = (flags & O_DIRECTORY) != 0;
  if (!isDir) {
    if (int e = fault(FsOp::kOpen, p)) return e;
  }
  struct stat before;
  // Checked before the open, which may create the file. An existing file keeps its node, so
  // O_TRUNC does not touch its durable bytes until the next sync.
  bool existed = ::stat(p.c_str(), &before) == 0;
  if (int e = base_->Open(path, flags, mode, fd)) return e;
  struct stat st;
  ::fstat(*fd, &st);
  // A new file (or a reused inode number) starts with nothing durable.
  if (!existed && !trackedDirs_.empty()) nodes_[st.st_ino] = std::make_shared<Node>();
  files_[*fd] = OpenFile{
      .path = p, .isDir = isDir, .syncWrites = (flags & (O_DSYNC | O_SYNC)) != 0, .ino = st.st_ino};
  return 0;
}

int FaultyFileSystem::Close(int fd) {
  MutexLock l(mu_);
  auto it = files_.find(fd);
  if (it != files_.end()) {
    if (!crashed_) {
      if (int e = fault(FsOp::kClose, it->second.path)) {
        // close(2) releases the descriptor even when it reports an error.
        base_->Close(fd);
        files_.erase(it);
        return e;
      }
    }
    // The entry must go with the descriptor, since the system may give the same number to the next
    // file opened.
    files_.erase(it);
  }
  return base_->Close(fd);
}

int FaultyFileSystem::doWrite(int fd, const char* buf, size_t len, off_t off, size_t* n) {
  if (int e = dead()) return e;
  const OpenFile* f = file(fd);
  if (f == nullptr) return EBADF;
  bool shortWrite = false;
  if (int e = fault(FsOp::kWrite, f->path, &shortWrite)) return e;
  // A write of 8 bytes stores 4. Half of a single byte is nothing, which the next check reports as
  // ENOSPC instead of success without progress.
  if (shortWrite) len = len / 2;
  if (len == 0) {
    *n = 0;
    return ENOSPC;
  }
  if (int e = base_->Pwrite(fd, buf, len, off, n)) return e;
  // Must come before syncFile, which writes mappings back to the file: a mapping with stale bytes
  // would undo this write.
  copyToMappings(f->ino, buf, *n, off);
  if (f->syncWrites) syncFile(fd, f->ino);
  return 0;
}

// Built from a positioned write, which does not move the offset, so the offset is advanced here by
// the bytes really stored: a write of 8 cut to 4 at position 10 ends at 14.
int FaultyFileSystem::Write(int fd, const char* buf, size_t len, size_t* n) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  off_t pos = 0;
  if (int e = base_->Seek(fd, 0, SEEK_CUR, &pos)) return e;
  if (int e = doWrite(fd, buf, len, pos, n)) return e;
  return base_->Seek(fd, pos + static_cast<off_t>(*n), SEEK_SET, &pos);
}

int FaultyFileSystem::Pwrite(int fd, const char* buf, size_t len, off_t off, size_t* n) {
  MutexLock l(mu_);
  return doWrite(fd, buf, len, off, n);
}

int FaultyFileSystem::Pwritev(int fd, const struct iovec* iov, int cnt, off_t off, size_t* n) {
  MutexLock l(mu_);
  // One buffer at a time: a fault may cut the vector anywhere.
  *n = 0;
  for (int i = 0; i < cnt; ++i) {
    size_t w = 0;
    // Rules see each buffer as a write of its own, so a vector of three can use up three skips.
    int e = doWrite(fd, static_cast<const char*>(iov[i].iov_base), iov[i].iov_len,
                    off + static_cast<off_t>(*n), &w);
    *n += w;
    // Once some bytes are stored, the error is replaced by a short count: if the second of two
    // 4-byte buffers fails, the result is 0 with *n at 4.
    if (e != 0) return *n > 0 ? 0 : e;
    // Going on would put the next buffer's bytes where the rest of this one belongs.
    if (w < iov[i].iov_len) break;
  }
  return 0;
}

int FaultyFileSystem::Pread(int fd, char* buf, size_t len, off_t off, size_t* n) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  const OpenFile* f = file(fd);
  if (f == nullptr) return EBADF;
  if (int e = fault(FsOp::kRead, f->path)) return e;
  // Makes bytes stored through a mapping visible to the read, as with a shared mapping.
  writeBack(f->ino);
  return base_->Pread(fd, buf, len, off, n);
}

int FaultyFileSystem::Seek(int fd, off_t off, int whence, off_t* pos) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  return base_->Seek(fd, off, whence, pos);
}

int FaultyFileSystem::Fsync(int fd) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  const OpenFile* f = file(fd);
  if (f == nullptr) return EBADF;
  if (f->isDir) {
    if (int e = fault(FsOp::kSyncDir, f->path)) return e;
    if (int e = base_->Fsync(fd)) return e;
    // Reached only if the real sync succeeded; a failed one leaves the durable entries as they
    // were.
    syncDir(f->path);
    return 0;
  }
  return syncRegular(fd, *f, &y::FileSystem::Fsync);
}

int FaultyFileSystem::Fdatasync(int fd) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  const OpenFile* f = file(fd);
  if (f == nullptr) return EBADF;
  return syncRegular(fd, *f, &y::FileSystem::Fdatasync);
}

// Starting write-back makes nothing durable, so the durable image is left
// as it is; the call only reaches the real file.
int FaultyFileSystem::StartWriteback(int fd, off_t off, off_t len) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  const OpenFile* f = file(fd);
  if (f == nullptr) return EBADF;
  if (int e = fault(FsOp::kWriteback, f->path)) return e;
  return base_->StartWriteback(fd, off, len);
}

// The durable bytes are updated last, so an injected or real failure leaves the previous image for
// a crash to restore.
int FaultyFileSystem::syncRegular(int fd, const OpenFile& f, int (y::FileSystem::*baseSync)(int)) {
  if (int e = fault(FsOp::kSync, f.path)) return e;
  writeBack(f.ino);
  if (int e = (base_->*baseSync)(fd)) return e;
  syncFile(fd, f.ino);
  return 0;
}

int FaultyFileSystem::Ftruncate(int fd, off_t len) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  const OpenFile* f = file(fd);
  if (f == nullptr) return EBADF;
  if (int e = fault(FsOp::kTruncate, f->path)) return e;
  writeBack(f->ino);
  // The new length is not durable yet; the image changes at the next sync.
  return base_->Ftruncate(fd, len);
}

int FaultyFileSystem::Fallocate(int fd, off_t off, off_t len) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  const OpenFile* f = file(fd);
  if (f == nullptr) return EBADF;
  if (int e = fault(FsOp::kFallocate, f->path)) return e;
  return base_->Fallocate(fd, off, len);
}

int FaultyFileSystem::Fstat(int fd, y::FileStat* st) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  const OpenFile* f = file(fd);
  // An unknown descriptor is not refused here: it is matched with an empty path and passed on to
  // base_.
  if (int e = fault(FsOp::kStat, f != nullptr ? f->path : std::string())) return e;
  return base_->Fstat(fd, st);
}

int FaultyFileSystem::Lock(int fd, bool exclusive) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  return base_->Lock(fd, exclusive);
}

// ---- paths ----

int FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  // Rules match the old name only, not the target.
  if (int e = fault(FsOp::kRename, Normal(from))) return e;
  // durableDirs_ keeps the old name until the directory is synced, so a crash before that undoes
  // the rename.
  return base_->Rename(from, to);
}

int FaultyFileSystem::Unlink(const std::string& path) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  if (int e = fault(FsOp::kUnlink, Normal(path))) return e;
  // The durable entry stays, so a crash before the directory is synced brings the file back.
  return base_->Unlink(path);
}

int FaultyFileSystem::Stat(const std::string& path, y::FileStat* st) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  if (int e = fault(FsOp::kStat, Normal(path))) return e;
  return base_->Stat(path, st);
}

int FaultyFileSystem::ListDir(const std::string& dir, std::vector<std::string>* names) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  if (int e = fault(FsOp::kListDir, Normal(dir))) return e;
  return base_->ListDir(dir, names);
}

int FaultyFileSystem::MkDir(const std::string& path, mode_t mode) {
  MutexLock l(mu_);
  if (int e = dead()) return e;
  // No rule can target this call, and the new directory is not tracked unless StartTracking names
  // it.
  return base_->MkDir(path, mode);
}

}  // namespace fendra::testutil
