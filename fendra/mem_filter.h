// memFilter: a bloom filter over the user keys put into one memtable.
//
// A point read asks every memtable before the tables; most keys it asks for
// are not in a given memtable, and proving that through the skiplist costs a
// cache miss per step once the list outgrows the caches. The filter answers
// "not here" with one cache line: it is blocked, every probe of a key falls
// into the same 64-byte line.
//
// Sized from the memtable's budget: one bit per eight bytes of MemTableSize
// (1 MiB for 64 MiB), about 18 bits per key for the engine's usual 100-byte
// entries and still about 9 for 40-byte ones.
//
// Thread safety: one writer (the memtable's writing task, or replay before
// the memtable is shared) adds; any number of readers check meanwhile. Bits
// are set and read with relaxed atomics, and a set bit is never cleared. A
// read that must see a key (one at or below its read timestamp) is ordered
// after the key's insertion by the hand-over of that timestamp, so it sees
// the key's bits; a read racing with an insertion may miss the key, just as
// a skiplist walk that started before the key was linked would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace fendra {

class memFilter {
 public:
  // A filter for a memtable of memTableSize bytes (at least one line).
  explicit memFilter(int64_t memTableSize);
  memFilter(const memFilter&) = delete;
  memFilter& operator=(const memFilter&) = delete;

  // Records a user-key hash. REQUIRES: the single writer.
  void add(uint32_t hash);
  // False only when no key with this hash was added.
  bool mayContain(uint32_t hash) const;

 private:
  static constexpr int kProbes = 6;
  // One cache line of bits; aligned, so that a check reads one line.
  struct alignas(64) line {
    std::atomic<uint64_t> words[8];
  };

  // A hash's bits spread over 64; its line, from all of them.
  static uint64_t mix(uint32_t hash);
  size_t lineOf(uint64_t mixed) const;

  size_t lines_;
  std::unique_ptr<line[]> lineArray_;  // zeroed
};

}  // namespace fendra
