#include "fendra/testing/faulty_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fendra/testing/temp_dir.h"
#include "fendra/y/file.h"
#include "fendra/y/mmap_file.h"

namespace fendra::testutil {
namespace {

class FaultyFileSystemTest : public testing::Test, public TempDir {
 protected:
  FaultyFileSystem fs_;
};

TEST_F(FaultyFileSystemTest, FailsTheNthCallOnAPath) {
  auto f = y::OpenTruncFile(&fs_, Path("a.vlog"), false);
  ASSERT_TRUE(f.ok());
  fs_.AddFault({.op = FsOp::kWrite, .path = ".vlog", .skip = 1, .err = ENOSPC});
  EXPECT_TRUE(f->Write("one").ok());
  Status s = f->Write("two");
  EXPECT_EQ(s.message(), "write " + Path("a.vlog") + ": No space left on device");
  EXPECT_TRUE(f->Write("three").ok()) << "one failure only";
  EXPECT_EQ(fs_.Injected(), 1);
}

TEST_F(FaultyFileSystemTest, ShortWriteStopsHalfWay) {
  auto f = y::OpenTruncFile(&fs_, Path("a"), false);
  ASSERT_TRUE(f.ok());
  fs_.AddFault({.op = FsOp::kWrite, .path = "", .err = ENOSPC, .shortWrite = true});
  EXPECT_FALSE(f->Write("12345678").ok());
  EXPECT_EQ(Contents("a"), "1234");
}

// What a power cut keeps: only synced bytes of files whose names were
// synced into their directory (each case in a directory of its own).
TEST_F(FaultyFileSystemTest, PowerLossKeepsOnlySyncedBytesAndEntries) {
  struct Case {
    const char* dir;
    bool syncFile, syncDir;
    const char* after;  // nullptr: the file is gone
  };
  const Case cases[] = {
      {"nothing", false, false, nullptr},
      {"file-only", true, false, nullptr},
      {"directory-only", false, true, ""},
      {"both", true, true, "synced"},
  };
  std::vector<std::string> dirs;
  for (const Case& c : cases) {
    std::filesystem::create_directories(Path(c.dir));
    dirs.push_back(Path(c.dir));
  }
  WriteFile("both/old", "before");
  fs_.StartTracking(dirs);
  for (const Case& c : cases) {
    auto f = y::OpenTruncFile(&fs_, Path(c.dir) + "/f", false);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write("synced").ok());
    if (c.syncFile) {
      ASSERT_TRUE(f->Sync().ok());
    }
    ASSERT_TRUE(f->Write("-not").ok());
    if (c.syncDir) {
      ASSERT_TRUE(y::SyncDir(&fs_, Path(c.dir)).ok());
    }
  }
  ASSERT_TRUE(y::RemoveFile(&fs_, Path("both/old")).ok());  // not synced: comes back
  fs_.Crash(FaultyFileSystem::CrashMode::kDropUnsynced, 1);
  EXPECT_FALSE(y::OpenTruncFile(&fs_, Path("x"), false).ok()) << "calls fail after the cut";
  fs_.Restart();
  for (const Case& c : cases) {
    std::string name = std::string(c.dir) + "/f";
    if (c.after == nullptr) {
      EXPECT_FALSE(Exists(name)) << c.dir;
    } else {
      EXPECT_EQ(Contents(name), c.after) << c.dir;
    }
  }
  EXPECT_EQ(Contents("both/old"), "before");
}

// A mapping is the file system's own memory: its bytes are durable only
// after Msync, while writes through the descriptor show in it at once.
TEST_F(FaultyFileSystemTest, MappingsCountAsSyncedOnlyAfterMsync) {
  fs_.StartTracking({Dir()});
  auto m = y::MmapFile::Open(&fs_, Path("m"), O_CREAT | O_RDWR, 8, 8);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(y::SyncDir(&fs_, Dir()).ok());
  std::memcpy(m->Data(), "ab", 2);
  ASSERT_TRUE(m->WriteAt("cd", 2).ok());
  EXPECT_EQ(std::string(m->Data(), 4), "abcd");
  ASSERT_TRUE(m->Sync().ok());
  std::memcpy(m->Data() + 4, "ef", 2);  // never synced
  fs_.Crash(FaultyFileSystem::CrashMode::kDropUnsynced, 1);
  m->Close().IgnoreError();  // fails: the machine is off
  fs_.Restart();
  EXPECT_EQ(Contents("m"), std::string("abcd\0\0\0\0", 8));
}

}  // namespace
}  // namespace fendra::testutil
