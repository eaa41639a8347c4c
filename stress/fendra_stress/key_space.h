// The key space and the values of a stress run.
//
// Keys are numbered 0..n-1 and named so that their byte order is their
// number's order: key 245 of group 12 is "g0012/k000245". A group is a run
// of consecutive keys sharing a prefix ("g0012/"), the unit that iterators
// and snapshots lock and read together.
//
// A value is named by its key and a generation (a number the expected state
// hands out, never twice in a run): its length and bytes follow from the
// two, so a value read back tells which write made it and whether it came
// back intact. Byte diagram of a value of length n >= 8:
//
//   0        5       8                                        n
//   | gen    | key   | filler, from (key, gen), compressible  |
//     40-bit   24-bit
//     little-endian
//
// Lengths straddle the value threshold T: a third well below it (inline
// in the LSM tree), some within a few bytes of it either side, most from T
// to 4T (in the value log), and a few of 8T to 16T.
//
// Thread-safe: const after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fendra::stress {

// splitmix64's finaliser over a and b: the tool's one hash.
uint64_t Mix(uint64_t a, uint64_t b);

class KeySpace {
 public:
  KeySpace(int numKeys, int groupSize);

  int numKeys() const { return numKeys_; }
  int numGroups() const { return (numKeys_ + groupSize_ - 1) / groupSize_; }
  int groupOf(int key) const { return key / groupSize_; }
  int groupBegin(int group) const { return group * groupSize_; }
  int groupEnd(int group) const;  // one past the group's last key

  // Every 32nd key is hot: written, deleted and collected over and over.
  bool hot(int key) const { return key % 32 == 0; }
  // One key in four is cold: written rarely, so that its value outlives
  // the value-log file around it and collection has live records to move.
  bool cold(int key) const { return key % 4 == 3; }

  std::string Key(int key) const;
  std::string GroupPrefix(int group) const;
  // The number of a key of this space; nullopt for any other bytes.
  std::optional<int> KeyIndex(std::string_view key) const;

 private:
  int numKeys_;
  int groupSize_;
};

// The value of key at generation gen under value threshold threshold.
size_t ValueSize(int key, uint64_t gen, int64_t threshold);
std::string MakeValue(int key, uint64_t gen, int64_t threshold);

// What a value read back says about itself: the write that made it, and
// whether its bytes are exactly that write's (valid).
struct DecodedValue {
  bool valid = false;
  int key = -1;
  uint64_t gen = 0;
};
DecodedValue DecodeValue(std::string_view value, int64_t threshold);

}  // namespace fendra::stress
