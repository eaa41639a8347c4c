// The fendra adapter: DB::Open with the aligned options, one Update
// transaction per Put, one transaction of all the pairs per Write (the
// engine's atomic write batch), one WriteBatch per collector batch, one
// View per Get, a read-only transaction's iterator per cursor. The bloom filter's false-positive
// rate of 0.001 gives 10 bits per key and 6 probes, as the comparators' 10-bit filters.
#include <cstdio>
#include <string>
#include <utility>

#include "bench/engine_bench/engine.h"
#include "fendra/db.h"
#include "fendra/errors.h"
#include "fendra/iterator.h"
#include "fendra/txn.h"

namespace engine_bench {
namespace {

void Check(const fendra::Status& s, std::string_view what) {
  if (!s.ok()) Die(what, s.message());
}

// A read-only transaction and one iterator over it. fendra's iterators run
// in one direction, chosen at creation: SeekToFirst and Seek use a forward
// one, SeekToLast a reversed one, and Next/Prev step the one in use in its
// own direction (the scan workloads never turn around). Values are read as
// the cursor lands (no read-ahead): the scan workloads' values are small
// and stored inline, where read-ahead has nothing to fetch, and a seek
// reads one entry.
class FendraCursor final : public Cursor {
 public:
  explicit FendraCursor(fendra::DB* db) : txn_(db->NewTransaction(false)) {}
  ~FendraCursor() override {
    if (it_ != nullptr) it_->Close();
    txn_->Discard();
  }

  void SeekToFirst() override { Land(false, {}); }
  // An iterator limited to the prefix, which prunes the tables outside it.
  void SeekPrefix(std::string_view prefix) override { Land(false, prefix, prefix); }
  void SeekToLast() override { Land(true, {}); }
  void Seek(std::string_view key) override { Land(false, key); }
  bool Valid() const override { return it_ != nullptr && it_->Valid(); }
  void Next() override { Step(false); }
  void Prev() override { Step(true); }
  std::string_view key() const override { return it_->Item()->Key(); }
  std::string_view value() const override { return value_; }

 private:
  void Open(bool reverse, std::string_view prefix) {
    if (it_ != nullptr && reverse_ == reverse && prefix_ == prefix) return;
    if (it_ != nullptr) it_->Close();
    fendra::IteratorOptions opt = fendra::DefaultIteratorOptions();
    opt.PrefetchValues = false;
    opt.Reverse = reverse;
    opt.Prefix = std::string(prefix);
    it_ = txn_->NewIterator(opt);
    reverse_ = reverse;
    prefix_ = std::string(prefix);
  }
  void Land(bool reverse, std::string_view key, std::string_view prefix = {}) {
    Open(reverse, prefix);
    it_->Seek(key);
    Load();
  }
  void Step(bool backward) {
    if (backward != reverse_) Die("fendra cursor", "turning around is not supported");
    it_->Next();
    Load();
  }
  void Load() {
    if (!it_->Valid()) {
      Check(it_->Error(), "fendra iterator");
      return;
    }
    Check(it_->Item()->Value([&](std::string_view v) {
      value_.assign(v);
      return fendra::OkStatus();
    }),
          "fendra value");
  }

  std::unique_ptr<fendra::Txn> txn_;
  std::unique_ptr<fendra::Iterator> it_;
  bool reverse_ = false;
  std::string prefix_;  // the iterator's prefix (SeekPrefix), or empty
  std::string value_;
};

class FendraEngine final : public Engine {
 public:
  std::string_view Name() const override { return "fendra"; }

  void Open(const std::string& dir, const EngineConfig& config) override {
    fendra::Options opt = fendra::DefaultOptions(dir)
                              .WithLoggingLevel(fendra::loggingLevel::WARNING)
                              .WithCompression(fendra::options::CompressionType::Snappy)
                              .WithBloomFalsePositive(0.001)  // 10 bits per key, 6 probes
                              .WithBlockSize(4096)
                              .WithBlockCacheSize(config.blockCacheBytes)
                              .WithMemTableSize(config.memtableBytes)
                              .WithSyncWrites(config.syncWrites);
    if (config.valueThreshold > 0) opt = opt.WithValueThreshold(config.valueThreshold);
    if (config.valueLogFileBytes > 0) opt = opt.WithValueLogFileSize(config.valueLogFileBytes);
    opt = opt.WithCompactL0OnClose(config.compactOnClose);
    auto db = fendra::DB::Open(opt);
    if (!db.ok()) Die("fendra open", db.status().message());
    db_ = std::move(*db);
  }

  void Close() override {
    if (db_ == nullptr) return;
    Check(db_->Close(), "fendra close");
    db_.reset();
  }

  void Put(std::string key, std::string value) override {
    Check(db_->Update([&](fendra::Txn* txn) { return txn->Set(std::move(key), std::move(value)); }),
          "fendra update");
  }

  void Write(std::vector<KV> pairs) override {
    std::unique_ptr<fendra::Txn> txn = db_->NewTransaction(true);
    for (KV& kv : pairs) Check(txn->Set(std::move(kv.key), std::move(kv.value)), "fendra txn set");
    Check(txn->Commit(), "fendra commit");
  }

  void WriteCollectorBatch(std::vector<KV> pairs) override {
    std::unique_ptr<fendra::WriteBatch> wb = db_->NewWriteBatch();
    for (KV& kv : pairs) Check(wb->Set(std::move(kv.key), std::move(kv.value)), "fendra batch set");
    Check(wb->Flush(), "fendra batch flush");
  }

  bool Get(std::string_view key, std::string* value) override {
    bool found = true;
    Check(db_->View([&](fendra::Txn* txn) {
      auto item = txn->Get(key);
      if (!item.ok()) {
        if (fendra::Is(item.status(), fendra::ErrKeyNotFound)) {
          found = false;
          return fendra::OkStatus();
        }
        return item.status();
      }
      auto v = (*item)->ValueCopy(std::move(*value));
      if (!v.ok()) return v.status();
      *value = std::move(*v);
      return fendra::OkStatus();
    }),
          "fendra get");
    return found;
  }

  void Sync() override { Check(db_->Sync(), "fendra sync"); }
  void FlushMemtable() override {}  // Close writes the memtable as a table.

  int64_t TableBytes() override {
    int64_t n = 0;
    for (const fendra::TableInfo& t : db_->Tables()) n += t.OnDiskSize;
    return n;
  }

  std::string Note() override {
    int l0 = 0;
    for (const fendra::LevelInfo& l : db_->Levels()) {
      if (l.Level == 0) l0 = l.NumTables;
    }
    return "L0 " + std::to_string(l0);
  }

  bool CollectValueLog(double discardRatio) override {
    fendra::Status s = db_->RunValueLogGC(discardRatio);
    if (fendra::Is(s, fendra::ErrNoRewrite)) return false;
    Check(s, "fendra value-log collection");
    return true;
  }

  std::unique_ptr<Cursor> NewCursor() override { return std::make_unique<FendraCursor>(db_.get()); }

 private:
  std::unique_ptr<fendra::DB> db_;
};

}  // namespace

std::unique_ptr<Engine> NewFendraEngine() { return std::make_unique<FendraEngine>(); }

}  // namespace engine_bench
