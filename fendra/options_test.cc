/*
 * Tests the settings record from defaults to parsed text. The first tests pin the default values,
 * the derived limits and the exact error text of checkAndSetOptions; the later ones cover the
 * copying builders and FromSuperFlag. Expected numbers and messages are written out literally, so
 * a changed default, limit or wording has to be changed here too.
 */
#include "fendra/options.h"

#include <gtest/gtest.h>

#include <functional>

namespace fendra {
namespace {

using options::CompressionType;

TEST(OptionsTest, DefaultsPassAndDeriveLimits) {
  Options opt = DefaultOptions("./db");
  EXPECT_EQ(opt.Dir, "./db");
  EXPECT_EQ(opt.ValueDir, "./db");
  EXPECT_NE(opt.Logger, nullptr);
  EXPECT_TRUE(opt.EncryptionKey.empty());
  EXPECT_EQ(opt.MemTableSize, 67108864);
  EXPECT_EQ(opt.ValueLogFileSize, 1073741823);
  // Ten days in nanoseconds: 240 hours * 3600 seconds * 1000000000.
  EXPECT_EQ(opt.EncryptionKeyRotationDuration.count(), 864000000000000);
  ASSERT_TRUE(checkAndSetOptions(opt).ok());
  // The limits are filled only by the call above: 15% of 67108864 rounded down, then that divided
  // by 96, and the smaller of 1048576 and the batch size.
  EXPECT_EQ(opt.maxBatchSize, 10066329);
  EXPECT_EQ(opt.maxBatchCount, 104857);
  EXPECT_EQ(opt.maxValueThreshold, 1048576.0);
}

// Each case alters the defaults just enough to reach one check, so the earlier checks must still
// pass for the expected text to appear.
TEST(OptionsTest, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<Options(Options)> change;
    std::string error;  // "" = accepted
  };
  // Boundary values come in pairs around a limit, such as 1048575 refused and 1048576 accepted for
  // the value log file size. Since DefaultOptions sets both directories, the accepted in-memory
  // case has to clear them.
  const Case cases[] = {
      {"one compactor", [](Options o) { return o.WithNumCompactors(1); },
       "Cannot have 1 compactor. Need at least 2"},
      {"no compactors", [](Options o) { return o.WithNumCompactors(0); }, ""},
      {"two compactors", [](Options o) { return o.WithNumCompactors(2); }, ""},
      {"in memory with dir", [](Options o) { return o.WithInMemory(true); },
       "Cannot use fendra in Disk-less mode with Dir or ValueDir set"},
      {"in memory without dirs",
       [](Options o) { return o.WithInMemory(true).WithDir("").WithValueDir(""); }, ""},
      {"percentile", [](Options o) { return o.WithVLogPercentile(1.5); },
       "vlogPercentile must be within range of 0.0-1.0"},
      {"negative percentile", [](Options o) { return o.WithVLogPercentile(-0.1); },
       "vlogPercentile must be within range of 0.0-1.0"},
      {"threshold above 1MiB", [](Options o) { return o.WithValueThreshold(1048577); },
       "Invalid ValueThreshold, must be less or equal to 1048576"},
      {"threshold above batch", [](Options o) { return o.WithMemTableSize(4194304); },
       "Valuethreshold 1048576 greater than max batch size of 629145. Either reduce "
       "opt.ValueThreshold or increase opt.BaseTableSize."},
      {"vlog file 2GiB", [](Options o) { return o.WithValueLogFileSize(2147483648); },
       "Invalid ValueLogFileSize, must be in range [1MB, 2GB)"},
      {"vlog file below 1MiB", [](Options o) { return o.WithValueLogFileSize(1048575); },
       "Invalid ValueLogFileSize, must be in range [1MB, 2GB)"},
      {"vlog file max", [](Options o) { return o.WithValueLogFileSize(2147483647); }, ""},
      {"vlog file min", [](Options o) { return o.WithValueLogFileSize(1048576); }, ""},
      {"no cache, no compression",
       [](Options o) { return o.WithCompression(CompressionType::None).WithBlockCacheSize(0); },
       ""},
      {"snappy without cache", [](Options o) { return o.WithBlockCacheSize(0); },
       "BlockCacheSize should be set since compression/encryption are enabled"},
      {"encryption without index cache",
       [](Options o) { return o.WithEncryptionKey(std::string(16, 'k')); },
       "IndexCacheSize should be set since encryption is enabled: encrypted tables are read "
       "through the index cache"},
      {"encryption with index cache",
       [](Options o) {
         // The key alone fails for want of an index cache; the default block cache already meets
         // the other encryption requirement.
         return o.WithEncryptionKey(std::string(16, 'k')).WithIndexCacheSize(1 << 20);
       },
       ""},
      {"block cache with zero block size", [](Options o) { return o.WithBlockSize(0); },
       "BlockSize must be positive when the block cache is enabled"},
      {"index cache with tiny memtable",
       [](Options o) {
         // A memtable of 19 gives a batch limit of 15 * 19 / 100 = 2, so the threshold is lowered
         // to 1 to get past the earlier check and reach the index cache one.
         return o.WithIndexCacheSize(100).WithMemTableSize(19).WithValueThreshold(1);
       },
       "MemTableSize must be at least 20 when the index cache is enabled"},
  };
  for (const auto& c : cases) {
    // Starts from fresh defaults each time, so no case sees the changes of another.
    Options opt = c.change(DefaultOptions("./db"));
    Status s = checkAndSetOptions(opt);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s;
    } else {
      EXPECT_EQ(s.message(), c.error) << c.name;
    }
  }
}

TEST(OptionsTest, ReadOnlyTurnsOffCompactL0OnClose) {
  // Both flags are set on purpose: the check must succeed and clear the second one, not report a
  // conflict.
  Options opt = DefaultOptions("./db").WithReadOnly(true).WithCompactL0OnClose(true);
  ASSERT_TRUE(checkAndSetOptions(opt).ok());
  EXPECT_FALSE(opt.CompactL0OnClose);
}

TEST(OptionsTest, BuildersCopyAndReplaceOneField) {
  Options base = DefaultOptions("/a");
  // Chained calls each copy the result of the one before, so all three changes end up in b.
  Options b = base.WithDir("/b").WithNumMemtables(3).WithExternalMagic(7);
  EXPECT_EQ(base.Dir, "/a");
  EXPECT_EQ(b.Dir, "/b");
  // Changing Dir does not carry over to ValueDir, even though DefaultOptions gave both the same
  // path.
  EXPECT_EQ(b.ValueDir, "/a");
  EXPECT_EQ(b.NumMemtables, 3);
  EXPECT_EQ(b.ExternalMagicVersion, 7);
  EXPECT_NE(base.WithLoggingLevel(loggingLevel::ERROR).Logger, base.Logger);
}

TEST(OptionsTest, FromSuperFlag) {
  Options base = DefaultOptions("./db").WithEncryptionKey("0123456789abcdef");
  // The spaces after the semicolons also exercise trimming, and the items cover integer, bool,
  // double, string, duration, compression and enumeration values.
  auto o = base.FromSuperFlag(
      "dir=/x; numversionstokeep=3; syncwrites=true; vlogpercentile=0.5; "
      "encryptionkeyrotationduration=1h30m; compression=zstd:7; checksumverificationmode=2");
  ASSERT_TRUE(o.ok()) << o.status();
  EXPECT_EQ(o->Dir, "/x");
  EXPECT_EQ(o->ValueDir, "./db") << "names not given keep their values";
  EXPECT_EQ(o->NumVersionsToKeep, 3);
  EXPECT_TRUE(o->SyncWrites);
  EXPECT_EQ(o->VLogPercentile, 0.5);
  // "1h30m" is 60 + 30 minutes.
  EXPECT_EQ(o->EncryptionKeyRotationDuration, std::chrono::minutes(90));
  EXPECT_EQ(o->Compression, CompressionType::ZSTD);
  EXPECT_EQ(o->ZSTDCompressionLevel, 7);
  EXPECT_EQ(o->ChecksumVerificationMode, options::ChecksumVerificationMode::OnBlockRead);
  EXPECT_EQ(o->EncryptionKey, "0123456789abcdef") << "kept when not set";

  struct Compression {
    std::string text;
    CompressionType type;
    int level;
  };
  // The base level is 1. The word "zstd" sets it to 3, while the number "2" picks the same type
  // and leaves 1 in place.
  Compression ok[] = {{"none", CompressionType::None, 1},
                      {"snappy", CompressionType::Snappy, 1},
                      {"zstd", CompressionType::ZSTD, 3},
                      {"0", CompressionType::None, 1},
                      {"2", CompressionType::ZSTD, 1}};
  for (const auto& c : ok) {
    auto r = base.FromSuperFlag("compression=" + c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status();
    EXPECT_EQ(r->Compression, c.type) << c.text;
    EXPECT_EQ(r->ZSTDCompressionLevel, c.level) << c.text;
  }

  struct Bad {
    std::string text;
    std::string error;
  };
  // Covers errors from the compression parser, an unknown name, a value that does not parse and an
  // item without an equals sign.
  Bad bad[] = {
      {"compression=zstd:0", "ERROR: compression level(0) must be greater than zero"},
      {"compression=zstd:1:2", "ERROR: Invalid fendra.compression argument"},
      {"compression=lz4", "ERROR: compression type (lz4) invalid"},
      {"compression=3", "ERROR: Invalid format or compression type. Got: 3"},
      {"compression=zstd:x", "ERROR: Invalid format or compression type. Got: zstd:x"},
      {"nosuchoption=1", "settings text: unknown option \"nosuchoption\""},
      {"numcompactors=many", "settings text: invalid value \"many\" for numcompactors"},
      {"dir", "settings text: \"dir\" is not of the form name=value"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(base.FromSuperFlag(c.text).status().message(), c.error) << c.text;
  }
  // The second item fails after the first was applied; the message must not contain the key that
  // base holds.
  auto secret = base.FromSuperFlag("encryptionkey=; nosuch=1");
  EXPECT_EQ(secret.status().message().find("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace fendra
