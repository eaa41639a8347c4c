// The record store in process: when the flush task flushes, what a flush
// writes, the full queue, and Close. A seam (StoreOptions::flushWith)
// observes every flush and can hold the flush task; pairs are read back
// through the engine's own API.
#include "server/pkg/db/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "fendra/errors.h"
#include "fendra/item.h"
#include "fendra/txn.h"
#include "fendra/testing/temp_dir.h"
#include "server/pkg/db/store_testing.h"

namespace trelvin::db {
namespace {

using fendra::Status;

using fendra::testutil::TempDir;

// A logger on a file, for the "db: flush failed" line.
class LogFile {
 public:
  LogFile() : path_(dir_.Path("log")), fd_(::open(path_.c_str(), O_RDWR | O_CREAT, 0600)) {}
  ~LogFile() { ::close(fd_); }
  logging::Logger& logger() { return log_; }
  std::string Text() const { return ReadAllOf(fd_); }

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
  logging::Logger log_{fd_};
};

// A batch of n pairs "<prefix><i>" -> "v<i>".
std::vector<KV> Batch(const std::string& prefix, int n) {
  std::vector<KV> kvs;
  for (int i = 0; i < n; ++i) {
    kvs.push_back({prefix + std::to_string(i), "v" + std::to_string(i)});
  }
  return kvs;
}

std::unique_ptr<Store> Open(const TempDir& dir, StoreOptions opt) {
  auto s = Store::NewStore(dir.Path("db"), std::move(opt));
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// No timer tick can fall inside these tests.
constexpr auto kNoTick = std::chrono::hours(1);

TEST(StoreTest, SizeTriggeredFlushesNeverSplitABatch) {
  struct Case {
    std::string name;
    std::vector<int> batches;       // pairs per enqueued batch
    std::vector<size_t> whileOpen;  // flushes before Close
    std::vector<size_t> atClose;    // the flushes of Close
  };
  const Case cases[] = {
      {"four batches of 1000 flush once with 4000", {1000, 1000, 1000, 1000}, {4000}, {}},
      {"one batch of 5000 flushes at once", {5000}, {5000}, {}},
      {"3999 and then 1000 flush together", {3999, 1000}, {4999}, {}},
      {"what stays below 4000 waits for Close", {2000, 2500, 100}, {4500}, {100}},
      {"nothing queued, nothing flushed", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FlushRecorder rec;
    StoreOptions opt;
    opt.flushDur = kNoTick;
    auto store = Open(dir, rec.Options(opt));
    ASSERT_NE(store, nullptr);
    std::vector<std::string> keys;
    for (size_t b = 0; b < c.batches.size(); ++b) {
      std::vector<KV> batch = Batch("b" + std::to_string(b) + "-", c.batches[b]);
      for (const KV& kv : batch) keys.push_back(kv.Key);
      ASSERT_TRUE(store->Enqueue(std::move(batch)).ok());
    }
    rec.WaitForFlushes(c.whileOpen.size());
    EXPECT_EQ(rec.Sizes(), c.whileOpen);
    ASSERT_TRUE(store->Close().ok());
    std::vector<size_t> all = c.whileOpen;
    all.insert(all.end(), c.atClose.begin(), c.atClose.end());
    EXPECT_EQ(rec.Sizes(), all);

    std::map<std::string, std::string> got = ReadPairs(dir.Path("db"), keys, /*readOnly=*/true);
    size_t stored = 0;
    for (size_t b = 0, k = 0; b < c.batches.size(); ++b) {
      for (int i = 0; i < c.batches[b]; ++i, ++k) stored += got[keys[k]] == "v" + std::to_string(i);
    }
    EXPECT_EQ(stored, keys.size());
  }
}

TEST(StoreTest, TheTimerWritesTenPairs) {
  TempDir dir;
  FlushRecorder rec;
  auto store = Open(dir, rec.Options());  // the daemon's 5-second timer
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Enqueue(Batch("t", 10)).ok());
  rec.WaitForFinishedFlushes(1);  // the timer's, since nothing else can flush 10 pairs
  EXPECT_EQ(rec.Sizes(), std::vector<size_t>{10});
  auto v = store->Get("t9");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(*v, "v9");
  ASSERT_TRUE(store->Close().ok());
  EXPECT_EQ(rec.Sizes(), std::vector<size_t>{10});  // nothing left for Close
}

TEST(StoreTest, FullQueueRefusesWholeBatches) {
  TempDir dir;
  FlushRecorder rec;
  StoreOptions opt;
  opt.flushDur = kNoTick;
  auto store = Open(dir, rec.Options(opt));
  ASSERT_NE(store, nullptr);
  // Hold the flush task inside its first flush: then nothing drains the queue.
  rec.Hold();
  ASSERT_TRUE(store->Enqueue(Batch("first", 4000)).ok());
  rec.WaitForFlushes(1);
  for (size_t i = 0; i < queueCapacity; ++i) {
    ASSERT_TRUE(store->Enqueue({{"q" + std::to_string(i), "v"}}).ok()) << i;
  }
  Status full = store->Enqueue({{"refused", "v"}});
  EXPECT_TRUE(fendra::Is(full, ErrQueueFull));
  EXPECT_EQ(full.message(), "db queue full");
  EXPECT_TRUE(store->Enqueue({}).ok());  // an empty list never touches the queue
  rec.Release();
  ASSERT_TRUE(store->Close().ok());
  // 4000, then 1024 queued batches of one pair: flushed at Close.
  EXPECT_EQ(rec.Sizes(), (std::vector<size_t>{4000, 1024}));
  auto got = ReadPairs(dir.Path("db"), {"first3999", "q0", "q1023", "refused"}, /*readOnly=*/true);
  EXPECT_EQ(got["first3999"], "v3999");
  EXPECT_EQ(got["q0"], "v");
  EXPECT_EQ(got["q1023"], "v");
  EXPECT_EQ(got["refused"], "error: Key not found");
}

TEST(StoreTest, AReservedKeyFailsItsWholeFlush) {
  TempDir dir;
  LogFile log;
  StoreOptions opt;
  opt.flushDur = kNoTick;
  opt.log = &log.logger();
  auto store = Open(dir, opt);
  ASSERT_NE(store, nullptr);
  std::vector<KV> batch = Batch("good", 99);
  batch.insert(batch.begin() + 50, KV{"!fendra!x", "v"});
  ASSERT_TRUE(store->Enqueue(std::move(batch)).ok());
  ASSERT_TRUE(store->Close().ok());
  EXPECT_TRUE(std::regex_match(
      log.Text(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR db: flush failed )"
                             R"(error="Key is using a reserved !fendra! prefix" count=100\n)")))
      << log.Text();
  auto got = ReadPairs(dir.Path("db"), {"good0", "good49", "good98"}, /*readOnly=*/true);
  for (const auto& [k, v] : got) EXPECT_EQ(v, "error: Key not found") << k;
}

TEST(StoreTest, DuplicateKeysKeepTheLaterValue) {
  TempDir dir;
  StoreOptions opt;
  opt.flushDur = kNoTick;
  auto store = Open(dir, opt);
  ASSERT_NE(store, nullptr);
  // Within one batch, and across two batches of one flush.
  ASSERT_TRUE(store->Enqueue({{"d", "1"}, {"e", "1"}, {"d", "2"}}).ok());
  ASSERT_TRUE(store->Enqueue({{"e", "2"}}).ok());
  ASSERT_TRUE(store->Close().ok());
  auto got = ReadPairs(dir.Path("db"), {"d", "e"}, /*readOnly=*/true);
  EXPECT_EQ(got["d"], "2");
  EXPECT_EQ(got["e"], "2");
}

TEST(StoreTest, CloseWritesEveryAcceptedBatchAndThenRefuses) {
  TempDir dir;
  FlushRecorder rec;
  StoreOptions opt;
  opt.flushDur = kNoTick;
  auto store = Open(dir, rec.Options(opt));
  ASSERT_NE(store, nullptr);
  rec.Hold();
  ASSERT_TRUE(store->Enqueue(Batch("a", 4000)).ok());
  rec.WaitForFlushes(1);
  // Queued behind the held flush: 9 batches of 1000, written by the stop.
  for (int b = 0; b < 9; ++b)
    ASSERT_TRUE(store->Enqueue(Batch("q" + std::to_string(b) + "-", 1000)).ok());
  // Two Close calls at once: both wait for the one stop and share its result.
  Status r1, r2;
  std::thread c1([&] { r1 = store->Close(); });
  std::thread c2([&] { r2 = store->Close(); });
  // Until the stop begins, pairs are still accepted (and will be written);
  // from then on, nothing is.
  size_t late = 0;
  Status err;
  while ((err = store->Enqueue({{"late" + std::to_string(late), "v"}})).ok()) {
    ++late;
    std::this_thread::yield();
  }
  EXPECT_TRUE(fendra::Is(err, ErrStoreClosed));
  EXPECT_EQ(err.message(), "store closed");
  rec.Release();
  c1.join();
  c2.join();
  EXPECT_TRUE(r1.ok()) << r1.message();
  EXPECT_TRUE(r2.ok()) << r2.message();
  EXPECT_TRUE(store->Close().ok());  // once more, after the stop: success
  // The stop drains in flushes of the usual size: 4000, 4000, then the rest.
  EXPECT_EQ(rec.Sizes(), (std::vector<size_t>{4000, 4000, 4000, 1000 + late}));
  std::vector<std::string> keys = {"a0", "q0-0", "q8-999"};
  for (size_t i = 0; i < late; ++i) keys.push_back("late" + std::to_string(i));
  auto got = ReadPairs(dir.Path("db"), keys, /*readOnly=*/true);
  EXPECT_EQ(got["a0"], "v0");
  EXPECT_EQ(got["q0-0"], "v0");
  EXPECT_EQ(got["q8-999"], "v999");
  for (size_t i = 0; i < late; ++i) EXPECT_EQ(got["late" + std::to_string(i)], "v") << i;
}

// The version each key was stored at (0 when missing).
std::map<std::string, uint64_t> Versions(fendra::DB& db, const std::vector<std::string>& keys) {
  std::map<std::string, uint64_t> out;
  EXPECT_TRUE(db.View([&](fendra::Txn* txn) {
                  for (const std::string& k : keys) {
                    auto item = txn->Get(k);
                    out[k] = item.ok() ? (*item)->Version() : 0;
                  }
                  return fendra::OkStatus();
                }).ok());
  return out;
}

// Under kStored and kSynced a batch is written at once, every batch queued
// while a flush runs goes into the next flush together, and each `done`
// hears the outcome of its own flush after the pairs are readable.
TEST(StoreTest, StoredAndSyncedWriteAtOnceAndShareAFlush) {
  for (Ack ack : {Ack::kStored, Ack::kSynced}) {
    SCOPED_TRACE(ack == Ack::kStored ? "stored" : "synced");
    TempDir dir;
    FlushRecorder rec;
    StoreOptions opt;
    opt.ack = ack;
    auto store = Open(dir, rec.Options(opt));  // the 5-second timer plays no part
    ASSERT_NE(store, nullptr);
    std::mutex mu;
    std::vector<std::string> outcomes;
    auto done = [&](std::string name) {
      return [&, name](const Status& err) {
        // Told after the write: the batch's last pair reads back.
        auto v = store->Get(name + "2");
        std::lock_guard l(mu);
        outcomes.push_back(name + (err.ok() ? " ok" : " " + err.message()) + " " +
                           (v.ok() ? *v : v.status().message()));
      };
    };
    rec.Hold();
    ASSERT_TRUE(store->Enqueue(Batch("first", 3), done("first")).ok());
    rec.WaitForFlushes(1);  // three pairs: not a size flush, so written at once
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(store->Enqueue(Batch(name, 3), done(name)).ok());
    // A pair the engine refuses fails the flush that holds it, for every
    // batch in it; later flushes go on.
    rec.Release();
    rec.WaitForFinishedFlushes(2);
    ASSERT_TRUE(store->Enqueue({{"bad0", "v"}, {"!fendra!x", "v"}, {"bad2", "v"}}, done("bad")).ok());
    rec.WaitForFinishedFlushes(3);
    ASSERT_TRUE(store->Enqueue(Batch("after", 3), done("after")).ok());
    ASSERT_TRUE(store->Close().ok());
    EXPECT_EQ(rec.Sizes(), (std::vector<size_t>{3, 9, 3, 3}));
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            "first ok v2", "a ok v2", "b ok v2", "c ok v2",
                            "bad Key is using a reserved !fendra! prefix Key not found",
                            "after ok v2"}));
    StoreCounters c = store->Counters();
    EXPECT_EQ(c.uploadsAccepted, 6u);
    EXPECT_EQ(c.pairsAccepted, 18u);
    EXPECT_EQ(c.pairsStored, 15u);
    EXPECT_EQ(c.pairsPending, 0u);
    EXPECT_EQ(c.flushes, 4u);
    EXPECT_EQ(c.flushErrors, 1u);
    EXPECT_EQ(c.lastFlushError, "Key is using a reserved !fendra! prefix");
  }
}

// A flush cuts engine transactions only between batches: each batch's
// pairs share one version, unless a batch alone is too big for one
// transaction.
TEST(StoreTest, EachBatchIsOneTransaction) {
  TempDir dir;
  StoreOptions opt;
  opt.flushDur = kNoTick;
  // 1 MiB memtables: a transaction holds fifteen pairs of 10 KB.
  opt.engineOptions = [](fendra::Options o) {
    return o.WithMemTableSize(1 << 20).WithValueThreshold(157286).WithLogger(nullptr);
  };
  auto store = Open(dir, opt);
  ASSERT_NE(store, nullptr);
  const std::vector<int> sizes = {6, 6, 6, 40, 6};
  std::vector<std::vector<std::string>> keys(sizes.size());
  for (size_t b = 0; b < sizes.size(); ++b) {
    std::vector<KV> batch;
    for (int i = 0; i < sizes[b]; ++i) {
      keys[b].push_back(fmt::format("b{}-{:02}", b, i));
      batch.push_back({keys[b].back(), std::string(10000, 'v')});
    }
    ASSERT_TRUE(store->Enqueue(std::move(batch)).ok());
  }
  ASSERT_TRUE(store->Close().ok());
  auto db = fendra::DB::Open(fendra::DefaultOptions(dir.Path("db")).WithLogger(nullptr));
  ASSERT_TRUE(db.ok()) << db.status();
  for (size_t b = 0; b < sizes.size(); ++b) {
    std::set<uint64_t> versions;
    for (const auto& [k, v] : Versions(**db, keys[b])) versions.insert(v);
    EXPECT_FALSE(versions.contains(0)) << "batch " << b;
    if (sizes[b] < 15) {
      EXPECT_EQ(versions.size(), 1u) << "batch " << b;
    } else {
      EXPECT_GE(versions.size(), 3u) << "batch " << b;
    }
  }
  EXPECT_TRUE((*db)->Close().ok());
}

TEST(StoreTest, PutGetAndPutBatch) {
  TempDir dir;
  auto store = Open(dir, {});
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Put("k", "v1").ok());
  ASSERT_TRUE(store->Put("k", "v2").ok());
  auto v = store->Get("k");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "v2");
  EXPECT_TRUE(fendra::Is(store->Get("missing").status(), fendra::ErrKeyNotFound));

  EXPECT_TRUE(store->PutBatch({}).ok());
  std::vector<std::vector<KV>> good = {{{"p", "1"}}, {}, {{"q", "2"}}};
  ASSERT_TRUE(store->PutBatch(good).ok());
  EXPECT_EQ(*store->Get("q"), "2");
  // The first refused pair stops the batch: nothing of it is written.
  std::vector<std::vector<KV>> bad = {{{"r", "1"}, {"", "2"}}, {{"s", "3"}}};
  EXPECT_TRUE(fendra::Is(store->PutBatch(bad), fendra::ErrEmptyKey));
  EXPECT_TRUE(fendra::Is(store->Get("r").status(), fendra::ErrKeyNotFound));
  EXPECT_TRUE(fendra::Is(store->Get("s").status(), fendra::ErrKeyNotFound));
  EXPECT_TRUE(store->Close().ok());
}

TEST(StoreTest, CheckIsTheEnginesRefusal) {
  TempDir dir;
  auto store = Open(dir, {});
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->Check("a", "{}\n").ok());
  EXPECT_TRUE(store->Check(std::string(65000, 'k'), "v").ok());
  EXPECT_TRUE(store->Check("x!fendra!", "v").ok());
  EXPECT_TRUE(fendra::Is(store->Check("!fendra!", "v"), fendra::ErrInvalidKey));
  EXPECT_TRUE(fendra::Is(store->Check("", "v"), fendra::ErrEmptyKey));
  Status tooLong = store->Check(std::string(65001, 'k'), "v");
  EXPECT_TRUE(tooLong.message().starts_with(
      "Key with size 65001 exceeded 65000 limit. Key:\n00000000  6b 6b"))
      << tooLong.message().substr(0, 100);
  EXPECT_TRUE(store->Close().ok());
}

TEST(StoreTest, ASecondStoreOnTheSameDirectoryFailsToOpen) {
  TempDir dir;
  auto first = Open(dir, {});
  ASSERT_NE(first, nullptr);
  auto second = Store::NewStore(dir.Path("db"));
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(first->Close().ok());
  // Closed, the directory opens again.
  auto third = Store::NewStore(dir.Path("db"));
  EXPECT_TRUE(third.ok()) << third.status().message();
}

}  // namespace
}  // namespace trelvin::db
