// fingerprintTable: a flat hash table over 64-bit key fingerprints.
//
// Transactions index their written keys by fingerprint (a well-mixed
// 64-bit hash of the key, computed once per write for conflict detection
// anyway): one table answers "which pending entry holds this key" and
// another is the set of written fingerprints the oracle keeps. Node-based
// standard containers spent a heap allocation per key and a pointer chase
// per probe on this path; this table is one array of 16-byte slots with
// linear probing, at most half full.
//
// Each slot holds a fingerprint and a nonzero 32-bit value (0 marks a free
// slot). Different keys may share a fingerprint: Find takes a predicate
// that tells, by value, whether a candidate slot is the one sought, and
// Insert never merges.
//
// Not thread-safe; a table that is no longer written may be read from any
// number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fendra::y {

class fingerprintTable {
 public:
  // The value of the first slot with fingerprint fp that match(value)
  // accepts, or null. The pointer is valid until the next Insert or clear.
  template <class Match>
  uint32_t* Find(uint64_t fp, Match&& match) {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = fp & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.value == 0) return nullptr;
      if (s.fp == fp && match(s.value)) return &s.value;
    }
  }
  template <class Match>
  const uint32_t* Find(uint64_t fp, Match&& match) const {
    return const_cast<fingerprintTable*>(this)->Find(fp, match);
  }

  // Adds (fp, value). REQUIRES: value != 0.
  void Insert(uint64_t fp, uint32_t value) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(fp, value);
    ++size_;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }

 private:
  struct Slot {
    uint64_t fp = 0;
    uint32_t value = 0;
  };

  void place(uint64_t fp, uint32_t value) {
    const size_t mask = slots_.size() - 1;
    size_t i = fp & mask;
    while (slots_[i].value != 0) i = (i + 1) & mask;
    slots_[i] = Slot{fp, value};
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 16 : 2 * old.size());
    for (const Slot& s : old) {
      if (s.value != 0) place(s.fp, s.value);
    }
  }

  std::vector<Slot> slots_;  // size 0 or a power of two
  size_t size_ = 0;
};

// A set of key fingerprints.
class fingerprintSet {
 public:
  void insert(uint64_t fp) {
    if (!contains(fp)) table_.Insert(fp, 1);
  }
  bool contains(uint64_t fp) const { return table_.Find(fp, any) != nullptr; }
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }

 private:
  static bool any(uint32_t) { return true; }
  fingerprintTable table_;
};

}  // namespace fendra::y
