// Engine: the one small interface the benchmark's workloads drive, with an
// adapter for fendra, RocksDB and LevelDB behind it. Every adapter reaches
// its store through the store's public API only, with the aligned settings
// of EngineConfig: write-ahead log on, Snappy, 4 KiB blocks, bloom filters
// of 10 bits per key, 64 MiB memtables.
//
// Thread safety: Put, Write, WriteCollectorBatch and Get may be called from
// many threads at once between Open and Close; Open, Close, Sync,
// FlushMemtable, TableBytes and Note from one thread with nothing else
// running. Any failure of the store ends the process (Die): a benchmark
// that lost a write has nothing left to report.
//
// Ownership: an adapter owns its open store; a Cursor must be destroyed
// before its engine is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine_bench {

// Prints "engine_bench: what: detail" to standard error and exits with 1.
[[noreturn]] void Die(std::string_view what, std::string_view detail);

struct KV {
  std::string key;
  std::string value;
};

struct EngineConfig {
  // Block cache budget.
  int64_t blockCacheBytes = 256 << 20;
  // Memtable (write buffer) size.
  int64_t memtableBytes = 64 << 20;
  // Every write durable before it is acknowledged.
  bool syncWrites = false;
  // fendra only: values this long or longer go to the value log; 0 keeps
  // the engine's default (1 MiB: every value of the small workloads stays
  // in the tree).
  int64_t valueThreshold = 0;
  // fendra only: the size at which a value-log file is closed and a new one
  // begun; 0 keeps the engine's default (1 GiB).
  int64_t valueLogFileBytes = 0;
  // fendra only: compact level 0 into the levels below at close.
  bool compactOnClose = false;
};

// An ordered walk over the store, for the scan workloads.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual void SeekToFirst() = 0;
  virtual void SeekToLast() = 0;
  virtual void Seek(std::string_view key) = 0;
  // Seek(prefix) for a walk that ends where the keys stop beginning with
  // prefix (the caller checks): a store may prune what cannot match.
  virtual void SeekPrefix(std::string_view prefix) { Seek(prefix); }
  virtual bool Valid() const = 0;
  virtual void Next() = 0;
  virtual void Prev() = 0;
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual std::string_view Name() const = 0;
  // Opens the store in dir, creating it when missing.
  virtual void Open(const std::string& dir, const EngineConfig& config) = 0;
  virtual void Close() = 0;

  // One entry in one write of its own (fendra: one Update transaction).
  virtual void Put(std::string key, std::string value) = 0;
  // The pairs as one atomic write (fendra: one transaction, committed).
  virtual void Write(std::vector<KV> pairs) = 0;
  // The pairs as the collector daemon writes them (fendra: one WriteBatch,
  // flushed; the others: one atomic write batch).
  virtual void WriteCollectorBatch(std::vector<KV> pairs) = 0;
  // The value of key into *value; false when the key does not exist.
  virtual bool Get(std::string_view key, std::string* value) = 0;
  // Makes every acknowledged write durable.
  virtual void Sync() = 0;
  // Turns the memtable into tables where the store keeps it in its log
  // across a close (RocksDB); the others do it at close or reopen.
  virtual void FlushMemtable() = 0;

  // Bytes of the store's sorted tables (not its logs).
  virtual int64_t TableBytes() = 0;
  // A short remark for the report (level-0 tables), or empty.
  virtual std::string Note() = 0;
  // A cursor over the store's current contents.
  virtual std::unique_ptr<Cursor> NewCursor() = 0;
  // Collects one file of the store's value log whose discarded share is at
  // least discardRatio; false when no file qualifies. Only stores with a
  // value log (fendra) have it; the workloads that call it run on those.
  virtual bool CollectValueLog(double discardRatio) {
    (void)discardRatio;
    Die("value-log collection", std::string(Name()) + " has no value log");
  }
};

std::unique_ptr<Engine> NewFendraEngine();
std::unique_ptr<Engine> NewRocksDBEngine();
std::unique_ptr<Engine> NewLevelDBEngine();

// The adapter of the engine called name ("fendra", "rocksdb", "leveldb"),
// or null.
std::unique_ptr<Engine> NewEngine(std::string_view name);

}  // namespace engine_bench
