#include <gtest/gtest.h>

#include <fstream>

#include "fendra/item.h"
#include "fendra/meta.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/value_pointer.h"
#include "fendra/y/errors.h"
#include "fendra/y/metrics.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;

class PointReadTest : public testutil::DBFixture {
 protected:
  int64_t LSMGets() {
    int64_t n = 0;
    for (const auto& [level, count] : metrics::NumLSMGets.Snapshot()) n += count;
    return n;
  }
};

// Versions of one key spread over two level-0 tables and the memtable, and
// a value in the value log: each snapshot reads its own version.
TEST_F(PointReadTest, AcrossMemtablesTablesAndTheValueLog) {
  Open(SmallOpts());
  ASSERT_TRUE(Put("k", "v1").ok());
  ASSERT_TRUE(Put("other", "x").ok());
  Reopen(SmallOpts());                                 // v1 goes to a level-0 table
  ASSERT_TRUE(Put("k", std::string(5000, 'b')).ok());  // beyond the 1 KiB threshold
  Reopen(SmallOpts());
  ASSERT_EQ(internals(db_.get())->levels()->level(0).numTables(), 2);
  auto atV2 = db_->NewTransaction(false);
  ASSERT_TRUE(Put("k", "v3").ok());

  EXPECT_EQ(GetValue("k"), "v3");
  auto item = atV2->Get("k");
  ASSERT_TRUE(item.ok()) << item.status();
  EXPECT_EQ((*item)->Version(), 3u);
  EXPECT_TRUE((*item)->meta & bitValuePointer) << "read lazily from the value log";
  EXPECT_EQ(*(*item)->ValueCopy(), std::string(5000, 'b'));
  EXPECT_TRUE((*item)->Value(nullptr).ok()) << "a null callback still reads";
  std::string seen;
  ASSERT_TRUE((*item)
                  ->Value([&](std::string_view v) {
                    seen = v;
                    return OkStatus();
                  })
                  .ok());
  EXPECT_EQ(seen, std::string(5000, 'b'));
  (*item)->prefetchValue();
  EXPECT_EQ((*item)->status, prefetched);
  EXPECT_EQ((*item)->val, std::string(5000, 'b'));
  EXPECT_EQ(*(*item)->ValueCopy(), std::string(5000, 'b'));
  EXPECT_EQ((*item)->ValueSize(), 5000) << "the record less key and framing";

  auto old = atV2->Get("other");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*(*old)->ValueCopy(), "x");
  EXPECT_EQ((*old)->Version(), 2u) << "older than the snapshot: every source consulted";
}

TEST_F(PointReadTest, ExactVersionStopsInTheFirstMemtable) {
  Open(Opts());
  ASSERT_TRUE(Put("k", "v").ok());  // version 1
  Reopen(Opts());                   // now in a table as well
  ASSERT_TRUE(Put("k", "w").ok());  // version 2, in the memtable
  auto txn = db_->NewTransaction(false);
  ASSERT_EQ(txn->ReadTs(), 2u);
  const int64_t memtableGets = metrics::NumGetsMemtable.Value(), lsmGets = LSMGets();
  auto item = txn->Get("k");
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(*(*item)->ValueCopy(), "w");
  EXPECT_EQ(metrics::NumGetsMemtable.Value() - memtableGets, 1);
  EXPECT_EQ(LSMGets(), lsmGets) << "no table consulted";
}

TEST_F(PointReadTest, ItemAccessors) {
  Item item;
  item.key = "0123456789";
  item.meta = bitValuePointer;
  item.vptr = valuePointer{.Fid = 1, .Len = 100, .Offset = 20}.Encode();
  EXPECT_EQ(item.ValueSize(), 72);
  EXPECT_EQ(item.EstimatedSize(), 100);
  EXPECT_EQ(item.KeySize(), 10);

  Item inline_;
  inline_.key = "k\n";
  inline_.vptr = "value";
  inline_.version = 7;
  inline_.meta = bitDiscardEarlierVersions | bitTxn;
  inline_.userMeta = 3;
  EXPECT_EQ(inline_.ValueSize(), 5);
  EXPECT_EQ(inline_.EstimatedSize(), 7);
  EXPECT_EQ(inline_.String(), "key=\"k\\n\", version=7, meta=44");
  EXPECT_TRUE(inline_.DiscardEarlierVersions());
  EXPECT_FALSE(inline_.IsDeletedOrExpired());
  EXPECT_EQ(inline_.KeyCopy(std::string(64, 'x')), "k\n");
  EXPECT_EQ(*inline_.ValueCopy(), "value");
  EXPECT_EQ(inline_.UserMeta(), 3);

  Item none;
  EXPECT_EQ(none.ValueSize(), 0);
  EXPECT_EQ(none.EstimatedSize(), 0);
  EXPECT_EQ(*none.ValueCopy(), "");
}

// A value-log value that fails its checksum is an error from Value and
// ValueCopy, never an empty value; the callback is not called.
TEST_F(PointReadTest, DamagedValueLogValueFailsValue) {
  const Options o = SmallOpts().WithVerifyValueChecksum(true);
  Open(o);
  ASSERT_TRUE(Put("k", std::string(4000, 'v')).ok());
  valuePointer vp;
  {
    auto txn = db_->NewTransaction(false);
    auto item = txn->Get("k");
    ASSERT_TRUE(item.ok());
    ASSERT_TRUE((*item)->meta & bitValuePointer);
    vp.Decode((*item)->vptr);
  }
  // Another open starts a new value-log file, so that the damaged one is
  // not the newest (whose damaged tail an open would cut).
  Reopen(o);
  Close();
  CorruptByte(fmt::format("{:06}.vlog", vp.Fid), vp.Offset + vp.Len - 100);
  Open(o);
  auto txn = db_->NewTransaction(false);
  auto item = txn->Get("k");
  ASSERT_TRUE(item.ok()) << "the key and its pointer are intact";
  bool called = false;
  Status s = (*item)->Value([&](std::string_view) {
    called = true;
    return OkStatus();
  });
  EXPECT_TRUE(Is(s, y::ErrChecksumMismatch)) << s;
  EXPECT_FALSE(called);
  EXPECT_TRUE(Is((*item)->ValueCopy().status(), y::ErrChecksumMismatch));
  // Prefetched, the item keeps the error for every later read.
  (*item)->prefetchValue();
  EXPECT_EQ((*item)->status, prefetched);
  EXPECT_TRUE(
      Is((*item)->Value([](std::string_view) { return OkStatus(); }), y::ErrChecksumMismatch));
  EXPECT_TRUE(Is((*item)->ValueCopy().status(), y::ErrChecksumMismatch));
  EXPECT_TRUE(Is(db_->View([](Txn* t) {
    auto it = t->Get("k");
    return it.ok() ? (*it)->ValueCopy().status() : it.status();
  }),
                 y::ErrChecksumMismatch));
}

}  // namespace
}  // namespace fendra
