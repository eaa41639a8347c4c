/*
 * Checks that the table list kept in MANIFEST survives reopening, refused changes, torn writes, a
 * full disk, damaged bytes and rewriting. Tests mostly open the log in a temporary directory,
 * append change sets with addChanges, close, and open again to compare the bytes on disk with
 * memory. Two views matter: m->manifest is what the open found, while m->file->state() is the file
 * object's own copy, which moves with each accepted append. The last two tests leave the fixture's
 * file system aside: one runs in memory, the other applies changes to a bare Manifest.
 */
#include "fendra/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fendra/testing/faulty_fs.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;
using fendrapb4::ManifestChange;
using options::CompressionType;

// Each Open in a test goes through the same fs_, so a fault planted there reaches the manifest's
// own writes, and a reopen sees what the earlier open left in the directory.
class ManifestTest : public testutil::TempDirTest {
 protected:
  std::string Path() const { return TempDir::Path("MANIFEST"); }

  // The default threshold lies far above the number of deletions in these tests, so a rewrite
  // happens only where a test passes a lower one.
  StatusOr<OpenedManifest> Open(bool readOnly = false, uint16_t magic = 0, int threshold = 10000) {
    return helpOpenOrCreateManifestFile(&fs_, Dir(), readOnly, magic, threshold);
  }

  std::string Contents() const { return TempDir::Contents("MANIFEST"); }
  void WriteContents(const std::string& s) { WriteFile("MANIFEST", s); }

  testutil::FaultyFileSystem fs_;
};

TEST_F(ManifestTest, FreshManifestIsSixteenBytes) {
  auto m = Open();
  ASSERT_TRUE(m.ok()) << m.status();
  // Four letters, a two-byte external magic of 0 and a two-byte version of 8, then one record
  // header with length 0 and checksum 0. The explicit 16 is needed because the literal holds NUL
  // bytes, at which a plain C string would end.
  EXPECT_EQ(Contents(), std::string("Fndr\0\0\0\x08\0\0\0\0\0\0\0\0", 16));
  EXPECT_TRUE(m->manifest.Tables.empty());
  EXPECT_FALSE(fs::exists(dir() / "MANIFEST-REWRITE"));
  ASSERT_TRUE(m->file->close().ok());
}

TEST_F(ManifestTest, ChangesReplayAfterReopen) {
  {
    auto m = Open();
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->file
                    ->addChanges({newCreateChange(1, 0, 0, CompressionType::Snappy),
                                  newCreateChange(2, 1, 5, CompressionType::ZSTD)})
                    .ok());
    ASSERT_TRUE(
        m->file->addChanges({newDeleteChange(1), newCreateChange(3, 0, 0, CompressionType::None)})
            .ok());
    ASSERT_TRUE(m->file->close().ok());
  }
  auto m = Open();
  ASSERT_TRUE(m.ok()) << m.status();
  const Manifest& got = m->manifest;
  ASSERT_EQ(got.Tables.size(), 2u);
  EXPECT_EQ(got.Tables.at(2).Level, 1);
  EXPECT_EQ(got.Tables.at(2).KeyID, 5u);
  EXPECT_EQ(got.Tables.at(2).Compression, CompressionType::ZSTD);
  // Table 1 was also on level 0, so its delete must clear the level's set as well as the Tables
  // map.
  EXPECT_EQ(got.Levels.at(0).Tables, std::set<uint64_t>({3}));
  // Replay counts operations, not live tables: creates of 1, 2 and 3, and one delete.
  EXPECT_EQ(got.Creations, 3);
  EXPECT_EQ(got.Deletions, 1);
  // The file's own copy is a clone.
  EXPECT_EQ(m->file->state().Creations, 2);
  // The clone counts the two live tables as creations and starts again with no deletions.
  EXPECT_EQ(m->file->state().Deletions, 0);
}

TEST_F(ManifestTest, InconsistentChangesAreRefusedAndChangeNothing) {
  auto m = Open();
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->file->addChanges({newCreateChange(7, 0, 0, CompressionType::None)}).ok());
  size_t size = Contents().size();
  // Ids are unique across levels: asking for level 1 does not make a second table 7 acceptable.
  EXPECT_EQ(m->file->addChanges({newCreateChange(7, 1, 0, CompressionType::None)}).message(),
            "MANIFEST invalid, table 7 exists");
  EXPECT_EQ(m->file->addChanges({newDeleteChange(8)}).message(),
            "MANIFEST removes non-existing table 8");
  // A set whose second change fails leaves even its first change unapplied.
  EXPECT_FALSE(m->file->addChanges({newDeleteChange(7), newDeleteChange(7)}).ok());
  // The first delete of 7 was valid by itself, so finding the table still here shows that a set is
  // applied whole or not at all.
  EXPECT_EQ(m->file->state().Tables.size(), 1u);
  EXPECT_EQ(Contents().size(), size) << "nothing written";
  ManifestChange bad;
  bad.set_op(static_cast<ManifestChange::Operation>(5));
  Manifest plain;
  EXPECT_EQ(applyManifestChange(plain, bad).message(),
            "MANIFEST file has invalid manifestChange op");
}

TEST_F(ManifestTest, TornTailIsCutOnReadWriteOpenAndKeptReadOnly) {
  {
    auto m = Open();
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->file->addChanges({newCreateChange(1, 0, 0, CompressionType::None)}).ok());
    ASSERT_TRUE(m->file->addChanges({newCreateChange(2, 0, 0, CompressionType::None)}).ok());
    ASSERT_TRUE(m->file->close().ok());
  }
  const size_t whole = Contents().size();
  // The cut falls inside table 2's record, leaving table 1's record whole before it.
  fs::resize_file(Path(), whole - 3);  // the last record loses its final bytes
  {
    auto ro = Open(/*readOnly=*/true);
    ASSERT_TRUE(ro.ok()) << ro.status();
    EXPECT_EQ(ro->manifest.Tables.size(), 1u);
    EXPECT_EQ(fs::file_size(Path()), whole - 3) << "read-only never writes";
  }
  {
    auto rw = Open();
    ASSERT_TRUE(rw.ok()) << rw.status();
    EXPECT_EQ(rw->manifest.Tables.size(), 1u);
    size_t cut = fs::file_size(Path());
    // The file shrinks further because the remains of the torn record go too, back to the end of
    // the last whole record.
    EXPECT_LT(cut, whole - 3);
    // Had the torn bytes stayed, this record would land behind them and replay could not reach
    // table 9.
    ASSERT_TRUE(rw->file->addChanges({newCreateChange(9, 0, 0, CompressionType::None)}).ok());
    ASSERT_TRUE(rw->file->close().ok());
  }
  auto again = Open();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->manifest.Tables.size(), 2u) << "the appended record follows the cut directly";
  EXPECT_TRUE(again->manifest.Tables.contains(9));
}

// A full disk part-way through a record: the failed append is cut back
// off, memory does not change, and the next append lands cleanly.
TEST_F(ManifestTest, FailedAppendLeavesFileAndStateAsTheyWere) {
  auto m = Open();
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->file->addChanges({newCreateChange(1, 0, 0, CompressionType::None)}).ok());
  const std::string before = Contents();

  fs_.AddFault({.op = testutil::FsOp::kWrite,
                .path = "MANIFEST",
                .err = ENOSPC,
                .shortWrite = true});  // room for part of the next record only
  Status s = m->file->addChanges({newCreateChange(2, 0, 0, CompressionType::None)});
  EXPECT_NE(s.message().find("MANIFEST"), std::string::npos) << s;

  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Contents(), before) << "the torn record is cut off";
  EXPECT_FALSE(m->file->state().Tables.contains(2)) << "memory follows the file";
  ASSERT_TRUE(m->file->addChanges({newCreateChange(3, 0, 0, CompressionType::None)}).ok());
  ASSERT_TRUE(m->file->close().ok());
  auto again = Open();
  ASSERT_TRUE(again.ok()) << again.status();
  // Tables 1 and 3. Bytes left over from table 2's record would stand before table 3's and spoil
  // the replay.
  EXPECT_EQ(again->manifest.Tables.size(), 2u);
  EXPECT_TRUE(again->manifest.Tables.contains(3));
}

TEST_F(ManifestTest, DamagedHeadersAndRecords) {
  std::string header("Fndr\0\0\0\x08", 8);
  // A record is a big-endian payload length, a big-endian CRC32C and the payload. The checksum is
  // a parameter so that a case can pass a wrong one.
  auto record = [](const std::string& payload, uint32_t crc) {
    std::string r(8, '\0');
    y::PutUint32BE(r.data(), static_cast<uint32_t>(payload.size()));
    y::PutUint32BE(r.data() + 4, crc);
    return r + payload;
  };
  fendrapb4::ManifestChangeSet set;
  *set.add_changes() = newCreateChange(1, 0, 0, CompressionType::None);
  std::string payload = set.SerializeAsString();
  std::string good = record(payload, y::crc32c::Value(payload));
  std::string huge(8, '\0');
  // The length claims 1073741824 bytes in a file of 16, the header plus this record header. Unlike
  // a torn tail, whose length would still fit the file size, this is an error.
  y::PutUint32BE(huge.data(), 1 << 30);

  struct Case {
    const char* name;
    std::string contents;
    std::string error;
  };
  const Case cases[] = {
      {"short", "Fnd", "manifest has bad magic"},
      {"bad magic", std::string("Abcd\0\0\0\x08", 8), "manifest has bad magic"},
      {"version", std::string("Fndr\0\0\0\x07", 8),
       "manifest has unsupported version: 7 (we support 8)."},
      {"external magic", std::string("Fndr\0\x07\0\x08", 8),
       "Cannot open DB because the external magic number doesn't match. Expected: 0, version "
       "present in manifest: 7\n"},
      {"length beyond file", header + huge, "Buffer length: 1073741824 greater than file size: 16"},
      {"checksum", header + record(payload, 1) + good, "manifest has checksum mismatch"},
  };
  for (const auto& c : cases) {
    WriteContents(c.contents);
    auto m = Open();
    ASSERT_FALSE(m.ok()) << c.name;
    // Only the start of the message is compared, so text may follow it.
    EXPECT_EQ(m.status().message().substr(0, c.error.size()), c.error) << c.name;
  }
}

TEST_F(ManifestTest, RewriteWhenDeletionsDominate) {
  // A low threshold keeps the fixture small; the rule is the same at 10000.
  auto m = Open(false, 0, 10);
  ASSERT_TRUE(m.ok());
  std::vector<ManifestChange> creates;
  for (uint64_t id = 1; id <= 12; ++id)
    creates.push_back(newCreateChange(id, 0, 0, CompressionType::None));
  ASSERT_TRUE(m->file->addChanges(creates).ok());
  // Deletions 10: not above the threshold, no rewrite.
  for (uint64_t id = 1; id <= 10; ++id)
    ASSERT_TRUE(m->file->addChanges({newDeleteChange(id)}).ok());
  EXPECT_EQ(m->file->state().Deletions, 10);
  // Deletions 11 > 10 and > 10 × (12 - 11): rewrite, the change is in the snapshot.
  ASSERT_TRUE(m->file->addChanges({newDeleteChange(11)}).ok());
  Manifest state = m->file->state();
  EXPECT_EQ(state.Deletions, 0);
  EXPECT_EQ(state.Creations, 1);
  // This append must reach the rewritten file; if it went to the replaced one, table 20 would be
  // gone after the reopen.
  ASSERT_TRUE(m->file->addChanges({newCreateChange(20, 2, 0, CompressionType::None)}).ok());
  ASSERT_TRUE(m->file->close().ok());
  EXPECT_FALSE(fs::exists(dir() / "MANIFEST-REWRITE"));

  auto again = Open();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->manifest.Tables.size(), 2u);
  EXPECT_TRUE(again->manifest.Tables.contains(12));
  EXPECT_TRUE(again->manifest.Tables.contains(20));
  // Without the rewrite, replay would count 13 creations: the first twelve and table 20.
  EXPECT_EQ(again->manifest.Creations, 2) << "snapshot record plus one appended create";
}

TEST_F(ManifestTest, ReadOnlyWithoutManifestAndLostManifestBesideTables) {
  auto ro = Open(/*readOnly=*/true);
  EXPECT_EQ(ro.status().message(), "no manifest found, required for read-only db");
  EXPECT_FALSE(fs::exists(Path()));
  std::ofstream(dir() / "000001.sst") << "table";
  // A new manifest would list no tables and so disown 000001.sst, hence the open must refuse
  // rather than create one.
  auto rw = Open();
  ASSERT_FALSE(rw.ok());
  EXPECT_NE(rw.status().message().find("holds table files"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir() / "000001.sst"));
}

TEST_F(ManifestTest, InMemoryTouchesNothing) {
  Options opt = DefaultOptions("").WithInMemory(true).WithValueDir("");
  auto m = openOrCreateManifestFile(opt);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->file->addChanges({newCreateChange(1, 0, 0, CompressionType::None)}).ok());
  EXPECT_TRUE(m->file->close().ok());
}

TEST(ManifestCloneTest, CloneCountsTablesAsCreations) {
  Manifest m;
  ASSERT_TRUE(applyManifestChange(m, newCreateChange(1, 3, 2, CompressionType::ZSTD)).ok());
  ASSERT_TRUE(applyManifestChange(m, newCreateChange(2, 0, 0, CompressionType::None)).ok());
  ASSERT_TRUE(applyManifestChange(m, newDeleteChange(2)).ok());
  Manifest c = m.clone();
  EXPECT_EQ(c.Creations, 1);
  EXPECT_EQ(c.Deletions, 0);
  EXPECT_EQ(c.Tables.at(1).Level, 3);
  // A table on level 3 needs entries for levels 0 to 3, even though the lower ones are empty.
  EXPECT_EQ(c.Levels.size(), 4u);
  ManifestChange del = newDeleteChange(4);
  // Two fields, each with one tag byte and one value byte. An id of 128 or more would take a
  // longer varint.
  EXPECT_EQ(del.ByteSizeLong(), 4u) << "a delete carries only Id and Op";
}

}  // namespace
}  // namespace fendra
