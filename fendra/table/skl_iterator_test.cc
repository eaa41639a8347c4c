/*
 * Builds a skiplist and an in-memory table that share one versioned key, merges them through
 * NewMergeIterator, and checks the full scan, a seek and the close in each direction. Both passes
 * read the same list and table; only the iterators are made anew.
 */
#include "fendra/table/skl_iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fendra/table/merge_iterator.h"
#include "fendra/table/table_iterator.h"
#include "fendra/testing/table_util.h"

namespace fendra::table {
namespace {

using testutil::K;
using testutil::KV;
using testutil::TableHolder;
using testutil::TestOptions;

// A memtable merged in front of a level-0 table: the memtable's copy of an
// identical versioned key wins, other versions interleave, both directions.
TEST(SkiplistIteratorTest, MergesAMemtableWithATable) {
  y::Ref<skl::Skiplist> list = skl::NewSkiplist(1 << 20);
  for (const KV& kv : {KV{K("b", 7), "mem-b7"}, KV{K("c", 5), "mem-c5"}})
    list->Put(kv.key, kv.vs());

  Options opts = TestOptions();
  auto t = Table::OpenInMemoryTable(
      testutil::BuildImage(opts, {KV{K("a", 1), "t-a1"}, KV{K("b", 7), "t-b7"},
                                  KV{K("b", 2), "t-b2"}, KV{K("d", 1), "t-d1"}}),
      1, opts);
  ASSERT_TRUE(t.ok()) << t.status();
  TableHolder table(std::move(*t));

  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<std::unique_ptr<y::Iterator>> srcs;
    // The position in srcs sets precedence: with no preferRight given, a tie steps the right node
    // past its copy, so the memtable must be pushed first for mem-b7 to win.
    srcs.push_back(NewSkiplistIterator(list.get(), reversed));
    srcs.push_back(table->NewIterator(reversed ? REVERSED : 0));
    auto it = NewMergeIterator(std::move(srcs), reversed);
    std::vector<std::pair<std::string, std::string>> got;
    for (it->Rewind(); it->Valid(); it->Next()) got.emplace_back(it->Key(), it->Value().Value);
    // Six stored entries give five results, since b@7 is in both sources; b@2 follows it because
    // higher versions sort first.
    std::vector<std::pair<std::string, std::string>> want = {{K("a", 1), "t-a1"},
                                                             {K("b", 7), "mem-b7"},
                                                             {K("b", 2), "t-b2"},
                                                             {K("c", 5), "mem-c5"},
                                                             {K("d", 1), "t-d1"}};
    if (reversed) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Valid() also turns false when a source fails, so the loop's end alone does not prove a
    // complete scan.
    EXPECT_TRUE(it->status().ok());

    // b@9 sorts between a@1 and b@7, so each direction lands on a different neighbour.
    it->Seek(K("b", 9));  // forward: b@7; reversed: the last key at or before it, a@1
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->Key(), reversed ? K("a", 1) : K("b", 7));
    EXPECT_TRUE(it->Close().ok());
  }
}

}  // namespace
}  // namespace fendra::table
