/*
 * Exercises the table, concatenation and merge iterators, forward and reversed, mostly through the
 * interface they share. Small hand-made runs pin down where seeks land at block and table edges, a
 * randomized run compares a merge of mixed sources with an ordered map, and failing sources check
 * that an error surfaces instead of looking like the end. Tables are opened from in-memory images
 * and kept by holders, so the tests that share them among iterators can check at the end that the
 * reference count is back to 1.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fendra/table/concat_iterator.h"
#include "fendra/table/merge_iterator.h"
#include "fendra/table/table_iterator.h"
#include "fendra/testing/table_util.h"
#include "fendra/y/keys.h"

namespace fendra::table {
namespace {

using testutil::K;
using testutil::KV;
using testutil::TableHolder;
using testutil::TestOptions;

// An in-memory sorted source, optionally failing when it reaches position
// failAt: stands for any other iterator kind (memtables) in the merge.
class VecIterator final : public y::Iterator {
 public:
  // Far below any position a test reaches. -1 would not do as the default, since a reversed run
  // arrives there at its end.
  static constexpr int kNever = std::numeric_limits<int>::min();
  VecIterator(std::vector<KV> kvs, bool reversed, int failAt = kNever)
      : kvs_(std::move(kvs)), reversed_(reversed), failAt_(failAt) {}
  // The entries stay in ascending order for both directions and a reversed source walks them
  // backwards, so a test passes the same list either way.
  void Next() override { move(pos_ + (reversed_ ? -1 : 1)); }
  void Rewind() override { move(reversed_ ? static_cast<int>(kvs_.size()) - 1 : 0); }
  // Forward stops at the first key at or after the target, reversed at the last key at or before
  // it. A miss leaves i at size() or at -1, and Valid() rejects both.
  void Seek(std::string_view key) override {
    int i = 0;
    if (!reversed_) {
      while (i < size() && y::CompareKeys(kvs_[i].key, key) < 0) ++i;
    } else {
      i = size() - 1;
      while (i >= 0 && y::CompareKeys(kvs_[i].key, key) > 0) --i;
    }
    move(i);
  }
  // pos_ is used unchecked here and in Value(), so Valid() must be true before either is called.
  std::string_view Key() const override { return kvs_[pos_].key; }
  y::ValueStruct Value() const override { return kvs_[pos_].vs(); }
  bool Valid() const override { return err_.ok() && pos_ >= 0 && pos_ < size(); }
  Status status() const override { return err_; }
  Status Close() override { return closeErr_; }

  // Public so that a test can choose the result of Close before handing the source to a merge.
  Status closeErr_;

 private:
  int size() const { return static_cast<int>(kvs_.size()); }
  // Every positioning call ends here, so the failure belongs to a position: with failAt 4 a
  // forward source yields positions 0 to 3, then turns invalid with an error. Moving to another
  // position clears it.
  void move(int i) {
    pos_ = i;
    err_ = i == failAt_ ? Status::Error("source failed") : OkStatus();
  }
  std::vector<KV> kvs_;
  bool reversed_;
  int failAt_;
  int pos_ = -1;
  Status err_;
};

// Drains from the current position, so the caller positions the iterator first. The keys are
// copied, so the result does not depend on views into an iterator that has moved on. The loop also
// ends on an error, which only status() tells apart from the end.
std::vector<std::string> Keys(y::Iterator* it) {
  std::vector<std::string> out;
  for (; it->Valid(); it->Next()) out.emplace_back(it->Key());
  return out;
}

// Overlaps with the base key x@5 of 8, 1 and 8 again: the key buffer must
// shrink and regrow correctly in both directions and under binary search.
TEST(BlockIteratorTest, OverlapGrowsShrinksAndGrows) {
  std::vector<KV> entries = {KV{K("x", 5), "a"}, KV{K("x", 4), "b"}, KV{K("xa", 1), "c"},
                             KV{K("x\xff\xff\xff", 1), "d"}, KV{K("y", 1), "e"}};
  Options opts = TestOptions();
  auto t = Table::OpenInMemoryTable(testutil::BuildImage(opts, entries), 1, opts);
  ASSERT_TRUE(t.ok()) << t.status();
  TableHolder h(std::move(*t));
  // The overlaps are measured against one base key, so all five entries have to sit in a single
  // block.
  ASSERT_EQ(h->OffsetsLength(), 1);
  std::vector<std::string> want;
  for (const KV& kv : entries) want.push_back(kv.key);
  for (int opt : {0, REVERSED}) {
    auto it = h->NewIterator(opt);
    it->Rewind();
    std::vector<std::string> got = Keys(it.get());
    // Reversed output is flipped so that one expected list serves both directions.
    if (opt == REVERSED) std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, want) << opt;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Each target is a stored key, so both directions must land exactly on it. The same iterator
      // serves all the seeks, which also exercises whatever state the previous one left behind.
      it->Seek(entries[i].key);
      ASSERT_TRUE(it->Valid());
      EXPECT_EQ(it->Key(), entries[i].key);
      EXPECT_EQ(it->Value().Value, entries[i].value);
    }
    EXPECT_TRUE(it->Close().ok());
  }
}

// A table of 3 blocks holding k00..k29 at version 1, 10 keys per block.
class TableIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 30; ++i) entries_.push_back(KV{Key(i), std::string(40, 'v')});
    Options opts = TestOptions(options::CompressionType::None, false,
                               options::ChecksumVerificationMode::NoVerification, 750);
    auto t = Table::OpenInMemoryTable(testutil::BuildImage(opts, entries_), 1, opts);
    ASSERT_TRUE(t.ok()) << t.status();
    table_ = TableHolder(std::move(*t));
    // The seek cases rely on k10 and k20 starting blocks; with another split they would no longer
    // probe the boundaries.
    ASSERT_EQ(table_->OffsetsLength(), 3);
  }
  static std::string Key(int i, uint64_t version = 1) {
    // Zero padding makes byte order agree with numeric order; an unpadded k9 would sort after k10.
    return K(fmt::format("k{:02d}", i), version);
  }
  // Where a seek lands, or "" when the iterator is not valid.
  std::string SeekTo(int opt, std::string_view key) {
    // A new iterator for each call keeps a landing independent of earlier seeks.
    auto it = table_->NewIterator(opt);
    it->Seek(key);
    std::string at = it->Valid() ? std::string(it->Key()) : "";
    // An empty result has to mean that the table ran out, so an error is ruled out here.
    EXPECT_TRUE(it->status().ok());
    EXPECT_TRUE(it->Close().ok());
    return at;
  }

  std::vector<KV> entries_;
  TableHolder table_;
};

TEST_F(TableIteratorTest, SeeksAcrossBlockBoundaries) {
  struct Case {
    const char* name;
    std::string key;
    std::string forward;
    std::string reversed;
  };
  // Newer versions of a key sort first. k20@5 therefore comes just before the stored k20@1, and a
  // forward seek lands on k20 while a reversed one lands on k19, in the block before.
  const Case cases[] = {
      {"before everything", K("a", 1), Key(0), ""},
      {"after everything", K("z", 1), "", Key(29)},
      {"first key of a later block", Key(10), Key(10), Key(10)},
      // k09 at version 0 sorts after k09@1, before k10: between blocks 0 and 1.
      {"between two blocks", Key(9, 0), Key(10), Key(9)},
      {"newer version of a key", Key(20, 5), Key(20), Key(19)},
      {"last key", Key(29), Key(29), Key(29)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SeekTo(0, c.key), c.forward) << c.name;
    EXPECT_EQ(SeekTo(REVERSED, c.key), c.reversed) << c.name;
  }
}

TEST_F(TableIteratorTest, IteratesBothWaysAcrossBlocks) {
  std::vector<std::string> want;
  for (const KV& kv : entries_) want.push_back(kv.key);
  auto it = table_->NewIterator(0);
  it->Rewind();
  // Comparing the whole list shows that no key is lost or repeated where one block ends and the
  // next begins.
  EXPECT_EQ(Keys(it.get()), want);
  EXPECT_TRUE(it->Close().ok());

  it = table_->NewIterator(REVERSED);
  it->Seek(Key(12));  // reversed from inside block 1 into block 0
  std::vector<std::string> got = Keys(it.get());
  // k12 down to k00 makes 13 keys.
  EXPECT_EQ(got.size(), 13u);
  EXPECT_EQ(got.front(), Key(12));
  EXPECT_EQ(got.back(), Key(0));
  EXPECT_TRUE(it->Close().ok());
}

// With one block there is no later block to move on to: a forward seek past b ends the iteration,
// while a reversed one settles on b, the last key.
TEST(TableIteratorSingleBlockTest, SeekPastTheOnlyBlock) {
  Options opts = TestOptions();
  std::vector<KV> entries = {KV{K("a", 1), "1"}, KV{K("b", 1), "2"}};
  auto t = Table::OpenInMemoryTable(testutil::BuildImage(opts, entries), 1, opts);
  ASSERT_TRUE(t.ok());
  TableHolder h(std::move(*t));
  auto fwd = h->NewIterator(0);
  fwd->Seek(K("c", 1));
  EXPECT_FALSE(fwd->Valid());
  EXPECT_TRUE(fwd->status().ok());  // the end, not an error
  auto rev = h->NewIterator(REVERSED);
  rev->Seek(K("c", 1));
  ASSERT_TRUE(rev->Valid());
  EXPECT_EQ(rev->Key(), K("b", 1));
  EXPECT_TRUE(fwd->Close().ok());
  EXPECT_TRUE(rev->Close().ok());
}

// Three disjoint tables of one level.
class ConcatIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ranges[3][3] = {{"a1", "a2", "a3"}, {"m1", "m2", "m3"}, {"x1", "x2", "x3"}};
    Options opts = TestOptions();
    for (int i = 0; i < 3; ++i) {
      std::vector<KV> entries;
      for (const char* u : ranges[i]) {
        entries.push_back(KV{K(u, 1), u});
        // The ranges are listed in ascending order, so all_ comes out sorted and is what a full
        // forward run must yield.
        all_.push_back(K(u, 1));
      }
      auto t = Table::OpenInMemoryTable(testutil::BuildImage(opts, entries), i + 1, opts);
      ASSERT_TRUE(t.ok());
      tables_.emplace_back(std::move(*t));
    }
  }
  // Each call takes new references for the iterator that receives them, while the fixture's
  // holders keep the tables alive on their own.
  std::vector<TableRef> Tables() const {
    std::vector<TableRef> out;
    for (const auto& t : tables_) out.push_back(t.ref());
    return out;
  }

  std::vector<TableHolder> tables_;
  std::vector<std::string> all_;
};

TEST_F(ConcatIteratorTest, PassesFromTableToTable) {
  auto it = NewConcatIterator(Tables(), 0);
  it->Rewind();
  EXPECT_EQ(Keys(it.get()), all_);

  // Between tables: the next table's first key; beyond all: invalid.
  it->Seek(K("c", 1));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key(), K("m1", 1));
  // Version 0 sorts after m3@1, so the target lies past the biggest key of the second table and
  // the search picks the third.
  it->Seek(K("m3", 0));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key(), K("x1", 1));
  it->Seek(K("z", 1));
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->status().ok());
  EXPECT_TRUE(it->Close().ok());

  auto rev = NewConcatIterator(Tables(), REVERSED);
  rev->Rewind();
  std::vector<std::string> got = Keys(rev.get());
  std::reverse(got.begin(), got.end());
  EXPECT_EQ(got, all_);
  // q falls in the gap between m3 and x1. The last table that starts at or before it is the
  // second, whose last key is m3.
  rev->Seek(K("q", 1));
  ASSERT_TRUE(rev->Valid());
  EXPECT_EQ(rev->Key(), K("m3", 1));
  // The bare a sorts before a1, so no table starts at or before it and the reversed search ends at
  // index -1.
  rev->Seek(K("a", 1));
  EXPECT_FALSE(rev->Valid());
  EXPECT_TRUE(rev->Close().ok());
  for (const auto& t : tables_) EXPECT_EQ(t->Ref(), 1);  // every reference given back
}

TEST(MergeIteratorTest, NoneOrOneSource) {
  // Without sources the result is a null pointer, so a caller that may pass none has to check it
  // before use.
  EXPECT_EQ(NewMergeIterator({}, false), nullptr);
  std::vector<std::unique_ptr<y::Iterator>> one;
  one.push_back(std::make_unique<VecIterator>(std::vector<KV>{}, false));
  // Taken before the move, to show that a lone source comes back as the same object with no merge
  // around it.
  y::Iterator* raw = one[0].get();
  EXPECT_EQ(NewMergeIterator(std::move(one), false).get(), raw);
}

// The same versioned key in several sources is yielded once, from the source
// listed first; other versions of the key all stay.
TEST(MergeIteratorTest, LeftmostSourceWinsIdenticalKeys) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<std::unique_ptr<y::Iterator>> srcs;
    // All three sources hold k@5, so the copies in the second and third must both be dropped,
    // while k@3 in the second is a different key and stays.
    srcs.push_back(std::make_unique<VecIterator>(
        std::vector<KV>{KV{K("k", 5), "new"}, KV{K("z", 1), "z0"}}, reversed));
    srcs.push_back(std::make_unique<VecIterator>(
        std::vector<KV>{KV{K("a", 1), "a1"}, KV{K("k", 5), "old"}, KV{K("k", 3), "k3"}}, reversed));
    srcs.push_back(
        std::make_unique<VecIterator>(std::vector<KV>{KV{K("k", 5), "older"}}, reversed));
    auto it = NewMergeIterator(std::move(srcs), reversed);
    std::vector<std::pair<std::string, std::string>> got;
    for (it->Rewind(); it->Valid(); it->Next()) {
      got.emplace_back(it->Key(), it->Value().Value);
    }
    std::vector<std::pair<std::string, std::string>> want = {
        {K("a", 1), "a1"}, {K("k", 5), "new"}, {K("k", 3), "k3"}, {K("z", 1), "z0"}};
    if (reversed) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Seek has to settle the tie the same way as the full run above, with every source landing on
    // k@5 at once.
    it->Seek(K("k", 5));
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->Value().Value, "new");
    EXPECT_TRUE(it->Close().ok());
  }
}

// A tie-break that keeps the right copy of identical keys when its value
// sorts later ("v2" over "v1"), whichever source lists it.
TEST(MergeIteratorTest, PreferRightDecidesIdenticalKeys) {
  // The comparison is strict, so when two values are equal the left copy stays.
  PreferRight later = [](const y::ValueStruct& l, const y::ValueStruct& r) {
    return r.Value > l.Value;
  };
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<std::unique_ptr<y::Iterator>> srcs;
    srcs.push_back(std::make_unique<VecIterator>(
        std::vector<KV>{KV{K("a", 2), "v1"}, KV{K("b", 2), "v3"}}, reversed));
    srcs.push_back(std::make_unique<VecIterator>(
        std::vector<KV>{KV{K("a", 2), "v2"}, KV{K("b", 2), "v1"}}, reversed));
    srcs.push_back(std::make_unique<VecIterator>(std::vector<KV>{KV{K("a", 2), "v0"}}, reversed));
    auto it = NewMergeIterator(std::move(srcs), reversed, later);
    std::vector<std::pair<std::string, std::string>> got;
    for (it->Rewind(); it->Valid(); it->Next()) got.emplace_back(it->Key(), it->Value().Value);
    // For a@2 the values are v1, v2 and v0: v2 replaces v1 on its left and holds against v0 on its
    // right, however the three are paired. For b@2 the left copy v3 stays because v1 sorts before
    // it.
    std::vector<std::pair<std::string, std::string>> want = {{K("a", 2), "v2"}, {K("b", 2), "v3"}};
    if (reversed) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(it->Close().ok());
  }
}

// Model check: random sources (tables, concatenations and plain sources)
// against a map in which the first source to hold a key wins.
TEST(MergeIteratorTest, MatchesAModelBothWays) {
  // The fixed seed repeats the same keys and probes on every run of a build, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  Options opts = TestOptions(options::CompressionType::Snappy);
  // CompareKeys gives the map the same order as the iterators, with newer versions first. The
  // lambda captures nothing, so the map can create its comparator from the type alone.
  std::map<std::string, std::string, decltype([](const std::string& a, const std::string& b) {
             return y::CompareKeys(a, b) < 0;
           })>
      model;
  std::vector<std::vector<KV>> sources(6);
  for (size_t s = 0; s < sources.size(); ++s) {
    std::map<std::string, std::string, decltype(model.key_comp())> src;
    for (int i = 0; i < 300; ++i) {
      // 200 names with 4 versions make 800 possible keys, so 300 draws for each of six sources
      // produce many keys that several sources share.
      std::string key = K(fmt::format("key{:03d}", rng() % 200), rng() % 4);
      // A key drawn twice keeps its first value. The value names the source and the draw, so a
      // mismatch shows which copy was yielded.
      src.emplace(key, fmt::format("s{}-{}", s, i));
    }
    for (const auto& [k, v] : src) {
      sources[s].push_back(KV{k, v});
      model.emplace(k, v);  // earlier sources keep theirs
    }
  }
  std::vector<TableHolder> tables;
  for (size_t s = 0; s < 3; ++s) {
    auto t = Table::OpenInMemoryTable(testutil::BuildImage(opts, sources[s]), s + 1, opts);
    ASSERT_TRUE(t.ok());
    tables.emplace_back(std::move(*t));
  }
  // Source 3 as a level: two disjoint tables cut at the middle.
  std::vector<KV> lo(sources[3].begin(), sources[3].begin() + sources[3].size() / 2);
  // The keys of a source are distinct and sorted, so cutting the list in two gives disjoint,
  // ascending ranges, as the concatenation's binary search requires.
  std::vector<KV> hi(sources[3].begin() + sources[3].size() / 2, sources[3].end());
  for (auto* part : {&lo, &hi}) {
    auto t = Table::OpenInMemoryTable(testutil::BuildImage(opts, *part), tables.size() + 1, opts);
    ASSERT_TRUE(t.ok());
    // The two halves end up at indexes 3 and 4, where the concatenation below picks them up.
    tables.emplace_back(std::move(*t));
  }
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    int opt = reversed ? REVERSED : 0;
    std::vector<std::unique_ptr<y::Iterator>> srcs;
    // The sources must be listed in the order that filled the model, because the first one to hold
    // a key decides its value.
    for (size_t s = 0; s < 3; ++s) srcs.push_back(tables[s]->NewIterator(opt));
    srcs.push_back(NewConcatIterator({tables[3].ref(), tables[4].ref()}, opt));
    srcs.push_back(std::make_unique<VecIterator>(sources[4], reversed));
    srcs.push_back(std::make_unique<VecIterator>(sources[5], reversed));
    auto it = NewMergeIterator(std::move(srcs), reversed);

    std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
    if (reversed) std::reverse(want.begin(), want.end());
    std::vector<std::pair<std::string, std::string>> got;
    for (it->Rewind(); it->Valid(); it->Next()) got.emplace_back(it->Key(), it->Value().Value);
    EXPECT_TRUE(it->status().ok());
    EXPECT_EQ(got, want);

    for (int probe = 0; probe < 50; ++probe) {
      // Names up to key209 and versions up to 4 reach beyond what the sources hold, so some probes
      // miss: key205, for example, sorts after every stored key.
      std::string key = K(fmt::format("key{:03d}", rng() % 210), rng() % 5);
      it->Seek(key);
      // A forward seek expects the first key at or after the probe. A reversed one expects the
      // last key at or before it, which is the entry just ahead of upper_bound; if that is already
      // begin(), there is none.
      auto at = reversed ? model.upper_bound(key) : model.lower_bound(key);
      if (reversed) {
        if (at == model.begin()) {
          EXPECT_FALSE(it->Valid());
          continue;
        }
        --at;
      } else if (at == model.end()) {
        EXPECT_FALSE(it->Valid());
        continue;
      }
      ASSERT_TRUE(it->Valid());
      EXPECT_EQ(it->Key(), at->first);
      EXPECT_EQ(it->Value().Value, at->second);
    }
    EXPECT_TRUE(it->Close().ok());
  }
  // The count of 1 is the holder's own reference; the iterators of both rounds have been closed by
  // now.
  for (const auto& t : tables) EXPECT_EQ(t->Ref(), 1);
}

// A source that fails makes the whole merge fail: the merge neither stops
// silently nor goes on without it.
TEST(MergeIteratorTest, FirstSourceErrorStopsTheMerge) {
  std::vector<std::unique_ptr<y::Iterator>> srcs;
  std::vector<KV> a, b;
  for (int i = 0; i < 10; ++i) {
    a.push_back(KV{K(fmt::format("a{}", i), 1), "a"});
    b.push_back(KV{K(fmt::format("b{}", i), 1), "b"});
  }
  // Position 4 is a4, so a0 to a3 come out before the failure. Every b key sorts after them, and
  // none may be yielded once the error is met.
  srcs.push_back(std::make_unique<VecIterator>(a, false, /*failAt=*/4));
  srcs.push_back(std::make_unique<VecIterator>(b, false));
  auto it = NewMergeIterator(std::move(srcs), false);
  it->Rewind();
  std::vector<std::string> got = Keys(it.get());
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(it->status().message(), "source failed");
  // VecIterator::Close returns closeErr_, which is still ok here, so the read error does not
  // appear a second time.
  EXPECT_TRUE(it->Close().ok());
}

TEST(MergeIteratorTest, CloseReportsTheFirstFailure) {
  auto left = std::make_unique<VecIterator>(std::vector<KV>{}, false);
  auto right = std::make_unique<VecIterator>(std::vector<KV>{}, false);
  // Set before the move below, while the test still owns the source.
  right->closeErr_ = Status::Error("right failed");
  MergeIterator m(std::move(left), std::move(right), false);
  // The left source closes without error, so the right one's failure is the first, and the merge
  // adds its own name in front.
  EXPECT_EQ(m.Close().message(), "MergeIterator err: right failed");
}

// A compressed block that cannot be decoded: the table iterator, the level's
// concatenation and the merge above them all report the error instead of
// ending early.
TEST(IteratorErrorTest, UnreadableBlockReachesEveryConsumer) {
  Options opts = TestOptions(options::CompressionType::Snappy);
  auto entries = testutil::SortedEntries(300);
  std::string image = testutil::BuildImage(opts, entries);
  image[0] ^= 0x01;                                   // block 0's Snappy header: its decoded length
  auto t = Table::OpenInMemoryTable(image, 1, opts);  // the last block is intact
  // Opening succeeds in spite of the damage, so the error has to come out when the block is read.
  ASSERT_TRUE(t.ok()) << t.status();
  TableHolder damaged(std::move(*t));
  auto u =
      Table::OpenInMemoryTable(testutil::BuildImage(opts, {KV{K("zzz", 1), "after"}}), 2, opts);
  ASSERT_TRUE(u.ok());
  TableHolder intact(std::move(*u));

  auto tableIt = damaged->NewIterator(0);
  // Rewind needs block 0, so the failure must show without a single Next.
  tableIt->Rewind();
  EXPECT_FALSE(tableIt->Valid());
  EXPECT_NE(tableIt->status().message().find("failed to decode compressed data"),
            std::string::npos);
  EXPECT_TRUE(tableIt->Close().ok());

  std::vector<std::unique_ptr<y::Iterator>> srcs;
  // This source has a readable key that sorts first, so a merge that carried on without the failed
  // source would return it.
  srcs.push_back(std::make_unique<VecIterator>(std::vector<KV>{KV{K("a", 1), "first"}}, false));
  // The intact table follows the damaged one: a concatenation that took the error for exhaustion
  // would move on and yield zzz.
  srcs.push_back(NewConcatIterator({damaged.ref(), intact.ref()}, NOCACHE));
  auto it = NewMergeIterator(std::move(srcs), false);
  it->Rewind();
  std::vector<std::string> got = Keys(it.get());
  EXPECT_TRUE(got.empty());  // the error shows at once, before any key
  EXPECT_NE(it->status().message().find("failed to decode compressed data"), std::string::npos);
  EXPECT_TRUE(it->Close().ok());
}

}  // namespace
}  // namespace fendra::table
