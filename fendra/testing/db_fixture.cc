/*
 * Gives tests a database held in db_, with helpers to open, reopen, write, read and wait for
 * compactions. Open stores its options in lastOpts_, which the plain Reopen uses again. Open must
 * have succeeded before Write, Put, GetValue or Reopen, since these use db_ without a null check.
 */
#include "fendra/testing/db_fixture.h"

#include <thread>

#include "fendra/compaction.h"
#include "fendra/errors.h"
#include "fendra/levels_controller.h"
#include "fendra/testing/read_all.h"
#include "fendra/txn.h"

namespace fendra::testutil {

// These settings override those already in o. A 256 KiB base level is the size of four 64 KiB
// tables, so little data is enough to set off compactions.
Options WithSmallLevels(Options o) {
  return o.WithMemTableSize(256 << 10)
      .WithBaseTableSize(64 << 10)
      .WithBaseLevelSize(256 << 10)
      .WithLevelSizeMultiplier(4)
      .WithNumLevelZeroTables(2)
      .WithNumLevelZeroTablesStall(4)
      .WithValueThreshold(1 << 10)
      .WithValueLogFileSize(1 << 20)
      .WithNumCompactors(2);
}

void WaitForCompactions(DB& db) {
  levelsController& lc = *internals(&db)->levels();
  // Generous: a stuck compactor fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    bool busy = false;
    // A level counts as waiting from an adjusted score of 1.0: 0.9 lets the wait end, 1.0 keeps it
    // polling.
    for (const compactionPriority& p : lc.pickCompactLevels()) busy = busy || p.adjusted >= 1.0;
    if (!busy) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "compactions still wanted after two minutes:\n" << db.LevelsToString();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::map<std::string, std::string> ReadAll(DB& db) {
  std::map<std::string, std::string> all;
  Status s = ReadAllVersions(db, &all);
  // A failed read marks the test as failed but still returns whatever was collected.
  EXPECT_TRUE(s.ok()) << s;
  return all;
}

void DBFixture::TearDown() { db_.reset(); }

void DBFixture::Open(const Options& o) {
  // The old handle is released before the new open, which may use the same directory. If the open
  // fails, db_ stays null.
  db_.reset();
  lastOpts_ = o;
  auto db = DB::Open(o);
  ASSERT_TRUE(db.ok()) << db.status();
  db_ = std::move(*db);
}

void DBFixture::Reopen() { Reopen(lastOpts_); }

void DBFixture::Reopen(const Options& o) {
  // A failed close returns here, without opening again.
  ASSERT_TRUE(db_->Close().ok());
  Open(o);
}

void DBFixture::Close() {
  ASSERT_NE(db_, nullptr);
  // EXPECT rather than ASSERT lets the reset run after a failed close.
  EXPECT_TRUE(db_->Close().ok());
  db_.reset();
}

Status DBFixture::Write(std::vector<Entry> entries) {
  // Entries go straight to batchSet, without the transaction that Put uses.
  return internals(db_.get())->batchSet(std::move(entries));
}

Status DBFixture::Put(const std::string& key, const std::string& value) {
  return db_->Update([&](Txn* txn) { return txn->Set(key, value); });
}

std::optional<std::string> DBFixture::GetValue(const std::string& key) {
  std::optional<std::string> out;
  Status s = db_->View([&](Txn* txn) {
    auto item = txn->Get(key);
    if (!item.ok()) return item.status();
    auto v = (*item)->ValueCopy();
    if (!v.ok()) return v.status();
    out = std::move(*v);
    return OkStatus();
  });
  // A missing key is an ordinary empty result; any other error also fails the test.
  if (!s.ok() && !Is(s, ErrKeyNotFound)) ADD_FAILURE() << key << ": " << s;
  return out;
}

}  // namespace fendra::testutil
