#include "fendra/build_table_options.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "fendra/table/table.h"
#include "fendra/testing/temp_dir.h"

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
  auto blocks = table::NewBlockCache(1 << 20);
  auto indexes = table::NewIndexCache(1 << 20);
  auto pool = std::make_shared<y::AllocatorPool>(8);
  table::Options t = buildTableOptions(opt, blocks, indexes, pool);
  EXPECT_TRUE(t.ReadOnly);
  EXPECT_FALSE(t.MetricsEnabled);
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
    KeyRegistryOptions ko;
    ko.InMemory = true;
    ko.EncryptionKey = master;
    auto reg = OpenKeyRegistry(ko);
    ASSERT_TRUE(reg.ok()) << reg.status();
    Options opt = DefaultOptions("").WithInMemory(true).WithEncryptionKey(master);
    table::Options t = buildTableOptions(opt, nullptr, nullptr, nullptr);
    EXPECT_EQ(t.DataKey, nullptr) << "readers take each table's own key";
    ASSERT_TRUE(setLatestDataKey(t, reg->get()).ok());
    if (master.empty()) {
      EXPECT_EQ(t.DataKey, nullptr);
    } else {
      ASSERT_NE(t.DataKey, nullptr);
      EXPECT_EQ(t.DataKey->data().size(), master.size());
      // The same key until it is due for rotation.
      table::Options again = buildTableOptions(opt, nullptr, nullptr, nullptr);
      ASSERT_TRUE(setLatestDataKey(again, reg->get()).ok());
      EXPECT_EQ(again.DataKey, t.DataKey);
    }
  }
}

// A rotation whose append to the registry file fails (here: the file size
// limit, as a full disk would) is the writer's error; the process goes on.
TEST(BuildTableOptionsTest, AFailedRotationIsAnError) {
  testutil::TempDir dir;
  KeyRegistryOptions ko;
  ko.Dir = dir.Dir();
  ko.EncryptionKey = std::string(16, 'k');
  ko.EncryptionKeyRotationDuration = std::chrono::nanoseconds(0);
  auto reg = OpenKeyRegistry(ko);
  ASSERT_TRUE(reg.ok()) << reg.status();
  table::Options t = buildTableOptions(DefaultOptions(dir.Dir()), nullptr, nullptr, nullptr);
  ASSERT_TRUE(setLatestDataKey(t, reg->get()).ok());

  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit limit = old;
  limit.rlim_cur = dir.FileSize("KEYREGISTRY");  // no room for another record
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Status s = setLatestDataKey(t, reg->get());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(s.message().starts_with("cannot get the data key for a new table")) << s;
  EXPECT_EQ(t.DataKey, nullptr) << "no key for a table that must not be written";
  EXPECT_TRUE((*reg)->Close().ok());
}

}  // namespace
}  // namespace fendra
