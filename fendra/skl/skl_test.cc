/*
 * Tests the arena's layout first, then the skiplist built on it: point reads, seeks, batches,
 * reference counting and races between threads. A typical test makes a list through ListHolder,
 * fills it with keys from KeyWithTs and values from Val, then reads it back with Get, an iterator
 * or the full scan in Keys. The larger single-threaded tests replay the same writes into a
 * std::map and compare. Input comes from fixed seeds, but node heights are drawn from a
 * clock-seeded generator, so the bytes a new node takes differ between runs and size checks must
 * allow for any height.
 */
#include "fendra/skl/skl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fendra/y/keys.h"

namespace fendra::skl {
namespace {

using y::KeyWithTs;
using y::ValueStruct;

// Claimed space is not reused, even when a value is overwritten, so tests writing thousands of
// entries pass a larger size.
constexpr int64_t kArenaSize = 1 << 20;

// The result only views v's bytes. The string behind it must live until Put or PutMany returns, by
// which time the arena has its own copy.
ValueStruct Val(std::string_view v, uint8_t meta = 0) {
  ValueStruct vs;
  vs.Value = v;
  vs.Meta = meta;
  return vs;
}

// Holds the creator's reference of a list for the length of a test.
class ListHolder {
 public:
  explicit ListHolder(int64_t arenaSize = kArenaSize) : list_(NewSkiplist(arenaSize)) {}
  Skiplist* operator->() { return list_.get(); }
  Skiplist* get() { return list_.get(); }

 private:
  y::Ref<Skiplist> list_;
};

// Takes the iterator by value, so its list reference is dropped on return. The keys are copied
// into strings because the views would not outlive that reference.
std::vector<std::string> Keys(UniIterator it) {
  std::vector<std::string> out;
  for (it.Rewind(); it.Valid(); it.Next()) out.emplace_back(it.Key());
  return out;
}

TEST(ArenaTest, NodesAreAlignedAndSizedByHeight) {
  Arena a(4096);
  EXPECT_EQ(a.size(), 1u) << "offset 0 is reserved";
  // A claim is 16 bytes of node, 4 per level and 7 spare so the start can be rounded up to a
  // multiple of 8. From size 1 a height of 1 claims 27 bytes and ends at 28: the node starts at 8,
  // and 8 + 16 + 4 = 28 just fits.
  for (int h : {1, 2, 7, maxHeight}) {
    uint32_t before = a.size();
    uint32_t off = a.putNode(h);
    EXPECT_EQ(off % 8, 0u);
    EXPECT_GE(off, before);
    EXPECT_EQ(a.size() - before, 23u + 4u * h);
    EXPECT_LE(off + sizeof(node) + 4u * h, a.size()) << "the tower fits the claim";
  }
  uint32_t k = a.putKey("abc");
  EXPECT_EQ(a.getKey(k, 3), "abc");
  ValueStruct v = Val("xyz", 7);
  v.ExpiresAt = 300;
  uint32_t vo = a.putVal(v);
  EXPECT_EQ(a.getVal(vo, v.EncodedSize()), v);
  // Offset 0 doubles as the null link: newNode clears the tower to 0 and getNext turns that into
  // nullptr at the end of a level. This is why the arena must never hand out offset 0.
  EXPECT_EQ(a.getNode(0), nullptr);
  EXPECT_EQ(a.getNodeOffset(nullptr), 0u);
}

// The failing claim ends the process, so it runs in a child. The reserved byte makes the total 101
// for a 100-byte key.
TEST(ArenaDeathTest, ClaimingPastTheEndIsFatal) {
  EXPECT_EXIT(
      {
        Arena a(64);
        a.putKey(std::string(100, 'x'));
      },
      testing::ExitedWithCode(1), "Arena too small, toWrite:100 newTotal:101 limit:64");
}

TEST(SkiplistTest, NewListIsEmpty) {
  ListHolder l;
  EXPECT_TRUE(l->Empty());
  // 1 reserved byte, 103 for the head node at maxHeight and 3 for its encoded empty value.
  EXPECT_EQ(l->MemSize(), 107);
  Iterator it = l->NewIterator();
  it.SeekToLast();
  EXPECT_FALSE(it.Valid());
  it.SeekToFirst();
  EXPECT_FALSE(it.Valid());
  EXPECT_EQ(l->Get(KeyWithTs("a", 1)), ValueStruct{});
}

// The second Put finds the exact key during its search and goes to setValue, which claims space
// for the new encoding alone. The old bytes stay behind in the arena.
TEST(SkiplistTest, OverwriteKeepsOneNodeAndGrowsByTheValueOnly) {
  ListHolder l;
  std::string k = KeyWithTs("key", 10);
  l->Put(k, Val("first"));
  int64_t size = l->MemSize();
  ValueStruct second = Val("second value");
  l->Put(k, second);
  EXPECT_EQ(l->MemSize(), size + second.EncodedSize());
  ValueStruct got = l->Get(k);
  EXPECT_EQ(got.Value, "second value");
  EXPECT_EQ(got.Version, 10u);
  EXPECT_EQ(Keys(l->NewUniIterator(false)), std::vector<std::string>{k});
}

// The list order is a@5, a@3, ab@1, and Get takes the first key at or after the target. For a@4
// that is a@3. For a@2 it is ab@1, whose user key differs, so the result is the zero value; b@1
// runs off the end.
TEST(SkiplistTest, GetFindsNewestVersionAtOrBelow) {
  ListHolder l;
  l->Put(KeyWithTs("a", 3), Val("v3"));
  l->Put(KeyWithTs("a", 5), Val("v5"));
  l->Put(KeyWithTs("ab", 1), Val("ab1"));
  struct Case {
    std::string key;
    uint64_t ts;
    std::string_view want;  // empty: the zero value
    uint64_t wantVersion;
  } cases[] = {
      {"a", 4, "v3", 3}, {"a", 9, "v5", 5},   {"a", 5, "v5", 5},
      {"a", 2, "", 0},   {"ab", 7, "ab1", 1}, {"aa", 9, "", 0},  // successor shares the prefix
      {"", 9, "", 0},    {"b", 1, "", 0},
  };
  for (const auto& c : cases) {
    ValueStruct got = l->Get(KeyWithTs(c.key, c.ts));
    EXPECT_EQ(got.Value, c.want) << c.key << "@" << c.ts;
    EXPECT_EQ(got.Version, c.wantVersion) << c.key << "@" << c.ts;
    if (c.want.empty()) {
      EXPECT_EQ(got, ValueStruct{});
    }
  }
}

TEST(SkiplistTest, SeeksAndBounds) {
  ListHolder l;
  for (std::string k : {"b", "d", "f"}) l->Put(KeyWithTs(k, 1), Val(k));
  struct Case {
    std::string target;
    bool forPrev;
    std::string_view want;  // user key; empty: invalid
  } cases[] = {
      {"a", false, "b"}, {"b", false, "b"}, {"c", false, "d"}, {"f", false, "f"}, {"g", false, ""},
      {"a", true, ""},   {"b", true, "b"},  {"c", true, "b"},  {"f", true, "f"},  {"z", true, "f"},
  };
  // One iterator serves all cases, including those after it became invalid, because each seek
  // starts from the head and not from the current node.
  Iterator it = l->NewIterator();
  for (const auto& c : cases) {
    std::string target = KeyWithTs(c.target, 1);
    c.forPrev ? it.SeekForPrev(target) : it.Seek(target);
    if (c.want.empty()) {
      EXPECT_FALSE(it.Valid()) << c.target << " forPrev=" << c.forPrev;
    } else {
      ASSERT_TRUE(it.Valid()) << c.target << " forPrev=" << c.forPrev;
      EXPECT_EQ(y::ParseKey(it.Key()), c.want);
      EXPECT_EQ(it.Value().Value, c.want);
    }
  }
  it.SeekToLast();
  EXPECT_EQ(y::ParseKey(it.Key()), "f");
  it.Prev();
  EXPECT_EQ(y::ParseKey(it.Key()), "d");
  it.SeekToFirst();
  // Prev searches for the last key before the current one. From the first node that search ends at
  // the head, which is reported as null and not as an entry.
  it.Prev();
  EXPECT_FALSE(it.Valid());
}

// Random puts with overwrites, checked against a std::map with the same
// order: iteration both ways, seeks and gets.
TEST(SkiplistTest, MatchesAModel) {
  // The map must use the list's own comparison, so that both agree on order and on which keys are
  // equal.
  auto cmp = [](const std::string& a, const std::string& b) { return y::CompareKeys(a, b) < 0; };
  std::map<std::string, std::string, decltype(cmp)> model(cmp);
  ListHolder l(8 << 20);
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    // At most 700 * 5 = 3500 distinct keys exist, so at least 1500 of the 5000 puts are
    // overwrites.
    std::string key = KeyWithTs("k" + std::to_string(rng() % 700), rng() % 5 + 1);
    std::string val = "v" + std::to_string(i);
    model[key] = val;
    l->Put(key, Val(val));
  }
  std::vector<std::string> want;
  for (const auto& [k, v] : model) want.push_back(k);
  EXPECT_EQ(Keys(l->NewUniIterator(false)), want);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(Keys(l->NewUniIterator(true)), want) << "reverse order, oldest version first";

  Iterator it = l->NewIterator();
  for (int i = 0; i < 2000; ++i) {
    // Targets reach beyond what was stored: user keys 700 to 799 are absent, version 0 sorts after
    // all stored versions of its key, and version 6 before them.
    std::string target = KeyWithTs("k" + std::to_string(rng() % 800), rng() % 7);
    it.Seek(target);
    auto lb = model.lower_bound(target);
    ASSERT_EQ(it.Valid(), lb != model.end()) << target;
    if (it.Valid()) {
      EXPECT_EQ(it.Key(), lb->first);
      EXPECT_EQ(it.Value().Value, lb->second);
    }
    it.SeekForPrev(target);
    // The entry before upper_bound is the last key at or below the target. The assertion also
    // guards std::prev, which must not be applied to begin().
    auto ub = model.upper_bound(target);
    ASSERT_EQ(it.Valid(), ub != model.begin()) << target;
    if (it.Valid()) {
      EXPECT_EQ(it.Key(), std::prev(ub)->first);
    }

    ValueStruct got = l->Get(target);
    if (lb != model.end() && y::SameKey(lb->first, target)) {
      EXPECT_EQ(got.Value, lb->second);
      EXPECT_EQ(got.Version, y::ParseTs(lb->first));
    } else {
      EXPECT_EQ(got, ValueStruct{});
    }
  }
}

// Batches, sorted like a memtable's or not, with keys repeated inside a
// batch and keys already in the list: every key ends with its last value,
// and searches through all levels find it.
TEST(SkiplistTest, PutManyMatchesAModel) {
  auto cmp = [](const std::string& a, const std::string& b) { return y::CompareKeys(a, b) < 0; };
  std::map<std::string, std::string, decltype(cmp)> model(cmp);
  ListHolder l(16 << 20);
  std::mt19937 rng(11);
  for (int b = 0; b < 400; ++b) {
    // Sizes run from 1 to 40, so some batches exceed the 32 keys searched together and are split
    // into two groups.
    const size_t n = 1 + rng() % 40;
    std::vector<std::pair<std::string, std::string>> batch;
    for (size_t i = 0; i < n; ++i) {
      batch.emplace_back(KeyWithTs("k" + std::to_string(rng() % 900), rng() % 3 + 1),
                         fmt::format("v{}-{}", b, i));
    }
    if (b % 2 == 0) {
      // The sort must be stable: repeated keys keep their order, and the last one decides the
      // value in both the list and the model.
      std::stable_sort(batch.begin(), batch.end(),
                       [&](const auto& x, const auto& y) { return cmp(x.first, y.first); });
    }
    // Filled completely before any entry points into it, since a growing vector would move its
    // elements and leave those pointers dangling.
    std::vector<ValueStruct> vals;
    for (const auto& [k, v] : batch) vals.push_back(Val(v));
    std::vector<Skiplist::entry> entries;
    for (size_t i = 0; i < n; ++i) entries.push_back({batch[i].first, &vals[i]});
    l->PutMany(entries);
    for (const auto& [k, v] : batch) model[k] = v;
  }
  std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end()), got;
  UniIterator it = l->NewUniIterator(false);
  for (it.Rewind(); it.Valid(); it.Next()) got.emplace_back(it.Key(), it.Value().Value);
  EXPECT_EQ(got, want);
  // The scan above follows level 0 only. Get descends from the top, so a node linked wrongly on a
  // higher level would show up here.
  for (const auto& [k, v] : model) {
    ValueStruct found = l->Get(k);
    EXPECT_EQ(found.Value, v) << k;
  }
}

// A key repeated in one batch takes one node, as repeated Puts do: the
// memtable's arena is sized for one node per key of a batch.
TEST(SkiplistTest, PutManyOfOneKeyGrowsByOneNodeAndTheValues) {
  ListHolder l;
  const std::string k = KeyWithTs("key", 10);
  const ValueStruct v = Val("value");
  const std::vector<Skiplist::entry> entries(50, Skiplist::entry{k, &v});
  const int64_t size = l->MemSize();
  l->PutMany(entries);
  EXPECT_LE(l->MemSize(), size + MaxNodeSize + nodeAlign + static_cast<int64_t>(k.size()) +
                              50 * static_cast<int64_t>(v.EncodedSize()));
  EXPECT_EQ(Keys(l->NewUniIterator(false)), std::vector<std::string>{k});
}

TEST(SkiplistTest, UniIteratorSeekFollowsItsDirection) {
  ListHolder l;
  for (std::string k : {"b", "d"}) l->Put(KeyWithTs(k, 1), Val(k));
  UniIterator fwd = l->NewUniIterator(false);
  UniIterator rev = l->NewUniIterator(true);
  fwd.Seek(KeyWithTs("c", 1));
  rev.Seek(KeyWithTs("c", 1));
  EXPECT_EQ(fwd.Value().Value, "d");
  EXPECT_EQ(rev.Value().Value, "b");
  // Next on a reversed view is Prev, and nothing precedes "b".
  rev.Next();
  EXPECT_FALSE(rev.Valid());
  EXPECT_TRUE(fwd.Close().ok());
  EXPECT_TRUE(fwd.Close().ok()) << "closing twice is harmless";
}

// The count goes from 1 to 3 with the iterator and the copy, and back to 1 after both resets.
// Moving the iterator leaves the count alone and empties the source, so closing the source
// releases nothing.
TEST(SkiplistTest, OnCloseRunsOnceWhenTheLastReferenceGoes) {
  int closed = 0;
  y::Ref<Skiplist> l = NewSkiplist(kArenaSize);
  l->OnClose = [&closed] { ++closed; };
  l->Put(KeyWithTs("a", 1), Val("x"));
  Iterator it = l->NewIterator();
  y::Ref<Skiplist> second = l;
  second.reset();
  l.reset();  // the creator's reference
  EXPECT_EQ(closed, 0) << "the iterator still holds one";
  it.SeekToFirst();
  EXPECT_EQ(it.Value().Value, "x");
  Iterator moved = std::move(it);
  EXPECT_TRUE(it.Close().ok());
  EXPECT_EQ(closed, 0) << "the reference moved along";
  EXPECT_TRUE(moved.Close().ok());
  EXPECT_EQ(closed, 1);
}

TEST(SkiplistTest, HeightsGrowWithProbabilityOneThird) {
  // Indexed by height directly, so slot 0 stays unused. The range assertions below keep the index
  // in bounds.
  int counts[maxHeight + 1] = {};
  constexpr int n = 30000;
  // About 20000 draws should stop at height 1, with a standard deviation near 82. The limits are
  // 18000 and 21900, so differing seeds do not make the test flaky.
  for (int i = 0; i < n; ++i) {
    int h = randomHeight();
    ASSERT_GE(h, 1);
    ASSERT_LE(h, maxHeight);
    ++counts[h];
  }
  // Expected 2/3 at height 1; the bounds are many standard deviations wide.
  EXPECT_GT(counts[1], n * 60 / 100);
  EXPECT_LT(counts[1], n * 73 / 100);
}

TEST(SkiplistTest, HasRoomCoversTheWorstCasePut) {
  ListHolder l(107 + 103 + 3 + 5);  // room for one node, a 3-byte key, a 5-byte value
  // 107 + 103 + 3 + 5 = 218 equals the capacity exactly; one more key byte makes 219.
  EXPECT_TRUE(l->hasRoom(3, Val("xy").EncodedSize()));
  EXPECT_FALSE(l->hasRoom(4, Val("xy").EncodedSize()));
  // The list is empty, so no comparison ever parses this key, which is cut too short to hold a
  // version.
  l->Put(KeyWithTs("", 1).substr(0, 3), Val("xy"));
  // Even at height 1 the Put took 27 + 3 + 5 bytes, leaving at most 76, less than the 103 a
  // worst-case node needs.
  EXPECT_FALSE(l->hasRoom(0, 3));
}

// Writers of distinct keys, readers and iterators, all at once. Every key
// ends up present and in order; readers only ever see complete values.
TEST(SkiplistTest, ConcurrentWritersReadersAndIterators) {
  constexpr int kWriters = 4, kPerWriter = 2000, kReaders = 3;
  ListHolder l(16 << 20);
  // Each key is also stored as its own value, which lets a reader recognise a wrong or partial
  // value without knowing what has been written so far.
  auto keyOf = [](int w, int i) { return KeyWithTs(fmt::format("w{}-{:05}", w, i), 1); };
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      if (w % 2 == 0) {
        for (int i = 0; i < kPerWriter; ++i) {
          std::string k = keyOf(w, i);
          l->Put(k, Val(k));
        }
        return;
      }
      // Batches of 50, as a memtable writes a request's entries.
      for (int i = 0; i < kPerWriter; i += 50) {
        std::vector<std::string> keys;
        std::vector<ValueStruct> vals;
        for (int j = i; j < i + 50; ++j) keys.push_back(keyOf(w, j));
        for (const std::string& k : keys) vals.push_back(Val(k));
        std::vector<Skiplist::entry> entries;
        for (size_t j = 0; j < keys.size(); ++j) entries.push_back({keys[j], &vals[j]});
        l->PutMany(entries);
      }
    });
  }
  std::atomic<int> badReads{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!done.load(std::memory_order_relaxed)) {
        std::string k = keyOf(rng() % kWriters, rng() % kPerWriter);
        ValueStruct v = l->Get(k);
        // An empty value means the key was not there yet, which is legitimate while writers run.
        if (!v.Value.empty() && v.Value != k) badReads.fetch_add(1);
        Iterator it = l->NewIterator();
        std::string prev;
        for (it.SeekToFirst(); it.Valid(); it.Next()) {
          std::string cur(it.Key());
          // Keys must rise strictly, so a duplicate node counts as a bad read just like a
          // misplaced one.
          if (!prev.empty() && y::CompareKeys(prev, cur) >= 0) badReads.fetch_add(1);
          if (it.Value().Value != cur) badReads.fetch_add(1);
          prev = std::move(cur);
        }
      }
    });
  }
  // Writers occupy the first kWriters slots and are joined before done is set. Joining a reader
  // earlier would hang, as readers loop until they see the flag.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(badReads.load(), 0);

  std::vector<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) want.push_back(keyOf(w, i));
  }
  std::sort(want.begin(), want.end(),
            [](const std::string& a, const std::string& b) { return y::CompareKeys(a, b) < 0; });
  EXPECT_EQ(Keys(l->NewUniIterator(false)), want);
}

// Two writers racing on the same keys: each key keeps one node, holding one
// of the written values.
TEST(SkiplistTest, ConcurrentWritersOfTheSameKeys) {
  ListHolder l(8 << 20);
  constexpr int kKeys = 3000;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kKeys; ++i) {
        l->Put(KeyWithTs(fmt::format("{:05}", i), 1), Val(w == 0 ? "zero" : "one"));
      }
    });
  }
  for (auto& t : threads) t.join();
  int n = 0;
  Iterator it = l->NewIterator();
  for (it.SeekToFirst(); it.Valid(); it.Next(), ++n) {
    std::string_view v = it.Value().Value;
    EXPECT_TRUE(v == "zero" || v == "one") << v;
  }
  EXPECT_EQ(n, kKeys);
}

}  // namespace
}  // namespace fendra::skl
