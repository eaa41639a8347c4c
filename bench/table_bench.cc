// Side by side: one sorted table of fendra against one RocksDB table file.
//
// Writes the same sorted entries (16-byte user keys, 100-byte values) into a
// fendra table (Builder + CreateTable) and into a RocksDB table file
// (SstFileWriter), with aligned settings: 4 KiB blocks, Snappy, bloom filters
// of 10 bits per key (fendra BloomFalsePositive 0.001; fendra's default 0.01,
// 7 bits per key, is measured too). Then, with a warm 256 MiB block cache on
// both sides, measures point lookups of present and of absent keys and a full
// scan. fendra looks up the way a level lookup does (DoesNotHave, then a
// table iterator seek per lookup); RocksDB's SstFileReader has no point
// lookup, so its file is ingested into an empty database and read with
// DB::Get and a database iterator: RocksDB's figures include that
// database-level overhead.
//
//   table_bench [--entries=N] [--lookups=N] [--rounds=N] [--dir=PATH] [--only=fendra|rocksdb]
#include <fcntl.h>
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fendra/table/bloom.h"
#include "fendra/table/builder.h"
#include "fendra/table/table.h"
#include "fendra/table/table_iterator.h"
#include "fendra/y/allocator_pool.h"
#include "fendra/y/keys.h"
#include "fendra/y/mmap_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;
constexpr int64_t kCacheSize = 256 << 20;

// User key of entry i: present keys are even numbers, absent ones odd, so
// absent lookups fall inside the table's key range and reach the filter.
std::string UserKey(uint64_t n) {
  char buf[kKeySize + 1];
  std::snprintf(buf, sizeof(buf), "key%013llu", static_cast<unsigned long long>(n));
  return std::string(buf, kKeySize);
}

// Values that compress to about half: 50 random bytes, then 50 repeated.
std::string Value(std::mt19937_64& rng) {
  std::string v(kValueSize, '\0');
  for (size_t i = 0; i < kValueSize / 2; ++i) v[i] = static_cast<char>('a' + rng() % 26);
  for (size_t i = kValueSize / 2; i < kValueSize; ++i) v[i] = v[i % 10];
  return v;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double TimeIt(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return Seconds(Clock::now() - start);
}

void Die(const std::string& what) {
  std::fprintf(stderr, "table_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Workload {
  std::vector<std::string> keys;     // user keys, sorted
  std::vector<std::string> values;   // one per key
  std::vector<std::string> present;  // lookup order
  std::vector<std::string> absent;
  double rawMB = 0;
};

Workload MakeWorkload(size_t entries, size_t lookups) {
  Workload w;
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < entries; ++i) {
    w.keys.push_back(UserKey(2 * i));
    w.values.push_back(Value(rng));
  }
  for (size_t i = 0; i < lookups; ++i) {
    uint64_t n = rng() % entries;
    w.present.push_back(UserKey(2 * n));
    w.absent.push_back(UserKey(2 * n + 1));
  }
  w.rawMB = static_cast<double>(entries * (kKeySize + kValueSize)) / 1e6;
  return w;
}

// One side of the comparison: each step runs once per call and returns its
// duration in seconds; the driver alternates the sides and keeps the best.
struct Side {
  virtual ~Side() = default;
  virtual double Build() = 0;  // write and sync the table file
  virtual void Open() = 0;     // ready for reads, cache warmed
  virtual double Present() = 0;
  virtual double Absent() = 0;
  virtual double Scan() = 0;
};

class FendraSide final : public Side {
 public:
  FendraSide(const Workload& w, std::string dir, double bloomFP) : w_(w), dir_(std::move(dir)) {
    using namespace fendra;
    opts_.BlockSize = 4096;
    opts_.Compression = options::CompressionType::Snappy;
    opts_.BloomFalsePositive = bloomFP;
    opts_.TableSize = uint64_t{4} << 30;  // one table holds everything
    opts_.MetricsEnabled = true;          // the engine's default
    opts_.BlockCache = table::NewBlockCache(kCacheSize);
    opts_.AllocPool = std::make_shared<y::AllocatorPool>(8);
    path_ = table::NewFilename(1, dir_);
    for (const std::string& k : w_.keys) vkeys_.push_back(y::KeyWithTs(k, 1));
  }
  ~FendraSide() override { closeTable(); }

  double Build() override {
    using namespace fendra;
    closeTable();
    fs::remove(path_);
    return TimeIt([&] {
      auto b = table::NewTableBuilder(opts_);
      y::ValueStruct vs;
      for (size_t i = 0; i < vkeys_.size(); ++i) {
        vs.Value = w_.values[i];
        b->Add(vkeys_[i], vs, 0);
      }
      auto t = table::Table::CreateTable(path_, *b);
      if (!t.ok()) Die(t.status().ToString());
      b->Close();
      t_ = std::move(*t);
    });
  }

  void Open() override {
    Present();  // warms the block cache
    Scan();
  }

  double Present() override {
    return TimeIt([&] {
      for (const std::string& k : w_.present) {
        if (!lookup(k)) Die("fendra: a present key was not found");
      }
    });
  }
  double Absent() override {
    return TimeIt([&] {
      for (const std::string& k : w_.absent) {
        if (lookup(k)) Die("fendra: an absent key was found");
      }
    });
  }
  double Scan() override {
    return TimeIt([&] {
      auto it = t_->NewIterator(0);
      size_t n = 0;
      for (it->Rewind(); it->Valid(); it->Next()) ++n;
      if (n != w_.keys.size() || !it->status().ok()) Die("fendra: scan incomplete");
      it->Close().IgnoreError();
    });
  }

 private:
  // The path of a level lookup: the bloom filter, then a table iterator
  // seeked to the newest version of the key.
  bool lookup(const std::string& user) {
    using namespace fendra;
    if (t_->DoesNotHave(table::Hash(user))) return false;
    seekKey_.clear();
    y::AppendKeyWithTs(&seekKey_, user, UINT64_MAX);
    auto it = t_->NewIterator(0);
    it->Seek(seekKey_);
    bool found = it->Valid() && y::SameKey(it->Key(), seekKey_);
    it->Close().IgnoreError();
    return found;
  }
  void closeTable() {
    if (t_ == nullptr) return;
    t_->Close().IgnoreError();  // keeps the file
    t_.reset();
  }

  const Workload& w_;
  std::string dir_, path_, seekKey_;
  std::vector<std::string> vkeys_;
  fendra::table::Options opts_;
  fendra::table::TableRef t_;
};

class RocksSide final : public Side {
 public:
  RocksSide(const Workload& w, std::string dir) : w_(w), dir_(std::move(dir)) {
    rocksdb::BlockBasedTableOptions bbt;
    bbt.block_size = 4096;
    bbt.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    bbt.block_cache = rocksdb::NewLRUCache(kCacheSize);
    options_.table_factory.reset(rocksdb::NewBlockBasedTableFactory(bbt));
    options_.compression = rocksdb::kSnappyCompression;
    options_.create_if_missing = true;
    path_ = dir_ + "/rocks.sst";
  }

  double Build() override {
    fs::remove(path_);
    return TimeIt([&] {
      rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options_);
      if (!writer.Open(path_).ok()) Die("rocksdb: open sst");
      for (size_t i = 0; i < w_.keys.size(); ++i) {
        if (!writer.Put(w_.keys[i], w_.values[i]).ok()) Die("rocksdb: put");
      }
      if (!writer.Finish().ok()) Die("rocksdb: finish");  // syncs the file
    });
  }

  void Open() override {
    rocksdb::DB* raw = nullptr;
    rocksdb::Status s = rocksdb::DB::Open(options_, dir_ + "/db", &raw);
    if (!s.ok()) Die("rocksdb: open: " + s.ToString());
    db_.reset(raw);
    rocksdb::IngestExternalFileOptions ingest;
    ingest.move_files = true;
    s = db_->IngestExternalFile({path_}, ingest);
    if (!s.ok()) Die("rocksdb: ingest: " + s.ToString());
    Present();
    Scan();
  }

  double Present() override {
    return TimeIt([&] {
      for (const std::string& k : w_.present) {
        if (!db_->Get(rocksdb::ReadOptions(), k, &value_).ok()) Die("rocksdb: key not found");
      }
    });
  }
  double Absent() override {
    return TimeIt([&] {
      for (const std::string& k : w_.absent) {
        if (!db_->Get(rocksdb::ReadOptions(), k, &value_).IsNotFound()) Die("rocksdb: found");
      }
    });
  }
  double Scan() override {
    return TimeIt([&] {
      std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
      size_t n = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
      if (n != w_.keys.size() || !it->status().ok()) Die("rocksdb: scan incomplete");
    });
  }

 private:
  const Workload& w_;
  std::string dir_, path_, value_;
  rocksdb::Options options_;
  std::unique_ptr<rocksdb::DB> db_;
};

struct Figures {
  double build = 1e30, present = 1e30, absent = 1e30, scan = 1e30;  // best seconds
};

// A side left out by --only ran no round: its rate is about zero, and its
// column and the ratios show "-".
void Row(const char* what, double ours, double ours7, double theirs, const char* unit) {
  auto rate = [](double v) { return v >= 1 ? fmt::format("{:.0f}", v) : std::string("-"); };
  auto ratio = [](double a, double b) {
    return a >= 1 && b >= 1 ? fmt::format("{:.2f}x", a / b) : std::string("-");
  };
  std::printf("%-26s %14s %14s %14s %9s %9s  %s\n", what, rate(ours).c_str(), rate(ours7).c_str(),
              rate(theirs).c_str(), ratio(ours, theirs).c_str(), ratio(ours7, theirs).c_str(),
              unit);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 1000000, lookups = 200000;
  std::string dir, only;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--entries=", 0) == 0) entries = std::stoul(a.substr(10));
    if (a.rfind("--lookups=", 0) == 0) lookups = std::stoul(a.substr(10));
    if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    if (a.rfind("--rounds=", 0) == 0) rounds = std::stoi(a.substr(9));
    if (a.rfind("--only=", 0) == 0) only = a.substr(7);  // fendra or rocksdb, for profiling
    // Other flags (the benchmark runner's) are ignored.
  }
  bool ownDir = dir.empty();
  if (ownDir)
    dir = (fs::temp_directory_path() / ("table_bench_" + std::to_string(::getpid()))).string();
  fs::remove_all(dir);
  fs::create_directories(dir + "/fendra10");
  fs::create_directories(dir + "/fendra7");
  fs::create_directories(dir + "/rocks");

  Workload w = MakeWorkload(entries, lookups);
  std::printf(
      "%zu entries (%zu-byte keys, %zu-byte values, sorted), %zu lookups each, "
      "4 KiB blocks, Snappy, warm 256 MiB block cache; best of %d alternating rounds\n",
      entries, kKeySize, kValueSize, lookups, rounds);
  std::vector<std::unique_ptr<Side>> sides;
  sides.push_back(std::make_unique<FendraSide>(w, dir + "/fendra10", 0.001));
  sides.push_back(std::make_unique<FendraSide>(w, dir + "/fendra7", 0.01));
  sides.push_back(std::make_unique<RocksSide>(w, dir + "/rocks"));
  std::vector<Figures> best(sides.size());
  auto active = [&](size_t i) { return only.empty() || (only == "rocksdb") == (i == 2); };
  // The machine is shared: rounds alternate the sides so that a burst of
  // outside load hits them alike, and the best round counts.
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < sides.size(); ++i) {
      if (active(i)) best[i].build = std::min(best[i].build, sides[i]->Build());
    }
  }
  for (size_t i = 0; i < sides.size(); ++i) {
    if (active(i)) sides[i]->Open();
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < sides.size(); ++i) {
      if (!active(i)) continue;
      best[i].present = std::min(best[i].present, sides[i]->Present());
      best[i].absent = std::min(best[i].absent, sides[i]->Absent());
      best[i].scan = std::min(best[i].scan, sides[i]->Scan());
    }
  }

  auto rate = [](double n, double secs) { return n / secs; };
  std::printf("%-26s %14s %14s %14s %9s %9s\n", "", "fendra 10b/k", "fendra 7b/k", "rocksdb",
              "10b/rocks", "7b/rocks");
  auto row = [&](const char* what, double n, double Figures::*f, const char* unit) {
    Row(what, rate(n, best[0].*f), rate(n, best[1].*f), rate(n, best[2].*f), unit);
  };
  row("build", w.rawMB, &Figures::build, "MB/s of keys and values");
  row("lookup present (warm)", static_cast<double>(lookups), &Figures::present, "lookups/s");
  row("lookup absent (warm)", static_cast<double>(lookups), &Figures::absent, "lookups/s");
  row("full scan", static_cast<double>(entries), &Figures::scan, "entries/s");
  std::printf(
      "RocksDB lookups and scan go through DB::Get and a database iterator over the "
      "ingested file: its figures include the database-level overhead.\n");
  sides.clear();
  if (ownDir) fs::remove_all(dir);
  return 0;
}
