#include "fendra/key_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "fendra/testing/faulty_fs.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/y/errors.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;

const std::string kKey16(16, 'k');

class KeyRegistryTest : public testutil::TempDirTest {
 protected:
  KeyRegistryOptions Opts(std::string key = "",
                          std::chrono::nanoseconds rotation = std::chrono::hours(1)) {
    KeyRegistryOptions o;
    o.Dir = Dir();
    o.EncryptionKey = std::move(key);
    o.EncryptionKeyRotationDuration = rotation;
    o.fs = &fs_;
    return o;
  }
  StatusOr<std::unique_ptr<KeyRegistry>> Open(KeyRegistryOptions o) {
    return OpenKeyRegistry(std::move(o));
  }
  std::string Path() { return TempDir::Path("KEYREGISTRY"); }
  uintmax_t Size() { return FileSize("KEYREGISTRY"); }
  std::string Read() { return Contents("KEYREGISTRY"); }

  testutil::FaultyFileSystem fs_;
  void Write(const std::string& data) { WriteFile("KEYREGISTRY", data); }
  void CorruptByte(size_t offset) { TempDir::CorruptByte("KEYREGISTRY", offset, 0x40); }
  void Truncate(uintmax_t size) { TempDir::Truncate("KEYREGISTRY", size); }

  // A registry with n keys made under kKey16 (rotation every time).
  void MakeKeys(int n) {
    auto reg = Open(Opts(kKey16, std::chrono::nanoseconds(0)));
    ASSERT_TRUE(reg.ok()) << reg.status();
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*reg)->LatestDataKey().ok());
    ASSERT_TRUE((*reg)->Close().ok());
  }
};

TEST_F(KeyRegistryTest, WithoutAKeyTheFileIsCheckedAllTheSame) {
  auto reg = Open(Opts());
  ASSERT_TRUE(reg.ok()) << reg.status();
  EXPECT_EQ(Size(), 28u);
  EXPECT_EQ(Read().substr(16), keyRegistrySanityText) << "plain without a master key";
  EXPECT_EQ(*(*reg)->LatestDataKey(), nullptr);
  EXPECT_EQ(Size(), 28u) << "never grows";
  ASSERT_TRUE((*reg)->Close().ok());

  EXPECT_TRUE(Open(Opts()).ok());
  auto withKey = Open(Opts(kKey16));
  EXPECT_TRUE(Is(withKey.status(), ErrEncryptionKeyMismatch)) << withKey.status();
  EXPECT_EQ(withKey.status().message(), "Encryption key mismatch");
  EXPECT_FALSE(fs::exists(dir() / "REWRITE-KEYREGISTRY"));
}

TEST_F(KeyRegistryTest, MasterKeyMismatches) {
  ASSERT_TRUE(Open(Opts(kKey16)).ok());
  EXPECT_NE(Read().substr(16, 12), keyRegistrySanityText) << "encrypted under the master key";
  for (std::string key : {std::string(), std::string(16, 'x'), std::string(32, 'k')}) {
    auto reg = Open(Opts(key));
    EXPECT_TRUE(Is(reg.status(), ErrEncryptionKeyMismatch)) << key.size() << " " << reg.status();
  }
  EXPECT_TRUE(Open(Opts(kKey16)).ok());
}

TEST_F(KeyRegistryTest, MasterKeyLengths) {
  for (size_t len : {1, 15, 20, 33}) {
    auto reg = Open(Opts(std::string(len, 'k')));
    EXPECT_EQ(reg.status().message(),
              "During OpenKeyRegistry error: Encryption key's length should beeither 16, 24, "
              "or 32 bytes")
        << len;
  }
  for (size_t len : {16, 24, 32}) {
    KeyRegistryOptions o = Opts(std::string(len, 'k'));
    o.InMemory = true;
    EXPECT_TRUE(Open(o).ok()) << len;
  }
}

TEST_F(KeyRegistryTest, RotationAppendsOneKeyPerPeriod) {
  {
    auto reg = Open(Opts(kKey16));
    ASSERT_TRUE(reg.ok()) << reg.status();
    auto k1 = (*reg)->LatestDataKey();
    ASSERT_TRUE(k1.ok()) << k1.status();
    EXPECT_EQ((*k1)->key_id(), 1u);
    EXPECT_EQ((*k1)->data().size(), 16u) << "as long as the master key";
    EXPECT_EQ((*k1)->iv().size(), 16u);
    EXPECT_EQ((*(*reg)->LatestDataKey())->key_id(), 1u) << "within the period";
    EXPECT_EQ(*(*reg)->DataKey(1), *k1);
  }
  uintmax_t oneKey = Size();
  std::string firstKeyData;
  {
    // A zero period has always passed.
    auto reg = Open(Opts(kKey16, std::chrono::nanoseconds(0)));
    ASSERT_TRUE(reg.ok()) << reg.status();
    firstKeyData = (*(*reg)->DataKey(1))->data();
    auto k2 = (*reg)->LatestDataKey();
    ASSERT_TRUE(k2.ok());
    EXPECT_EQ((*k2)->key_id(), 2u);
    EXPECT_NE((*k2)->data(), firstKeyData);
  }
  EXPECT_GT(Size(), oneKey) << "one more record";
  EXPECT_EQ(Read().find(firstKeyData), std::string::npos) << "data keys are stored encrypted";

  auto reg = Open(Opts(kKey16));
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ((*(*reg)->LatestDataKey())->key_id(), 2u);
  EXPECT_EQ((*(*reg)->DataKey(1))->data(), firstKeyData) << "decrypted on reading";
}

TEST_F(KeyRegistryTest, DataKeyLookups) {
  auto reg = Open(Opts(kKey16));
  ASSERT_TRUE(reg.ok());
  auto none = (*reg)->DataKey(0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  auto missing = (*reg)->DataKey(99);
  EXPECT_EQ(missing.status().message(), "Error for the KEY ID 99 error: Invalid datakey id");
  EXPECT_TRUE(Is(missing.status(), ErrInvalidDataKeyID));
}

TEST_F(KeyRegistryTest, ReadOnlyOpenCreatesAndChangesNothing) {
  KeyRegistryOptions o = Opts(kKey16);
  o.ReadOnly = true;
  auto reg = Open(o);
  ASSERT_TRUE(reg.ok()) << reg.status();
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_TRUE((*reg)->Close().ok());

  MakeKeys(2);
  Truncate(Size() - 3);  // a torn last record
  uintmax_t torn = Size();
  reg = Open(o);
  ASSERT_TRUE(reg.ok()) << reg.status();
  EXPECT_EQ(Size(), torn) << "read-only leaves the tail alone";
  EXPECT_EQ((*(*reg)->LatestDataKey())->key_id(), 1u);
}

// A read-only registry never rotates, however old its newest key: it
// answers that key (none when it holds none) and the file stays as it was.
TEST_F(KeyRegistryTest, ReadOnlyNeverRotates) {
  struct Case {
    const char* name;
    int keys;       // made beforehand; -1: no registry file at all
    uint64_t want;  // id of the key answered; 0: none
  };
  const Case cases[] = {
      {"stale keys", 2, 2},
      {"a registry without keys", 0, 0},
      {"no registry file", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    if (c.keys >= 0) MakeKeys(c.keys);
    const std::string before = c.keys >= 0 ? Read() : "";
    KeyRegistryOptions o = Opts(kKey16, std::chrono::nanoseconds(0));
    o.ReadOnly = true;
    auto reg = Open(o);
    ASSERT_TRUE(reg.ok()) << reg.status();
    auto key = (*reg)->LatestDataKey();
    ASSERT_TRUE(key.ok()) << key.status();
    EXPECT_EQ(*key == nullptr ? 0 : (*key)->key_id(), c.want);
    EXPECT_EQ((*reg)->KeyInfos().size(), static_cast<size_t>(std::max(c.keys, 0)));
    EXPECT_TRUE((*reg)->Close().ok());
    if (c.keys >= 0) {
      EXPECT_EQ(Read(), before) << "not a byte changed";
    } else {
      EXPECT_FALSE(fs::exists(Path()));
    }
  }
}

TEST_F(KeyRegistryTest, ConcurrentRotationMakesOneKey) {
  auto reg = Open(Opts(kKey16));
  ASSERT_TRUE(reg.ok());
  std::vector<std::thread> threads;
  std::vector<uint64_t> ids(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ids[i] = (*(*reg)->LatestDataKey())->key_id(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()), std::set<uint64_t>{1});
}

// Damaged files: a short tail is a crash during an append and is tolerated
// (and cut off by a read-write open); anything else is an error.
TEST_F(KeyRegistryTest, DamagedFiles) {
  MakeKeys(2);
  const std::string good = Read();
  const size_t firstRecordEnd = 28 + 8 + y::GetUint32BE(good.data() + 28);

  // Flipped payload byte of the first record.
  CorruptByte(28 + 8 + 2);
  auto reg = Open(Opts(kKey16));
  EXPECT_EQ(reg.status().message(),
            "Error while checking checksum for data key. error: checksum mismatch");
  EXPECT_TRUE(Is(reg.status(), y::ErrChecksumMismatch));

  struct Case {
    size_t size;
    const char* want;  // error text prefix; null: opens
  } cases[] = {
      {10, "Error while reading IV for key registry."},
      {20, "Error while reading sanity text."},
      {28 + 5, nullptr},              // a torn record head
      {firstRecordEnd + 3, nullptr},  // a torn second record
      {good.size() - 1, nullptr},
  };
  for (const auto& c : cases) {
    Write(good.substr(0, c.size));
    reg = Open(Opts(kKey16, std::chrono::nanoseconds(0)));  // rotates: appends at once
    if (c.want) {
      EXPECT_EQ(reg.status().message().rfind(c.want, 0), 0u) << c.size << ": " << reg.status();
      continue;
    }
    ASSERT_TRUE(reg.ok()) << c.size << ": " << reg.status();
    uintmax_t whole = c.size < firstRecordEnd ? 28 : firstRecordEnd;
    EXPECT_EQ(Size(), whole) << "cut back to the last whole record";
    // The next key lands right after the whole records and reads back.
    auto k = (*reg)->LatestDataKey();
    ASSERT_TRUE(k.ok()) << k.status();
    reg->reset();
    reg = Open(Opts(kKey16));
    ASSERT_TRUE(reg.ok()) << reg.status();
    EXPECT_EQ((*(*reg)->DataKey((*k)->key_id()))->data(), (*k)->data()) << c.size;
  }
}

// A damaged length that reaches past the end of the file is not a torn
// append when more than one record follows it: the open fails and nothing
// is cut, instead of dropping every key after it.
TEST_F(KeyRegistryTest, DamagedLengthIsNotATornTail) {
  MakeKeys(20);
  const std::string good = Read();
  std::string bad = good;
  bad[28] = static_cast<char>(0x40);  // first record's length: over a gigabyte
  Write(bad);
  auto reg = Open(Opts(kKey16));
  ASSERT_FALSE(reg.ok());
  EXPECT_TRUE(Is(reg.status(), y::ErrChecksumMismatch)) << reg.status();
  EXPECT_EQ(Read(), bad) << "nothing is cut";
}

// An append that fails halfway (here: the file size limit) is cut back, so
// the file still ends on a whole record, and later appends still work.
TEST_F(KeyRegistryTest, FailedAppendIsCutBack) {
  auto reg = Open(Opts(kKey16, std::chrono::nanoseconds(0)));
  ASSERT_TRUE(reg.ok());
  ASSERT_TRUE((*reg)->LatestDataKey().ok());
  uintmax_t before = Size();

  fs_.AddFault({.op = testutil::FsOp::kWrite,
                .path = "KEYREGISTRY",
                .err = ENOSPC,
                .shortWrite = true});  // room for part of the next record only
  auto failed = (*reg)->LatestDataKey();

  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(Size(), before) << "no partial record left behind";
  auto next = (*reg)->LatestDataKey();
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ((*next)->key_id(), 3u) << "the failed id is not reused";
  reg->reset();

  reg = Open(Opts(kKey16));
  ASSERT_TRUE(reg.ok()) << reg.status();
  EXPECT_TRUE((*reg)->DataKey(1).ok());
  EXPECT_FALSE((*reg)->DataKey(2).ok());
  EXPECT_EQ((*(*reg)->DataKey(3))->data(), (*next)->data());
}

}  // namespace
}  // namespace fendra
