// blockIterator: a cursor over the entries of one decoded block.
//
// Keys are rebuilt from the block's base key and each entry's suffix into
// one reused buffer, copying only the bytes beyond what the current key
// already shares with the base key (prevOverlap): key[0, prevOverlap)
// always equals baseKey[0, prevOverlap).
//
// Every entry access is bounds-checked; Table::block validated the block's
// structure already, so a violation here means memory the validation did
// not see and ends the process with the "==== Recovered====" report.
//
// Not thread-safe: owned by one table iterator. Holds one reference on its
// block while set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fendra/table/block.h"

namespace fendra::table {

class blockIterator {
 public:
  // Where seek starts its search.
  static constexpr int origin = 0;
  static constexpr int current = 1;

  // Releases the held block and takes b; unpositioned (at the end marker).
  void setBlock(BlockRef b);
  // Releases the held block.
  void close();
  bool hasBlock() const { return static_cast<bool>(block_); }

  // Positions on entry i; out of range leaves the end marker.
  void setIdx(int i);
  // To the first entry at or after key, searching from entry 0 (origin) or
  // from the current entry (current).
  void seek(std::string_view key, int whence);
  void seekToFirst() { setIdx(0); }
  void seekToLast() { setIdx(static_cast<int>(numEntries_) - 1); }
  void next() { setIdx(idx_ + 1); }
  void prev() { setIdx(idx_ - 1); }

  bool valid() const { return !end_; }
  std::string_view key() const { return key_; }
  std::string_view value() const { return val_; }

  uint64_t tableID = 0;  // for the corruption report
  int blockID = 0;

 private:
  [[noreturn]] void corrupt(uint32_t start, uint32_t end) const;

  std::string_view data_;  // the entry area
  int idx_ = 0;
  bool end_ = true;  // the end marker
  std::string_view baseKey_;
  std::string key_;
  std::string_view val_;
  uint32_t numEntries_ = 0;
  BlockRef block_;
  uint16_t prevOverlap_ = 0;
};

}  // namespace fendra::table
