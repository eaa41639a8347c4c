// u64Index<T>: a flat hash map from 64-bit keys to small copyable values
// (iterators, pointers), for lookups on hot paths.
//
// The block cache looks a block up every time an iterator or a point read
// enters one; a node-based map spent a pointer chase per bucket and a
// division per probe there. This map is one array of slots with linear
// probing, at most half full, so a lookup is usually one cache line.
// Deletion shifts the following slots back (no tombstones), so probe
// sequences never grow with churn.
//
// Keys are mixed before use: callers' keys are often small and dense
// (table id and block index), and a caller may already have used the
// high bits of one multiplicative hash to pick among several maps.
//
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace fendra::y {

template <typename T>
class u64Index {
 public:
  // The value under key, or null. Valid until the next insert, erase or
  // clear.
  T* find(uint64_t key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }

  // Adds key. REQUIRES: key is absent.
  void insert(uint64_t key, T value) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(key, std::move(value));
    ++size_;
  }

  // Removes key if present.
  void erase(uint64_t key) {
    if (size_ == 0) return;
    size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return;
      if (slots_[i].key == key) break;
    }
    // Backward shift: move each following slot of the run into the hole
    // unless its home lies cyclically after the hole (it would then be
    // found before reaching it).
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      if (!slots_[j].used) break;
      const size_t h = home(slots_[j].key);
      const bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (between) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i] = Slot{};
    --size_;
  }

  size_t size() const { return size_; }
  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

 private:
  struct Slot {
    uint64_t key = 0;
    T value{};
    bool used = false;
  };

  // A 64-bit finaliser: every key bit reaches the low bits used here.
  size_t home(uint64_t k) const {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return static_cast<size_t>(k) & mask_;
  }

  void place(uint64_t key, T value) {
    size_t i = home(key);
    while (slots_[i].used) i = (i + 1) & mask_;
    slots_[i] = Slot{key, std::move(value), true};
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 16 : 2 * old.size());
    mask_ = slots_.size() - 1;
    for (Slot& s : old) {
      if (s.used) place(s.key, std::move(s.value));
    }
  }

  std::vector<Slot> slots_;  // size 0 or a power of two
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace fendra::y
