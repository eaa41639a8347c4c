#include "fendra/table/block.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fendra/y/assert.h"

namespace fendra::table {

void FatalCorruptEntry(uint64_t tableID, int blockID, int entryIdx, size_t dataLen, uint32_t start,
                       uint32_t end, const std::vector<uint32_t>& entryOffsets,
                       std::string_view why) {
  Fatal(
      fmt::format("==== Recovered====\n"
                  "Table ID: {}\nBlock ID: {}\nEntry Idx: {}\nData len: {}\nStartOffset: {}\n"
                  "EndOffset: {}\nEntryOffsets len: {}\nEntryOffsets: [{}]\n{}",
                  tableID, blockID, entryIdx, dataLen, start, end, entryOffsets.size(),
                  fmt::join(entryOffsets, " "), why));
}

Block::Block(uint32_t offset) : offset_(offset) {
  NumBlocks.fetch_add(1, std::memory_order_relaxed);
}

Block::~Block() = default;

void Block::DecrRef() {
  // acq_rel: the thread that drops the last reference must see every other
  // holder's use of the block before it frees it.
  int32_t r = ref_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  AssertTruef(r >= 0, "negative block reference count: {}", r);
  if (r == 0) {
    NumBlocks.fetch_sub(1, std::memory_order_relaxed);
    delete this;
  }
}

}  // namespace fendra::table
