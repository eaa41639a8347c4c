#include "fendra/table/table_iterator.h"

#include "fendra/y/assert.h"
#include "fendra/y/keys.h"

namespace fendra::table {

Iterator::Iterator(TableRef t, int opt) : t_(std::move(t)), opt_(opt) {}

Iterator::~Iterator() { Close().IgnoreError(); }

Status Iterator::Close() {
  if (closed_) return OkStatus();
  closed_ = true;
  bi_.close();
  state_ = kEnd;
  return t_.release();
}

y::ValueStruct Iterator::Value() const {
  y::ValueStruct v;
  v.Decode(bi_.value());
  return v;
}

y::ValueStruct Iterator::ValueCopy(std::string* buf) const {
  buf->assign(bi_.value());
  y::ValueStruct v;
  v.Decode(*buf);
  return v;
}

bool Iterator::loadBlock() {
  auto b = t_->block(bpos_, (opt_ & NOCACHE) == 0, (opt_ & VERIFY) != 0);
  if (!b.ok()) {
    bi_.close();
    setError(b.status());
    return false;
  }
  bi_.tableID = t_->ID();
  bi_.blockID = bpos_;
  bi_.setBlock(std::move(*b));
  return true;
}

void Iterator::seekToFirst() {
  err_ = OkStatus();
  if (t_->OffsetsLength() == 0) return setEnd();
  bpos_ = 0;
  if (!loadBlock()) return;
  bi_.seekToFirst();
  // A block without entries (never written, but legal) is passed over.
  if (!bi_.valid()) return next();
  syncState();
}

void Iterator::seekToLast() {
  err_ = OkStatus();
  if (t_->OffsetsLength() == 0) return setEnd();
  bpos_ = t_->OffsetsLength() - 1;
  if (!loadBlock()) return;
  bi_.seekToLast();
  if (!bi_.valid()) return prev();
  syncState();
}

void Iterator::seekHelper(int blockIdx, std::string_view key) {
  bpos_ = blockIdx;
  if (!loadBlock()) return;
  bi_.seek(key, blockIterator::origin);
  syncState();
}

// Forward seek from the start: the block to search is the last one whose
// base key is not after `key`; when it holds nothing at or after `key`, the
// answer is the next block's first entry.
void Iterator::seekFrom(std::string_view key) {
  err_ = OkStatus();
  bpos_ = 0;
  const int n = t_->OffsetsLength();
  const int idx = t_->blockAfter(key);
  if (idx == 0) {
    // Block 0's first key is already after `key`.
    seekHelper(0, key);
    return;
  }
  AssertTrue(idx - 1 < n);
  seekHelper(idx - 1, key);
  if (state_ == kEnd && idx != n) seekHelper(idx, key);
}

void Iterator::seekForPrev(std::string_view key) {
  seekFrom(key);
  if (state_ == kError) return;
  // A forward seek past the end leaves the cursor just past the last entry
  // of the last block, so stepping back lands on the table's last entry.
  if (state_ != kValid || Key() != key) prev();
}

void Iterator::next() {
  err_ = OkStatus();
  for (;;) {
    if (bpos_ >= t_->OffsetsLength()) {
      bi_.close();
      return setEnd();
    }
    if (!bi_.hasBlock()) {
      if (!loadBlock()) return;
      bi_.seekToFirst();
    } else {
      bi_.next();
    }
    if (bi_.valid()) return syncState();
    ++bpos_;
    bi_.close();
  }
}

void Iterator::prev() {
  err_ = OkStatus();
  for (;;) {
    if (bpos_ < 0) {
      bi_.close();
      return setEnd();
    }
    if (!bi_.hasBlock()) {
      if (!loadBlock()) return;
      bi_.seekToLast();
    } else {
      bi_.prev();
    }
    if (bi_.valid()) return syncState();
    --bpos_;
    bi_.close();
  }
}

void Iterator::Next() {
  if (!reversed()) {
    next();
  } else {
    prev();
  }
}

void Iterator::Rewind() {
  if (!reversed()) {
    seekToFirst();
  } else {
    seekToLast();
  }
}

void Iterator::Seek(std::string_view key) {
  if (!reversed()) {
    seekFrom(key);
  } else {
    seekForPrev(key);
  }
}

}  // namespace fendra::table
