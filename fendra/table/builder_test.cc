#include "fendra/table/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fendra/fb/table_index_generated.h"
#include "fendra/meta.h"
#include "fendra/table/bloom.h"
#include "fendra/testing/table_util.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/varint.h"

namespace fendra::table {
namespace {

using testutil::K;
using testutil::KV;
using testutil::TestOptions;

// Byte-level spelling of the fixture, independent of the builder's code.
std::string LE16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string LE32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
std::string BE32(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// A Checksum record with the default algorithm (CRC32C, so field 1 is
// absent): field 2's tag 0x10 and the varint of the CRC.
std::string ChecksumRecordOf(std::string_view data) {
  std::string s = "\x10";
  y::AppendUvarint(&s, y::crc32c::Value(data));
  return s;
}
std::string Entry(uint16_t overlap, std::string_view suffix, std::string_view value) {
  return LE16(overlap) + LE16(static_cast<uint16_t>(suffix.size())) + std::string(suffix) +
         std::string(value);
}
std::string Block(const std::vector<std::string>& entries) {
  std::string body, offsets;
  for (const std::string& e : entries) {
    offsets += LE32(static_cast<uint32_t>(body.size()));
    body += e;
  }
  body += offsets + BE32(static_cast<uint32_t>(entries.size()));
  std::string record = ChecksumRecordOf(body);
  return body + record + BE32(static_cast<uint32_t>(record.size()));
}
std::string Bytes(const flatbuffers::Vector<uint8_t>* v) {
  return v == nullptr ? "" : std::string(reinterpret_cast<const char*>(v->data()), v->size());
}

// Four entries over two 80-byte blocks, without compression or encryption.
// Block 0: apple@3 (23 bytes) and apple@1; apricot@2 would bring the
// estimate to 88 > 80, so it starts block 1 with banana@5.
TEST(BuilderGoldenTest, BlocksTailAndIndexMatchTheFixture) {
  Options opts = TestOptions(options::CompressionType::None, false,
                             options::ChecksumVerificationMode::NoVerification, 80);
  auto b = NewTableBuilder(opts);
  b->Add(K("apple", 3), KV{"", "red"}.vs(), 0);
  b->Add(K("apple", 1), KV{"", "green"}.vs(), 0);
  b->AddStaleKey(K("apricot", 2), KV{"", "", bitDelete}.vs(), 0);
  b->Add(K("banana", 5), KV{"", "yellow", 0, 7, 300}.vs(), 77);
  std::string image = b->Finish();
  b->Close();

  // apple@1 shares "apple" and the first 7 bytes of the version suffix.
  std::string block0 = Block({Entry(0, K("apple", 3), std::string("\0\0\0red", 6)),
                              Entry(12, "\xfe", std::string("\0\0\0green", 8))});
  std::string block1 = Block({Entry(0, K("apricot", 2), std::string("\x01\0\0", 3)),
                              Entry(0, K("banana", 5), std::string("\0\x07\xac\x02yellow", 10))});
  ASSERT_GT(image.size(), block0.size() + block1.size());
  EXPECT_EQ(image.substr(0, block0.size()), block0);
  EXPECT_EQ(image.substr(block0.size(), block1.size()), block1);

  // Tail: index, its big-endian length, its checksum record, that record's length.
  const size_t dataSize = block0.size() + block1.size();
  uint32_t chkLen = y::GetUint32BE(image.data() + image.size() - 4);
  std::string record = image.substr(image.size() - 4 - chkLen, chkLen);
  uint32_t indexLen = y::GetUint32BE(image.data() + image.size() - 8 - chkLen);
  ASSERT_EQ(dataSize + indexLen + 4 + chkLen + 4, image.size());
  std::string index = image.substr(dataSize, indexLen);
  EXPECT_EQ(record, ChecksumRecordOf(index));

  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(index.data()), index.size());
  ASSERT_TRUE(fb::VerifyTableIndexBuffer(verifier));
  const fb::TableIndex* ti = fb::GetTableIndex(index.data());
  ASSERT_NE(ti->Offsets(), nullptr);
  ASSERT_EQ(ti->Offsets()->size(), 2u);
  EXPECT_EQ(Bytes(ti->Offsets()->Get(0)->Key()), K("apple", 3));
  EXPECT_EQ(ti->Offsets()->Get(0)->Offset(), 0u);
  EXPECT_EQ(ti->Offsets()->Get(0)->Len(), block0.size());
  EXPECT_EQ(Bytes(ti->Offsets()->Get(1)->Key()), K("apricot", 2));
  EXPECT_EQ(ti->Offsets()->Get(1)->Offset(), block0.size());
  EXPECT_EQ(ti->Offsets()->Get(1)->Len(), block1.size());

  // Default rate 0.01 over 4 keys: 7 bits each, at least 64 bits, k = 4.
  std::string bloom(8, '\0');
  for (const char* user : {"apple", "apple", "apricot", "banana"}) {
    uint32_t h = Hash(user), delta = (h >> 17) | (h << 15);
    for (int j = 0; j < 4; ++j, h += delta) bloom[(h % 64) / 8] |= static_cast<char>(1 << (h % 8));
  }
  bloom += '\x04';
  EXPECT_EQ(Bytes(ti->BloomFilter()), bloom);
  EXPECT_EQ(ti->MaxVersion(), 5u);
  EXPECT_EQ(ti->KeyCount(), 4u);
  EXPECT_EQ(ti->UncompressedSize(), dataSize);
  // The stale entry: key + value + 8, and again key + 8 for starting a block.
  EXPECT_EQ(ti->StaleDataSize(), (15 + 0 + 8) + (15 + 8u));
  EXPECT_EQ(ti->OnDiskSize(), 77 + dataSize + indexLen);
}

// Decodes the index of an unencrypted image.
const fb::TableIndex* IndexOf(const std::string& image) {
  uint32_t chkLen = y::GetUint32BE(image.data() + image.size() - 4);
  uint32_t indexLen = y::GetUint32BE(image.data() + image.size() - 8 - chkLen);
  return fb::GetTableIndex(image.data() + image.size() - 8 - chkLen - indexLen);
}

TEST(BuilderTest, OneEntryTable) {
  std::string image = testutil::BuildImage(TestOptions(), {KV{K("k", 1), "v"}});
  const fb::TableIndex* ti = IndexOf(image);
  ASSERT_EQ(ti->Offsets()->size(), 1u);
  EXPECT_EQ(Bytes(ti->Offsets()->Get(0)->Key()), K("k", 1));
  EXPECT_EQ(ti->KeyCount(), 1u);
  ASSERT_EQ(ti->BloomFilter()->size(), 9u);
  EXPECT_EQ(ti->BloomFilter()->Get(8), 4);
  EXPECT_EQ(image.substr(0, 4), LE16(0) + LE16(9));  // overlap 0, the whole key
  EXPECT_EQ(ti->StaleDataSize(), 0u);                // only Add: absent, reads 0
}

TEST(BuilderTest, OversizedEntryGetsItsOwnBlock) {
  const std::string big(300, 'x');
  std::string image =
      testutil::BuildImage(TestOptions(options::CompressionType::None, false,
                                       options::ChecksumVerificationMode::NoVerification, 100),
                           {KV{K("a", 1), big}, KV{K("b", 1), big}, KV{K("c", 1), "small"}});
  // a fills its (empty) block alone; b finishes it and fills the next; c starts a third.
  const fb::TableIndex* ti = IndexOf(image);
  ASSERT_EQ(ti->Offsets()->size(), 3u);
  EXPECT_EQ(Bytes(ti->Offsets()->Get(1)->Key()), K("b", 1));
  EXPECT_EQ(Bytes(ti->Offsets()->Get(2)->Key()), K("c", 1));
}

TEST(BuilderTest, NoBloomFilterAtRateZero) {
  Options opts = TestOptions();
  opts.BloomFalsePositive = 0;
  const fb::TableIndex* ti = nullptr;
  std::string image = testutil::BuildImage(opts, testutil::SortedEntries(10));
  ti = IndexOf(image);
  EXPECT_EQ(ti->BloomFilter(), nullptr);
}

TEST(BuilderTest, EmptyBuilderHasNoImage) {
  auto b = NewTableBuilder(TestOptions());
  EXPECT_TRUE(b->Empty());
  EXPECT_EQ(b->Done().Size, 0u);
  b->Close();
}

TEST(BuilderTest, UncompressedStoredBlocksAreRaw) {
  std::string image = testutil::BuildImage(TestOptions(), testutil::SortedEntries(200));
  const fb::TableIndex* ti = IndexOf(image);
  uint64_t sum = 0;
  for (const auto* bo : *ti->Offsets()) sum += bo->Len();
  EXPECT_EQ(ti->UncompressedSize(), sum);
}

// With a data key every stored block and the index end in a fresh IV, so
// the same entries give different bytes each time.
TEST(BuilderTest, EncryptionUsesAFreshIVEachTime) {
  Options opts = TestOptions(options::CompressionType::Snappy, /*encrypted=*/true);
  auto entries = testutil::SortedEntries(50);
  std::string a = testutil::BuildImage(opts, entries);
  std::string b = testutil::BuildImage(opts, entries);
  // The blocks have the same lengths; the checksum records may not.
  EXPECT_NE(a.substr(0, 64), b.substr(0, 64));
  auto storedIndex = [](const std::string& img) {
    uint32_t chkLen = y::GetUint32BE(img.data() + img.size() - 4);
    uint32_t indexLen = y::GetUint32BE(img.data() + img.size() - 8 - chkLen);
    return img.substr(img.size() - 8 - chkLen - indexLen, indexLen);
  };
  std::string ia = storedIndex(a), ib = storedIndex(b);
  ASSERT_EQ(ia.size(), ib.size());
  EXPECT_NE(ia, ib);
  EXPECT_NE(ia.substr(ia.size() - 16), ib.substr(ib.size() - 16));  // the IVs
}

TEST(BuilderTest, ReachedCapacityGrowsWithTheData) {
  for (auto c : {options::CompressionType::None, options::CompressionType::ZSTD}) {
    Options opts = TestOptions(c);
    opts.TableSize = 20000;
    auto b = NewTableBuilder(opts);
    EXPECT_EQ(b->Opts().tableCapacity, 19000u);
    int added = 0;
    for (const KV& kv : testutil::SortedEntries(5000)) {
      if (b->ReachedCapacity()) break;
      b->Add(kv.key, kv.vs(), 0);
      ++added;
    }
    EXPECT_TRUE(b->ReachedCapacity()) << static_cast<int>(c);
    EXPECT_GT(added, 10);
    EXPECT_LT(added, 5000);
    b->Close();
  }
}

}  // namespace
}  // namespace fendra::table
