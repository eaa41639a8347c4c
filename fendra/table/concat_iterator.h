// ConcatIterator: iterates a run of tables whose key ranges are disjoint and
// ascending (the tables of one level above level 0) as one source.
//
// A table iterator is opened only when the run first reaches its table and
// is kept until Close; tables never reached cost only their reference.
// Tables without keys in range are passed over. A read error in the current
// table stops the run there: Valid() turns false and status() reports it,
// so a damaged table is never skipped as if it were exhausted.
//
// References: one per table from creation to Close, plus those of the
// table iterators it opened. Not thread-safe: one thread at a time.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "fendra/table/table_iterator.h"
#include "fendra/y/iterator.h"

namespace fendra::table {

class ConcatIterator final : public y::Iterator {
 public:
  // Holds the tables until Close; `options` are the table iterators' bits.
  ConcatIterator(std::vector<TableRef> tables, int options);
  ~ConcatIterator() override;

  void Next() override;
  void Rewind() override;
  void Seek(std::string_view key) override;
  std::string_view Key() const override { return cur_->Key(); }
  y::ValueStruct Value() const override { return cur_->Value(); }
  bool Valid() const override { return cur_ != nullptr && cur_->Valid(); }
  Status status() const override;
  // Releases every table reference, then closes every opened table
  // iterator; the first failure of each step is returned (the second's
  // wrapped as "ConcatIterator err: ...").
  Status Close() override;

 private:
  void setIdx(int idx);
  // While the current table is exhausted (not failed), moves to the next one.
  void skipExhausted();
  bool reversed() const { return (options_ & REVERSED) != 0; }

  int idx_ = -1;
  table::Iterator* cur_ = nullptr;
  std::vector<std::unique_ptr<table::Iterator>> iters_;
  std::vector<TableRef> tables_;
  int options_;
  bool closed_ = false;
};

std::unique_ptr<ConcatIterator> NewConcatIterator(std::vector<TableRef> tables, int options);

}  // namespace fendra::table
