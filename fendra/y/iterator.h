// Iterator: the engine's internal iterator over one sorted source of
// versioned keys (a memtable, one table, a level's run of tables, a merge of
// any of these).
//
// Order is the engine's key order (CompareKeys: user key ascending, newer
// versions first). An iterator is forward or reversed, fixed when it is made:
//
//   operation   forward                         reversed
//   Rewind      to the first key                to the last key
//   Seek(k)     to the first key at or after k  to the last key at or before k
//   Next        to the following key            to the preceding key
//
// Iterators are created unpositioned: Rewind or Seek comes first.
//
// End and failure are distinct. Valid() is false both at the end of the data
// and after a read error; status() tells them apart: OK at the end, the
// error otherwise (for example a table block that failed its checksum).
// Consumers that must not mistake a damaged source for the end of data
// (compaction, point reads) check status() whenever Valid() turns false.
//
// Key() and Value() are defined only while Valid(); the bytes they return
// belong to the iterator or its source and stay valid until it moves.
// Value() carries Version 0: the version is the key's suffix.
//
// Close releases what the iterator holds (table and block references) and
// reports a failure to release them. Each iterator is closed once, by its
// owner; the destructor closes an iterator that was not closed, dropping
// the error.
//
// Thread safety: one thread at a time per iterator.
#pragma once

#include <string_view>

#include "fendra/y/status.h"
#include "fendra/y/value_struct.h"

namespace fendra::y {

class Iterator {
 public:
  virtual ~Iterator() = default;

  virtual void Next() = 0;
  virtual void Rewind() = 0;
  virtual void Seek(std::string_view key) = 0;
  virtual std::string_view Key() const = 0;
  virtual ValueStruct Value() const = 0;
  virtual bool Valid() const = 0;
  // OK while valid and at the end of the data; the read error otherwise.
  virtual Status status() const = 0;
  virtual Status Close() = 0;
};

}  // namespace fendra::y
