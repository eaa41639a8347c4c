#include "fendra/testing/db_fixture.h"

#include <thread>

#include "fendra/compaction.h"
#include "fendra/errors.h"
#include "fendra/levels_controller.h"
#include "fendra/meta.h"
#include "fendra/table/table_iterator.h"
#include "fendra/txn.h"

namespace fendra::testutil {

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
  dbImpl* impl = internals(&db);
  auto resolve = [&](const y::ValueStruct& vs) -> std::string {
    if (!(vs.Meta & bitValuePointer)) return std::string(vs.Value);
    valuePointer vp;
    vp.Decode(vs.Value);
    auto v = impl->vlogHandle()->Read(vp);
    EXPECT_TRUE(v.ok()) << v.status();
    return v.ok() ? std::string(v->value()) : std::string();
  };
  // Memtables first: a flush adds its table to level 0 before it retires
  // the memtable, so holding the memtables and then listing the tables
  // misses nothing that a flush moves meanwhile. Levels from the top: a
  // compaction adds its tables to the lower level before it removes the
  // upper level's, so a walk downwards misses nothing it moves.
  memTables mts = impl->getMemTables();
  for (int l = 0; l < impl->levels()->maxLevels(); ++l) {
    for (table::TableRef& t : impl->levels()->level(l).tables()) {
      auto it = t->NewIterator(0);
      for (it->Rewind(); it->Valid(); it->Next())
        all[std::string(it->Key())] = resolve(it->Value());
      EXPECT_TRUE(it->status().ok());
      EXPECT_TRUE(it->Close().ok());
      EXPECT_TRUE(t.release().ok());
    }
  }
  for (auto m = mts.rbegin(); m != mts.rend(); ++m) {
    skl::UniIterator it = (*m)->sl()->NewUniIterator(false);
    for (it.Rewind(); it.Valid(); it.Next()) all[std::string(it.Key())] = resolve(it.Value());
    EXPECT_TRUE(it.Close().ok());
  }
  return all;
}

void DBFixture::TearDown() { db_.reset(); }

void DBFixture::Open(const Options& o) {
  db_.reset();
  lastOpts_ = o;
  auto db = DB::Open(o);
  ASSERT_TRUE(db.ok()) << db.status();
  db_ = std::move(*db);
}

void DBFixture::Reopen() { Reopen(lastOpts_); }

void DBFixture::Reopen(const Options& o) {
  ASSERT_TRUE(db_->Close().ok());
  Open(o);
}

void DBFixture::Close() {
  ASSERT_NE(db_, nullptr);
  EXPECT_TRUE(db_->Close().ok());
  db_.reset();
}

Status DBFixture::Write(std::vector<Entry> entries) {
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
  if (!s.ok() && !Is(s, ErrKeyNotFound)) ADD_FAILURE() << key << ": " << s;
  return out;
}

}  // namespace fendra::testutil
