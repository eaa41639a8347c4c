// The engine's benchmark driver: named workloads run on fendra and on
// RocksDB in the same run, with aligned settings (write-ahead log on, no
// sync per write, Snappy, 4 KiB blocks, bloom filters of 10 bits per key,
// 64 MiB memtables, 256 MiB block cache), printing both figures and their
// ratio (fendra / RocksDB; above 1 is better for fendra).
//
//   engine_bench [--workloads=batchfill,largevalue,writebatch,update,readrandom]
//                [--entries=N] [--large_mib=N] [--updates=N] [--read_keys=N]
//                [--reads=N] [--dir=PATH]
//
// Workloads:
//   batchfill   N entries (16-byte keys, 100-byte values) in requests of
//               1000 entries: fendra through the write pipeline (batchSet
//               with versioned keys), RocksDB through WriteBatch. Timed up
//               to the last acknowledged request (nothing synced).
//   largevalue  N MiB of 1 MiB values (fendra: in the value log), timed up
//               to a final sync of everything (fendra Sync(); RocksDB
//               FlushWAL(true)), beside `dd bs=1M conv=fdatasync` of the
//               same size.
//   writebatch  N entries (16-byte keys, 100-byte values): fendra through one
//               WriteBatch (transactions sized by the engine, committed
//               concurrently), timed up to Flush; RocksDB through WriteBatch
//               of 1000 entries. Nothing synced.
//   update      U single-entry Update transactions (16-byte key, 100-byte
//               value, random keys), each waiting for its commit, against
//               RocksDB single Puts. Nothing synced.
//   readrandom  R random point reads over K keys (16-byte keys, 100-byte
//               values), warm: the keys are loaded, the stores reopened so
//               that every key is in a table (RocksDB: flushed), and every
//               key read once before timing. fendra reads each key in its
//               own read-only transaction (View, Get, ValueCopy); RocksDB
//               with Get. A second line reads through one read-only
//               transaction for all reads, without the cost of opening and
//               discarding a transaction per read.
//
// Nothing compacts level 0 in fendra yet: the default sizes keep fendra
// below 10 level-0 tables (2M entries of 116 bytes are about 4 memtables;
// the level-0 count is printed after each run).
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fendra/db.h"
#include "fendra/errors.h"
#include "fendra/y/keys.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Flags {
  std::vector<std::string> workloads = {"batchfill", "largevalue", "writebatch", "update",
                                        "readrandom"};
  int64_t entries = 2000000;
  int64_t largeMiB = 2048;
  int64_t updates = 200000;
  int64_t readKeys = 1000000;
  int64_t reads = 1000000;
  std::string dir = "/tmp/engine_bench";
};

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      std::string prefix = std::string("--") + name + "=";
      return a.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("workloads")) {
      f.workloads.clear();
      std::stringstream ss(v);
      for (std::string w; std::getline(ss, w, ',');) f.workloads.push_back(w);
    } else if (const char* v = value("entries")) {
      f.entries = std::atoll(v);
    } else if (const char* v = value("large_mib")) {
      f.largeMiB = std::atoll(v);
    } else if (const char* v = value("updates")) {
      f.updates = std::atoll(v);
    } else if (const char* v = value("read_keys")) {
      f.readKeys = std::atoll(v);
    } else if (const char* v = value("reads")) {
      f.reads = std::atoll(v);
    } else if (const char* v = value("dir")) {
      f.dir = v;
    } else if (a == "--help" || a == "-h") {
      std::printf(
          "engine_bench [--workloads=batchfill,largevalue,writebatch,update,readrandom] "
          "[--entries=N] [--large_mib=N] [--updates=N] [--read_keys=N] [--reads=N] "
          "[--dir=PATH]\n");
      std::exit(0);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      std::exit(2);
    }
  }
  return f;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Key(int64_t i) {
  std::string k = std::to_string(i);
  return std::string(16 - std::min<size_t>(16, k.size()), '0') + k;
}

// Values that compress to about half, like the table benchmark's.
std::string Value(std::mt19937_64& rng, size_t n) {
  std::string v(n, 'v');
  for (size_t i = 0; i < n / 2; ++i) v[i] = static_cast<char>('a' + rng() % 26);
  return v;
}

fendra::Options FendraOptions(const std::string& dir) {
  return fendra::DefaultOptions(dir)
      .WithLoggingLevel(fendra::loggingLevel::WARNING)
      .WithBloomFalsePositive(0.001)  // 10 bits per key, 6 probes
      .WithBlockSize(4096)
      .WithBlockCacheSize(256 << 20)
      .WithMemTableSize(64 << 20);
}

rocksdb::Options RocksOptions() {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.compression = rocksdb::kSnappyCompression;
  o.write_buffer_size = 64 << 20;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = 4096;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  t.block_cache = rocksdb::NewLRUCache(256 << 20);
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

void Report(const char* name, const char* unit, double ours, double theirs, const char* theirName) {
  std::printf("  %-11s fendra %12.1f %s   %-8s %12.1f %s   ratio %.2f\n", name, ours, unit,
              theirName, theirs, unit, ours / theirs);
}

void BatchFill(const Flags& f) {
  constexpr int64_t kBatch = 1000;
  const std::string fdir = f.dir + "/fendra_batchfill", rdir = f.dir + "/rocksdb_batchfill";
  fs::remove_all(fdir);
  fs::remove_all(rdir);

  double fendraOps;
  {
    auto db = fendra::DB::Open(FendraOptions(fdir));
    if (!db.ok()) {
      std::fprintf(stderr, "open: %s\n", db.status().message().c_str());
      std::exit(1);
    }
    std::mt19937_64 rng(1);
    auto start = Clock::now();
    for (int64_t i = 0; i < f.entries; i += kBatch) {
      std::vector<fendra::Entry> entries;
      entries.reserve(kBatch);
      for (int64_t j = i; j < std::min(f.entries, i + kBatch); ++j) {
        entries.push_back(fendra::NewEntry(fendra::y::KeyWithTs(Key(j), 1), Value(rng, 100)));
      }
      if (auto s = (*db)->batchSet(std::move(entries)); !s.ok()) {
        std::fprintf(stderr, "batchSet: %s\n", s.message().c_str());
        std::exit(1);
      }
    }
    fendraOps = static_cast<double>(f.entries) / Seconds(start);
    std::printf("  (fendra level 0 after the run: %d tables)\n",
                (*db)->levels()->level(0).numTables());
    (void)(*db)->Close();
  }

  double rocksOps;
  {
    rocksdb::DB* raw;
    if (!rocksdb::DB::Open(RocksOptions(), rdir, &raw).ok()) std::exit(1);
    std::unique_ptr<rocksdb::DB> db(raw);
    std::mt19937_64 rng(1);
    rocksdb::WriteOptions wo;  // WAL on, no sync
    auto start = Clock::now();
    for (int64_t i = 0; i < f.entries; i += kBatch) {
      rocksdb::WriteBatch batch;
      for (int64_t j = i; j < std::min(f.entries, i + kBatch); ++j) {
        batch.Put(Key(j), Value(rng, 100));
      }
      if (!db->Write(wo, &batch).ok()) std::exit(1);
    }
    rocksOps = static_cast<double>(f.entries) / Seconds(start);
  }
  Report("batchfill", "ops/s", fendraOps, rocksOps, "rocksdb");
  fs::remove_all(fdir);
  fs::remove_all(rdir);
}

double Dd(const std::string& dir, int64_t mib) {
  std::string cmd = "dd if=/dev/zero of=" + dir + "/dd.out bs=1M count=" + std::to_string(mib) +
                    " conv=fdatasync status=none";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::exit(1);
  double s = Seconds(start);
  fs::remove(dir + "/dd.out");
  return static_cast<double>(mib) / s;
}

void LargeValue(const Flags& f) {
  const std::string fdir = f.dir + "/fendra_largevalue", rdir = f.dir + "/rocksdb_largevalue";
  fs::remove_all(fdir);
  fs::remove_all(rdir);
  std::mt19937_64 rng(2);
  const std::string value = Value(rng, 1 << 20);

  double fendraMiBs;
  {
    auto db = fendra::DB::Open(FendraOptions(fdir));
    if (!db.ok()) std::exit(1);
    auto start = Clock::now();
    for (int64_t i = 0; i < f.largeMiB; ++i) {
      std::vector<fendra::Entry> entries;
      entries.push_back(fendra::NewEntry(fendra::y::KeyWithTs(Key(i), 1), value));
      if (auto s = (*db)->batchSet(std::move(entries)); !s.ok()) {
        std::fprintf(stderr, "batchSet: %s\n", s.message().c_str());
        std::exit(1);
      }
    }
    if (auto s = (*db)->Sync(); !s.ok()) std::exit(1);
    fendraMiBs = static_cast<double>(f.largeMiB) / Seconds(start);
    (void)(*db)->Close();
  }
  fs::remove_all(fdir);

  double rocksMiBs;
  {
    rocksdb::DB* raw;
    if (!rocksdb::DB::Open(RocksOptions(), rdir, &raw).ok()) std::exit(1);
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::WriteOptions wo;
    auto start = Clock::now();
    for (int64_t i = 0; i < f.largeMiB; ++i) {
      if (!db->Put(wo, Key(i), value).ok()) std::exit(1);
    }
    if (!db->FlushWAL(true).ok()) std::exit(1);
    rocksMiBs = static_cast<double>(f.largeMiB) / Seconds(start);
  }
  fs::remove_all(rdir);

  fs::create_directories(f.dir);
  double ddMiBs = Dd(f.dir, f.largeMiB);
  Report("largevalue", "MiB/s", fendraMiBs, rocksMiBs, "rocksdb");
  Report("largevalue", "MiB/s", fendraMiBs, ddMiBs, "dd");
}

std::unique_ptr<fendra::DB> OpenFendra(const std::string& dir) {
  auto db = fendra::DB::Open(FendraOptions(dir));
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.status().message().c_str());
    std::exit(1);
  }
  return std::move(*db);
}

std::unique_ptr<rocksdb::DB> OpenRocks(const std::string& dir) {
  rocksdb::DB* raw;
  if (!rocksdb::DB::Open(RocksOptions(), dir, &raw).ok()) std::exit(1);
  return std::unique_ptr<rocksdb::DB>(raw);
}

void Check(const fendra::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.message().c_str());
    std::exit(1);
  }
}

// Loads keys [0, n) with 100-byte values through one write batch.
void FendraLoad(fendra::DB& db, int64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto wb = db.NewWriteBatch();
  for (int64_t i = 0; i < n; ++i) Check(wb->Set(Key(i), Value(rng, 100)), "WriteBatch.Set");
  Check(wb->Flush(), "WriteBatch.Flush");
}

void RocksLoad(rocksdb::DB& db, int64_t n, uint64_t seed) {
  constexpr int64_t kBatch = 1000;
  std::mt19937_64 rng(seed);
  rocksdb::WriteOptions wo;  // WAL on, no sync
  for (int64_t i = 0; i < n; i += kBatch) {
    rocksdb::WriteBatch batch;
    for (int64_t j = i; j < std::min(n, i + kBatch); ++j) batch.Put(Key(j), Value(rng, 100));
    if (!db.Write(wo, &batch).ok()) std::exit(1);
  }
}

void WriteBatchFill(const Flags& f) {
  const std::string fdir = f.dir + "/fendra_writebatch", rdir = f.dir + "/rocksdb_writebatch";
  fs::remove_all(fdir);
  fs::remove_all(rdir);

  double fendraOps;
  {
    auto db = OpenFendra(fdir);
    auto start = Clock::now();
    FendraLoad(*db, f.entries, 1);
    fendraOps = static_cast<double>(f.entries) / Seconds(start);
    std::printf("  (fendra level 0 after the run: %d tables)\n",
                db->levels()->level(0).numTables());
    (void)db->Close();
  }
  double rocksOps;
  {
    auto db = OpenRocks(rdir);
    auto start = Clock::now();
    RocksLoad(*db, f.entries, 1);
    rocksOps = static_cast<double>(f.entries) / Seconds(start);
  }
  Report("writebatch", "ops/s", fendraOps, rocksOps, "rocksdb");
  fs::remove_all(fdir);
  fs::remove_all(rdir);
}

void UpdateTxns(const Flags& f) {
  const std::string fdir = f.dir + "/fendra_update", rdir = f.dir + "/rocksdb_update";
  fs::remove_all(fdir);
  fs::remove_all(rdir);

  double fendraOps;
  {
    auto db = OpenFendra(fdir);
    std::mt19937_64 rng(3), keys(4);
    auto start = Clock::now();
    for (int64_t i = 0; i < f.updates; ++i) {
      std::string k = Key(static_cast<int64_t>(keys() % 1000000000)), v = Value(rng, 100);
      Check(db->Update([&](fendra::Txn* txn) { return txn->Set(std::move(k), std::move(v)); }),
            "Update");
    }
    fendraOps = static_cast<double>(f.updates) / Seconds(start);
    std::printf("  (fendra level 0 after the run: %d tables)\n",
                db->levels()->level(0).numTables());
    (void)db->Close();
  }
  double rocksOps;
  {
    auto db = OpenRocks(rdir);
    std::mt19937_64 rng(3), keys(4);
    rocksdb::WriteOptions wo;
    auto start = Clock::now();
    for (int64_t i = 0; i < f.updates; ++i) {
      if (!db->Put(wo, Key(static_cast<int64_t>(keys() % 1000000000)), Value(rng, 100)).ok()) {
        std::exit(1);
      }
    }
    rocksOps = static_cast<double>(f.updates) / Seconds(start);
  }
  Report("update", "ops/s", fendraOps, rocksOps, "rocksdb");
  fs::remove_all(fdir);
  fs::remove_all(rdir);
}

void ReadRandom(const Flags& f) {
  const std::string fdir = f.dir + "/fendra_readrandom", rdir = f.dir + "/rocksdb_readrandom";
  fs::remove_all(fdir);
  fs::remove_all(rdir);
  // The same random order for both; a first pass over every key warms
  // the caches.
  std::vector<int64_t> warm(static_cast<size_t>(f.readKeys));
  for (int64_t i = 0; i < f.readKeys; ++i) warm[static_cast<size_t>(i)] = i;
  std::mt19937_64 order(5);
  std::shuffle(warm.begin(), warm.end(), order);
  std::vector<int64_t> timed(static_cast<size_t>(f.reads));
  for (int64_t& k : timed) k = static_cast<int64_t>(order() % static_cast<uint64_t>(f.readKeys));

  double fendraOps, fendraOneTxnOps;
  {
    {
      auto db = OpenFendra(fdir);
      FendraLoad(*db, f.readKeys, 6);
      Check(db->Close(), "Close");  // the last memtable becomes a table
    }
    auto db = OpenFendra(fdir);
    std::string out;
    auto read = [&](int64_t k) {
      Check(db->View([&](fendra::Txn* txn) {
        auto item = txn->Get(Key(k));
        if (!item.ok()) return item.status();
        auto v = (*item)->ValueCopy(std::move(out));
        if (!v.ok()) return v.status();
        out = std::move(*v);
        return fendra::OkStatus();
      }),
            "Get");
    };
    for (int64_t k : warm) read(k);
    auto start = Clock::now();
    for (int64_t k : timed) read(k);
    fendraOps = static_cast<double>(f.reads) / Seconds(start);
    {
      auto txn = db->NewTransaction(false);
      start = Clock::now();
      for (int64_t k : timed) {
        auto item = txn->Get(Key(k));
        if (!item.ok()) Check(item.status(), "Get");
        auto v = (*item)->ValueCopy(std::move(out));
        if (!v.ok()) Check(v.status(), "ValueCopy");
        out = std::move(*v);
      }
      fendraOneTxnOps = static_cast<double>(f.reads) / Seconds(start);
    }
    std::printf("  (fendra level 0 during the run: %d tables)\n",
                db->levels()->level(0).numTables());
    (void)db->Close();
  }
  double rocksOps;
  {
    {
      auto db = OpenRocks(rdir);
      RocksLoad(*db, f.readKeys, 6);
      if (!db->Flush(rocksdb::FlushOptions()).ok()) std::exit(1);
    }
    auto db = OpenRocks(rdir);
    std::string out;
    auto read = [&](int64_t k) {
      if (!db->Get(rocksdb::ReadOptions(), Key(k), &out).ok()) std::exit(1);
    };
    for (int64_t k : warm) read(k);
    auto start = Clock::now();
    for (int64_t k : timed) read(k);
    rocksOps = static_cast<double>(f.reads) / Seconds(start);
  }
  Report("readrandom", "ops/s", fendraOps, rocksOps, "rocksdb");
  Report("readrandom1", "ops/s", fendraOneTxnOps, rocksOps, "rocksdb");
  fs::remove_all(fdir);
  fs::remove_all(rdir);
}

}  // namespace

int main(int argc, char** argv) {
  Flags f = ParseFlags(argc, argv);
  fs::create_directories(f.dir);
  std::printf(
      "engine_bench: entries=%lld large_mib=%lld updates=%lld read_keys=%lld reads=%lld "
      "dir=%s\n",
      static_cast<long long>(f.entries), static_cast<long long>(f.largeMiB),
      static_cast<long long>(f.updates), static_cast<long long>(f.readKeys),
      static_cast<long long>(f.reads), f.dir.c_str());
  for (const std::string& w : f.workloads) {
    if (w == "batchfill") {
      BatchFill(f);
    } else if (w == "largevalue") {
      LargeValue(f);
    } else if (w == "writebatch") {
      WriteBatchFill(f);
    } else if (w == "update") {
      UpdateTxns(f);
    } else if (w == "readrandom") {
      ReadRandom(f);
    } else {
      std::fprintf(stderr, "unknown workload %s\n", w.c_str());
      return 2;
    }
  }
  return 0;
}
