// The LevelDB adapter: one Put per Put, one WriteBatch per Write and per
// collector batch, Get. LevelDB has no call that only syncs its log, so the
// final sync is one more small write with sync=true, which syncs the log
// and everything before it. Tables of 4 KiB blocks, Snappy, a 10-bit bloom
// filter and an LRU block cache; the log is always on.
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <filesystem>
#include <string>

#include "bench/engine_bench/engine.h"

namespace engine_bench {
namespace {

void Check(const leveldb::Status& s, std::string_view what) {
  if (!s.ok()) Die(what, s.ToString());
}

std::string_view View(const leveldb::Slice& s) { return {s.data(), s.size()}; }
leveldb::Slice Slice(std::string_view s) { return {s.data(), s.size()}; }

class LevelCursor final : public Cursor {
 public:
  explicit LevelCursor(leveldb::Iterator* it) : it_(it) {}
  void SeekToFirst() override { it_->SeekToFirst(); }
  void SeekToLast() override { it_->SeekToLast(); }
  void Seek(std::string_view key) override { it_->Seek(Slice(key)); }
  bool Valid() const override {
    if (!it_->Valid()) Check(it_->status(), "leveldb iterator");
    return it_->Valid();
  }
  void Next() override { it_->Next(); }
  void Prev() override { it_->Prev(); }
  std::string_view key() const override { return View(it_->key()); }
  std::string_view value() const override { return View(it_->value()); }

 private:
  std::unique_ptr<leveldb::Iterator> it_;
};

class LevelDBEngine final : public Engine {
 public:
  ~LevelDBEngine() override { Close(); }

  std::string_view Name() const override { return "leveldb"; }

  void Open(const std::string& dir, const EngineConfig& config) override {
    cache_.reset(leveldb::NewLRUCache(static_cast<size_t>(config.blockCacheBytes)));
    filter_.reset(leveldb::NewBloomFilterPolicy(10));
    leveldb::Options o;
    o.create_if_missing = true;
    o.compression = leveldb::kSnappyCompression;
    o.write_buffer_size = static_cast<size_t>(config.memtableBytes);
    o.block_size = 4096;
    o.block_cache = cache_.get();
    o.filter_policy = filter_.get();
    wo_.sync = config.syncWrites;
    leveldb::DB* raw = nullptr;
    Check(leveldb::DB::Open(o, dir, &raw), "leveldb open");
    db_.reset(raw);
    dir_ = dir;
  }

  // The store goes before the cache and filter policy it uses.
  void Close() override {
    db_.reset();
    filter_.reset();
    cache_.reset();
  }

  void Put(std::string key, std::string value) override {
    Check(db_->Put(wo_, key, value), "leveldb put");
  }

  void Write(std::vector<KV> pairs) override {
    leveldb::WriteBatch batch;
    for (const KV& kv : pairs) batch.Put(kv.key, kv.value);
    Check(db_->Write(wo_, &batch), "leveldb write");
  }

  void WriteCollectorBatch(std::vector<KV> pairs) override { Write(std::move(pairs)); }

  bool Get(std::string_view key, std::string* value) override {
    leveldb::Status s = db_->Get(leveldb::ReadOptions(), Slice(key), value);
    if (s.IsNotFound()) return false;
    Check(s, "leveldb get");
    return true;
  }

  void Sync() override {
    leveldb::WriteOptions sync;
    sync.sync = true;
    Check(db_->Put(sync, "~sync", ""), "leveldb sync");
  }

  // Reopening writes the log's entries to a level-0 table.
  void FlushMemtable() override {}

  int64_t TableBytes() override {
    int64_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().extension() == ".ldb") n += static_cast<int64_t>(e.file_size());
    }
    return n;
  }

  std::string Note() override {
    std::string l0;
    db_->GetProperty("leveldb.num-files-at-level0", &l0);
    return "L0 " + l0;
  }

  std::unique_ptr<Cursor> NewCursor() override {
    return std::make_unique<LevelCursor>(db_->NewIterator(leveldb::ReadOptions()));
  }

 private:
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::WriteOptions wo_;
  std::string dir_;
};

}  // namespace

std::unique_ptr<Engine> NewLevelDBEngine() { return std::make_unique<LevelDBEngine>(); }

}  // namespace engine_bench
