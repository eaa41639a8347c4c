// Helpers shared by the tests of transactions, write batches and point
// reads: a database in a temporary directory and short ways to write and
// read through transactions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fendra/db_impl.h"
#include "fendra/errors.h"
#include "fendra/txn_internal.h"

namespace fendra {

// The tests' window on a transaction's state.
class txnTestPeer {
 public:
  static std::unique_ptr<pendingWritesIterator> pendingWrites(Txn& t, bool reversed) {
    return t.newPendingWritesIterator(reversed);
  }
  static void setOpenIterators(Txn& t, int32_t n) { t.numIterators = n; }
};

}  // namespace fendra

namespace fendra::testutil {

class DBFixture : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("txn_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  Options Opts() const { return DefaultOptions(dir_.string()).WithLogger(nullptr); }
  // Small memtables and value-log files, a low value threshold, and room
  // in level 0 for every table a test makes (nothing compacts it yet).
  Options SmallOpts() const {
    return Opts()
        .WithMemTableSize(1 << 20)
        .WithValueThreshold(1 << 10)
        .WithValueLogFileSize(1 << 20)
        .WithNumLevelZeroTables(40)
        .WithNumLevelZeroTablesStall(50);
  }

  void Open(const Options& o) {
    db_.reset();
    auto db = DB::Open(o);
    ASSERT_TRUE(db.ok()) << db.status();
    db_ = std::move(*db);
  }
  // Closes (which flushes the memtable into a level-0 table) and reopens.
  void Reopen(const Options& o) {
    ASSERT_TRUE(db_->Close().ok());
    Open(o);
  }

  Status Put(const std::string& key, const std::string& value) {
    return db_->Update([&](Txn* txn) { return txn->Set(key, value); });
  }
  // The value at the current snapshot; nullopt when not found.
  std::optional<std::string> GetValue(const std::string& key) {
    std::optional<std::string> out;
    Status s = db_->View([&](Txn* txn) {
      auto item = txn->Get(key);
      if (!item.ok()) return item.status();
      auto v = (*item)->ValueCopy();
      if (!v.ok()) return v.status();
      out = std::move(*v);
      return OkStatus();
    });
    if (!s.ok() && !Is(s, ErrKeyNotFound)) ADD_FAILURE() << key << ": " << s;
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<DB> db_;
};

}  // namespace fendra::testutil
