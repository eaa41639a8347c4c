#include "fendra/table/merge_iterator.h"

#include "fendra/table/concat_iterator.h"
#include "fendra/y/keys.h"

namespace fendra::table {

void MergeIterator::node::setIterator(y::Iterator* it) {
  iter = it;
  merge = dynamic_cast<MergeIterator*>(it);
  concat = dynamic_cast<ConcatIterator*>(it);
}

void MergeIterator::node::setKey() {
  if (merge != nullptr) {
    valid = merge->Valid();
    if (valid) key = merge->Key();
  } else if (concat != nullptr) {
    valid = concat->Valid();
    if (valid) key = concat->Key();
  } else {
    valid = iter->Valid();
    if (valid) key = iter->Key();
  }
  // Turning invalid is rare (end of data or failure): only then ask why.
  if (!valid) {
    err = iter->status();
  } else if (!err.ok()) {
    err = OkStatus();
  }
}

void MergeIterator::node::next() {
  if (merge != nullptr) {
    merge->Next();
  } else if (concat != nullptr) {
    concat->Next();
  } else {
    iter->Next();
  }
  setKey();
}

void MergeIterator::node::rewind() {
  iter->Rewind();
  setKey();
}

void MergeIterator::node::seek(std::string_view k) {
  iter->Seek(k);
  setKey();
}

MergeIterator::MergeIterator(std::unique_ptr<y::Iterator> left, std::unique_ptr<y::Iterator> right,
                             bool reverse, PreferRight preferRight)
    : leftOwned_(std::move(left)),
      rightOwned_(std::move(right)),
      reverse_(reverse),
      preferRight_(preferRight) {
  left_.setIterator(leftOwned_.get());
  right_.setIterator(rightOwned_.get());
  small_ = &left_;
}

MergeIterator::~MergeIterator() { Close().IgnoreError(); }

// Makes small_ the node whose key comes first in the iteration direction;
// on identical keys the right node steps past its copy (the left one, when
// preferRight_ keeps the right copy).
void MergeIterator::fix() {
  node* big = bigger();
  if (!big->valid) return;
  if (!small_->valid) {
    swapSmall();
    return;
  }
  int cmp = y::CompareKeys(small_->key, big->key);
  if (cmp == 0) {
    if (preferRight_ != nullptr && preferRight_(left_.iter->Value(), right_.iter->Value())) {
      left_.next();
      if (&left_ == small_) swapSmall();
      return;
    }
    right_.next();
    if (&right_ == small_) swapSmall();
    return;
  }
  if (cmp < 0) {
    if (reverse_) swapSmall();
  } else if (!reverse_) {
    swapSmall();
  }
}

void MergeIterator::Next() {
  // The current key is small_'s. The other node is past every copy of it
  // (fix stepped past an identical key), and no source yields one
  // versioned key twice, so one step of small_ leaves the current key.
  if (!Valid()) return;
  small_->next();
  fix();
}

void MergeIterator::Rewind() {
  left_.rewind();
  right_.rewind();
  fix();
}

void MergeIterator::Seek(std::string_view key) {
  left_.seek(key);
  right_.seek(key);
  fix();
}

Status MergeIterator::status() const {
  if (!left_.err.ok()) return left_.err;
  return right_.err;
}

Status MergeIterator::Close() {
  if (closed_) return OkStatus();
  closed_ = true;
  Status l = leftOwned_->Close();
  Status r = rightOwned_->Close();
  if (!l.ok()) return Wrap(l, "MergeIterator");
  return Wrap(r, "MergeIterator");
}

std::unique_ptr<y::Iterator> NewMergeIterator(std::vector<std::unique_ptr<y::Iterator>> iters,
                                              bool reverse, PreferRight preferRight) {
  switch (iters.size()) {
    case 0:
      return nullptr;
    case 1:
      return std::move(iters[0]);
    case 2:
      return std::make_unique<MergeIterator>(std::move(iters[0]), std::move(iters[1]), reverse,
                                             preferRight);
    default:
      break;
  }
  size_t mid = iters.size() / 2;
  std::vector<std::unique_ptr<y::Iterator>> rest(std::make_move_iterator(iters.begin() + mid),
                                                 std::make_move_iterator(iters.end()));
  iters.resize(mid);
  return std::make_unique<MergeIterator>(NewMergeIterator(std::move(iters), reverse, preferRight),
                                         NewMergeIterator(std::move(rest), reverse, preferRight),
                                         reverse, preferRight);
}

}  // namespace fendra::table
