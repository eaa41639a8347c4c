/*
 * Drives the discard statistics through their public calls and compares the results with the raw
 * bytes of DISCARD. A typical test opens the statistics, updates counts, closes them so the file
 * can be read back, and often reopens to see what persisted. The fixture owns the one open
 * instance, and its file system can inject faults, which lets the last test make growth fail.
 */
#include "fendra/discard_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fendra/testing/faulty_fs.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;

// Holds the options and at most one open instance. Tests often call Close themselves and then
// Open, which closes again, so a second Close on the same instance has to succeed too.
class DiscardStatsTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    opt_ = DefaultOptions(Dir());
    opt_.Logger = nullptr;
    // Every open goes through this file system, so a fault added in a test reaches the statistics.
    opt_.FileSystem = fs_;
  }
  void TearDown() override {
    if (ds_) {
      EXPECT_TRUE(ds_->Close().ok());
    }
  }

  void Open(bool readOnly = false) {
    if (ds_) {
      ASSERT_TRUE(ds_->Close().ok());
    }
    // The old instance is destroyed before the new one opens, so two never map the file together.
    ds_.reset();
    // The flag is set on a copy, so a read-only open does not carry over to the next Open.
    Options o = opt_;
    o.ReadOnly = readOnly;
    auto ds = discardStats::InitDiscardStats(discardStatsSettings::From(o));
    ASSERT_TRUE(ds.ok()) << ds.status();
    ds_ = std::move(*ds);
  }
  std::string Path() const { return TempDir::Path("DISCARD"); }
  std::string Contents() const { return TempDir::Contents("DISCARD"); }
  // The slot as stored in the file: (fid, count).
  std::pair<uint64_t, uint64_t> Slot(const std::string& file, int i) const {
    // Slot 1, for example, has its id in bytes 16 to 23 and its count in bytes 24 to 31.
    return {y::GetUint64BE(file.data() + 16 * i), y::GetUint64BE(file.data() + 16 * i + 8)};
  }
  void WriteFile(const std::string& bytes) { TempDir::WriteFile("DISCARD", bytes); }
  std::shared_ptr<testutil::FaultyFileSystem> fs_ = std::make_shared<testutil::FaultyFileSystem>();
  Options opt_;
  std::unique_ptr<discardStats> ds_;
};

TEST_F(DiscardStatsTest, NewFileIsZeros) {
  Open();
  EXPECT_EQ(ds_->nextEmptySlot(), 0);
  std::string file = Contents();
  EXPECT_EQ(file, std::string(1 << 20, '\0'));
  EXPECT_EQ(ds_->MaxDiscard(), (std::pair<uint32_t, int64_t>{0, 0}));
}

TEST_F(DiscardStatsTest, UpdateRules) {
  Open();
  EXPECT_EQ(ds_->Update(7, 100), 100);
  // Id 3 sorts before 7, so the insert moves 7 from slot 0 to slot 1 and clears slot 2 as the new
  // end of the list.
  EXPECT_EQ(ds_->Update(3, 50), 50);
  ASSERT_TRUE(ds_->Close().ok());  // synced: the file shows the slots
  std::string file = Contents();
  EXPECT_EQ(Slot(file, 0), (std::pair<uint64_t, uint64_t>{3, 50}));
  EXPECT_EQ(Slot(file, 1), (std::pair<uint64_t, uint64_t>{7, 100}));
  EXPECT_EQ(Slot(file, 2), (std::pair<uint64_t, uint64_t>{0, 0}));

  Open();
  EXPECT_EQ(ds_->nextEmptySlot(), 2) << "counts persist";
  struct Case {
    uint32_t fid;
    int64_t discard;
    int64_t want;
  } cases[] = {
      {7, 0, 100},              // present, 0: read
      {7, 25, 125},             // present, > 0: add
      {7, -1, 0},               // present, < 0: reset, the slot stays
      {7, 0, 0},    {9, 0, 0},  // absent, 0: nothing
      {9, -5, 0},               // absent, < 0: nothing
      {0, 10, 0},               // id 0 ends the list: never stored
  };
  // The cases share state and depend on their order: the count of id 7 goes 100, 125, 0, 0.
  for (const Case& c : cases) {
    EXPECT_EQ(ds_->Update(c.fid, c.discard), c.want) << c.fid << " " << c.discard;
  }
  // Still two slots: a reset keeps its slot, and the calls for ids 9 and 0 add none.
  EXPECT_EQ(ds_->nextEmptySlot(), 2);
  ASSERT_TRUE(ds_->Close().ok());
  EXPECT_EQ(Slot(Contents(), 1), (std::pair<uint64_t, uint64_t>{7, 0}));
  Open();
}

TEST_F(DiscardStatsTest, MaxDiscard) {
  Open();
  ds_->Update(9, 300);
  ds_->Update(4, 300);
  ds_->Update(6, 100);
  // The scan runs in id order (4, 6, 9) and replaces its best only with a strictly larger count,
  // so the 300 of id 9 does not displace that of id 4.
  EXPECT_EQ(ds_->MaxDiscard(), (std::pair<uint32_t, int64_t>{4, 300}))
      << "the smaller id wins a tie";
  ds_->Update(4, -1);
  EXPECT_EQ(ds_->MaxDiscard(), (std::pair<uint32_t, int64_t>{9, 300}));
  ds_->Update(9, -1);
  ds_->Update(6, -1);
  // All three slots are still in use, but a count of 0 never beats the starting maximum of 0.
  EXPECT_EQ(ds_->MaxDiscard(), (std::pair<uint32_t, int64_t>{0, 0}));
}

TEST_F(DiscardStatsTest, DoublesAtThe65536thFile) {
  Open();
  // The file has 1048576 / 16 = 65536 slots. Entry 65535 still fits, because slot 65535 stays free
  // to end the list.
  for (uint32_t fid = 1; fid <= 65535; ++fid) ASSERT_EQ(ds_->Update(fid, fid), fid);
  EXPECT_EQ(ds_->size(), 1 << 20) << "65535 entries and the empty slot fill the file";
  // One more entry would take that last free slot, as 65535 + 1 >= 65536, so the file doubles
  // before the insert.
  EXPECT_EQ(ds_->Update(70000, 1), 1);
  EXPECT_EQ(ds_->size(), 2 << 20);
  EXPECT_EQ(ds_->nextEmptySlot(), 65536);
  ASSERT_TRUE(ds_->Close().ok());
  std::string file = Contents();
  EXPECT_EQ(Slot(file, 0), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_EQ(Slot(file, 65534), (std::pair<uint64_t, uint64_t>{65535, 65535}));
  EXPECT_EQ(Slot(file, 65535), (std::pair<uint64_t, uint64_t>{70000, 1}));
  EXPECT_EQ(Slot(file, 65536), (std::pair<uint64_t, uint64_t>{0, 0}));
  Open();
  EXPECT_EQ(ds_->nextEmptySlot(), 65536);
  // An update of 0 only reads, so this shows that the binary search finds an id in the middle of
  // the reopened, larger file.
  EXPECT_EQ(ds_->Update(30000, 0), 30000);
}

TEST_F(DiscardStatsTest, ReadOnlyNeverWrites) {
  Open(/*readOnly=*/true);
  EXPECT_FALSE(fs::exists(Path())) << "a missing file stays missing";
  EXPECT_EQ(ds_->Update(5, 10), 10) << "counted in memory";
  ASSERT_TRUE(ds_->Close().ok());
  ds_.reset();
  EXPECT_FALSE(fs::exists(Path()));

  Open();
  ds_->Update(5, 10);
  ASSERT_TRUE(ds_->Close().ok());
  ds_.reset();
  std::string before = Contents();
  Open(/*readOnly=*/true);
  // The count comes from the copy made at open. The next two calls change an existing slot and
  // insert a new one, covering both kinds of write.
  EXPECT_EQ(ds_->Update(5, 0), 10);
  EXPECT_EQ(ds_->Update(5, 1), 11);
  EXPECT_EQ(ds_->Update(8, 1), 1);
  ASSERT_TRUE(ds_->Close().ok());
  ds_.reset();
  EXPECT_EQ(Contents(), before);
}

// Damaged files: the statistics open, and no access reaches past them.
TEST_F(DiscardStatsTest, DamagedFilesOpen) {
  // Exactly four slots, all used, so no zero id ends the list.
  std::string full(4 * 16, '\0');
  // Unsorted (ids 10, 9, 8, 7 with counts 100 to 103), no free slot.
  for (int i = 0; i < 4; ++i) {
    y::PutUint64BE(full.data() + 16 * i, 10 - i);
    y::PutUint64BE(full.data() + 16 * i + 8, 100 + i);
  }
  struct Case {
    const char* name;
    std::string bytes;
    int64_t used;
  } cases[] = {
      {"torn length", std::string(16, '\0') + "abc", 0},
      {"every slot used", full, 4},
      {"every slot used, torn", full + "xy", 5},  // the torn slot's id is garbage
      {"empty", "", 0},
  };
  // The 19-byte and 64-byte files both grow to 1048576 bytes. With "xy" appended, the torn bytes
  // become the top of the id in slot 4 once the file is extended, so that slot counts as used and
  // the total is 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.bytes);
    Open();
    EXPECT_EQ(ds_->nextEmptySlot(), c.used);
    EXPECT_EQ(ds_->size() % 16, 0);
    // The length must exceed the used slots, which leaves room for the free one after them.
    EXPECT_GT(ds_->size(), c.used * 16);
    EXPECT_EQ(ds_->Update(2, 5), 5);
    if (c.used >= 4) {
      // Id 7 was stored last with count 103. On the descending ids the binary search would turn
      // left and miss it.
      EXPECT_EQ(ds_->Update(7, 0), 103) << "slots were sorted at open";
    }
    ASSERT_TRUE(ds_->Close().ok());
    ds_.reset();
    fs::remove(Path());
  }
}

// A file that cannot grow keeps working: the entry that needed the room is
// not kept, everything else is.
TEST_F(DiscardStatsTest, FailedGrowthKeepsTheStatistics) {
  Open();
  // Fills every slot but the one that ends the list, so the next new id needs a larger file.
  for (uint32_t fid = 1; fid <= 65535; ++fid) ASSERT_EQ(ds_->Update(fid, 1), 1);
  // The disk is full: the doubled file cannot get its blocks.
  fs_->AddFault({.op = testutil::FsOp::kFallocate, .path = "DISCARD", .err = ENOSPC});
  // Growth is tried before any slot moves, so a failure leaves the sorted entries as they were.
  EXPECT_EQ(ds_->Update(70000, 9), 0) << "no room: not kept";
  EXPECT_EQ(ds_->Update(3, 4), 5) << "present entries still count";
  // The fault fired once and is used up, so the same update below can grow the file and is kept.
  EXPECT_EQ(fs_->Injected(), 1);
  EXPECT_EQ(ds_->size(), 1 << 20);
  EXPECT_EQ(ds_->Update(70000, 9), 9);
  EXPECT_EQ(ds_->size(), 2 << 20);
}

}  // namespace
}  // namespace fendra
