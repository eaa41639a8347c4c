/*
 * Checks that engine settings and shared objects arrive unchanged in the table options, and that
 * the data key follows the registry's encryption setting. The first test uses no registry and
 * compares field by field; the second runs a real in-memory registry with and without a master
 * key.
 */
#include "fendra/build_table_options.h"

#include <gtest/gtest.h>

#include "fendra/table/table.h"

namespace fendra {
namespace {

TEST(BuildTableOptionsTest, CopiesTheEngineSettingsAndSharedPieces) {
  Options opt = DefaultOptions("")
                    .WithReadOnly(true)
                    .WithMetricsEnabled(false)
                    .WithBaseTableSize(3 << 20)
                    .WithChecksumVerificationMode(options::ChecksumVerificationMode::OnBlockRead)
                    .WithBloomFalsePositive(0.001)
                    .WithBlockSize(8192)
                    .WithCompression(options::CompressionType::ZSTD)
                    .WithZSTDCompressionLevel(7);
  // Real objects rather than nulls, so the pointer comparisons below prove that the options share
  // these very instances.
  auto blocks = table::NewBlockCache(1 << 20);
  auto indexes = table::NewIndexCache(1 << 20);
  auto pool = std::make_shared<y::AllocatorPool>(8);
  table::Options t = *buildTableOptions(opt, nullptr, blocks, indexes, pool);
  EXPECT_TRUE(t.ReadOnly);
  EXPECT_FALSE(t.MetricsEnabled);
  // BaseTableSize is passed through unscaled: 3 << 20 is 3145728 bytes on both sides.
  EXPECT_EQ(t.TableSize, 3u << 20);
  EXPECT_EQ(t.tableCapacity, 0u);
  EXPECT_EQ(t.ChkMode, options::ChecksumVerificationMode::OnBlockRead);
  EXPECT_EQ(t.BloomFalsePositive, 0.001);
  EXPECT_EQ(t.BlockSize, 8192);
  EXPECT_EQ(t.Compression, options::CompressionType::ZSTD);
  EXPECT_EQ(t.ZSTDCompressionLevel, 7);
  EXPECT_EQ(t.DataKey, nullptr);
  EXPECT_EQ(t.BlockCache, blocks);
  EXPECT_EQ(t.IndexCache, indexes);
  EXPECT_EQ(t.AllocPool, pool);
}

TEST(BuildTableOptionsTest, DataKeyComesFromTheRegistry) {
  for (std::string master : {std::string(), std::string(32, 'k')}) {
    // The registry and the engine options get the same master key in each pass, so both agree on
    // whether encryption is on.
    KeyRegistryOptions ko;
    ko.InMemory = true;
    ko.EncryptionKey = master;
    auto reg = OpenKeyRegistry(ko);
    ASSERT_TRUE(reg.ok()) << reg.status();
    Options opt = DefaultOptions("").WithInMemory(true).WithEncryptionKey(master);
    table::Options t = *buildTableOptions(opt, reg->get(), nullptr, nullptr, nullptr);
    if (master.empty()) {
      EXPECT_EQ(t.DataKey, nullptr);
    } else {
      // This one is an ASSERT because the next line dereferences the key.
      ASSERT_NE(t.DataKey, nullptr);
      // The generated data key is as long as the master key, here 32 bytes.
      EXPECT_EQ(t.DataKey->data().size(), master.size());
      // The same key until it is due for rotation.
      EXPECT_EQ(buildTableOptions(opt, reg->get(), nullptr, nullptr, nullptr)->DataKey, t.DataKey);
    }
  }
}

}  // namespace
}  // namespace fendra
