// Arena: the one fixed block of memory that holds a skiplist's nodes, keys
// and values.
//
// Everything is reached by a 32-bit offset from the start of the block;
// offset 0 is never handed out, so it stands for "no node". Space is claimed
// with one atomic fetch-and-add and never given back: an overwritten value
// stays as dead bytes until the whole arena is released with its skiplist.
// Claiming more than the arena holds is a broken invariant and fatal
// ("Arena too small, ..."): the memtable is switched long before that.
//
// Node layout (at an 8-byte aligned offset; only `height` tower slots exist):
//
//   0        8           12        14       16                  16 + 4*height
//   +--------+-----------+---------+--------+-------------------+
//   | value  | keyOffset | keySize | height | tower[0..height)  |
//   | u64    | u32       | u16     | u16    | u32 each          |
//   +--------+-----------+---------+--------+-------------------+
//
//   value:  atomic; low 32 bits the offset of the encoded ValueStruct, high
//           32 bits its encoded size.
//   tower:  atomic; tower[i] is the offset of the next node on level i, 0 at
//           the end of the list.
//
// A node of height h claims MaxNodeSize - (maxHeight - h) * offsetSize +
// nodeAlign = 23 + 4h bytes and starts at the first aligned offset inside
// them. Keys and encoded values are claimed unaligned right after.
//
// Thread safety: all methods may be called concurrently. The arena publishes
// nothing by itself: whoever links a node must make its writes visible
// (the skiplist does so with release stores on the links).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "fendra/y/huge_mapping.h"
#include "fendra/y/value_struct.h"

namespace fendra::skl {

inline constexpr int maxHeight = 20;
inline constexpr uint32_t offsetSize = sizeof(uint32_t);
inline constexpr uint32_t nodeAlign = sizeof(uint64_t) - 1;
// A versioned key's length must fit the node's 16-bit keySize.
inline constexpr size_t maxKeySize = UINT16_MAX;

// The fixed part of a node; its tower follows it in the arena. The fields
// that are shared between threads (value, tower) are only accessed through
// std::atomic_ref.
struct node {
  uint64_t value;
  uint32_t keyOffset;
  uint16_t keySize;
  uint16_t height;

  uint32_t* tower() { return reinterpret_cast<uint32_t*>(this + 1); }
};
static_assert(sizeof(node) == 16);

inline constexpr uint32_t MaxNodeSize = sizeof(node) + maxHeight * offsetSize;
static_assert(MaxNodeSize == 96);

class Arena {
 public:
  // REQUIRES: 0 < size <= 2^32 - 1 (offsets are 32-bit).
  explicit Arena(int64_t size);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Bytes handed out so far, the reserved first byte included.
  uint32_t size() const {
    // Relaxed: a size measure, not a publication.
    return static_cast<uint32_t>(n_.load(std::memory_order_relaxed));
  }
  uint32_t capacity() const { return cap_; }

  // Claims a node of the given height; returns its aligned offset.
  uint32_t putNode(int height);
  // Copies key in; returns its offset.
  uint32_t putKey(std::string_view key);
  // Encodes v in; returns its offset (its length is v.EncodedSize()).
  uint32_t putVal(const y::ValueStruct& v);

  node* getNode(uint32_t offset) const {
    if (offset == 0) return nullptr;
    return reinterpret_cast<node*>(buf_.get() + offset);
  }
  uint32_t getNodeOffset(const node* n) const {
    if (n == nullptr) return 0;
    return static_cast<uint32_t>(reinterpret_cast<const char*>(n) - buf_.get());
  }
  std::string_view getKey(uint32_t offset, uint16_t size) const {
    return std::string_view(buf_.get() + offset, size);
  }
  // The decoded value; its bytes alias the arena.
  y::ValueStruct getVal(uint32_t offset, uint32_t size) const;

 private:
  // Claims sz bytes; returns the offset of the first.
  uint64_t allocate(uint32_t sz);

  // Next free offset. 64 bits although offsets are 32: concurrent claims
  // past the end must not wrap around and look like they fit.
  std::atomic<uint64_t> n_{1};
  const uint32_t cap_;
  // The block (cap_ bytes, so declared after it), on huge pages where the
  // kernel allows it, since searches jump across the whole block and would
  // otherwise miss the TLB at nearly every node.
  y::HugeMapping buf_;
};

}  // namespace fendra::skl
