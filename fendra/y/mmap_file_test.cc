/*
 * Exercises memory-mapped files against the real file system: opening with create, exclusive and
 * read-only flags, bounds-checked reads, resizing, writes at an offset, closing and deletion. Each
 * test makes its files under the fixture's Path() and checks the mapping's view, in several places
 * against what std::filesystem or a plain stream sees on disk. An image held in memory goes
 * through the same calls with no file behind it.
 */
#include "fendra/y/mmap_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fendra/testing/temp_dir.h"
#include "fendra/y/errors.h"

namespace fendra::y {
namespace {

class MmapFileTest : public testutil::TempDirTest {
 protected:
};

TEST_F(MmapFileTest, CreateWithLengthThenReopen) {
  auto f = MmapFile::Open(PosixFileSystem(), Path("a"), O_CREAT | O_RDWR, 4096);
  ASSERT_TRUE(f.ok()) << f.status();
  EXPECT_TRUE(f->NewFile());
  ASSERT_EQ(f->Size(), 4096u);
  EXPECT_EQ(std::string_view(f->Data(), 8), std::string(8, '\0'));
  std::memcpy(f->Data() + 100, "hello", 5);
  ASSERT_TRUE(f->Sync().ok());
  EXPECT_EQ(f->Stat()->size, 4096);
  EXPECT_GT(f->Stat()->mtime.tv_sec, 0);
  ASSERT_TRUE(f->Close().ok());
  EXPECT_FALSE(f->is_open());

  // 8192 differs from the length on disk, so a reopen that resized the file would fail the Size()
  // check below.
  auto again = MmapFile::Open(PosixFileSystem(), Path("a"), O_RDWR, 8192);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_FALSE(again->NewFile()) << "an existing, non-empty file keeps its length";
  EXPECT_EQ(again->Size(), 4096u);
  EXPECT_EQ(*again->Bytes(100, 5), "hello");
  // The last valid offset is 4095, so this range starts inside the file and ends one byte past it;
  // it is refused whole, not shortened.
  EXPECT_TRUE(Is(again->Bytes(4095, 2).status(), ErrEOF));
  // The offset is checked even when no bytes are asked for.
  EXPECT_TRUE(Is(again->Bytes(5000, 0).status(), ErrEOF));
}

TEST_F(MmapFileTest, ExclusiveCreateFailsWhenTheFileExists) {
  // The temporary result is gone at the end of this statement, but the file stays on disk for the
  // second open to collide with.
  ASSERT_TRUE(MmapFile::Open(PosixFileSystem(), Path("a"), O_CREAT | O_RDWR | O_EXCL, 10).ok());
  auto f = MmapFile::Open(PosixFileSystem(), Path("a"), O_CREAT | O_RDWR | O_EXCL, 10);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.status().message().find(Path("a")), std::string::npos) << f.status();

  auto missing = MmapFile::Open(PosixFileSystem(), Path("missing"), O_RDWR, 10);
  EXPECT_TRUE(Is(missing.status(), ErrNotExist));
}

TEST_F(MmapFileTest, ReadOnlyMappingSeesTheFile) {
  {
    auto f = MmapFile::Open(PosixFileSystem(), Path("a"), O_CREAT | O_RDWR, 16);
    std::memcpy(f->Data(), "0123456789abcdef", 16);
    ASSERT_TRUE(f->Close().ok());
  }
  // With length 0 the mapping takes the file's own size, 16 bytes.
  auto ro = MmapFile::Open(PosixFileSystem(), Path("a"), O_RDONLY, 0);
  ASSERT_TRUE(ro.ok()) << ro.status();
  EXPECT_EQ(ro->View(), "0123456789abcdef");
  // Starting at 10 leaves six bytes. The first read takes "abcd" and moves to 14; a second read of
  // 4 would end at 18, past 16, so it fails; View(2) then takes "ef" and leaves nothing for
  // ReadByte.
  MmapReader r = ro->NewReader(10);
  char buf[4];
  ASSERT_TRUE(r.Read(buf, 4).ok());
  EXPECT_EQ(std::string_view(buf, 4), "abcd");
  EXPECT_TRUE(Is(r.Read(buf, 4), ErrEOF));
  EXPECT_EQ(r.offset(), 14u) << "a refused read consumes nothing";
  EXPECT_EQ(*r.View(2), "ef");
  uint8_t b;
  EXPECT_TRUE(Is(r.ReadByte(&b), ErrEOF));
  EXPECT_FALSE(ro->Truncate(4).ok()) << "read-only descriptors cannot be truncated";

  std::ofstream(Path("empty")).close();
  auto empty = MmapFile::Open(PosixFileSystem(), Path("empty"), O_RDONLY, 4096);
  ASSERT_TRUE(empty.ok()) << empty.status();
  EXPECT_FALSE(empty->NewFile());
  EXPECT_EQ(empty->Size(), 0u);
  EXPECT_EQ(std::filesystem::file_size(Path("empty")), 0u) << "a read-only open extends nothing";
}

TEST_F(MmapFileTest, TruncateRemapsAndKeepsTheBytes) {
  auto f = MmapFile::Open(PosixFileSystem(), Path("a"), O_CREAT | O_RDWR, 100);
  std::memcpy(f->Data(), "abcdef", 6);
  ASSERT_TRUE(f->Truncate(3).ok());
  EXPECT_EQ(f->View(), "abc");
  EXPECT_EQ(std::filesystem::file_size(Path("a")), 3u);
  // Growing from 3 to 8 must expose five zero bytes, not the "def" that the shrink cut off.
  ASSERT_TRUE(f->Truncate(8).ok());
  EXPECT_EQ(f->View(), std::string("abc\0\0\0\0\0", 8)) << "growth reads as zeros";
  ASSERT_TRUE(f->Truncate(0).ok());
  EXPECT_EQ(f->Size(), 0u);
}

TEST_F(MmapFileTest, WriteAtShowsInTheMapping) {
  auto f = MmapFile::Open(PosixFileSystem(), Path("a"), O_CREAT | O_RDWR, 1 << 16);
  ASSERT_TRUE(f.ok()) << f.status();
  std::string big(10000, 'x');
  ASSERT_TRUE(f->WriteAt(big, 5000).ok());
  // Offset 65533 plus 3 bytes ends exactly at 65536, the largest write that still fits there.
  ASSERT_TRUE(f->WriteAt("end", (1 << 16) - 3).ok());
  EXPECT_EQ(std::string_view(f->Data() + 5000, big.size()), big);
  EXPECT_EQ(std::string_view(f->Data() + (1 << 16) - 3, 3), "end");
  EXPECT_FALSE(f->WriteAt("xy", (1 << 16) - 1).ok()) << "past the mapping";
  EXPECT_FALSE(f->WriteAt("x", -1).ok());
  ASSERT_TRUE(f->Close().ok());
  // Reading through a separate stream after Close shows that the bytes reached the file and not
  // just the mapping.
  std::ifstream in(Path("a"), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file.substr(5000, big.size()), big);

  MmapFile img = MmapFile::FromImage(std::string(8, '.'));
  // 6 + 2 fills the 8-byte image exactly; the 3-byte write below would end at 9 and is refused, so
  // an image does not grow.
  ASSERT_TRUE(img.WriteAt("ab", 6).ok());
  EXPECT_EQ(img.View(), "......ab");
  EXPECT_FALSE(img.WriteAt("abc", 6).ok());
}

TEST_F(MmapFileTest, CloseWithFinalLengthAndDelete) {
  auto f = MmapFile::Open(PosixFileSystem(), Path("a"), O_CREAT | O_RDWR, 100);
  std::memcpy(f->Data(), "abc", 3);
  ASSERT_TRUE(f->Close(3).ok());
  EXPECT_EQ(std::filesystem::file_size(Path("a")), 3u);

  auto g = MmapFile::Open(PosixFileSystem(), Path("a"), O_RDWR, 0);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g->Delete().ok());
  EXPECT_FALSE(std::filesystem::exists(Path("a")));
  EXPECT_TRUE(g->Close().ok()) << "closing a deleted file does nothing";
}

TEST_F(MmapFileTest, InMemoryImage) {
  MmapFile f = MmapFile::FromImage("image bytes");
  // Moving a short string copies its characters into the new object, so a data pointer carried
  // over from f would point at the wrong storage.
  MmapFile moved = std::move(f);  // a short image lives inside the string
  EXPECT_TRUE(moved.InMemory());
  EXPECT_EQ(moved.View(), "image bytes");
  EXPECT_EQ(moved.Stat()->size, 11);
  EXPECT_TRUE(moved.Sync().ok());
  EXPECT_TRUE(moved.Delete().ok());
  EXPECT_EQ(moved.View(), "image bytes") << "delete does nothing";
  // Unlike Delete, Close does drop the image, so the size falls to 0.
  EXPECT_TRUE(moved.Close().ok());
  EXPECT_EQ(moved.Size(), 0u);
}

}  // namespace
}  // namespace fendra::y
