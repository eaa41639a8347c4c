// The byte format of a sorted table file, shared by the builder (writer) and
// the table reader and iterators. Every constant here is persisted: changing
// one changes the file format.
//
// A table file is the stored blocks back to back, then the index, then the
// tail that locates the index. No file header; block 0 starts at offset 0.
// Lengths and counts are unsigned 32-bit BIG-endian; the entry offsets
// inside a block and the two 16-bit entry header fields are LITTLE-endian.
// Readers depend on both.
//
//   +---------+---------+-----+-----------+---------+---------+---------+---------+
//   | block 0 | block 1 | ... | block n-1 | index   | L (4)   | chksum  | C (4)   |
//   |         |         |     |           | L bytes | BE      | C bytes | BE      |
//   +---------+---------+-----+-----------+---------+---------+---------+---------+
//
//   index:  a TableIndex FlatBuffer (fendra/fb/table_index.fbs); with a data
//           key, its AES-CTR ciphertext followed by the 16-byte IV.
//   chksum: a Checksum record (fendrapb4.Checksum, protobuf) over the L index
//           bytes exactly as stored (after encryption).
//   Block positions come only from the index (BlockOffset Offset/Len).
//
// A raw block, before compression and encryption:
//
//   +-----------+-----+-----------+-------------------+---------+---------+---------+
//   | entry 0   | ... | entry n-1 | n entry offsets   | n (4)   | chksum  | C (4)   |
//   |           |     |           | 4 bytes each, LE  | BE      | C bytes | BE      |
//   +-----------+-----+-----------+-------------------+---------+---------+---------+
//   chksum: a Checksum record over everything before it in the block.
//
// The stored block is the raw block compressed as a whole (Snappy raw block
// format, or one Zstandard frame) when compression is on, then, with a data
// key, encrypted with AES-CTR under a fresh random IV that is appended after
// the ciphertext.
//
// An entry:
//
//   +-------------+----------+-------------+------------------------------------+
//   | overlap (2) | diff (2) | key suffix  | value: meta, user meta, expiry     |
//   | LE          | LE       | diff bytes  | varint, value bytes (to the end)   |
//   +-------------+----------+-------------+------------------------------------+
//
// The block's base key is the full first key added to it (version
// included); an entry's key is baseKey[0, overlap) followed by its suffix.
// The first entry has overlap 0 and carries the whole base key. A value has
// no length: it ends where the next entry starts, the last one where the
// entry offsets begin.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fendra/y/keys.h"

namespace fendra::table {

// The entry header: overlap with the base key, then the suffix length.
struct header {
  uint16_t overlap = 0;
  uint16_t diff = 0;

  void Encode(char* dst) const {
    y::PutUint16LE(dst, overlap);
    y::PutUint16LE(dst + 2, diff);
  }
  static header Decode(const char* src) {
    return header{y::GetUint16LE(src), y::GetUint16LE(src + 2)};
  }
};

inline constexpr size_t headerSize = 4;
static_assert(sizeof(uint16_t) * 2 == headerSize);

// Longest overlap and suffix an entry header can express.
inline constexpr size_t kMaxHeaderField = 0xFFFF;

// Width of an entry offset, the entry count and every length field.
inline constexpr size_t kUint32Size = 4;

// Length of the AES-CTR IV appended to an encrypted block or index.
inline constexpr size_t kIVSize = 16;

// Room a new block buffer gets beyond BlockSize, so that the entry that
// overflows the block estimate and the block's tail usually fit in place.
inline constexpr size_t padding = 256;

// The largest first chunk a builder's arena starts with.
inline constexpr size_t maxAllocatorInitialSz = size_t{256} << 20;

// The largest buffer a block grows to by doubling.
inline constexpr size_t kMaxBlockBufferGrowth = size_t{1} << 30;

// Every size in the index is 32-bit, so a table stays below 4 GiB.
inline constexpr uint64_t kMaxTableSize = 0xFFFFFFFFull;

// Table iterator option bits.
inline constexpr int REVERSED = 2;  // iterate backwards
inline constexpr int NOCACHE = 4;   // do not put blocks read into the block cache
// Verify every block's checksum, whatever the table's ChkMode: readers that
// write what they read into new files (compaction) must never pass damage
// on under a fresh, valid checksum.
inline constexpr int VERIFY = 8;

// File name suffix of table files.
inline constexpr const char* fileSuffix = ".sst";

}  // namespace fendra::table
