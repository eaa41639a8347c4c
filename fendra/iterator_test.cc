// Transaction iterators over pending writes, memtables and levels: what one
// key's versions become, prefixes, SinceTs, seeks both ways, item reuse,
// damage, and a model of random histories read with random options.
#include "fendra/iterator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "fendra/db_impl.h"
#include "fendra/meta.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/testing/line_log.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;

// What an iterator produced: key, version and value ("<del>" for a
// deletion marker, "<exp>" for an expired version).
struct Seen {
  std::string key;
  uint64_t version;
  std::string value;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << s.key << "@" << s.version << "=" << s.value;
  }
};

class IteratorTest : public testutil::DBFixture {
 protected:
  // Commits one write; with a fresh database the n-th commit is version n.
  void Set(const std::string& k, const std::string& v) { ASSERT_TRUE(Put(k, v).ok()); }
  void Del(const std::string& k) {
    ASSERT_TRUE(db_->Update([&](Txn* txn) { return txn->Delete(k); }).ok());
  }
  void SetExpired(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db_->Update([&](Txn* txn) {
                     Entry e = NewEntry(k, v);
                     e.ExpiresAt = 1;  // long past
                     return txn->SetEntry(std::move(e));
                   })
                    .ok());
  }
  // Moves what level 0 holds into the base level.
  void CompactLevelZero() {
    compactionPriority p;
    p.level = 0;
    Status s = internals(db_.get())->levels()->doCompact(1, p);
    ASSERT_TRUE(s.ok() || Is(s, errFillTables)) << s;
  }

  static std::vector<Seen> Walk(Iterator& it, std::string_view seek = {}, bool rewind = true) {
    std::vector<Seen> out;
    if (rewind) {
      it.Seek(seek);
    }
    for (; it.Valid(); it.Next()) {
      Item* item = it.Item();
      std::string v;
      if (item->IsDeletedOrExpired()) {
        v = (item->meta & bitDelete) ? "<del>" : "<exp>";
      } else {
        auto got = item->ValueCopy();
        EXPECT_TRUE(got.ok()) << got.status();
        v = got.ok() ? *got : "<error>";
      }
      out.push_back(Seen{std::string(item->Key()), item->Version(), v});
    }
    EXPECT_TRUE(it.Error().ok()) << it.Error();
    return out;
  }
  std::vector<Seen> Collect(Txn* txn, IteratorOptions opt, std::string_view seek = {}) {
    auto it = txn->NewIterator(opt);
    std::vector<Seen> out = Walk(*it, seek);
    it->Close();
    return out;
  }
};

IteratorOptions Opt(bool reverse = false, bool allVersions = false) {
  IteratorOptions o;
  o.Reverse = reverse;
  o.AllVersions = allVersions;
  return o;
}

// Key k with versions 3, 5 and 9 (and a deleted key d, value at 5 under a
// deletion at 7), read at 6 and at 8: one item per key, in both directions.
TEST_F(IteratorTest, OneKeyOneItemAtTheReadTimestamp) {
  Open(Opts());
  Set("a", "a1");  // 1
  Set("x", "x2");  // 2
  Set("k", "k3");  // 3
  Set("z", "z4");  // 4
  Set("k", "k5");  // 5
  Set("d", "d6");  // 6
  auto at6 = db_->NewTransaction(false);
  Del("d");  // 7
  auto at7 = db_->NewTransaction(false);
  Set("k", "k8");  // 8
  Set("k", "k9");  // 9
  ASSERT_EQ(at6->ReadTs(), 6u);

  const std::vector<Seen> want6 = {
      {"a", 1, "a1"}, {"d", 6, "d6"}, {"k", 5, "k5"}, {"x", 2, "x2"}, {"z", 4, "z4"}};
  EXPECT_EQ(Collect(at6.get(), Opt()), want6);
  std::vector<Seen> rev6(want6.rbegin(), want6.rend());
  EXPECT_EQ(Collect(at6.get(), Opt(true)), rev6);

  const std::vector<Seen> want7 = {{"a", 1, "a1"}, {"k", 5, "k5"}, {"x", 2, "x2"}, {"z", 4, "z4"}};
  EXPECT_EQ(Collect(at7.get(), Opt()), want7) << "a deleted key is not produced";
  EXPECT_EQ(Collect(at7.get(), Opt(true)), std::vector<Seen>(want7.rbegin(), want7.rend()));

  // Every version, deleted ones included: newest first forward.
  auto now = db_->NewTransaction(false);
  IteratorOptions all = Opt(false, true);
  all.Prefix = "d";
  EXPECT_EQ(Collect(at7.get(), all), (std::vector<Seen>{{"d", 7, "<del>"}, {"d", 6, "d6"}}));
  all.Reverse = true;
  all.Prefix.clear();
  std::vector<Seen> got = Collect(now.get(), all);
  std::vector<Seen> wantK = {{"k", 3, "k3"}, {"k", 5, "k5"}, {"k", 8, "k8"}, {"k", 9, "k9"}};
  std::vector<Seen> gotK;
  for (const Seen& s : got) {
    if (s.key == "k") gotK.push_back(s);
  }
  EXPECT_EQ(gotK, wantK) << "reversed: oldest first";
}

// The sources at once: a table on a deep level, a level-0 table, the
// memtable and the transaction's own pending writes.
TEST_F(IteratorTest, MergesPendingWritesMemtablesAndLevels) {
  const Options o = Opts().WithNumCompactors(0);
  Open(o);
  Set("a", "deep");
  Set("c", "deep");
  Set("e", "deep");
  Reopen(o);
  CompactLevelZero();
  ASSERT_GT(db_->Levels().back().NumTables + db_->Levels()[5].NumTables, 0)
      << db_->LevelsToString();
  Set("b", "l0");
  Set("c", "l0");
  Reopen(o);
  Set("d", "mem");
  Set("e", "mem");
  SetExpired("f", "gone");
  auto txn = db_->NewTransaction(true);
  ASSERT_TRUE(txn->Set("a", "mine").ok());
  ASSERT_TRUE(txn->Delete("b").ok());
  ASSERT_TRUE(txn->Set("g", "mine").ok());
  const uint64_t ts = txn->ReadTs();
  const std::vector<Seen> want = {
      {"a", ts, "mine"}, {"c", 5, "l0"}, {"d", 6, "mem"}, {"e", 7, "mem"}, {"g", ts, "mine"}};
  EXPECT_EQ(Collect(txn.get(), Opt()), want);
  EXPECT_EQ(Collect(txn.get(), Opt(true)), std::vector<Seen>(want.rbegin(), want.rend()));
  txn->Discard();
}

TEST_F(IteratorTest, PrefixesSeeksAndSinceTs) {
  const Options o = Opts().WithNumCompactors(0);
  Open(o);
  for (const char* k : {"aa", "ab", "ab1", "ab2", "abc", "ac", "b"}) Set(k, k);  // versions 1..7
  Reopen(o);                                                                     // one table
  auto txn = db_->NewTransaction(false);
  auto keys = [&](IteratorOptions opt, std::string_view seek = {}) {
    std::vector<std::string> out;
    for (const Seen& s : Collect(txn.get(), opt, seek)) out.push_back(s.key);
    return out;
  };
  IteratorOptions p = Opt();
  p.Prefix = "ab";
  EXPECT_EQ(keys(p), (std::vector<std::string>{"ab", "ab1", "ab2", "abc"}));
  p.Prefix = "ab1";  // ends inside the table
  EXPECT_EQ(keys(p), (std::vector<std::string>{"ab1"}));
  p.Prefix = "abz";  // matches nothing, between keys
  EXPECT_TRUE(keys(p).empty());
  p.Prefix = "zz";  // past every key
  EXPECT_TRUE(keys(p).empty());

  // Reversed with a prefix: a rewind starts at the prefix itself; a seek
  // past it walks the prefix's keys down.
  IteratorOptions r = Opt(true);
  r.Prefix = "ab";
  EXPECT_EQ(keys(r), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(keys(r, "ab\xff"), (std::vector<std::string>{"abc", "ab2", "ab1", "ab"}));

  // Seeks both ways, past the ends too.
  EXPECT_EQ(keys(Opt(), "ab15"), (std::vector<std::string>{"ab2", "abc", "ac", "b"}));
  EXPECT_TRUE(keys(Opt(), "c").empty());
  EXPECT_EQ(keys(Opt(true), "ab15"), (std::vector<std::string>{"ab1", "ab", "aa"}));
  EXPECT_TRUE(keys(Opt(true), "a").empty());
  EXPECT_EQ(keys(Opt(true), "zzz").size(), 7u);

  // Only versions above SinceTs.
  IteratorOptions since = Opt();
  since.SinceTs = 5;
  EXPECT_EQ(keys(since), (std::vector<std::string>{"ac", "b"}));
  since.SinceTs = 7;
  EXPECT_TRUE(keys(since).empty());

  // Every version of exactly one key, none that merely begins with it.
  Set("ab", "again");
  auto later = db_->NewTransaction(false);
  auto kit = later->NewKeyIterator("ab");
  std::vector<Seen> versions = Walk(*kit);
  kit->Close();
  EXPECT_EQ(versions, (std::vector<Seen>{{"ab", 8, "again"}, {"ab", 2, "ab"}}));
}

TEST_F(IteratorTest, ASnapshotDoesNotMoveWhileCommitsLand) {
  Open(Opts());
  for (int i = 0; i < 50; ++i) Set(fmt::format("k{:03}", i), "old");
  auto snap = db_->NewTransaction(false);
  auto it = snap->NewIterator(Opt());
  it->Rewind();
  for (int i = 0; i < 50; ++i) Set(fmt::format("k{:03}", i), "new");
  Set("k999", "new");
  int n = 0;
  for (; it->Valid(); it->Next(), ++n) EXPECT_EQ(*it->Item()->ValueCopy(), "old");
  EXPECT_EQ(n, 50);
  it->Close();
  it->Close();  // a second close does nothing
}

TEST_F(IteratorTest, InternalKeysAndBannedNamespaces) {
  Open(Opts());
  Set("user", "u");
  // The engine's own keys are written by the engine: here through an
  // internal write, as the periphery would.
  std::vector<Entry> internal = {NewEntry(y::KeyWithTs("!fendra!banned", 1), "x")};
  ASSERT_TRUE(internals(db_.get())->batchSet(std::move(internal)).ok());
  auto txn = db_->NewTransaction(false);
  EXPECT_EQ(Collect(txn.get(), Opt()).size(), 1u);
  IteratorOptions o = Opt();
  o.InternalAccess = true;
  EXPECT_EQ(Collect(txn.get(), o).size(), 2u);
}

// A namespace banned by its record (written by the engine's periphery,
// here through an internal write) is refused after reopening.
TEST_F(IteratorTest, BannedNamespacesAreReadAtOpen) {
  const Options o = Opts().WithNamespaceOffset(0);
  Open(o);
  Set("before", "x");
  std::string ns(8, '\0');
  y::PutUint64BE(ns.data(), 0x6e7331);  // the first 8 bytes of keys in it
  std::vector<Entry> ban = {NewEntry(y::KeyWithTs(std::string(bannedNsKey) + ns, 1), "")};
  ASSERT_TRUE(internals(db_.get())->batchSet(std::move(ban)).ok());
  Reopen(o);
  EXPECT_TRUE(Is(Put(ns + "key", "v"), ErrBannedKey));
  EXPECT_TRUE(Put(std::string(8, 'a') + "key", "v").ok());
}

TEST_F(IteratorTest, ItemsAreReusedUnlessCopied) {
  Open(Opts());
  for (int i = 0; i < 10; ++i) Set(fmt::format("k{}", i), fmt::format("v{}", i));
  auto txn = db_->NewTransaction(false);
  IteratorOptions o = Opt();
  o.PrefetchValues = false;  // two items prepared ahead
  auto it = txn->NewIterator(o);
  it->Rewind();
  Item* first = it->Item();
  const std::string copied = first->KeyCopy();
  std::string_view kept = first->Key();
  for (int i = 0; i < 4; ++i) it->Next();
  EXPECT_EQ(copied, "k0") << "a copy stays";
  EXPECT_NE(std::string(kept), "k0") << "the item was refilled with a later key";
  it->Close();
}

TEST_F(IteratorTest, ADamagedBlockEndsTheIterationWithAnError) {
  const Options o = Opts().WithNumCompactors(0).WithChecksumVerificationMode(
      options::ChecksumVerificationMode::OnBlockRead);
  Open(o);
  {
    auto wb = db_->NewWriteBatch();
    for (int i = 0; i < 5000; ++i)
      ASSERT_TRUE(wb->Set(fmt::format("k{:05}", i), std::string(50, 'v')).ok());
    ASSERT_TRUE(wb->Flush().ok());
  }
  ASSERT_TRUE(db_->Close().ok());
  std::string sst;
  for (const auto& e : fs::directory_iterator(dir())) {
    if (e.path().extension() == ".sst") sst = e.path().string();
  }
  ASSERT_FALSE(sst.empty());
  {
    // A quarter into the file: inside the data blocks, before the index.
    std::fstream f(sst, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(sst) / 4));
    f.put('\x5a');
  }
  Open(o);
  auto txn = db_->NewTransaction(false);
  auto it = txn->NewIterator(Opt());
  int n = 0;
  for (it->Rewind(); it->Valid(); it->Next()) ++n;
  EXPECT_LT(n, 5000);
  EXPECT_FALSE(it->Error().ok()) << "the damage is reported, not taken for the end";
  it->Close();
}

// A value the value log cannot give back is an error for the reader, and
// the log lists every version of its key.
TEST_F(IteratorTest, AFailedValueReadListsTheKeysVersions) {
  auto log = std::make_shared<testutil::LineLog>();
  const Options o = SmallOpts().WithLogger(log);
  Open(o);
  Set("k", std::string(2000, 'a'));  // in the value log
  Set("k", std::string(3000, 'b'));
  ASSERT_TRUE(db_->Close().ok());
  for (const auto& e : fs::directory_iterator(dir())) {
    if (e.path().extension() == ".vlog") fs::resize_file(e.path(), 20);  // header only
  }
  Open(o);
  auto txn = db_->NewTransaction(false);
  auto item = txn->Get("k");
  ASSERT_TRUE(item.ok()) << item.status();
  EXPECT_FALSE((*item)->ValueCopy().ok());
  int versions = 0;
  bool unable = false;
  for (const std::string& line : log->Errors()) {
    unable = unable || line.starts_with("Unable to read: Key: \"k\", Version : 2");
    versions += line.starts_with("Key: \"k\", Version : ");
  }
  EXPECT_TRUE(unable);
  EXPECT_EQ(versions, 2) << "one line per version";
}

// Random histories of sets, deletions and expired versions over a small
// key set, spread over tables, memtables and pending writes, read with
// random options at random snapshots, before and after reopening.
TEST_F(IteratorTest, ModelOfVersionsWithRandomOptions) {
  // No compaction: every version stays for AllVersions to list.
  const Options o = Opts().WithNumCompactors(0).WithValueThreshold(1 << 10);
  Open(o);
  std::mt19937_64 rng(7);
  // key -> version -> value ("<del>", "<exp>" or the value)
  std::map<std::string, std::map<uint64_t, std::string>> model;
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back(fmt::format("{}{:02}", "abc"[i % 3], i));
  uint64_t version = 0;
  auto write = [&] {
    const std::string& k = keys[rng() % keys.size()];
    const int op = static_cast<int>(rng() % 10);
    ++version;
    if (op == 0) {
      Del(k);
      model[k][version] = "<del>";
    } else if (op == 1) {
      SetExpired(k, "x");
      model[k][version] = "<exp>";
    } else {
      std::string v = fmt::format("v{}-{}", version, std::string(rng() % 3 == 0 ? 2000 : 10, 'p'));
      Set(k, v);
      model[k][version] = v;
    }
  };
  auto check = [&](Txn* txn, uint64_t readTs) {
    for (int round = 0; round < 8; ++round) {
      IteratorOptions opt;
      opt.Reverse = rng() % 2;
      opt.AllVersions = rng() % 3 == 0;
      opt.PrefetchValues = rng() % 2;
      opt.PrefetchSize = 1 + static_cast<int>(rng() % 5);
      if (rng() % 3 == 0) opt.Prefix = std::string(1, "abc"[rng() % 3]);
      if (rng() % 4 == 0) opt.SinceTs = rng() % (readTs + 1);
      std::vector<Seen> want;
      for (const auto& [k, versions] : model) {
        if (!std::string_view(k).starts_with(opt.Prefix)) continue;
        std::vector<Seen> kv;
        for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
          if (v->first > readTs || v->first <= opt.SinceTs) continue;
          kv.push_back(Seen{k, v->first, v->second});
          if (!opt.AllVersions) break;
        }
        // The newest visible version only; gone when deleted or expired.
        if (!opt.AllVersions && !kv.empty() && kv[0].value.starts_with("<")) kv.clear();
        if (!opt.AllVersions && !kv.empty()) {
          // Its newest version at or below readTs may be at or below
          // SinceTs: then nothing.
          uint64_t newest = 0;
          for (const auto& [ver, val] : versions) {
            if (ver <= readTs) newest = ver;
          }
          if (newest != kv[0].version) kv.clear();
        }
        want.insert(want.end(), kv.begin(), kv.end());
      }
      if (opt.Reverse) std::reverse(want.begin(), want.end());
      std::string seek;
      if (opt.Reverse && !opt.Prefix.empty()) seek = opt.Prefix + "\xff";
      std::vector<Seen> got = Collect(txn, opt, seek);
      ASSERT_EQ(got, want) << "reverse " << opt.Reverse << " all " << opt.AllVersions << " prefix "
                           << opt.Prefix << " since " << opt.SinceTs << " at " << readTs;
    }
  };
  std::vector<std::pair<std::unique_ptr<Txn>, uint64_t>> snapshots;
  for (int step = 0; step < 1500; ++step) {
    write();
    if (step % 300 == 150) snapshots.emplace_back(db_->NewTransaction(false), version);
    if (step % 500 == 499) {
      auto txn = db_->NewTransaction(false);
      check(txn.get(), version);
    }
    if (step == 700) {
      for (auto& [txn, ts] : snapshots) check(txn.get(), ts);
      snapshots.clear();
      Reopen(o);  // what was written so far becomes a level-0 table
    }
  }
  for (auto& [txn, ts] : snapshots) check(txn.get(), ts);
  snapshots.clear();
  Reopen(o);
  auto txn = db_->NewTransaction(false);
  check(txn.get(), version);
}

// An iterator walks a snapshot while writers overwrite every key and the
// compactors move tables under it: it sees exactly the snapshot.
TEST_F(IteratorTest, WalksASnapshotWhileCompactionsRun) {
  const Options o = Opts()
                        .WithMemTableSize(256 << 10)
                        .WithBaseTableSize(64 << 10)
                        .WithBaseLevelSize(256 << 10)
                        .WithNumLevelZeroTables(2)
                        .WithNumLevelZeroTablesStall(4)
                        .WithValueThreshold(1 << 10)
                        .WithNumCompactors(2);
  Open(o);
  constexpr int kKeys = 6000;
  auto writeAll = [&](const std::string& tag) {
    auto wb = db_->NewWriteBatch();
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_TRUE(wb->Set(fmt::format("k{:05}", i), tag + std::string(100, 'x')).ok());
    }
    ASSERT_TRUE(wb->Flush().ok());
  };
  writeAll("one");
  writeAll("two");
  auto snap = db_->NewTransaction(false);
  std::thread writer([&] {
    for (int r = 0; r < 4; ++r) writeAll("later" + std::to_string(r));
  });
  for (bool reverse : {false, true}) {
    auto it = snap->NewIterator(Opt(reverse));
    int n = 0;
    for (it->Rewind(); it->Valid(); it->Next(), ++n) {
      const int i = reverse ? kKeys - 1 - n : n;
      ASSERT_EQ(std::string(it->Item()->Key()), fmt::format("k{:05}", i));
      ASSERT_EQ(*it->Item()->ValueCopy(), "two" + std::string(100, 'x'));
    }
    EXPECT_TRUE(it->Error().ok());
    EXPECT_EQ(n, kKeys);
    it->Close();
  }
  writer.join();
}

}  // namespace
}  // namespace fendra
