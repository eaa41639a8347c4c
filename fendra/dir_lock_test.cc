/*
 * Exercises the directory lock and directory creation on real files through the POSIX file system.
 * The lock tests hold several handles in one process and check both who may enter and what happens
 * to the pid file in LOCK. A handle keeps its lock until it is released, so the order of acquire
 * and release calls decides each result.
 */
#include "fendra/dir_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fendra/testing/temp_dir.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;

class DirLockTest : public testutil::TempDirTest {};

TEST_F(DirLockTest, ExclusiveForWritersSharedForReaders) {
  auto rw = acquireDirectoryLock(y::PosixFileSystem(), Dir(), lockFile, false);
  ASSERT_TRUE(rw.ok()) << rw.status();
  std::ifstream pid(dir() / "LOCK");
  std::string text((std::istreambuf_iterator<char>(pid)), {});
  EXPECT_EQ(text, std::to_string(::getpid()) + "\n");

  // flock locks belong to the open file: a second open in the same process
  // conflicts just as another process would.
  auto second = acquireDirectoryLock(y::PosixFileSystem(), Dir(), lockFile, false);
  ASSERT_FALSE(second.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test. The text after
  // "error: " is left unchecked.
  EXPECT_EQ(second.status().message().rfind(
                "Cannot acquire directory lock on \"" + Dir() +
                    "\".  Another process is using this Fendra database. error: ",
                0),
            0u)
      << second.status();
  EXPECT_FALSE(acquireDirectoryLock(y::PosixFileSystem(), Dir(), lockFile, true).ok())
      << "no reader beside a writer";

  // The writer has to let go first, or the shared requests below would be refused like the one
  // above.
  ASSERT_TRUE((*rw)->release().ok());
  EXPECT_FALSE(fs::exists(dir() / "LOCK")) << "the pid file goes with the lock";

  auto r1 = acquireDirectoryLock(y::PosixFileSystem(), Dir(), lockFile, true);
  auto r2 = acquireDirectoryLock(y::PosixFileSystem(), Dir(), lockFile, true);
  ASSERT_TRUE(r1.ok());
  ASSERT_TRUE(r2.ok()) << "readers share";
  EXPECT_FALSE(fs::exists(dir() / "LOCK")) << "readers write no pid file";
  EXPECT_FALSE(acquireDirectoryLock(y::PosixFileSystem(), Dir(), lockFile, false).ok());
}

TEST_F(DirLockTest, StalePidFileIsOverwritten) {
  // The temporary stream is destroyed at the end of the statement, so the pid text is written and
  // closed before the lock is requested.
  std::ofstream(dir() / "LOCK") << "999999\n";
  auto rw = acquireDirectoryLock(y::PosixFileSystem(), Dir(), lockFile, false);
  ASSERT_TRUE(rw.ok()) << rw.status();
}

TEST_F(DirLockTest, CreateDirs) {
  fs::path missing = dir() / "a" / "b";
  // This must come before the creating call below, which makes the same path exist.
  EXPECT_EQ(createDirs(y::PosixFileSystem(), missing.string(), missing.string(), true).message(),
            "Cannot find directory \"" + missing.string() + "\" for read-only open");
  ASSERT_TRUE(
      createDirs(y::PosixFileSystem(), missing.string(), (dir() / "v").string(), false).ok());
  // umask can only be read by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // New directories get 0700 less the umask bits: a mask of 022 leaves 0700.
  EXPECT_EQ(fs::status(missing).permissions() & fs::perms::all,
            fs::perms::owner_all & ~fs::perms(mask & 0777));
  EXPECT_TRUE(fs::is_directory(dir() / "v"));
  // A regular file stands where a parent directory is needed, so "sub" cannot be created.
  std::ofstream(dir() / "file") << "x";
  EXPECT_FALSE(createDirs(y::PosixFileSystem(), (dir() / "file" / "sub").string(),
                          (dir() / "v").string(), false)
                   .ok());
}

}  // namespace
}  // namespace fendra
