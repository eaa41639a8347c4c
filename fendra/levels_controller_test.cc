#include "fendra/levels_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fendra/table/bloom.h"
#include "fendra/table/builder.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;
using options::CompressionType;

// A database directory with a manifest and helpers to write tables into it.
class LevelsTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    opt_ = DefaultOptions(Dir()).WithLogger(nullptr);
    ASSERT_TRUE(checkAndSetOptions(opt_).ok());
    OpenManifest();
  }
  void TearDown() override {
    lc_.reset();
    if (mf_.file) mf_.file->close().IgnoreError();
  }

  void OpenManifest() {
    auto m = openOrCreateManifestFile(opt_);
    ASSERT_TRUE(m.ok()) << m.status();
    mf_ = std::move(*m);
  }

  levelsContext Context() {
    levelsContext ctx;
    ctx.opt = &opt_;
    ctx.manifest = mf_.file.get();
    ctx.tableOptions = [this]() -> table::Options {
      table::Options t;
      t.BlockSize = 4096;
      t.BloomFalsePositive = 0.01;
      t.TableSize = 2 << 20;
      t.ChkMode = chkMode_;
      return t;
    };
    return ctx;
  }

  StatusOr<std::unique_ptr<levelsController>> Open() {
    return levelsController::newLevelsController(Context(), mf_.manifest);
  }

  // Writes table id holding user keys [from, to] at version 1 and records
  // it at level in the manifest.
  void WriteTable(uint64_t id, int level, int from, int to) {
    WriteTableAt(id, level, from, to, 1, "v");
  }
  // The same with the given version and value.
  void WriteTableAt(uint64_t id, int level, int from, int to, uint64_t version,
                    std::string_view value) {
    table::Options t = Context().tableOptions();
    auto b = table::NewTableBuilder(t);
    for (int i = from; i <= to; ++i) {
      y::ValueStruct v;
      v.Value = value;
      b->Add(y::KeyWithTs(fmt::format("k{:04}", i), version), v, 0);
    }
    auto tbl = table::Table::CreateTable(table::NewFilename(id, Dir()), *b);
    ASSERT_TRUE(tbl.ok()) << tbl.status();
    b->Close();
    ASSERT_TRUE((*tbl)->Close().ok());
    ASSERT_TRUE(tbl->release().ok());
    ASSERT_TRUE(mf_.file->addChanges({newCreateChange(id, level, 0, CompressionType::None)}).ok());
    mf_.manifest = mf_.file->state();
  }
  Options opt_;
  options::ChecksumVerificationMode chkMode_ = options::ChecksumVerificationMode::NoVerification;
  OpenedManifest mf_;
  std::unique_ptr<levelsController> lc_;
};

TEST_F(LevelsTest, FreshDatabaseHasNoTablesAndStartsIdsAtOne) {
  auto lc = Open();
  ASSERT_TRUE(lc.ok()) << lc.status();
  EXPECT_EQ((*lc)->reserveFileID(), 1u);
  EXPECT_EQ((*lc)->reserveFileID(), 2u);
  EXPECT_TRUE((*lc)->getTableInfo().empty());
  auto dropped = (*lc)->dropTree();
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(*dropped, 0);
}

TEST_F(LevelsTest, OpensManifestTablesAtTheirLevelsAndRemovesStrays) {
  WriteTable(3, 0, 0, 50);
  WriteTable(5, 0, 10, 20);
  WriteTable(7, 1, 60, 80);
  WriteTable(4, 1, 0, 40);
  std::ofstream(dir() / "000099.sst") << "not in the manifest";
  auto lc = Open();
  ASSERT_TRUE(lc.ok()) << lc.status();
  EXPECT_FALSE(fs::exists(dir() / "000099.sst"));
  auto info = (*lc)->getTableInfo();
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0].ID, 3u);
  EXPECT_EQ(info[1].ID, 5u);
  EXPECT_EQ(info[2].ID, 4u) << "level 0 before level 1, then by id";
  EXPECT_EQ(info[2].Level, 1);
  EXPECT_EQ(info[3].ID, 7u);
  EXPECT_EQ((*lc)->reserveFileID(), 8u);
  {
    levelHandler& l1 = (*lc)->level(1);
    EXPECT_EQ(l1.tables()[0]->ID(), 4u) << "sorted by smallest key";
    ReaderLock lock(l1.lock());
    auto [l, r] = l1.overlappingTables(
        keyRange{y::KeyWithTs("k0030", UINT64_MAX), y::KeyWithTs("k0065", 0), false});
    EXPECT_EQ(l, 0u);
    EXPECT_EQ(r, 2u);
    auto none = l1.overlappingTables(
        keyRange{y::KeyWithTs("k0045", UINT64_MAX), y::KeyWithTs("k0050", 0), false});
    EXPECT_EQ(none.first, none.second);
    auto empty = l1.overlappingTables(keyRange{});
    EXPECT_EQ(empty, std::make_pair(size_t{0}, size_t{0}));
  }
  ASSERT_TRUE((*lc)->verifyChecksum().ok());
  ASSERT_TRUE((*lc)->close().ok());
  EXPECT_TRUE(fs::exists(dir() / "000003.sst")) << "close keeps the files";
}

TEST_F(LevelsTest, OpenFailures) {
  WriteTable(1, 0, 0, 10);
  fs::remove(dir() / "000001.sst");
  auto missing = Open();
  EXPECT_EQ(missing.status().message(), "file does not exist for table 1");

  WriteTable(2, 9, 0, 10);
  ASSERT_TRUE(mf_.file->addChanges({newDeleteChange(1)}).ok());
  mf_.manifest = mf_.file->state();
  auto tooDeep = Open();
  EXPECT_NE(tooDeep.status().message().find("table 2 is at level 9"), std::string::npos)
      << tooDeep.status();
}

TEST_F(LevelsTest, TouchingRangesOnLevelOneFailValidation) {
  WriteTable(1, 1, 0, 10);
  WriteTable(2, 1, 10, 20);  // k0010 at version 1 in both
  auto lc = Open();
  ASSERT_FALSE(lc.ok());
  EXPECT_EQ(lc.status().message().rfind("Level validation err: Levels Controller err: Inter: "
                                        "Biggest(j-1)[1] \n",
                                        0),
            0u)
      << lc.status();
  EXPECT_TRUE(fs::exists(dir() / "000001.sst")) << "a failed open keeps the files";
}

TEST_F(LevelsTest, LevelZeroStallsUntilATableLeaves) {
  opt_.NumLevelZeroTablesStall = 6;
  auto lc = Open();
  ASSERT_TRUE(lc.ok());
  std::vector<table::TableRef> l0;
  for (int i = 0; i < 7; ++i) {
    uint64_t id = (*lc)->reserveFileID();
    table::Options t = Context().tableOptions();
    auto b = table::NewTableBuilder(t);
    y::ValueStruct v;
    v.Value = "x";
    b->Add(y::KeyWithTs("k" + std::to_string(i), 1), v, 0);
    auto tbl = table::Table::CreateTable(table::NewFilename(id, Dir()), *b);
    ASSERT_TRUE(tbl.ok());
    b->Close();
    l0.push_back(*tbl);
  }
  for (int i = 0; i < 6; ++i) ASSERT_TRUE((*lc)->addLevel0Table(l0[i]).ok());
  std::atomic<bool> added{false};
  std::thread flush([&] {
    ASSERT_TRUE((*lc)->addLevel0Table(l0[6]).ok());
    added = true;
  });
  // The flush counts its stall before it waits, and level 0 stays full
  // until a table leaves: once the stall is counted it cannot have added.
  while ((*lc)->numL0Stalls() == 0) std::this_thread::yield();
  EXPECT_FALSE(added.load()) << "level 0 is full";
  EXPECT_EQ((*lc)->level(0).numTables(), 6);
  ASSERT_TRUE((*lc)->level(0).deleteTables({l0[0]}).ok());
  flush.join();
  EXPECT_TRUE(added.load());
  EXPECT_EQ((*lc)->level(0).numTables(), 6);
  EXPECT_EQ((*lc)->numL0Stalls(), 1);
  const std::string firstPath = table::NewFilename(l0[0]->ID(), Dir());
  ASSERT_TRUE(y::releaseAll(l0).ok());
  EXPECT_FALSE(fs::exists(firstPath)) << "the last reference of a dropped table deletes it";
  EXPECT_EQ(mf_.file->state().Tables.size(), 7u) << "each admitted table was recorded first";
}

TEST(LevelTargetsTest, BaseLevelAndSizes) {
  Options opt = DefaultOptions("");
  struct Case {
    std::vector<int64_t> sizes;  // levels 0..6
    int base;
    std::vector<int64_t> targetSz, fileSz;  // levels 1..6
  };
  const int64_t M = 1 << 20;
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0},
       6,
       {10 * M, 10 * M, 10 * M, 10 * M, 10 * M, 10 * M},
       {2 * M, 2 * M, 2 * M, 2 * M, 2 * M, 2 * M}},
      // Step 1 picks level 3; levels 4 and 5 are empty, so the base moves to
      // 5; level 6 is not below its target, so it stays there. File sizes
      // keep step 1's base.
      {{0, 0, 0, 0, 0, 0, 1024 * M},
       5,
       {10 * M, 10 * M, 10 * M, 10737418, 107374182, 1024 * M},
       {2 * M, 2 * M, 2 * M, 4 * M, 8 * M, 16 * M}},
      {{0, 0, 0, 0, 5 * M, 50 * M, 1024 * M},
       4,
       {10 * M, 10 * M, 10 * M, 10737418, 107374182, 1024 * M},
       {2 * M, 2 * M, 2 * M, 4 * M, 8 * M, 16 * M}},
      // The last level shrank: step 1 picks level 4, and the empty level 5
      // would take the base further down, but level 3 still holds older
      // data: level 0 must not write under it, so level 3 is the base.
      {{0, 0, 0, 3 * M, 0, 0, 200 * M},
       3,
       {10 * M, 10 * M, 10 * M, 10 * M, 20 * M, 200 * M},
       {2 * M, 2 * M, 2 * M, 2 * M, 4 * M, 8 * M}},
  };
  for (const auto& c : cases) {
    targets t = levelTargetsFor(opt, c.sizes);
    EXPECT_EQ(t.baseLevel, c.base);
    EXPECT_EQ(t.fileSz[0], 64 * M);
    for (size_t i = 1; i <= 6; ++i) {
      EXPECT_EQ(t.targetSz[i], c.targetSz[i - 1]) << "level " << i;
      EXPECT_EQ(t.fileSz[i], c.fileSz[i - 1]) << "level " << i;
    }
  }
}

TEST(LevelTargetsTest, Scores) {
  Options opt = DefaultOptions("");
  const std::vector<int64_t> empty(7, 0);
  targets t = levelTargetsFor(opt, empty);

  // Five level-0 tables over an empty base level: score 1, adjusted 100.
  auto p = scoreLevels(opt, t, 5, empty);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].level, 0);
  EXPECT_DOUBLE_EQ(p[0].score, 1.0);
  EXPECT_DOUBLE_EQ(p[0].adjusted, 100.0);

  EXPECT_TRUE(scoreLevels(opt, t, 4, empty).empty());

  // An overfull base level (5, score 2) pulls level 0's adjusted score to
  // 1 / 2 and goes first; the last level never gets a priority of its own.
  std::vector<int64_t> sizes = {0, 0, 0, 0, 0, 20 << 20, 40 << 20};
  targets t5 = levelTargetsFor(opt, sizes);
  ASSERT_EQ(t5.baseLevel, 5);
  auto q = scoreLevels(opt, t5, 5, sizes);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].level, 5);
  EXPECT_DOUBLE_EQ(q[0].adjusted, 2.0);
  EXPECT_EQ(q[1].level, 0);
  EXPECT_DOUBLE_EQ(q[1].adjusted, 0.5);
}

// Point lookups: level 0 newest table first, then the levels in ascending
// order; the highest version at or below the read timestamp wins, and a
// version equal to it ends the search.
TEST_F(LevelsTest, PointLookupAcrossLevels) {
  WriteTableAt(1, 0, 0, 9, 3, "l0-old");
  WriteTableAt(2, 0, 5, 14, 4, "l0-new");
  WriteTableAt(3, 2, 0, 19, 7, "l2");
  WriteTableAt(4, 2, 20, 29, 2, "l2-b");
  auto lc = Open();
  ASSERT_TRUE(lc.ok()) << lc.status();
  struct Case {
    const char* key;
    uint64_t readTs;
    uint64_t wantVersion;  // 0: nothing found
    const char* wantValue;
  };
  const Case cases[] = {
      {"k0003", 10, 7, "l2"},     // the higher version, on the deeper level
      {"k0003", 3, 3, "l0-old"},  // exactly the read timestamp
      {"k0007", 5, 4, "l0-new"},  // newest level-0 table first; level 2 is too new
      {"k0007", 6, 4, "l0-new"}, {"k0025", 2, 2, "l2-b"},
      {"k0025", 1, 0, ""},   // only a newer version exists
      {"k0099", 10, 0, ""},  // beyond every table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "@" + std::to_string(c.readTs));
    auto got = (*lc)->get(y::KeyWithTs(c.key, c.readTs), foundValue{}, 0);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->found, c.wantVersion != 0);
    EXPECT_EQ(got->Version, c.wantVersion);
    EXPECT_EQ(got->Value, c.wantValue);
  }
  // What the memtables found stays unless a level has a higher version.
  foundValue fromMemtable{.found = true, .Version = 8, .Value = "mt"};
  auto kept = (*lc)->get(y::KeyWithTs("k0003", 10), fromMemtable, 0);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Value, "mt");

  // Tables chosen: on level 0 every table whose filter may hold the key,
  // newest first; above, the one whose range may hold it, or none (and no
  // reference taken).
  auto chosen = [&](int level, const char* key, uint64_t ts) {
    return (*lc)->level(level).getTableForKey(y::KeyWithTs(key, ts), table::Hash(key));
  };
  std::vector<table::TableRef> l0 = chosen(0, "k0007", 1);
  ASSERT_EQ(l0.size(), 2u);
  EXPECT_EQ(l0[0]->ID(), 2u);
  EXPECT_EQ(l0[1]->ID(), 1u);
  EXPECT_TRUE(y::releaseAll(l0).ok());
  std::vector<table::TableRef> refused = chosen(0, "k0003x", 5);
  EXPECT_LT(refused.size(), 2u) << "a filter refuses the absent key";
  EXPECT_TRUE(y::releaseAll(refused).ok());
  EXPECT_TRUE(chosen(2, "k0099", 1).empty());
  std::vector<table::TableRef> l2 = chosen(2, "k0020", 9);
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_EQ(l2[0]->ID(), 4u);
  EXPECT_EQ(l2[0]->Ref(), 2) << "the caller's reference";
  EXPECT_TRUE(l2[0].release().ok());
}

TEST_F(LevelsTest, PointLookupAsksTheBloomFilterFirst) {
  WriteTableAt(1, 0, 0, 9, 1, "v");
  WriteTableAt(2, 0, 0, 9, 2, "v");
  auto lc = Open();
  ASSERT_TRUE(lc.ok());
  const int64_t hits = metrics::NumLSMBloomHits.Get("l0"), gets = metrics::NumLSMGets.Get("l0");
  auto got = (*lc)->get(y::KeyWithTs("k0003x", 5), foundValue{}, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->found);
  EXPECT_EQ(metrics::NumLSMBloomHits.Get("l0") - hits + metrics::NumLSMGets.Get("l0") - gets, 2)
      << "each table is either ruled out by its filter or searched";
  EXPECT_GE(metrics::NumLSMBloomHits.Get("l0") - hits, 1);
}

// A point read skips an empty level without its lock: a level whose table
// is being replaced (here by itself) must never look empty to it.
TEST_F(LevelsTest, PointLookupNeverSkipsALevelBeingReplaced) {
  WriteTable(1, 1, 0, 9);
  auto lc = Open();
  ASSERT_TRUE(lc.ok()) << lc.status();
  levelHandler& l1 = (*lc)->level(1);
  const std::vector<table::TableRef> held = l1.tables();  // keeps the table across the swaps
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) EXPECT_TRUE(l1.replaceTables(held, held).ok());
    stop = true;
  });
  int64_t reads = 0, misses = 0;
  while (!stop.load()) {
    auto got = (*lc)->get(y::KeyWithTs("k0003", 5), foundValue{}, 0);
    ASSERT_TRUE(got.ok()) << got.status();
    misses += got->found ? 0 : 1;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(misses, 0) << "of " << reads << " reads";
}

// A block that fails its checksum is an error of the lookup, never taken
// for a table that does not hold the key.
TEST_F(LevelsTest, PointLookupFailsOnAnUnreadableBlock) {
  chkMode_ = options::ChecksumVerificationMode::OnBlockRead;
  // Several blocks: opening a table reads its last block, not its first.
  WriteTableAt(1, 1, 0, 1999, 1, "old");
  WriteTableAt(2, 0, 0, 1999, 2, "new");
  {
    std::fstream f(dir() / "000002.sst", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('X');
  }
  auto lc = Open();
  ASSERT_TRUE(lc.ok()) << lc.status();
  auto got = (*lc)->get(y::KeyWithTs("k0003", 5), foundValue{}, 0);
  ASSERT_FALSE(got.ok()) << "found " << got->Value;
  EXPECT_TRUE(got.status().message().starts_with("get key: \"k0003")) << got.status();
}

}  // namespace
}  // namespace fendra
