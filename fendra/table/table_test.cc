/*
 * Checks the table layer by building images from sorted entries, opening them from a file or from
 * memory, and reading them back through iterators, single blocks and filter queries. The fixture
 * covers the file route, while other tests hand an image straight to OpenInMemoryTable. Damage
 * tests alter bytes between building and opening, at positions worked out from the length fields
 * at the end of the image or block, so they depend on the persisted layout. Tables opened with the
 * same Options share its caches, so two that are open together need different ids.
 */
#include "fendra/table/table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fendra/fb/table_index_generated.h"
#include "fendra/table/bloom.h"
#include "fendra/table/table_iterator.h"
#include "fendra/testing/table_util.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/errors.h"
#include "fendra/y/metrics.h"

namespace fendra::table {
namespace {

namespace fs = std::filesystem;
using options::ChecksumVerificationMode;
using options::CompressionType;
using testutil::K;
using testutil::KV;
using testutil::TableHolder;
using testutil::TestOptions;

bool Contains(const Status& s, std::string_view text) {
  return s.message().find(text) != std::string::npos;
}

// Table files live in the test's own directory and are named by id, because OpenTable accepts only
// a table file name and takes the table's id from it.
class TableTest : public fendra::testutil::TempDirTest {
 protected:
  std::string Path(uint64_t id) const { return NewFilename(id, Dir()); }

  // Builds entries into table file `id` and opens it.
  StatusOr<TableRef> Create(uint64_t id, const Options& opts, const std::vector<KV>& entries) {
    auto b = testutil::Fill(opts, entries);
    auto t = Table::CreateTable(Path(id), *b);
    // CreateTable leaves the builder open, so it is closed here whether or not the creation
    // succeeded; the result is passed on for the test to judge.
    b->Close();
    return t;
  }
  // Opens an existing table file read-write, as a writable database does.
  StatusOr<TableRef> Open(uint64_t id, const Options& opts) {
    auto mf = y::MmapFile::Open(y::PosixFileSystem(), Path(id), O_RDWR, 0);
    if (!mf.ok()) return mf.status();
    // The mapping moves into OpenTable, which closes it on failure, so a refused open leaves the
    // test nothing to clean up.
    return Table::OpenTable(std::move(*mf), opts);
  }
  // Writes an image as table file `id` (for damaged images).
  void WriteImage(uint64_t id, const std::string& image) {
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the file before a later Open maps it.
    std::ofstream(Path(id), std::ios::binary | std::ios::trunc) << image;
  }
};

// Walks the whole table both ways and seeks to every 7th key both ways,
// comparing with the entries it was built from.
void ExpectSameContent(Table* t, const std::vector<KV>& want) {
  // front() and back() below are undefined on an empty vector. A failed ASSERT returns from this
  // helper only; the calling test carries on.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(t->Smallest(), want.front().key);
  EXPECT_EQ(t->Biggest(), want.back().key);
  EXPECT_EQ(t->KeyCount(), want.size());
  // The NOCACHE passes come after the caching ones and may therefore be served from blocks already
  // cached. NoCacheReadsLeaveTheCacheAlone tests the flag on a fresh table.
  for (int opt : {0, REVERSED, NOCACHE, REVERSED | NOCACHE}) {
    SCOPED_TRACE(opt);
    auto it = t->NewIterator(opt);
    bool rev = opt & REVERSED;
    size_t i = 0;
    for (it->Rewind(); it->Valid(); it->Next(), ++i) {
      // Stops an iterator that yields too many entries before want is indexed out of range. In
      // reverse with 600 entries, i = 0 maps to 599 and i = 599 to 0, while i = 600 would wrap
      // below zero.
      ASSERT_LT(i, want.size());
      const KV& kv = want[rev ? want.size() - 1 - i : i];
      ASSERT_EQ(it->Key(), kv.key);
      // The decoded value points into the current block, so it has to be compared before Next
      // moves the iterator.
      y::ValueStruct v = it->Value();
      ASSERT_EQ(v.Value, kv.value);
      ASSERT_EQ(v.UserMeta, kv.userMeta);
      ASSERT_EQ(v.ExpiresAt, kv.expiresAt);
    }
    // Valid() turns false on a read error as well as at the end, so a complete walk needs both a
    // clean status and the full count.
    EXPECT_TRUE(it->status().ok()) << it->status();
    EXPECT_EQ(i, want.size());
    for (size_t j = 0; j < want.size(); j += 7) {
      // An exact key gives the same entry in both directions: the reverse seek starts as a forward
      // one and steps back only when it did not land on the key. Seeking also restarts an iterator
      // that the walk above left at its end.
      it->Seek(want[j].key);
      ASSERT_TRUE(it->Valid());
      ASSERT_EQ(it->Key(), want[j].key);
    }
    EXPECT_TRUE(it->Close().ok());
  }
  // The filter hashes user keys, so the version is stripped first. A bloom filter may wrongly
  // admit an absent key but must not rule out a present one, which makes false the required answer
  // for all entries.
  for (const KV& kv : want) EXPECT_FALSE(t->DoesNotHave(Hash(y::ParseKey(kv.key))));
}

struct Config {
  CompressionType compression;
  bool encrypted;
  ChecksumVerificationMode mode;
};

// Gives 3 compressions x 2 encryption settings x 4 checksum modes = 24 configurations.
std::vector<Config> AllConfigs() {
  std::vector<Config> out;
  for (auto c : {CompressionType::None, CompressionType::Snappy, CompressionType::ZSTD}) {
    for (bool enc : {false, true}) {
      for (int m = 0; m <= 3; ++m)
        out.push_back({c, enc, static_cast<ChecksumVerificationMode>(m)});
    }
  }
  return out;
}

TEST_F(TableTest, RoundTripInEveryConfiguration) {
  const auto entries = testutil::SortedEntries(600);
  uint64_t id = 1;
  for (const Config& c : AllConfigs()) {
    SCOPED_TRACE(fmt::format("compression {} encrypted {} mode {}",
                             options::CompressionTypeName(c.compression), c.encrypted,
                             static_cast<int>(c.mode)));
    Options opts = TestOptions(c.compression, c.encrypted, c.mode);
    auto created = Create(id, opts, entries);
    ASSERT_TRUE(created.ok()) << created.status();
    TableHolder file(std::move(*created));
    // Enough blocks that the walks and seeks below cross block boundaries many times.
    EXPECT_GT(file->OffsetsLength(), 10);
    EXPECT_EQ(file->ID(), id);
    EXPECT_EQ(file->MaxVersion(), 9u);
    EXPECT_EQ(file->CompressionType(), c.compression);
    EXPECT_EQ(file->KeyID(), c.encrypted ? 1u : 0u);
    EXPECT_TRUE(file->VerifyChecksum().ok());
    ExpectSameContent(file.get(), entries);

    // The file table is still open and shares the caches in opts, so the in-memory twin takes an
    // id 1000 higher; with the same id, both would use the same block and index cache keys.
    auto mem = Table::OpenInMemoryTable(testutil::BuildImage(opts, entries), 1000 + id, opts);
    ASSERT_TRUE(mem.ok()) << mem.status();
    TableHolder image(std::move(*mem));
    EXPECT_TRUE(image->IsInmemory());
    ExpectSameContent(image.get(), entries);
    ++id;
  }
}

// The index lies wherever the blocks end, at any alignment in the file or
// image; its 8-byte scalars must still read right (a misaligned load is
// undefined behaviour, which the ASan+UBSan build reports).
TEST_F(TableTest, IndexAtEveryAlignment) {
  Options opts = TestOptions();
  std::set<uint64_t> seen;
  // Adding entries shifts the end of the blocks, and with it the index start, until all eight
  // remainders have turned up.
  for (int n = 1; n < 200 && seen.size() < 8; ++n) {
    const auto entries = testutil::SortedEntries(n);
    std::string image = testutil::BuildImage(opts, entries);
    // Reads the tail backwards: the last 4 bytes are the checksum length c, and the index length l
    // sits just before the checksum. With 1000 bytes, c = 6 and l = 300, the index starts at 1000
    // - 8 - 6 - 300 = 686, which is remainder 6 modulo 8.
    const uint64_t c = y::GetUint32BE(image.data() + image.size() - 4);
    const uint64_t l = y::GetUint32BE(image.data() + image.size() - 8 - c);
    // insert reports false for a remainder already seen, so one image per alignment is opened.
    if (!seen.insert((image.size() - 8 - c - l) % 8).second) continue;
    SCOPED_TRACE(n);
    auto mem = Table::OpenInMemoryTable(image, 1, opts);
    ASSERT_TRUE(mem.ok()) << mem.status();
    TableHolder h(std::move(*mem));
    ExpectSameContent(h.get(), entries);
  }
  // Fails if fewer than 200 entries did not produce all eight alignments, so a changed entry or
  // block layout cannot quietly shrink the coverage.
  EXPECT_EQ(seen.size(), 8u);
}

TEST_F(TableTest, ClosedTableReopensFromItsFile) {
  const auto entries = testutil::SortedEntries(300);
  Options opts = TestOptions(CompressionType::Snappy);
  auto t = Create(7, opts, entries);
  ASSERT_TRUE(t.ok()) << t.status();
  // Read while the table exists, since the release below frees it. Close gets no maxSz and so does
  // not truncate, which is why the file must keep exactly this size.
  uint64_t size = (*t)->Size();
  ASSERT_TRUE((*t)->Close().ok());
  ASSERT_TRUE(t->release().ok());  // frees the table; a closed table's file stays
  ASSERT_TRUE(fs::exists(Path(7)));
  EXPECT_EQ(fs::file_size(Path(7)), size);

  auto again = Open(7, opts);
  ASSERT_TRUE(again.ok()) << again.status();
  TableHolder h(std::move(*again));
  ExpectSameContent(h.get(), entries);
}

TEST_F(TableTest, FileNames) {
  struct Case {
    std::string name;
    std::optional<uint64_t> id;
  };
  // Zero padding is optional when parsing, so 42.sst and 000042.sst name the same id, and a
  // leading directory is ignored. At least one digit is required, and nothing may follow the
  // suffix.
  const Case cases[] = {
      {"000042.sst", 42},
      {"42.sst", 42},
      {"/db/dir/000042.sst", 42},
      {"1234567.sst", 1234567},
      {"000042.sst.tmp", {}},
      {"abc.sst", {}},
      {".sst", {}},
      {"-1.sst", {}},
      {"42.mem", {}},
      {"4 2.sst", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFileID(c.name), c.id) << c.name;
  EXPECT_EQ(NewFilename(42, "/db"), "/db/000042.sst");
  // Six digits is a minimum width: a seven-digit id is written whole, not cut.
  EXPECT_EQ(NewFilename(1234567, "/db"), "/db/1234567.sst");
}

TEST_F(TableTest, OpenRefusals) {
  const auto entries = testutil::SortedEntries(20);
  std::string image = testutil::BuildImage(TestOptions(), entries);
  {
    // The image itself is intact, so the name alone causes the refusal.
    std::ofstream(dir() / "notatable", std::ios::binary) << image;
    auto mf = y::MmapFile::Open(y::PosixFileSystem(), (dir() / "notatable").string(), O_RDONLY, 0);
    ASSERT_TRUE(mf.ok());
    auto t = Table::OpenTable(std::move(*mf), TestOptions());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.status().message(), "Invalid filename: notatable");
  }
  {
    WriteImage(3, image);
    Options opts = TestOptions(CompressionType::Snappy);
    // The options claim Snappy for an image stored uncompressed, so getting this message also
    // shows that the block size is checked before a block is decoded.
    opts.BlockSize = 0;
    auto t = Open(3, opts);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.status().message(), "Block size cannot be zero");
  }
  {
    // An existing file is never overwritten.
    auto t = Create(3, TestOptions(), entries);
    // The creation collides with file 3 from the step above, which is still there because a failed
    // open keeps its file.
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(Contains(t.status(), "while creating table: " + Path(3))) << t.status();
  }
}

// The stored range of block i of an unencrypted image, from its index.
std::pair<uint32_t, uint32_t> BlockRange(const std::string& img, uint32_t i) {
  uint32_t chkLen = y::GetUint32BE(img.data() + img.size() - 4);
  uint32_t indexLen = y::GetUint32BE(img.data() + img.size() - 8 - chkLen);
  // The index is read in place, so the pointer is valid only while img is unchanged, and the
  // numbers are returned by value. The tail and index must still be intact, and i must be below
  // the block count.
  const auto* ti = fb::GetTableIndex(img.data() + img.size() - 8 - chkLen - indexLen);
  return {ti->Offsets()->Get(i)->Offset(), ti->Offsets()->Get(i)->Len()};
}

void FlipInIndex(std::string& img) {
  uint32_t chkLen = y::GetUint32BE(img.data() + img.size() - 4);
  // The index ends where its 4-byte length field begins, at size - 8 - chkLen; this flips the
  // tenth byte before that. With 1000 bytes and chkLen = 6, the index ends at 986 and byte 976
  // changes.
  img[img.size() - 8 - chkLen - 10] ^= 0x01;
}

// Damaged files give clear errors at open or at read, as the checksum mode
// says; a block that cannot be read is an error, never the end of the table.
TEST_F(TableTest, DamagedTables) {
  const auto entries = testutil::SortedEntries(400);
  // Each case sets exactly one of openError and readError, and an expected open error ends the
  // case before any read.
  struct Case {
    const char* name;
    Config config;
    std::function<void(std::string&)> damage;
    bool otherKey;          // read with another data key
    const char* openError;  // null: the open succeeds
    const char* readError;  // null: every entry reads back
  };
  // Block 0 starts at offset 0, so half its length is already a position in the image, in the
  // middle of the block.
  auto flipInBlock0 = [](std::string& img) { img[BlockRange(img, 0).second / 2] ^= 0x01; };
  // Index damage shows at open even in mode 0, whereas damage to block 0 passes the open in modes
  // 0 and 2, where opening does not verify the blocks. With another data key the stored bytes
  // still match the index checksum, which covers the ciphertext; AES-CTR reports no error for a
  // wrong key, so the failure has to come from checking the decrypted index.
  const Case cases[] = {
      {"truncated tail",
       {CompressionType::None, false, ChecksumVerificationMode::NoVerification},
       [](std::string& img) { img.resize(img.size() - 3); },
       false,
       "== Recovering from initIndex crash ==",
       nullptr},
      {"truncated to half",
       {CompressionType::Snappy, false, ChecksumVerificationMode::NoVerification},
       [](std::string& img) { img.resize(img.size() / 2); },
       false,
       "failed to initialize table",
       nullptr},
      {"index byte flipped, mode 0",
       {CompressionType::None, false, ChecksumVerificationMode::NoVerification},
       FlipInIndex,
       false,
       "failed to verify checksum for table",
       nullptr},
      {"block byte flipped, mode 1",
       {CompressionType::None, false, ChecksumVerificationMode::OnTableRead},
       flipInBlock0,
       false,
       "failed to verify checksum",
       nullptr},
      {"block byte flipped, mode 3",
       {CompressionType::ZSTD, false, ChecksumVerificationMode::OnTableAndBlockRead},
       flipInBlock0,
       false,
       "checksum validation failed for table",
       nullptr},
      {"block byte flipped, mode 2",
       {CompressionType::None, false, ChecksumVerificationMode::OnBlockRead},
       flipInBlock0,
       false,
       nullptr,
       "checksum mismatch"},
      {"table of another key",
       {CompressionType::Snappy, true, ChecksumVerificationMode::NoVerification},
       [](std::string&) {},
       true,
       "== Recovering from initIndex crash ==",
       nullptr},
      {"checksum length out of range, mode 0",
       {CompressionType::None, false, ChecksumVerificationMode::NoVerification},
       [](std::string& img) {
         // The last 4 bytes of a raw block hold its checksum length. The new value, 4294967040,
         // exceeds any block here, so the reader must reject it by bounds alone, as mode 0 asks
         // for no block checksum.
         auto [off, len] = BlockRange(img, 0);
         y::PutUint32BE(img.data() + off + len - 4, 0xFFFFFF00);
       },
       false,
       nullptr,
       "invalid checksum length"},
      {"compressed block damaged, mode 0",
       {CompressionType::Snappy, false, ChecksumVerificationMode::NoVerification},
       // The Snappy header states the decoded length; a wrong one cannot decode.
       [](std::string& img) { img[BlockRange(img, 0).first] ^= 0x01; },
       false,
       nullptr,
       "failed to decode compressed data in file"},
      {"entry offset damaged, mode 0",
       {CompressionType::None, false, ChecksumVerificationMode::NoVerification},
       [](std::string& img) {
         // The first entry offset: a malformed block whose checksum then fails.
         auto [off, len] = BlockRange(img, 0);
         // Finds the offsets array from the block's end: with len = 200, chk = 6 and count = 4,
         // the count lies at 186 and the offsets begin at 186 - 16 = 170. Offsets are
         // little-endian, so flipping 0x40 in the first byte turns entry 0's offset from 0 into
         // 64.
         uint32_t chk = y::GetUint32BE(img.data() + off + len - 4);
         uint32_t count = y::GetUint32BE(img.data() + off + len - 8 - chk);
         img[off + len - 8 - chk - 4 * count] ^= 0x40;
       },
       false,
       nullptr,
       "corrupt block 0 of table"},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts = TestOptions(c.config.compression, c.config.encrypted, c.config.mode);
    std::string image = testutil::BuildImage(opts, entries);
    c.damage(image);
    WriteImage(id, image);
    // Swapped only after the image was built, so the table is written under one key and opened
    // under another.
    if (c.otherKey) opts.DataKey = testutil::TestDataKey(2);
    auto t = Open(id, opts);
    if (c.openError != nullptr) {
      ASSERT_FALSE(t.ok());
      EXPECT_TRUE(Contains(t.status(), c.openError)) << t.status();
      EXPECT_TRUE(fs::exists(Path(id)));  // a failed open never deletes the file
      ++id;
      continue;
    }
    ++id;
    ASSERT_TRUE(t.ok()) << t.status();
    TableHolder h(std::move(*t));
    auto it = h->NewIterator(0);
    size_t n = 0;
    for (it->Rewind(); it->Valid(); it->Next()) ++n;
    if (c.readError == nullptr) {
      EXPECT_TRUE(it->status().ok()) << it->status();
      EXPECT_EQ(n, entries.size());
    } else {
      EXPECT_TRUE(Contains(it->status(), c.readError)) << it->status();
      // The read cases all damage block 0, which Rewind loads first, so the walk stops before its
      // first entry.
      EXPECT_LT(n, entries.size());
    }
    // Close reports the release of the table reference, not the earlier read error, so it succeeds
    // in the damaged cases too.
    EXPECT_TRUE(it->Close().ok());
  }
}

// A block that verifies but is malformed was written wrong: that is fatal,
// with the entry report, never an out-of-bounds read.
TEST_F(TableTest, MalformedBlockThatVerifiesIsFatal) {
  // The threadsafe style runs the death test in a newly executed copy of the test binary instead
  // of continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Options opts = TestOptions();
  std::string image = testutil::BuildImage(opts, testutil::SortedEntries(100));
  auto [off, len] = BlockRange(image, 0);
  uint32_t chk = y::GetUint32BE(image.data() + off + len - 4);
  uint32_t count = y::GetUint32BE(image.data() + off + len - 8 - chk);
  // Point the second entry past the block, then re-seal the block's checksum.
  uint32_t dataEnd = len - 4 - chk;
  // dataEnd is the number of bytes the checksum covers: entries, offsets and count. With len =
  // 200, chk = 6 and count = 4 it is 190, the offsets start at 190 - 4 - 16 = 170, and the second
  // one is at 174.
  y::PutUint32LE(image.data() + off + dataEnd - 4 - 4 * count + 4, 0x7fff);
  fendrapb4::Checksum record;
  // Summed after the offset was changed, over everything before the record, so the block verifies
  // and only its structure is wrong.
  record.set_sum(y::crc32c::Value(std::string_view(image.data() + off, dataEnd)));
  std::string sealed = record.SerializeAsString();
  // A different sum may serialize to a different length. That would invalidate the block's
  // checksum length and move everything behind it, including the positions the index records.
  ASSERT_EQ(sealed.size(), chk) << "the re-sealed record must keep its length";
  image.replace(off + dataEnd, chk, sealed);

  auto t = Table::OpenInMemoryTable(image, 1, opts);  // the last block is intact
  ASSERT_TRUE(t.ok()) << t.status();
  TableHolder h(std::move(*t));
  // The death test's child runs the test from the start and never reaches
  // its fixture's teardown: it must not leave its directory behind.
  RemoveDir();
  // The fatal read happens in the child process, so the parent keeps its table and releases it
  // normally.
  EXPECT_DEATH(
      {
        auto b = h->block(0, false);
        (void)b;
      },
      "==== Recovered====\nTable ID: 1\nBlock ID: 0\n");
}

TEST_F(TableTest, BlockIndexBounds) {
  auto t = Table::OpenInMemoryTable(
      testutil::BuildImage(TestOptions(), testutil::SortedEntries(50)), 1, TestOptions());
  ASSERT_TRUE(t.ok());
  TableHolder h(std::move(*t));
  // Valid indexes run from 0 to OffsetsLength() - 1, so this is the first one out of range; it
  // must give an error, not end the process.
  auto b = h->block(h->OffsetsLength(), true);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(), "block out of index");
}

TEST_F(TableTest, KeySplits) {
  // Ten blocks of four entries each.
  Options opts = TestOptions(CompressionType::None, false, ChecksumVerificationMode::NoVerification,
                             /*blockSize=*/160);
  std::vector<KV> entries;
  for (int i = 0; i < 40; ++i) {
    // Keys run from a00 to a19, then b20 to b39, so at four entries a block, blocks 0 to 4 start
    // with a and blocks 5 to 9 with b.
    entries.push_back(
        KV{K(fmt::format("{}{:02d}", i < 20 ? "a" : "b", i), 1), std::string(10, 'v')});
  }
  auto t = Table::OpenInMemoryTable(testutil::BuildImage(opts, entries), 1, opts);
  ASSERT_TRUE(t.ok());
  TableHolder h(std::move(*t));
  // The expected keys below are computed from four entries per block, so another split makes the
  // rest of the test meaningless.
  ASSERT_EQ(h->OffsetsLength(), 10);
  auto base = [&](int block) { return entries[static_cast<size_t>(4 * block)].key; };
  struct Case {
    int n;
    std::string prefix;
    std::vector<std::string> want;
  };
  // For n = 3 the step is 10 / 3 = 3, which picks blocks 0, 3, 6 and 9: four keys, one more than
  // n. For n = 20 the quotient 0 is raised to 1. The prefix filters the picked blocks only, so b
  // gives 6 and 9 although block 5 also starts with b. n = 0 must return nothing without dividing
  // by it.
  const Case cases[] = {
      {3, "", {base(0), base(3), base(6), base(9)}},
      {20,
       "",
       {base(0), base(1), base(2), base(3), base(4), base(5), base(6), base(7), base(8), base(9)}},
      {3, "b", {base(6), base(9)}},
      {0, "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(h->KeySplits(c.n, c.prefix), c.want) << c.n << c.prefix;
}

// The last reference deletes the file exactly once and empties the block
// cache of the table's blocks; earlier ones change nothing.
TEST_F(TableTest, LastReferenceDeletesFileAndCachedBlocks) {
  Options opts = TestOptions(CompressionType::Snappy);
  auto t = Create(5, opts, testutil::SortedEntries(300));
  ASSERT_TRUE(t.ok()) << t.status();
  TableRef table = std::move(*t);
  EXPECT_TRUE(table->VerifyChecksum().ok());  // fills the cache
  EXPECT_EQ(static_cast<int>(opts.BlockCache->Len()), table->OffsetsLength());
  int64_t blocksBefore = NumBlocks.load();

  // With this copy and the iterator below, the table has three holders.
  TableRef second = table;
  auto it = table->NewIterator(0);
  it->Rewind();
  ASSERT_TRUE(it->Valid());
  EXPECT_TRUE(second.release().ok());
  EXPECT_TRUE(table.release().ok());  // the iterator still holds one
  EXPECT_TRUE(fs::exists(Path(5)));
  // Close lets go of the block before the table, so when the table drops its cached blocks, the
  // iterator no longer keeps one alive.
  EXPECT_TRUE(it->Close().ok());  // the last one
  EXPECT_FALSE(fs::exists(Path(5)));
  // opts still holds the cache itself, so it is empty because the table removed its blocks, not
  // because the cache went away.
  EXPECT_EQ(opts.BlockCache->Len(), 0u);
  EXPECT_LT(NumBlocks.load(), blocksBefore);
}

TEST_F(TableTest, NoCacheReadsLeaveTheCacheAlone) {
  Options opts = TestOptions(CompressionType::ZSTD);
  auto t =
      Table::OpenInMemoryTable(testutil::BuildImage(opts, testutil::SortedEntries(300)), 1, opts);
  ASSERT_TRUE(t.ok());
  TableHolder h(std::move(*t));
  auto it = h->NewIterator(NOCACHE);
  for (it->Rewind(); it->Valid(); it->Next()) {
  }
  EXPECT_TRUE(it->Close().ok());
  // Zero also shows that opening the table cached nothing, although finding the biggest key reads
  // a block.
  EXPECT_EQ(opts.BlockCache->Len(), 0u);
  it = h->NewIterator(0);
  for (it->Rewind(); it->Valid(); it->Next()) {
  }
  EXPECT_TRUE(it->Close().ok());
  EXPECT_EQ(static_cast<int>(opts.BlockCache->Len()), h->OffsetsLength());
}

TEST_F(TableTest, BloomRulesOutAbsentKeysAndCounts) {
  Options opts = TestOptions();
  auto t =
      Table::OpenInMemoryTable(testutil::BuildImage(opts, testutil::SortedEntries(1000)), 1, opts);
  ASSERT_TRUE(t.ok());
  TableHolder h(std::move(*t));
  // The counters are shared by the whole process, so the checks below compare differences, not
  // totals.
  int64_t all = metrics::NumLSMBloomHits.Get("DoesNotHave_ALL");
  int64_t hit = metrics::NumLSMBloomHits.Get("DoesNotHave_HIT");
  int ruledOut = 0;
  for (int i = 0; i < 1000; ++i) ruledOut += h->DoesNotHave(Hash("absent" + std::to_string(i)));
  // False positives are allowed, so the test demands a large majority of the 1000 absent keys, not
  // all of them.
  EXPECT_GT(ruledOut, 900);
  EXPECT_EQ(metrics::NumLSMBloomHits.Get("DoesNotHave_ALL") - all, 1000);
  // ALL grows on each query and HIT only when the filter rules the key out, so HIT must match the
  // count taken here.
  EXPECT_EQ(metrics::NumLSMBloomHits.Get("DoesNotHave_HIT") - hit, ruledOut);

  // Set before both building and opening. The new table gets id 2 because table 1 is still open on
  // the same caches.
  opts.BloomFalsePositive = 0;  // no filter: every key may be present
  auto nf =
      Table::OpenInMemoryTable(testutil::BuildImage(opts, testutil::SortedEntries(10)), 2, opts);
  ASSERT_TRUE(nf.ok());
  TableHolder g(std::move(*nf));
  EXPECT_FALSE(g->HasBloomFilter());
  EXPECT_FALSE(g->DoesNotHave(Hash("absent")));
}

TEST_F(TableTest, EncryptedTableWithOrWithoutIndexCache) {
  const auto entries = testutil::SortedEntries(300);
  for (bool withCache : {true, false}) {
    SCOPED_TRACE(withCache);
    Options opts = TestOptions(CompressionType::Snappy, /*encrypted=*/true);
    // Without an index cache the table has to keep the decrypted index itself; the content must
    // read the same either way.
    if (!withCache) opts.IndexCache = nullptr;
    auto t = Table::OpenInMemoryTable(testutil::BuildImage(opts, entries), 1, opts);
    ASSERT_TRUE(t.ok()) << t.status();
    TableHolder h(std::move(*t));
    if (withCache) {
      opts.IndexCache->Clear();  // an evicted index is decrypted again on demand
    }
    ExpectSameContent(h.get(), entries);
    // This size is not among the scalars copied at open, so asking for it goes back to the
    // decrypted index.
    EXPECT_EQ(h->StaleDataSize(), 0u);
  }
}

}  // namespace
}  // namespace fendra::table
