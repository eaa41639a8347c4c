#include "fendra/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fendra/y/file.h"
#include "fendra/y/quote.h"

namespace fendra {

namespace fs = std::filesystem;

StatusOr<std::unique_ptr<directoryLockGuard>> acquireDirectoryLock(const std::string& dir,
                                                                   const std::string& pidFileName,
                                                                   bool readOnly) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir) / pidFileName, ec);
  if (ec) {
    return Wrap(y::FileError("absolute", dir, ec.value()),
                "cannot get absolute path for pid lock file");
  }
  int f = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0)
    return Wrapf(y::FileError("open", dir, errno), "cannot open directory {}", y::Quote(dir));
  if (::flock(f, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    Status cause = y::FileError("flock", dir, errno);
    ::close(f);
    return Wrapf(
        cause,
        "Cannot acquire directory lock on {}.  Another process is using this Fendra database.",
        y::Quote(dir));
  }
  if (!readOnly) {
    int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    Status s;
    if (fd < 0) {
      s = y::FileError("open", abs.string(), errno);
    } else {
      std::string pid = std::to_string(::getpid()) + "\n";
      if (::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        s = y::FileError("write", abs.string(), errno);
      }
      ::close(fd);
    }
    if (!s.ok()) {
      ::close(f);
      return Wrapf(s, "Cannot write pid file {}", y::Quote(abs.string()));
    }
  }
  return std::unique_ptr<directoryLockGuard>(new directoryLockGuard(f, abs.string(), readOnly));
}

directoryLockGuard::~directoryLockGuard() { release().IgnoreError(); }

Status directoryLockGuard::release() {
  if (f_ < 0) return OkStatus();
  Status removeErr;
  if (!readOnly_ && ::unlink(path_.c_str()) != 0) removeErr = y::FileError("remove", path_, errno);
  Status closeErr;
  if (::close(f_) != 0) closeErr = y::FileError("close", path_, errno);
  f_ = -1;
  path_.clear();
  return removeErr.ok() ? closeErr : removeErr;
}

namespace {

// mkdir -p with mode 0700 for every directory it creates.
Status makeDirs(const std::string& path) {
  fs::path built;
  for (const auto& part : fs::path(path)) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return y::FileError("mkdir", built.string(), errno);
    }
  }
  return OkStatus();
}

Status createDir(const std::string& path, bool readOnly) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return OkStatus();
  int err = errno;
  if (err != ENOENT)
    return Wrapf(y::FileError("stat", path, err), "Invalid Dir: {}", y::Quote(path));
  if (readOnly)
    return Status::Errorf("Cannot find directory {} for read-only open", y::Quote(path));
  return Wrapf(makeDirs(path), "Error Creating Dir: {}", y::Quote(path));
}

}  // namespace

Status createDirs(const std::string& dir, const std::string& valueDir, bool readOnly) {
  RETURN_IF_ERROR(createDir(dir, readOnly));
  return createDir(valueDir, readOnly);
}

}  // namespace fendra
