// Skiplist: the memtable's ordered index of versioned keys, lock-free.
//
// Keys are versioned keys in the engine's key order (y::CompareKeys: user
// key ascending, then version descending); values are ValueStructs kept in
// encoded form. Nodes, keys and values all live in one Arena allocated when
// the list is made; links are 32-bit arena offsets. Nothing is ever removed:
// a deletion is a newer version carrying bitDelete.
//
// Thread safety: any number of Put calls may run at the same time as each
// other and as any number of Get calls and iterators; nothing is locked.
// Space is claimed with fetch-and-add, the height raised with
// compare-and-swap, and a new node is linked on each level by a
// compare-and-swap on its predecessor's link after the node (key, value,
// own link) is complete, so readers never see a partly built node. An
// overwritten value is replaced by one atomic store of its packed location,
// so readers see the old or the new value, never a mix.
//
// Ownership: a Skiplist is owned by its references, held through Ref
// handles. NewSkiplist returns it with one reference (the creator's handle),
// every iterator holds one, and the release that drops the last runs
// OnClose, then frees the arena and the list itself. A memtable takes over
// its list's creation reference and counts its own references on the list.
// Nothing read from the list (keys, value bytes) may be used after the
// reference it was read under is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "fendra/skl/arena.h"
#include "fendra/y/ref.h"
#include "fendra/y/status.h"
#include "fendra/y/value_struct.h"

namespace fendra {
class memTable;
}

namespace fendra::skl {

// A fresh height grows by one level while a 32-bit random draw is at most
// this, (2^32 - 1) / 3: a node reaches level k with probability (1/3)^(k-1).
inline constexpr uint32_t heightIncrease = UINT32_MAX / 3;

// A random node height in [1, maxHeight].
int randomHeight();

class Iterator;
class UniIterator;

class Skiplist {
 public:
  Skiplist(const Skiplist&) = delete;
  Skiplist& operator=(const Skiplist&) = delete;

  // Inserts the exact versioned key, or stores v as its new value when the
  // key is present. Key and value bytes are copied into the arena.
  // REQUIRES: key.size() <= maxKeySize; the arena has room (fatal otherwise).
  void Put(std::string_view key, const y::ValueStruct& v);

  // One key and value of PutMany; the value is read during the call only.
  struct entry {
    std::string_view key;
    const y::ValueStruct* value;
  };
  // Put of every entry, in order (of equal keys the last value stays).
  // Faster than one Put after another for keys in ascending order, which
  // are searched several at a time.
  void PutMany(std::span<const entry> entries);

  // The value of the newest version of key's user key whose version is at
  // most key's version, with Version set from the found key; the zero
  // ValueStruct when there is none. Value bytes alias the arena.
  y::ValueStruct Get(std::string_view key) const;

  // No node besides the head.
  bool Empty() const;

  // Arena bytes handed out so far: the memtable's size measure.
  int64_t MemSize() const { return arena_.size(); }

  // True when one Put of a key of keySize bytes and a value of valSize
  // encoded bytes is sure to fit in the arena right now. Meaningful only
  // when no other Put runs at the same time (log replay).
  bool hasRoom(size_t keySize, size_t valSize) const;

  // Each takes a reference, released by the iterator's Close (or its
  // destructor).
  Iterator NewIterator();
  UniIterator NewUniIterator(bool reversed);

  // Run once, when the last reference is dropped. Set it before the list is
  // shared; the memtable deletes its write-ahead log here.
  std::function<void()> OnClose;

 private:
  friend y::Ref<Skiplist> NewSkiplist(int64_t arenaSize);
  friend class Iterator;
  friend class y::Ref<Skiplist>;
  friend class ::fendra::memTable;  // its references are the list's

  void IncrRef();
  // Dropping the last reference runs OnClose and frees the list.
  void DecrRef();

  explicit Skiplist(int64_t arenaSize);
  ~Skiplist() = default;

  int getHeight() const;
  std::string_view key(node* n) const { return arena_.getKey(n->keyOffset, n->keySize); }
  y::ValueStruct value(node* n) const;
  uint64_t valueWord(node* n) const;
  void setValue(node* n, const y::ValueStruct& v);
  node* getNext(node* n, int level) const;
  node* newNode(std::string_view key, const y::ValueStruct& v, int height);

  // Where a key goes: its neighbours on each level below the list's height
  // at the search (prev[height] is the head, next[height] null); null
  // above.
  struct splice {
    node* prev[maxHeight + 1] = {};
    node* next[maxHeight + 1] = {};
  };
  // PutMany searches at most this many keys at a time.
  static constexpr size_t kSearchGroup = 32;
  // The top-down search of each key of group (findSpliceForLevel level by
  // level), the steps of all interleaved: fills s[j] for group[j]; same[j]
  // is the node holding its key exactly (s[j] then filled only down to that
  // level), or null.
  // REQUIRES: group.size() <= kSearchGroup.
  void searchGroup(std::span<const entry> group, splice* s, node** same) const;
  // Links a new node for k (with value v) at the splice s, mending it where
  // other nodes were linked since the search; stores v in the node of k
  // instead when one was linked meanwhile.
  void insert(std::string_view k, const y::ValueStruct& v, splice* s);

  // The pair (before, after) that key fits between on level, starting the
  // walk at before; (n, n) when n holds exactly key. knownAfter, when not
  // null, is a node already known to sort after key (it ends the walk
  // without a comparison).
  std::pair<node*, node*> findSpliceForLevel(std::string_view key, node* before, int level,
                                             node* knownAfter = nullptr) const;
  // The node nearest to key: with less, the last one before it (or at it
  // with allowEqual); otherwise the first after it (or at it). Second is
  // true when the node's key equals key. Null when there is none.
  std::pair<node*, bool> findNear(std::string_view key, bool less, bool allowEqual) const;
  // The last node, or null for an empty list.
  node* findLast() const;

  Arena arena_;
  node* head_;
  // Highest level in use (1..maxHeight); relaxed, see getHeight.
  std::atomic<int32_t> height_{1};
  // References; relaxed increments, acquire-release decrements (DecrRef).
  std::atomic<int32_t> ref_{1};
};

// A new list with an arena of arenaSize bytes, holding one reference.
// REQUIRES: arenaSize is at least MemSize() of an empty list (107) and
// below 2^32.
y::Ref<Skiplist> NewSkiplist(int64_t arenaSize);

// A two-way cursor over a Skiplist. Holds one reference to the list from
// creation until Close (or destruction). Key() and Value() alias the arena.
// Not thread-safe: one user at a time; several iterators may share a list.
class Iterator {
 public:
  Iterator(Iterator&& other) noexcept
      : list_(std::move(other.list_)), n_(std::exchange(other.n_, nullptr)) {}
  Iterator& operator=(Iterator&& other) noexcept;
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  ~Iterator() { Close().IgnoreError(); }

  bool Valid() const { return n_ != nullptr; }
  std::string_view Key() const;
  // Version is left 0: take it from the key.
  y::ValueStruct Value() const;
  // The raw packed value word (offset | size << 32).
  uint64_t ValueUint64() const;

  // REQUIRES: Valid().
  void Next();
  // REQUIRES: Valid().
  void Prev();
  // First key >= target.
  void Seek(std::string_view target);
  // Last key <= target.
  void SeekForPrev(std::string_view target);
  void SeekToFirst();
  void SeekToLast();

  // Releases the reference; later calls do nothing.
  Status Close();

 private:
  friend class Skiplist;
  explicit Iterator(y::Ref<Skiplist> list) : list_(std::move(list)) {}

  y::Ref<Skiplist> list_;
  node* n_ = nullptr;
};

// A one-direction view of an Iterator, the form that merging readers and
// the memtable flush consume: forward, or reversed (largest key first).
class UniIterator {
 public:
  UniIterator(Iterator iter, bool reversed) : iter_(std::move(iter)), reversed_(reversed) {}

  void Next() { reversed_ ? iter_.Prev() : iter_.Next(); }
  void Rewind() { reversed_ ? iter_.SeekToLast() : iter_.SeekToFirst(); }
  void Seek(std::string_view key) { reversed_ ? iter_.SeekForPrev(key) : iter_.Seek(key); }
  std::string_view Key() const { return iter_.Key(); }
  y::ValueStruct Value() const { return iter_.Value(); }
  bool Valid() const { return iter_.Valid(); }
  Status Close() { return iter_.Close(); }

 private:
  Iterator iter_;
  bool reversed_;
};

}  // namespace fendra::skl
