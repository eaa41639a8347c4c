/*
 * Runs the file wrappers against the real POSIX file system in a temporary directory. The tests
 * look at effects a caller depends on: permissions, open flags, file length, file position, and
 * the identity and wording of errors. Several descriptors on one path are used together, so
 * changes made through one are observed through another.
 */
#include "fendra/y/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fendra/testing/temp_dir.h"
#include "fendra/y/errors.h"

namespace fendra::y {
namespace {

class FileTest : public testutil::TempDirTest {
 protected:
};

TEST_F(FileTest, TruncOpenWriteReadAndFlags) {
  auto f = OpenTruncFile(PosixFileSystem(), Path("a"), false);
  ASSERT_TRUE(f.ok()) << f.status();
  ASSERT_TRUE(f->Write("hello").ok());
  ASSERT_TRUE(f->Sync().ok());
  EXPECT_EQ(*f->Size(), 5);
  EXPECT_EQ(std::filesystem::status(Path("a")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto ro = OpenExistingFile(PosixFileSystem(), Path("a"), kReadOnly);
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(*ro->ReadAll(), "hello");
  EXPECT_FALSE(ro->Write("x").ok()) << "read-only";
  char buf[8];
  // Eight bytes are asked of a five-byte file: the first read yields 5, the next yields 0, which
  // becomes the ErrEOF error.
  EXPECT_TRUE(Is(ro->ReadAt(buf, 8, 0), ErrEOF));

  auto rw = OpenExistingFile(PosixFileSystem(), Path("a"), kSync);
  ASSERT_TRUE(rw.ok());
  // Asks the kernel for the flags in force on the descriptor.
  EXPECT_NE(::fcntl(rw->fd(), F_GETFL) & O_DSYNC, 0);
  ASSERT_TRUE(rw->Truncate(2).ok());
  EXPECT_EQ(*rw->Size(), 2);

  auto again = OpenTruncFile(PosixFileSystem(), Path("a"), true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->Size(), 0) << "truncated on open";
}

TEST_F(FileTest, MissingFileIsNotExistAndNamesThePath) {
  auto f = OpenExistingFile(PosixFileSystem(), Path("missing"), 0);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(Is(f.status(), ErrNotExist));
  EXPECT_NE(f.status().message().find(Path("missing")), std::string::npos);
  EXPECT_TRUE(SyncDir(PosixFileSystem(), Dir()).ok());
  EXPECT_TRUE(Is(SyncDir(PosixFileSystem(), Path("nodir")), ErrNotExist));
}

TEST_F(FileTest, WriteAtLeavesThePositionAndFillsHoles) {
  auto f = OpenTruncFile(PosixFileSystem(), Path("a"), false);
  ASSERT_TRUE(f.ok()) << f.status();
  ASSERT_TRUE(f->Write("abcdef").ok());
  // Truncating does not move the position, which stays at 6; a plain Write here would leave a gap
  // of zeros from 2 to 6.
  ASSERT_TRUE(f->Truncate(2).ok());
  // After a truncation, an explicit offset lands at the new end, with no hole.
  ASSERT_TRUE(f->WriteAt("XY", 2).ok());
  EXPECT_EQ(*f->ReadAll(), "abXY");
  EXPECT_EQ(*f->Seek(0, SEEK_CUR), 6) << "position untouched";
}

TEST_F(FileTest, SyncDirNamesTheStep) {
  Status s = SyncDir(PosixFileSystem(), Path("nodir"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.message().rfind("While opening directory: " + Path("nodir") + ". error: ", 0), 0u)
      << s;
}

}  // namespace
}  // namespace fendra::y
