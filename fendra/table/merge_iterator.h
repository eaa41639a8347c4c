// MergeIterator: merges any number of sorted sources into one stream, as a
// balanced binary tree of two-way merges (depth about log2 of the sources).
//
// Precedence: callers list sources newest first. When two sources hold the
// identical versioned key (same user key and version), the stream yields it
// once, from the source listed first, unless the caller's preferRight says
// the other copy is the one to keep; the other copies are skipped.
// REQUIRES: no source yields one versioned key twice (tables, memtables,
// level concatenations, a transaction's pending writes and merges of them
// never do).
//
// Errors: when any source fails (its Valid() turns false with an error in
// status()), the merge stops there: Valid() is false and status() reports
// the first error, so neither compaction nor a read can take a damaged
// source for an exhausted one.
//
// Each node caches its source's validity and key, and calls merge and
// concatenating children directly rather than through the interface.
// Owns its sources and closes both children on Close. Not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/y/iterator.h"

namespace fendra::table {

class ConcatIterator;
class MergeIterator;

// Decides a tie between two copies of one versioned key: true keeps the
// right (later listed) copy.
using PreferRight = bool (*)(const y::ValueStruct& left, const y::ValueStruct& right);

class MergeIterator final : public y::Iterator {
 public:
  // The two-way merge of left (listed first, wins ties unless preferRight
  // says otherwise) and right.
  MergeIterator(std::unique_ptr<y::Iterator> left, std::unique_ptr<y::Iterator> right, bool reverse,
                PreferRight preferRight = nullptr);
  ~MergeIterator() override;

  void Next() override;
  void Rewind() override;
  void Seek(std::string_view key) override;
  std::string_view Key() const override { return small_->key; }
  y::ValueStruct Value() const override { return small_->iter->Value(); }
  bool Valid() const override { return small_->valid && !failed(); }
  Status status() const override;
  // Closes left, then right (both always); the first failure is returned
  // wrapped as "MergeIterator err: ...".
  Status Close() override;

 private:
  struct node {
    bool valid = false;
    std::string_view key;
    y::Iterator* iter = nullptr;
    MergeIterator* merge = nullptr;    // iter seen as a merge, when it is one
    ConcatIterator* concat = nullptr;  // iter seen as a concatenation, when it is one
    Status err;                        // the source's error once it turned invalid with one

    void setIterator(y::Iterator* it);
    void setKey();
    void next();
    void rewind();
    void seek(std::string_view k);
  };

  node* bigger() { return small_ == &left_ ? &right_ : &left_; }
  void swapSmall() { small_ = bigger(); }
  void fix();
  bool failed() const { return !left_.err.ok() || !right_.err.ok(); }

  std::unique_ptr<y::Iterator> leftOwned_;
  std::unique_ptr<y::Iterator> rightOwned_;
  node left_;
  node right_;
  node* small_;
  bool reverse_;
  PreferRight preferRight_;
  bool closed_ = false;
};

// The merge of iters, earlier positions further left (winning ties): none
// gives null, one gives that iterator itself, more a balanced tree split at
// n / 2.
std::unique_ptr<y::Iterator> NewMergeIterator(std::vector<std::unique_ptr<y::Iterator>> iters,
                                              bool reverse, PreferRight preferRight = nullptr);

}  // namespace fendra::table
