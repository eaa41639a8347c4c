// Iterator: the keys a transaction sees, in key order, forward or backward,
// optionally limited to a key prefix or to versions newer than a timestamp.
//
// It merges every source that can hold versions (the transaction's pending
// writes, every memtable, every table of every level) into one ordered
// stream of versioned keys and turns it into Items: by default one per user
// key, the newest version at or below the transaction's read timestamp,
// with deleted and expired keys left out; with AllVersions every version.
// Values may be read ahead on the database's prefetch workers.
//
// Use: create (Txn::NewIterator), Rewind or Seek, then Valid / Item / Next,
// and Close before the transaction is discarded. Item and Next require
// Valid(). Items belong to the iterator and are refilled as it moves:
// copy keys and values that must outlive the next move (KeyCopy,
// ValueCopy).
//
// A source that fails to read (a damaged block, a failed read) ends the
// iteration early; Error() then reports it, so that the end of the data is
// never mistaken for it.
//
// Thread safety: one thread at a time per iterator; several iterators of
// one transaction may run on different threads (their read recording goes
// through the transaction's lock). Sources stay alive through references
// taken at creation: flushes and compactions meanwhile do not disturb it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/item.h"
#include "fendra/y/status.h"

namespace fendra {

namespace y {
class Iterator;
}
class Txn;

struct IteratorOptions {
  // How many items to prepare ahead when values are prefetched.
  int PrefetchSize = 100;
  // Read each item's value in the background as soon as it is prepared.
  bool PrefetchValues = true;
  // Descending key order.
  bool Reverse = false;
  // Every version, deleted and expired ones included.
  bool AllVersions = false;
  // Also the engine's own keys (those beginning with "!fendra!").
  bool InternalAccess = false;
  // Set by NewKeyIterator: Prefix is a whole user key.
  bool prefixIsKey = false;
  // Only user keys beginning with these bytes.
  std::string Prefix;
  // When not 0, only versions strictly above it.
  uint64_t SinceTs = 0;
};

inline IteratorOptions DefaultIteratorOptions() { return IteratorOptions{}; }

class Iterator {
 public:
  ~Iterator();  // closes
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // Seek with an empty key: the first key (the last when reversed).
  void Rewind();
  // Forward: the first key at or after key; reversed: the last key at or
  // before it.
  void Seek(std::string_view key);
  void Next();
  bool Valid() const;
  bool ValidForPrefix(std::string_view prefix) const;
  // The current item, recorded as read. REQUIRES: Valid().
  fendra::Item* Item();
  // Releases the sources and waits for every value read ahead. Idempotent.
  void Close();
  // The read error that ended the iteration early, or OK.
  Status Error() const { return err_; }

 private:
  friend class Txn;
  // A first-in, first-out queue of items linked through Item::next.
  struct list {
    fendra::Item* head = nullptr;
    fendra::Item* tail = nullptr;
    void push(fendra::Item* item);
    fendra::Item* pop();
  };

  Iterator(Txn* txn, IteratorOptions opt);

  void prefetch();
  bool parseItem();
  fendra::Item* newItem();
  void fill(fendra::Item* item);
  // The current item, or else the next queued, becomes item.
  void handOver(fendra::Item* item);
  // Whether the merged stream is on a user key of the prefix; notes its
  // error when it ended early.
  bool onPrefix();
  int compareToPrefix(std::string_view key) const;
  void retire(fendra::Item* item);

  std::unique_ptr<y::Iterator> iitr;
  Txn* const txn;
  const uint64_t readTs;
  const IteratorOptions opt;
  fendra::Item* item = nullptr;
  list data;
  list waste;
  std::string lastKey;
  bool closed = false;
  int64_t scanned = 0;
  Status err_;
  std::vector<std::unique_ptr<fendra::Item>> items_;  // every item made, for their life
};

}  // namespace fendra
