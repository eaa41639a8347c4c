// Block: one decoded data block of a table, shared by reference between the
// readers that fetched it and the block cache.
//
// `data` is the raw block up to and including its entry count (exactly the
// bytes its checksum covers):
//
//   +---------------------------+-------------------------+----------+
//   | entries                   | entry offsets (4n, LE)  | n (4 BE) |
//   +---------------------------+-------------------------+----------+
//   0                           entriesIndexStart         data.size()
//
// For an uncompressed, unencrypted table `data` is a view of the table's
// mapping (the table outlives every block read from it: readers hold a table
// reference); otherwise it is a view of the block's own decoded buffer.
//
// Invariants of a block handed out by Table::block: the tail is within
// bounds, entry offsets are strictly increasing from 0, every entry holds
// its 4-byte header and key suffix, and no overlap reaches past the base
// key. Block iterators rely on them (and still guard every access).
//
// Reference counting: held through BlockRef handles. A new block has one
// reference, its creator's; the block cache holds one more while it keeps
// the block, so a lookup that finds it can always take another. When the
// count reaches 0 the block is counted out of NumBlocks and freed; a count
// below 0 is fatal.
// Thread-safe: the fields are written only before the block is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/table/block_buffer.h"
#include "fendra/table/table_format.h"
#include "fendra/y/keys.h"
#include "fendra/y/ref.h"

namespace fendra::table {

// Decoded blocks alive in the process (relaxed: a statistic).
inline std::atomic<int64_t> NumBlocks{0};

// Ends the process with the report of a corrupt entry: "==== Recovered====",
// then the table id, block id, entry index, entry-area length, the entry's
// start and end offsets and the block's entry offsets, then why.
[[noreturn]] void FatalCorruptEntry(uint64_t tableID, int blockID, int entryIdx, size_t dataLen,
                                    uint32_t start, uint32_t end,
                                    const std::vector<uint32_t>& entryOffsets,
                                    std::string_view why);

class Block {
 public:
  // A block with one reference, counted in NumBlocks.
  explicit Block(uint32_t offset);
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  int32_t Ref() const { return ref_.load(std::memory_order_relaxed); }

  uint32_t offset() const { return offset_; }
  std::string_view data() const { return data_; }
  std::string_view checksum() const { return checksum_; }
  uint32_t entriesIndexStart() const { return entriesIndexStart_; }
  uint32_t numEntries() const { return numEntries_; }
  // Start offset of entry i within data(). REQUIRES: i < numEntries().
  uint32_t entryOffset(uint32_t i) const {
    return y::GetUint32LE(data_.data() + entriesIndexStart_ + kUint32Size * i);
  }
  // The entry area: data()[0, entriesIndexStart).
  std::string_view entries() const { return data_.substr(0, entriesIndexStart_); }

  // Cost in the block cache: the decoded buffer, its checksum record and
  // length again, the offsets and a fixed 24 bytes of bookkeeping.
  int64_t Cost() const {
    return static_cast<int64_t>(fullLen_) + static_cast<int64_t>(checksum_.size()) + 4 +
           4 * static_cast<int64_t>(numEntries_) + 24;
  }

 private:
  friend class Table;
  friend class y::Ref<Block>;
  ~Block();

  // REQUIRES: the caller holds a reference.
  void IncrRef() { ref_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last frees the block.
  void DecrRef();

  const uint32_t offset_;
  blockBuffer owned_;  // the decoded bytes when not a view of the mapping
  std::string_view data_;
  std::string_view checksum_;
  uint32_t entriesIndexStart_ = 0;
  uint32_t numEntries_ = 0;
  uint32_t fullLen_ = 0;  // decoded length including checksum record and its length
  std::atomic<int32_t> ref_{1};
};

// A held block reference.
using BlockRef = y::Ref<Block>;

}  // namespace fendra::table
