// The RocksDB adapter: one Put per Put, one WriteBatch per Write and per
// collector batch, Get, FlushWAL(true) as the final sync. Block-based
// tables of 4 KiB blocks with a 10-bit bloom filter and an LRU block cache;
// the write-ahead log is on, synced per write only under syncWrites.
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <string>

#include "bench/engine_bench/engine.h"

namespace engine_bench {
namespace {

// Hands each status that is not ok to Die. Not-found counts as not ok too, so Get has to sort it
// out before calling this.
void Check(const rocksdb::Status& s, std::string_view what) {
  if (!s.ok()) Die(what, s.ToString());
}

// Borrows the slice's bytes without copying; the view is good only while their owner keeps them in
// place.
std::string_view View(const rocksdb::Slice& s) { return {s.data(), s.size()}; }

// Owns its iterator. RocksDB wants iterators gone before their database closes, so a cursor must
// be destroyed before the engine's Close.
class RocksCursor final : public Cursor {
 public:
  explicit RocksCursor(rocksdb::Iterator* it) : it_(it) {}
  void SeekToFirst() override { it_->SeekToFirst(); }
  void SeekToLast() override { it_->SeekToLast(); }
  void Seek(std::string_view key) override { it_->Seek(rocksdb::Slice(key.data(), key.size())); }
  // A RocksDB iterator turns invalid both at the end of the data and on a read error, and only
  // status() tells the two apart. Without the check, an error would pass for a shorter walk.
  bool Valid() const override {
    if (!it_->Valid()) Check(it_->status(), "rocksdb iterator");
    return it_->Valid();
  }
  void Next() override { it_->Next(); }
  void Prev() override { it_->Prev(); }
  // The views from key() and value() hold until the cursor next moves; copy them to keep them
  // longer.
  std::string_view key() const override { return View(it_->key()); }
  std::string_view value() const override { return View(it_->value()); }

 private:
  std::unique_ptr<rocksdb::Iterator> it_;
};

class RocksDBEngine final : public Engine {
 public:
  std::string_view Name() const override { return "rocksdb"; }

  void Open(const std::string& dir, const EngineConfig& config) override {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compression = rocksdb::kSnappyCompression;
    o.write_buffer_size = static_cast<size_t>(config.memtableBytes);
    rocksdb::BlockBasedTableOptions t;
    t.block_size = 4096;
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    // Each Open builds a new cache, so a reopened store starts with no cached blocks.
    t.block_cache = rocksdb::NewLRUCache(static_cast<size_t>(config.blockCacheBytes));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    wo_.sync = config.syncWrites;  // the write-ahead log is always on
    // DB::Open hands back an owning raw pointer; db_ takes it over once the status has been
    // checked.
    rocksdb::DB* raw = nullptr;
    Check(rocksdb::DB::Open(o, dir, &raw), "rocksdb open");
    db_.reset(raw);
  }

  void Close() override {
    // Makes a second Close, or one before Open, a no-op. The explicit db_->Close() below returns a
    // status, which the destructor could not.
    if (db_ == nullptr) return;
    Check(db_->Close(), "rocksdb close");
    db_.reset();
  }

  void Put(std::string key, std::string value) override {
    Check(db_->Put(wo_, key, value), "rocksdb put");
  }

  // The batch is applied atomically under one log write, so with syncWrites on, the whole batch
  // shares one sync.
  void Write(std::vector<KV> pairs) override {
    rocksdb::WriteBatch batch;
    for (const KV& kv : pairs) Check(batch.Put(kv.key, kv.value), "rocksdb batch put");
    Check(db_->Write(wo_, &batch), "rocksdb write");
  }

  void WriteCollectorBatch(std::vector<KV> pairs) override { Write(std::move(pairs)); }

  // A missing key is an ordinary answer, false; value is meaningful only when this returns true.
  bool Get(std::string_view key, std::string* value) override {
    rocksdb::Status s =
        db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), value);
    if (s.IsNotFound()) return false;
    Check(s, "rocksdb get");
    return true;
  }

  // Unsynced writes may still sit in the operating system's cache; the true argument makes the
  // flush sync the log as well.
  void Sync() override { Check(db_->FlushWAL(true), "rocksdb flush wal"); }
  void FlushMemtable() override { Check(db_->Flush(rocksdb::FlushOptions()), "rocksdb flush"); }

  // The property covers table files of all live versions, so it can include files a compaction has
  // replaced but an open iterator still holds. Memtable data is not counted.
  int64_t TableBytes() override {
    uint64_t n = 0;
    db_->GetIntProperty(rocksdb::DB::Properties::kTotalSstFilesSize, &n);
    return static_cast<int64_t>(n);
  }

  // The level number is appended to the property prefix; three level-0 tables give "L0 3".
  std::string Note() override {
    std::string l0;
    db_->GetProperty(rocksdb::DB::Properties::kNumFilesAtLevelPrefix + std::string("0"), &l0);
    return "L0 " + l0;
  }

  std::unique_ptr<Cursor> NewCursor() override {
    return std::make_unique<RocksCursor>(db_->NewIterator(rocksdb::ReadOptions()));
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions wo_;
};

}  // namespace

std::unique_ptr<Engine> NewRocksDBEngine() { return std::make_unique<RocksDBEngine>(); }

}  // namespace engine_bench
