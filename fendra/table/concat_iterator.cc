/*
 * Rewind, Seek and Next each move the current table iterator and then call skipExhausted, which
 * steps through neighbouring tables until it meets a key, a failure or the end of the run. setIdx
 * opens table iterators on demand and picks cur_; a null cur_ stands for both the unpositioned
 * state and the end.
 */
#include "fendra/table/concat_iterator.h"

#include "fendra/y/keys.h"

namespace fendra::table {

ConcatIterator::ConcatIterator(std::vector<TableRef> tables, int options)
    : iters_(tables.size()), tables_(std::move(tables)), options_(options) {}

// A destructor cannot return a status, so a caller that wants to see a close failure has to call
// Close first.
ConcatIterator::~ConcatIterator() { Close().IgnoreError(); }

std::unique_ptr<ConcatIterator> NewConcatIterator(std::vector<TableRef> tables, int options) {
  return std::make_unique<ConcatIterator>(std::move(tables), options);
}

void ConcatIterator::setIdx(int idx) {
  idx_ = idx;
  if (idx < 0 || idx >= static_cast<int>(tables_.size())) {
    // Stepping off either end, to -1 in reverse or to the table count going forward, leaves no
    // current table.
    cur_ = nullptr;
    return;
  }
  auto& it = iters_[static_cast<size_t>(idx)];
  if (it == nullptr) {
    it = tables_[static_cast<size_t>(idx)]->NewIterator(options_);
  }
  cur_ = it.get();
}

void ConcatIterator::skipExhausted() {
  // A failed iterator stays current, because status() reads the error from cur_.
  while (cur_ != nullptr && !cur_->Valid() && cur_->status().ok()) {
    setIdx(reversed() ? idx_ - 1 : idx_ + 1);
    if (cur_ == nullptr) return;
    cur_->Rewind();
  }
}

void ConcatIterator::Rewind() {
  if (tables_.empty()) return;
  setIdx(reversed() ? static_cast<int>(tables_.size()) - 1 : 0);
  cur_->Rewind();
  skipExhausted();
}

void ConcatIterator::Seek(std::string_view key) {
  const int n = static_cast<int>(tables_.size());
  int idx;
  if (!reversed()) {
    // The first table whose biggest key is at or after `key`.
    int lo = 0, hi = n;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (y::CompareKeys(tables_[static_cast<size_t>(mid)]->Biggest(), key) >= 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // When lo is n every table ends before the key, and -1 makes setIdx clear cur_.
    idx = lo == n ? -1 : lo;
  } else {
    // The last table whose smallest key is at or before `key`.
    int lo = 0, hi = n;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (y::CompareKeys(tables_[static_cast<size_t>(mid)]->Smallest(), key) > 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // lo counts the tables that start at or before the key, so lo - 1 is the last of them, or -1
    // if there are none.
    idx = lo - 1;
  }
  setIdx(idx);
  if (cur_ == nullptr) return;
  cur_->Seek(key);
  skipExhausted();
}

void ConcatIterator::Next() {
  if (cur_ == nullptr) return;
  cur_->Next();
  skipExhausted();
}

Status ConcatIterator::status() const {
  if (cur_ == nullptr || cur_->Valid()) return OkStatus();
  return cur_->status();
}

Status ConcatIterator::Close() {
  if (closed_) return OkStatus();
  closed_ = true;
  cur_ = nullptr;
  // Every reference is released even after a failure, so none leaks.
  Status tablesErr = y::releaseAll(tables_);
  Status itersErr;
  for (auto& it : iters_) {
    if (it == nullptr) continue;
    Status s = it->Close();
    // Closing goes on after a failure, but only the first one is kept.
    if (itersErr.ok()) itersErr = s;
  }
  if (!tablesErr.ok()) return tablesErr;
  return Wrap(itersErr, "ConcatIterator");
}

}  // namespace fendra::table
