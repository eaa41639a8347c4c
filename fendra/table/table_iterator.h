// Iterator: the iterator over one table, forward or REVERSED, filling the
// block cache unless NOCACHE is set (compaction and the biggest-key search
// read in bulk and must not push hot blocks out).
//
// A block that cannot be read (I/O, checksum, decompression, decryption)
// leaves the iterator invalid with that error in status(); it is never
// taken for the end of the table.
//
// References: holds one on its table from creation to Close and one on the
// block it is positioned in. Not thread-safe: one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "fendra/table/block_iterator.h"
#include "fendra/table/table.h"
#include "fendra/y/iterator.h"

namespace fendra::table {

class Iterator final : public y::Iterator {
 public:
  // Holds t until Close.
  Iterator(TableRef t, int opt);
  ~Iterator() override;

  void Next() override;
  void Rewind() override;
  void Seek(std::string_view key) override;
  std::string_view Key() const override { return bi_.key(); }
  // Decoded in place: the value bytes point into the block.
  y::ValueStruct Value() const override;
  // The value with its bytes copied into *buf (reused), so that it outlives
  // the iterator's next move.
  y::ValueStruct ValueCopy(std::string* buf) const;
  bool Valid() const override { return state_ == kValid; }
  Status status() const override { return err_; }
  // Releases the block, then the table reference, returning the latter's error.
  Status Close() override;

 private:
  enum State { kValid, kEnd, kError };

  void setEnd() { state_ = kEnd; }
  void setError(Status s) {
    state_ = kError;
    err_ = std::move(s);
  }
  // Takes the block iterator's position as the iterator's.
  void syncState() { state_ = bi_.valid() ? kValid : kEnd; }
  // Loads block bpos_ into the block iterator; false (with the error set) on failure.
  bool loadBlock();

  void seekToFirst();
  void seekToLast();
  void seekHelper(int blockIdx, std::string_view key);
  void seekFrom(std::string_view key);
  void seekForPrev(std::string_view key);
  void next();
  void prev();
  bool reversed() const { return (opt_ & REVERSED) != 0; }

  TableRef t_;
  int bpos_ = 0;
  blockIterator bi_;
  State state_ = kEnd;
  Status err_;
  int opt_;
  bool closed_ = false;
};

}  // namespace fendra::table
