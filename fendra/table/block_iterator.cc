/*
 * Walks and searches the prefix-compressed entries of one block. Every move ends in setIdx, which
 * checks the entry's bounds, rebuilds its key from the base key and points the value into the
 * block. Because overlaps refer to the base key and not to the neighbouring entry, setIdx can jump
 * anywhere, which the binary search in seek relies on.
 */
#include "fendra/table/block_iterator.h"

#include <vector>

#include "fendra/table/table_format.h"
#include "fendra/y/keys.h"

namespace fendra::table {

void blockIterator::setBlock(BlockRef b) {
  block_ = std::move(b);
  end_ = true;
  idx_ = 0;
  baseKey_ = {};
  key_.clear();
  val_ = {};
  prevOverlap_ = 0;
  data_ = block_->entries();
  numEntries_ = block_->numEntries();
}

void blockIterator::close() {
  block_.reset();
  data_ = {};
  numEntries_ = 0;
  end_ = true;
}

void blockIterator::corrupt(uint32_t start, uint32_t end) const {
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < numEntries_; ++i) offsets.push_back(block_->entryOffset(i));
  FatalCorruptEntry(tableID, blockID, idx_, data_.size(), start, end, offsets,
                    "entry outside its block");
}

void blockIterator::setIdx(int i) {
  // Kept even when out of range, so prev() from one past the end lands on the last entry.
  idx_ = i;
  if (i < 0 || static_cast<uint32_t>(i) >= numEntries_) {
    end_ = true;
    return;
  }
  end_ = false;
  const uint32_t n = static_cast<uint32_t>(i);

  // Entry 0's suffix is the base key, decoded once per block on the first positioning.
  if (baseKey_.empty()) {
    uint32_t firstEnd =
        numEntries_ > 1 ? block_->entryOffset(1) : static_cast<uint32_t>(data_.size());
    if (data_.size() < headerSize || firstEnd > data_.size() || firstEnd < headerSize) {
      corrupt(0, firstEnd);
    }
    header h = header::Decode(data_.data());
    if (h.diff > firstEnd - headerSize) corrupt(0, firstEnd);
    baseKey_ = data_.substr(headerSize, h.diff);
  }

  uint32_t start = block_->entryOffset(n);
  uint32_t end =
      n + 1 < numEntries_ ? block_->entryOffset(n + 1) : static_cast<uint32_t>(data_.size());
  // The order matters: start > end is ruled out before the unsigned subtraction, which would
  // otherwise wrap.
  if (start > end || end > data_.size() || end - start < headerSize) corrupt(start, end);
  std::string_view entry = data_.substr(start, end - start);
  header h = header::Decode(entry.data());
  if (h.overlap > baseKey_.size() || h.diff > entry.size() - headerSize) corrupt(start, end);

  // Rebuild the key: the part shared with the base key grows only by the
  // bytes beyond what the previous key already shared.
  if (h.overlap > prevOverlap_) {
    // With base "abcd", key "abxy" (overlap 2) and a next entry of overlap 3 and suffix "z", this
    // cuts to "ab" and appends "c"; the suffix then gives "abcz".
    key_.resize(prevOverlap_);
    key_.append(baseKey_.substr(prevOverlap_, h.overlap - prevOverlap_));
  }
  prevOverlap_ = h.overlap;
  key_.resize(h.overlap);
  key_.append(entry.substr(headerSize, h.diff));
  val_ = entry.substr(headerSize + h.diff);
}

void blockIterator::seek(std::string_view key, int whence) {
  end_ = false;
  // Saved now because each probe below moves idx_.
  int startIndex = whence == current ? idx_ : 0;
  // The first entry at or after startIndex whose key is at or after `key`;
  // entries before startIndex count as before it.
  int lo = 0, hi = static_cast<int>(numEntries_);
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    bool atOrAfter = false;
    if (mid >= startIndex) {
      setIdx(mid);
      atOrAfter = y::CompareKeys(key_, key) >= 0;
    }
    if (atOrAfter) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // The last probe may have been another entry; lo == numEntries_ sets the end marker.
  setIdx(lo);
}

}  // namespace fendra::table
