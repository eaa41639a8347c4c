// Compaction of the levels controller alone: tables written straight into a
// directory and its manifest, a fixed discard timestamp and a clock seam,
// compactions run one at a time through doCompact.
#include "fendra/compaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fendra/levels_controller.h"
#include "fendra/meta.h"
#include "fendra/table/builder.h"
#include "fendra/table/table_iterator.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/value_pointer.h"
#include "fendra/y/keys.h"

namespace fendra {

// Runs a compaction the test defined itself, past the picking.
class levelsControllerTestPeer {
 public:
  static Status runCompactDef(levelsController& lc, compactDef& cd) {
    return lc.runCompactDef(cd.compactorId, cd.thisLevel->level(), cd);
  }
};

namespace {

namespace fs = std::filesystem;
using options::CompressionType;

// One stored version, as written and as read back.
struct Version {
  std::string key;
  uint64_t version = 0;
  std::string value;
  uint8_t meta = 0;
  uint64_t expiresAt = 0;

  friend bool operator==(const Version&, const Version&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Version& v) {
    return o << v.key << "@" << v.version << "=" << v.value << "/" << int(v.meta);
  }
};

Version V(std::string key, uint64_t version, std::string value = "v", uint8_t meta = 0) {
  return Version{std::move(key), version, std::move(value), meta, 0};
}

class CompactionTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    Clear();
    opt_ = DefaultOptions(Dir()).WithLogger(nullptr);
    ASSERT_TRUE(checkAndSetOptions(opt_).ok());
    auto m = openOrCreateManifestFile(opt_);
    ASSERT_TRUE(m.ok()) << m.status();
    mf_ = std::move(*m);
    discarded_.clear();
  }
  void TearDown() override {
    lc_.reset();
    if (mf_.file) mf_.file->close().IgnoreError();
    mf_ = OpenedManifest{};
  }

  table::Options TableOptions() const {
    table::Options t;
    t.BlockSize = 4096;
    t.BloomFalsePositive = 0.01;
    t.TableSize = 2 << 20;
    t.ChkMode = chkMode_;
    return t;
  }

  // Writes table id holding versions (sorted here into key order) and
  // records it at level in the manifest; stale: every entry counts as
  // stale data.
  void WriteTable(uint64_t id, int level, std::vector<Version> versions, bool stale = false) {
    std::sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
      return y::CompareKeys(y::KeyWithTs(a.key, a.version), y::KeyWithTs(b.key, b.version)) < 0;
    });
    auto b = table::NewTableBuilder(TableOptions());
    for (const Version& v : versions) {
      y::ValueStruct vs;
      vs.Value = v.value;
      vs.Meta = v.meta;
      vs.ExpiresAt = v.expiresAt;
      uint32_t vlogLen = 0;
      if (v.meta & bitValuePointer) {
        valuePointer vp;
        vp.Decode(v.value);
        vlogLen = vp.Len;
      }
      if (stale) {
        b->AddStaleKey(y::KeyWithTs(v.key, v.version), vs, vlogLen);
      } else {
        b->Add(y::KeyWithTs(v.key, v.version), vs, vlogLen);
      }
    }
    auto t = table::Table::CreateTable(table::NewFilename(id, Dir()), *b);
    ASSERT_TRUE(t.ok()) << t.status();
    b->Close();
    ASSERT_TRUE((*t)->Close().ok());
    ASSERT_TRUE(t->release().ok());
    ASSERT_TRUE(mf_.file->addChanges({newCreateChange(id, level, 0, CompressionType::None)}).ok());
  }
  // A table of keys k<from>..k<to> at one version.
  void WriteRange(uint64_t id, int level, int from, int to, uint64_t version) {
    std::vector<Version> vs;
    for (int i = from; i <= to; ++i) vs.push_back(V(fmt::format("k{:04}", i), version));
    WriteTable(id, level, vs);
  }
  // Sets a table file's modification time, the age the levels see.
  void SetAge(uint64_t id, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns.count() % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, table::NewFilename(id, Dir()).c_str(), ts, 0), 0);
  }

  void Open() {
    lc_.reset();
    levelsContext ctx;
    ctx.opt = &opt_;
    ctx.manifest = mf_.file.get();
    ctx.tableOptions = [this] { return TableOptions(); };
    ctx.discardTs = [this] { return discardTs_; };
    ctx.updateDiscardStats = [this](const std::map<uint32_t, int64_t>& stats) {
      for (const auto& [fid, n] : stats) discarded_[fid] += n;
    };
    auto lc = levelsController::newLevelsController(std::move(ctx), mf_.file->state());
    ASSERT_TRUE(lc.ok()) << lc.status();
    lc_ = std::move(*lc);
  }
  // Closes the levels and opens them again from the manifest.
  void Reopen() {
    ASSERT_TRUE(lc_->close().ok());
    Open();
  }

  Status Compact(int level, double adjusted = 0, int compactorId = 1,
                 std::vector<std::string> dropPrefixes = {}) {
    compactionPriority p;
    p.level = level;
    p.score = 1;
    p.adjusted = adjusted;
    p.dropPrefixes = std::move(dropPrefixes);
    return lc_->doCompact(compactorId, p);
  }

  // Every version a level holds, in key order.
  std::vector<Version> Level(int level) {
    std::vector<Version> out;
    for (const table::TableRef& t : lc_->level(level).tables()) {
      auto it = t->NewIterator(0);
      for (it->Rewind(); it->Valid(); it->Next()) {
        y::ValueStruct vs = it->Value();
        out.push_back(Version{std::string(y::ParseKey(it->Key())), y::ParseTs(it->Key()),
                              std::string(vs.Value), vs.Meta, vs.ExpiresAt});
      }
      EXPECT_TRUE(it->status().ok()) << it->status();
      EXPECT_TRUE(it->Close().ok());
    }
    return out;
  }
  std::vector<uint64_t> Ids(int level) {
    std::vector<uint64_t> out;
    for (const table::TableRef& t : lc_->level(level).tables()) out.push_back(t->ID());
    return out;
  }
  std::set<std::string> AllFiles() const {
    std::vector<std::string> files = Files();
    return std::set<std::string>(files.begin(), files.end());
  }

  options::ChecksumVerificationMode chkMode_ = options::ChecksumVerificationMode::OnBlockRead;
  // The body of ADamagedSourceFailsTheCompactionAndChangesNothing, once
  // per verification mode.
  void ExpectADamagedSourceFailsTheCompaction();

  Options opt_;
  OpenedManifest mf_;
  std::unique_ptr<levelsController> lc_;
  uint64_t discardTs_ = 0;
  std::map<uint32_t, int64_t> discarded_;
};

std::string Pointer(uint32_t fid, uint32_t len) {
  return valuePointer{.Fid = fid, .Len = len, .Offset = 20}.Encode();
}

// Versions moving from level 4 into level 5, with or without a table below
// on level 6: which survive, by discard timestamp, versions to keep, the
// meta bits and expiry.
TEST_F(CompactionTest, VersionsThatSurviveACompaction) {
  const uint64_t past = 1000;  // an expiry long gone
  struct Case {
    const char* name;
    std::vector<Version> top;
    bool overlapBelow;
    uint64_t discardTs;
    int keep;
    std::vector<Version> want;
  };
  Version expired = V("a", 7, "x");
  expired.expiresAt = past;
  const Case cases[] = {
      {"the newest at or below the discard timestamp stays, older ones go",
       {V("a", 9), V("a", 7), V("a", 5, Pointer(3, 100), bitValuePointer)},
       false,
       8,
       1,
       {V("a", 9), V("a", 7)}},
      {"two versions kept",
       {V("a", 9), V("a", 7), V("a", 5), V("a", 3)},
       false,
       8,
       2,
       {V("a", 9), V("a", 7), V("a", 5)}},
      {"nothing at or below the discard timestamp: everything stays",
       {V("a", 9), V("a", 7)},
       false,
       6,
       1,
       {V("a", 9), V("a", 7)}},
      {"a deletion marker with nothing below vanishes with what it hides",
       {V("a", 7, "", bitDelete), V("a", 5), V("b", 5)},
       false,
       8,
       1,
       {V("b", 5)}},
      {"a deletion marker over an overlapping table below stays",
       {V("a", 7, "", bitDelete), V("a", 5), V("b", 5)},
       true,
       8,
       1,
       {V("a", 7, "", bitDelete), V("b", 5)}},
      {"an expired version behaves like a deletion marker",
       {expired, V("a", 5), V("b", 5)},
       false,
       8,
       1,
       {V("b", 5)}},
      {"discard-earlier-versions ends the key's versions",
       {V("a", 9), V("a", 7, "d", bitDiscardEarlierVersions), V("a", 5)},
       false,
       8,
       3,
       {V("a", 9), V("a", 7, "d", bitDiscardEarlierVersions)}},
      {"a merge entry is no version and stays",
       {V("a", 9, "m", bitMergeEntry), V("a", 7), V("a", 5)},
       false,
       10,
       1,
       {V("a", 9, "m", bitMergeEntry), V("a", 7)}},
      {"a merge entry below the key's last version goes",
       {V("a", 9), V("a", 7, "m", bitMergeEntry), V("a", 5)},
       false,
       10,
       1,
       {V("a", 9)}},
      {"versions above the discard timestamp always stay",
       {V("a", 12, "", bitDelete), V("a", 11), V("a", 9)},
       false,
       10,
       1,
       {V("a", 12, "", bitDelete), V("a", 11), V("a", 9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WriteTable(1, 4, c.top);
    if (c.overlapBelow) WriteTable(2, 6, {V("a", 1), V("z", 1)});
    opt_.NumVersionsToKeep = c.keep;
    discardTs_ = c.discardTs;
    Open();
    ASSERT_TRUE(Compact(4).ok());
    EXPECT_TRUE(lc_->level(4).tables().empty());
    EXPECT_EQ(Level(5), c.want);
  }
  // The dropped value-log pointer of the first case was counted: the
  // stats are the last case's, so run the first again.
  TearDown();
  SetUp();
  WriteTable(1, 4, cases[0].top);
  discardTs_ = 8;
  Open();
  ASSERT_TRUE(Compact(4).ok());
  EXPECT_EQ(discarded_, (std::map<uint32_t, int64_t>{{3, 100}}));
}

TEST_F(CompactionTest, VersionsOfAKeyWithItsDiscardBitCountAsStale) {
  WriteTable(1, 4, {V("a", 9, "newest", bitDiscardEarlierVersions), V("a", 5, "older"), V("b", 1)});
  discardTs_ = 10;
  opt_.NumVersionsToKeep = 2;
  Open();
  ASSERT_TRUE(Compact(4).ok());
  EXPECT_EQ(Level(5),
            (std::vector<Version>{V("a", 9, "newest", bitDiscardEarlierVersions), V("b", 1)}));
  std::vector<TableInfo> info = lc_->getTableInfo();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_GT(info[0].StaleDataSize, 0u) << "the key's written version counts as stale";
}

TEST_F(CompactionTest, DroppedPrefixesVanishAtEveryLevelAndVersion) {
  // Level 0 (two tables), level 3 (a table wholly inside the prefix and one
  // beside it) and level 6.
  WriteTable(1, 0, {V("pa", 20), V("q", 20)});
  WriteTable(2, 0, {V("pb", 21), V("r", 21)});
  WriteTable(3, 3, {V("pa", 5), V("pc", 5)});
  WriteTable(4, 3, {V("s", 5), V("t", 5)});
  WriteTable(5, 6, {V("a", 1), V("pz", 1), V("zz", 1)});
  opt_.NumCompactors = 0;
  Open();
  ASSERT_TRUE(lc_->dropPrefixes({"p"}).ok());
  std::vector<Version> all;
  for (int l = 0; l < lc_->maxLevels(); ++l) {
    for (const Version& v : Level(l)) all.push_back(v);
  }
  for (const Version& v : all) EXPECT_FALSE(v.key.starts_with("p")) << v;
  std::set<std::string> keys;
  for (const Version& v : all) keys.insert(v.key);
  EXPECT_EQ(keys, (std::set<std::string>{"a", "q", "r", "s", "t", "zz"}));
  EXPECT_TRUE(lc_->level(0).tables().empty()) << "level 0 went into the base level";
  EXPECT_TRUE(lc_->validate().ok());
}

TEST_F(CompactionTest, ContainsPrefix) {
  WriteTable(1, 1, {V("apple", 1), V("banana", 1), V("cherry", 1)});
  Open();
  table::TableRef t = lc_->level(1).tables()[0];
  EXPECT_TRUE(containsPrefix(*t, "app")) << "the smallest key";
  EXPECT_TRUE(containsPrefix(*t, "ban")) << "found by a seek";
  EXPECT_TRUE(containsPrefix(*t, "cher")) << "the biggest key";
  EXPECT_FALSE(containsPrefix(*t, "bb")) << "between keys, none starting with it";
  EXPECT_FALSE(containsPrefix(*t, "aa")) << "before the smallest key";
  EXPECT_FALSE(containsPrefix(*t, "d")) << "after the biggest key";
}

TEST_F(CompactionTest, ACompactionThatDropsEverythingOnlyDeletes) {
  WriteTable(1, 4, {V("a", 7, "", bitDelete), V("a", 5)});
  WriteTable(2, 5, {V("a", 3), V("a", 2)});
  discardTs_ = 10;
  Open();
  const int64_t before = mf_.file->state().Deletions;
  ASSERT_TRUE(Compact(4).ok());
  EXPECT_TRUE(lc_->level(4).tables().empty());
  EXPECT_TRUE(lc_->level(5).tables().empty());
  Manifest m = mf_.file->state();
  EXPECT_TRUE(m.Tables.empty());
  EXPECT_EQ(m.Deletions - before, 2);
  EXPECT_FALSE(AllFiles().contains("000001.sst"));
  EXPECT_FALSE(AllFiles().contains("000002.sst"));
}

TEST_F(CompactionTest, LevelZeroIntoLevelZeroWritesOneTableInPlace) {
  for (uint64_t id = 1; id <= 5; ++id) WriteRange(id, 0, 0, 2000, id);
  WriteRange(6, 0, 0, 10, 6);  // young: ends the run
  for (uint64_t id = 1; id <= 5; ++id) SetAge(id, std::chrono::seconds(60));
  discardTs_ = 0;
  Open();
  // Only compactor 0 merges level 0 into itself; an adjusted score
  // between 0 and 1 keeps level 0 out of the base level.
  EXPECT_TRUE(Is(Compact(0, 0.5, /*compactorId=*/1), errFillTables));
  ASSERT_TRUE(Compact(0, 0.5, /*compactorId=*/0).ok());
  std::vector<uint64_t> ids = Ids(0);
  ASSERT_EQ(ids.size(), 2u) << "one table for the five, and the young one";
  EXPECT_GT(ids[0], 6u) << "the new table";
  EXPECT_EQ(ids[1], 6u) << "the new table sits where the oldest data was";
  EXPECT_EQ(Level(0).size(), 5u * 2001 + 11);
  Reopen();
  EXPECT_EQ(Ids(0), ids) << "the order of level 0 survives a reopen";
}

// A level-0-to-level-0 run whose output passes the largest table allowed
// (4 GiB; here the limit is lowered to 16 KiB) comes out as several tables
// with disjoint key ranges, which take the run's place together.
TEST_F(CompactionTest, LevelZeroIntoLevelZeroBeyondOneTableWritesSeveralInPlace) {
  for (uint64_t id = 1; id <= 4; ++id) WriteRange(id, 0, 0, 2000, id);
  WriteRange(5, 0, 0, 10, 5);
  Open();
  compactDef cd;
  cd.compactorId = 0;
  cd.t = lc_->levelTargets();
  cd.t.fileSz[0] = 16 << 10;
  cd.thisLevel = cd.nextLevel = &lc_->level(0);
  const std::vector<table::TableRef> l0 = lc_->level(0).tables();
  cd.top.assign(l0.begin(), l0.begin() + 4);
  cd.thisRange = infRange();
  ASSERT_TRUE(levelsControllerTestPeer::runCompactDef(*lc_, cd).ok());
  cd.top.clear();
  const std::vector<uint64_t> ids = Ids(0);
  ASSERT_GT(ids.size(), 2u) << "several tables for the four";
  EXPECT_EQ(ids.back(), 5u) << "before the newer table";
  EXPECT_EQ(Level(0).size(), 4u * 2001 + 11);
  EXPECT_TRUE(lc_->validate().ok());
  Reopen();
  EXPECT_EQ(Ids(0), ids) << "the order of level 0 survives a reopen";
}

// A newer level-0 table holding a deletion must never reach a lower level
// before an older table holding the version it deletes. Tables 1-4 (old)
// hold a@1; table 5 (young) deletes a; table 6 (young) holds keys beside
// them. Level 0 into level 0 merges 1-4; then level 0 moves down.
TEST_F(CompactionTest, ADeletionNeverOvertakesWhatItDeletes) {
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "after reopen" : "in memory");
    TearDown();
    SetUp();
    for (uint64_t id = 1; id <= 4; ++id) {
      WriteTable(id, 0, {V("a", id), V("m" + std::to_string(id), id), V("z", id)});
      SetAge(id, std::chrono::seconds(60));
    }
    WriteTable(5, 0, {V("a", 10, "", bitDelete)});
    WriteTable(6, 0, {V("x", 11), V("y", 11)});
    discardTs_ = 100;
    Open();
    ASSERT_TRUE(Compact(0, 0.5, /*compactorId=*/0).ok());
    if (reopen) Reopen();
    // Down, as often as level 0 has something to give.
    while (!lc_->level(0).tables().empty()) ASSERT_TRUE(Compact(0).ok());
    for (int l = 1; l < lc_->maxLevels(); ++l) {
      for (const Version& v : Level(l)) EXPECT_NE(v.key, "a") << "level " << l << ": " << v;
    }
    auto got = lc_->get(y::KeyWithTs("a", 200), foundValue{}, 0);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->found);
  }
}

// Level 0 never compacts under older data: with an empty last level the
// base would be level 6, but level 3 still holds an older version of "a".
// Had the marker gone to level 6, a later compaction of level 6 (which
// looks only down for older versions) would drop it and "a" would be back.
// The base is level 3, where the marker meets the version it deletes.
TEST_F(CompactionTest, LevelZeroNeverCompactsUnderOlderData) {
  WriteTable(1, 3, {V("a", 5), V("b", 5)});
  WriteTable(2, 0, {V("a", 7, "", bitDelete)});
  discardTs_ = 10;
  Open();
  ASSERT_EQ(lc_->levelTargets().baseLevel, 3);
  ASSERT_TRUE(Compact(0).ok());
  EXPECT_EQ(Level(3), std::vector<Version>{V("b", 5)});
  EXPECT_TRUE(Level(6).empty());
  auto got = lc_->get(y::KeyWithTs("a", 200), foundValue{}, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->found) << "a is deleted, not back at version 5";
}

// Once a marker lies below older data, every later compaction that holds
// it must keep it, not only the one that put it there. Level 6 holds the
// marker a@7 in a table reaching to z; the older a@5 lies above, on level
// 3 or beside the compacted table on level 5. Compacting x's level-5 table
// into level 6 rewrites a's table without a@5. Once a@5 itself comes down
// and meets the marker, both go.
TEST_F(CompactionTest, AMarkerBelowOlderDataStaysInLaterCompactions) {
  for (int oldLevel : {3, 5}) {
    SCOPED_TRACE(fmt::format("a@5 on level {}", oldLevel));
    TearDown();
    SetUp();
    WriteTable(1, oldLevel, {V("a", 5)});
    WriteTable(2, 5, {V("x", 4)});
    WriteTable(3, 6, {V("a", 7, "", bitDelete), V("z", 2)});
    discardTs_ = 10;
    Open();
    ASSERT_TRUE(Compact(5).ok());  // the oldest table of level 5 first: x's
    const std::vector<uint64_t> left =
        oldLevel == 5 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{};
    ASSERT_EQ(Ids(5), left) << "x's table went down, a@5's stayed";
    EXPECT_EQ(Level(6), (std::vector<Version>{V("a", 7, "", bitDelete), V("x", 4), V("z", 2)}));
    auto got = lc_->get(y::KeyWithTs("a", 200), foundValue{}, 0);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->found && (got->Meta & bitDelete)) << "a is deleted, not back at version 5";

    for (int l = oldLevel; l < 6; ++l) ASSERT_TRUE(Compact(l).ok()) << "level " << l;
    EXPECT_EQ(Level(6), (std::vector<Version>{V("x", 4), V("z", 2)}));
    got = lc_->get(y::KeyWithTs("a", 200), foundValue{}, 0);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->found);
  }
}

// A compaction claims on its next level every key it may write there, not
// only the range of the tables it replaces: level 0 (a..z) into level 6,
// whose one table holds m..n, writes a..z. A compaction of level 5 (b..c)
// into level 6 must wait, or the level would get two overlapping tables.
TEST_F(CompactionTest, ACompactionClaimsEveryKeyItWritesIntoTheNextLevel) {
  WriteTable(1, 0, {V("a", 9), V("z", 9)});
  WriteTable(2, 5, {V("b", 3), V("c", 3)});
  WriteTable(3, 6, {V("m", 1), V("n", 1)});
  Open();
  compactDef intoSix;
  intoSix.thisLevel = &lc_->level(0);
  intoSix.nextLevel = &lc_->level(6);
  intoSix.top = lc_->level(0).tables();
  intoSix.bot = lc_->level(6).tables();
  intoSix.thisRange = getKeyRange(intoSix.top);
  intoSix.nextRange = getKeyRange(intoSix.bot);
  compactDef fiveIntoSix;
  fiveIntoSix.thisLevel = &lc_->level(5);
  fiveIntoSix.nextLevel = &lc_->level(6);
  fiveIntoSix.top = lc_->level(5).tables();
  fiveIntoSix.thisRange = getKeyRange(fiveIntoSix.top);
  fiveIntoSix.nextRange = fiveIntoSix.thisRange;  // nothing of level 6 overlaps b..c
  compactStatus cs(lc_->maxLevels());
  ASSERT_TRUE(cs.compareAndAdd(intoSix.registration()));
  EXPECT_FALSE(cs.compareAndAdd(fiveIntoSix.registration()));
  cs.remove(intoSix.registration());
  EXPECT_TRUE(cs.compareAndAdd(fiveIntoSix.registration())) << "released in full";
}

TEST_F(CompactionTest, SplitsOfTenBottomTables) {
  std::vector<table::TableRef> bot;
  for (uint64_t id = 1; id <= 10; ++id) WriteRange(id, 1, int(id) * 10, int(id) * 10 + 5, 1);
  Open();
  bot = lc_->level(1).tables();
  keyRange thisRange{y::KeyWithTs("k0000", UINT64_MAX), y::KeyWithTs("k0050", 0), false};
  std::vector<keyRange> splits = splitsFor(thisRange, getKeyRange(bot), bot);
  ASSERT_EQ(splits.size(), 4u) << "width 3: after tables 2, 5 and 8, then to the end";
  EXPECT_EQ(splits[0].left, thisRange.left);
  EXPECT_EQ(splits[0].right, y::KeyWithTs("k0035", 0));
  EXPECT_EQ(splits[1].left, splits[0].right);
  EXPECT_EQ(splits[1].right, y::KeyWithTs("k0065", 0));
  EXPECT_EQ(splits[2].right, y::KeyWithTs("k0095", 0));
  EXPECT_TRUE(splits[3].right.empty());
  EXPECT_EQ(splitsFor(thisRange, thisRange, {bot[0], bot[1], bot[2]}).size(), 1u);
  EXPECT_TRUE(splitsFor(thisRange, thisRange, {}).empty());
}

TEST(KeyRangeTest, OverlapExtendAndText) {
  keyRange ab{y::KeyWithTs("a", UINT64_MAX), y::KeyWithTs("b", 0), false};
  keyRange cd{y::KeyWithTs("c", UINT64_MAX), y::KeyWithTs("d", 0), false};
  keyRange bc{y::KeyWithTs("b", UINT64_MAX), y::KeyWithTs("c", 0), false};
  EXPECT_FALSE(ab.overlapsWith(cd));
  EXPECT_TRUE(ab.overlapsWith(bc));
  EXPECT_TRUE(bc.overlapsWith(cd));
  EXPECT_TRUE(keyRange{}.overlapsWith(ab)) << "an empty range asking overlaps everything";
  EXPECT_FALSE(ab.overlapsWith(keyRange{})) << "nothing overlaps an empty range";
  EXPECT_TRUE(infRange().overlapsWith(ab));
  EXPECT_TRUE(ab.overlapsWith(infRange()));

  keyRange r;
  r.extend(cd);
  EXPECT_EQ(r, cd);
  r.extend(ab);
  EXPECT_EQ(r.left, ab.left);
  EXPECT_EQ(r.right, cd.right);
  r.extend(infRange());
  EXPECT_TRUE(r.inf);
  EXPECT_EQ((keyRange{"\x01\xab", "\xff", false}).String(), "[left=01ab, right=ff, inf=false]");
}

TEST(CompactStatusTest, RegistrationRefusesOverlapsAndUnregisters) {
  compactStatus cs(7);
  auto range = [](const char* l, const char* r) {
    return keyRange{y::KeyWithTs(l, UINT64_MAX), y::KeyWithTs(r, 0), false};
  };
  compactRegistration a{.thisLevel = 1,
                        .nextLevel = 2,
                        .thisRange = range("a", "c"),
                        .nextRange = range("a", "e"),
                        .thisSize = 100,
                        .tableIDs = {1, 2}};
  ASSERT_TRUE(cs.compareAndAdd(a));
  EXPECT_EQ(cs.delSize(1), 100);
  EXPECT_TRUE(cs.inFlight(1));
  compactRegistration sameLevel = a;
  sameLevel.thisRange = range("b", "b");
  sameLevel.nextRange = range("x", "y");
  sameLevel.tableIDs = {3};
  EXPECT_FALSE(cs.compareAndAdd(sameLevel)) << "overlaps on this level";
  compactRegistration nextOverlap{.thisLevel = 2,
                                  .nextLevel = 3,
                                  .thisRange = range("d", "d"),
                                  .nextRange = range("d", "d"),
                                  .tableIDs = {4}};
  EXPECT_FALSE(cs.compareAndAdd(nextOverlap)) << "level 2's registered range holds d";
  nextOverlap.thisRange = nextOverlap.nextRange = range("f", "g");
  EXPECT_TRUE(cs.compareAndAdd(nextOverlap));
  cs.remove(a);
  EXPECT_EQ(cs.delSize(1), 0);
  EXPECT_FALSE(cs.inFlight(1));
  EXPECT_TRUE(cs.compareAndAdd(sameLevel));

  // Within the last level a compaction registers two ranges; both go.
  compactRegistration last{.thisLevel = 6,
                           .nextLevel = 6,
                           .thisRange = range("a", "b"),
                           .nextRange = range("a", "h"),
                           .tableIDs = {7, 8}};
  ASSERT_TRUE(cs.compareAndAdd(last));
  cs.remove(last);
  EXPECT_FALSE(cs.overlapsWith(6, range("a", "z")));
}

// A damaged block fails the compaction, whatever the tables' verification
// mode: without a check, a flipped byte in a value would be written into
// the new table under a fresh, valid checksum, and never be found again.
TEST_F(CompactionTest, ADamagedSourceFailsTheCompactionAndChangesNothing) {
  for (auto mode : {options::ChecksumVerificationMode::OnBlockRead,
                    options::ChecksumVerificationMode::NoVerification}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TearDown();
    SetUp();
    chkMode_ = mode;
    ExpectADamagedSourceFailsTheCompaction();
  }
}

void CompactionTest::ExpectADamagedSourceFailsTheCompaction() {
  std::vector<Version> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back(V(fmt::format("k{:05}", i), 5, std::string(40, 'v')));
  WriteTable(1, 4, many);
  WriteRange(2, 5, 0, 100, 3);
  // A byte of a value in the middle of the first table's data blocks: the
  // block still decodes, only its checksum tells.
  const std::string path = table::NewFilename(1, Dir());
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t value = bytes.find(std::string(40, 'v'), 40000);
  ASSERT_NE(value, std::string::npos);
  CorruptByte(path, value + 20, 0x01);
  Open();
  const std::set<std::string> files = AllFiles();
  const Manifest before = mf_.file->state();
  const std::vector<uint64_t> l4 = Ids(4), l5 = Ids(5);
  Status s = Compact(4);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("while running compactions for"), std::string::npos) << s;
  EXPECT_EQ(AllFiles(), files) << "no new file stays behind";
  EXPECT_EQ(mf_.file->state().Tables.size(), before.Tables.size());
  EXPECT_EQ(mf_.file->state().Creations, before.Creations);
  EXPECT_EQ(Ids(4), l4);
  EXPECT_EQ(Ids(5), l5);
}

// The value-log bytes a compaction drops count only once it took effect:
// a compaction that fails (here on a damaged block after many dropped
// versions) reports nothing, or collection would rewrite the same files
// again and again while it failed every tick.
TEST_F(CompactionTest, AFailedCompactionCountsNoDiscardedBytes) {
  std::vector<Version> versions;
  for (int i = 0; i < 3000; ++i) {
    const std::string k = fmt::format("k{:05}", i);
    versions.push_back(V(k, 7, std::string(40, 'v')));
    versions.push_back(V(k, 5, Pointer(3, 100), bitValuePointer));
  }
  WriteTable(1, 4, versions);
  discardTs_ = 10;
  const uint64_t size = fs::file_size(table::NewFilename(1, Dir()));
  CorruptByte(table::NewFilename(1, Dir()), size * 3 / 4, 0xee);
  Open();
  ASSERT_FALSE(Compact(4).ok());
  EXPECT_TRUE(discarded_.empty()) << discarded_.begin()->second << " bytes counted";
  EXPECT_EQ(Ids(4), std::vector<uint64_t>{1});
}

TEST_F(CompactionTest, LastLevelTablesAreRewrittenForTheirStaleData) {
  // A last-level table of 10 MiB of stale data: rewritten once it is old
  // enough and wholly below the discard timestamp.
  std::vector<Version> stale;
  for (int i = 0; i < 36000; ++i)
    stale.push_back(V(fmt::format("k{:06}", i), 2, std::string(300, 'x')));
  WriteTable(1, 6, stale, /*stale=*/true);
  discardTs_ = 10;
  Open();
  ASSERT_GE(lc_->level(6).getTotalStaleSize(), int64_t{10} << 20);
  compactionPriority p;
  p.level = 6;
  EXPECT_TRUE(Is(lc_->doCompact(2, p), errFillTables)) << "younger than an hour";
  SetAge(1, std::chrono::hours(2));
  Reopen();
  discardTs_ = 1;
  EXPECT_TRUE(Is(lc_->doCompact(2, p), errFillTables)) << "above the discard timestamp";
  discardTs_ = 10;
  ASSERT_TRUE(lc_->doCompact(2, p).ok());
  EXPECT_EQ(lc_->level(6).numTables() > 0, true);
  EXPECT_TRUE(lc_->validate().ok());
}

}  // namespace
}  // namespace fendra
