// SkiplistIterator: a memtable's skiplist as a source of the engine's
// internal iterators, so that readers and the memtable flush can merge
// memtables with tables (MergeIterator).
//
// It wraps the skiplist's one-direction UniIterator and forwards every
// operation. A skiplist lives in memory and has no read errors: status() is
// always OK, and Valid() turning false always means the end of the data.
//
// References: the wrapped iterator holds one on the skiplist until Close
// (or destruction). Not thread-safe: one thread at a time; the skiplist
// itself may take writes meanwhile.
#pragma once

#include <memory>
#include <string_view>

#include "fendra/skl/skl.h"
#include "fendra/y/iterator.h"

namespace fendra::table {

class SkiplistIterator final : public y::Iterator {
 public:
  explicit SkiplistIterator(skl::UniIterator it) : it_(std::move(it)) {}
  ~SkiplistIterator() override { Close().IgnoreError(); }

  void Next() override { it_.Next(); }
  void Rewind() override { it_.Rewind(); }
  void Seek(std::string_view key) override { it_.Seek(key); }
  std::string_view Key() const override { return it_.Key(); }
  y::ValueStruct Value() const override { return it_.Value(); }
  bool Valid() const override { return it_.Valid(); }
  Status status() const override { return OkStatus(); }
  // Releases the skiplist reference; later calls do nothing.
  Status Close() override { return it_.Close(); }

 private:
  skl::UniIterator it_;
};

// An unpositioned internal iterator over list, holding a reference on it.
inline std::unique_ptr<y::Iterator> NewSkiplistIterator(skl::Skiplist* list, bool reversed) {
  return std::make_unique<SkiplistIterator>(list->NewUniIterator(reversed));
}

}  // namespace fendra::table
