/*
 * Prepares a database's directories and guards one against conflicting openers. createDirs makes
 * missing directories or, for a read-only open, reports them; acquireDirectoryLock needs the
 * directory to exist, since it opens and locks the directory itself. The descriptor then passes to
 * a directoryLockGuard, whose release or destructor gives it up.
 */
#include "fendra/dir_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fendra/y/file.h"
#include "fendra/y/quote.h"

namespace fendra {

namespace fs = std::filesystem;

StatusOr<std::unique_ptr<directoryLockGuard>> acquireDirectoryLock(y::FileSystem* fs,
                                                                   const std::string& dir,
                                                                   const std::string& pidFileName,
                                                                   bool readOnly) {
  std::error_code ec;
  // The absolute form keeps release() removing the right file even if the working directory
  // changes. The parameter fs does not get in the way: a name before :: is looked up only among
  // namespaces and types.
  fs::path abs = fs::absolute(fs::path(dir) / pidFileName, ec);
  if (ec) {
    return Wrap(y::FileError("absolute", dir, ec.value()),
                "cannot get absolute path for pid lock file");
  }
  int f = -1;
  if (int err = fs->Open(dir, O_RDONLY | O_DIRECTORY, 0, &f); err != 0) {
    return Wrapf(y::FileError("open", dir, err), "cannot open directory {}", y::Quote(dir));
  }
  // No guard owns f yet, so each failure from here on must close it by hand.
  if (int err = fs->Lock(f, !readOnly); err != 0) {
    Status cause = y::FileError("flock", dir, err);
    fs->Close(f);
    return Wrapf(
        cause,
        "Cannot acquire directory lock on {}.  Another process is using this Fendra database.",
        y::Quote(dir));
  }
  // Written only under the lock, so a refused opener never truncates the holder's pid file.
  if (!readOnly) {
    Status s;
    StatusOr<y::File> pidFile = y::OpenTruncFile(fs, abs.string(), /*sync=*/false);
    if (!pidFile.ok()) {
      s = pidFile.status();
    } else {
      s = pidFile->Write(std::to_string(::getpid()) + "\n");
      Status closed = pidFile->Close();
      // The file is closed even after a failed write, and the earlier error wins.
      if (s.ok()) s = closed;
    }
    if (!s.ok()) {
      fs->Close(f);
      return Wrapf(s, "Cannot write pid file {}", y::Quote(abs.string()));
    }
  }
  return std::unique_ptr<directoryLockGuard>(new directoryLockGuard(fs, f, abs.string(), readOnly));
}

directoryLockGuard::~directoryLockGuard() { release().IgnoreError(); }

Status directoryLockGuard::release() {
  // A negative f_ marks a released guard, so the destructor does nothing after an explicit
  // release().
  if (f_ < 0) return OkStatus();
  Status removeErr;
  // Must precede the close: once the lock drops, another opener may write its own pid file, which
  // this would delete.
  if (!readOnly_) removeErr = y::RemoveFile(fs_, path_);
  Status closeErr;
  if (int err = fs_->Close(f_); err != 0) closeErr = y::FileError("close", path_, err);
  f_ = -1;
  path_.clear();
  return removeErr.ok() ? closeErr : removeErr;
}

namespace {

// mkdir -p with mode 0700 for every directory it creates.
Status makeDirs(y::FileSystem* fs, const std::string& path) {
  fs::path built;
  // For "/a/b" this tries "/", "/a", then "/a/b"; EEXIST lets it pass the levels already there.
  for (const auto& part : fs::path(path)) {
    built /= part;
    if (int err = fs->MkDir(built.string(), 0700); err != 0 && err != EEXIST) {
      return y::FileError("mkdir", built.string(), err);
    }
  }
  return OkStatus();
}

Status createDir(y::FileSystem* fs, const std::string& path, bool readOnly) {
  y::FileStat st;
  int err = fs->Stat(path, &st);
  if (err == 0) return OkStatus();
  // Only ENOENT means missing; other errors, such as EACCES, are returned without trying to create
  // anything.
  if (err != ENOENT)
    return Wrapf(y::FileError("stat", path, err), "Invalid Dir: {}", y::Quote(path));
  if (readOnly)
    return Status::Errorf("Cannot find directory {} for read-only open", y::Quote(path));
  return Wrapf(makeDirs(fs, path), "Error Creating Dir: {}", y::Quote(path));
}

}  // namespace

Status createDirs(y::FileSystem* fs, const std::string& dir, const std::string& valueDir,
                  bool readOnly) {
  RETURN_IF_ERROR(createDir(fs, dir, readOnly));
  // If both paths are the same, this call finds the directory the first one made.
  return createDir(fs, valueDir, readOnly);
}

}  // namespace fendra
