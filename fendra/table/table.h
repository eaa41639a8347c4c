// Table: one open sorted table file (or in-memory image), shared by
// reference between the levels, point reads, iterators and compaction.
//
// References are held through TableRef handles. A table is opened with one
// reference, its opener's handle; every other holder (a level, a reader, an
// iterator) holds its own handle. The last release deletes the table's
// blocks from the block cache, deletes its file (nothing for an in-memory
// table) and frees the object, returning the deletion's error: a table
// that compaction replaced goes away only once the last reader lets go.
// Closing the database instead calls Close on each table, which closes the
// mapping and keeps the file; the final release after that only frees
// memory.
//
// The index: for an unencrypted table it is read in place from the mapping
// and never copied; for an encrypted table it is decrypted at open (to
// verify it) and afterwards fetched through the index cache, decrypting
// again on a miss. Without an index cache, an encrypted table keeps its
// decrypted index itself.
//
// Checksums: the index checksum is verified at every open, whatever the
// mode. Block checksums are verified at open in modes 1 and 3 and at each
// block read in modes 2 and 3. Whatever the mode, every length and offset
// read from the file is bounds-checked; a block whose structure is
// malformed has its checksum verified so that damage is reported as an
// error, and only a block that verifies yet is malformed is fatal.
//
// Thread safety: the fields are written only while opening; afterwards only
// the reference count changes (atomically), so any number of threads read a
// table at once. DecrRef and Close may run on any thread; Close must not
// race with readers (the database closes tables after its readers stopped).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/table/block.h"
#include "fendra/table/key_heads.h"
#include "fendra/table/table_options.h"
#include "fendra/y/checksum.h"
#include "fendra/y/mmap_file.h"
#include "fendra/y/ref.h"
#include "fendra/y/status.h"

namespace fendra::fb {
struct TableIndex;
}

namespace fendra::table {

class Builder;
class Iterator;
class Table;

// A held table reference; release() reports the deletion of the file when
// it drops the last one.
using TableRef = y::Ref<Table>;

// A decrypted index buffer and its root, as the index cache holds it.
struct IndexBuffer {
  std::string bytes;
  const fb::TableIndex* index = nullptr;  // points into bytes
};

// The per-table scalars, copied from the index at open.
struct cheapIndex {
  uint64_t MaxVersion = 0;
  uint32_t KeyCount = 0;
  uint32_t UncompressedSize = 0;
  uint32_t OnDiskSize = 0;
  uint32_t BloomFilterLength = 0;
  uint32_t OffsetsLength = 0;
};

// "%06d.sst" of id inside dir.
std::string NewFilename(uint64_t id, const std::string& dir);
// The id of a table file name (the last path element must be decimal
// digits followed by ".sst"), or nullopt for any other name.
std::optional<uint64_t> ParseFileID(std::string_view name);

// The cache key of block idx of table id: the id and the index as two
// big-endian 32-bit halves. Either reaching 2^32 - 1 is fatal.
uint64_t blockCacheKey(uint64_t id, uint64_t idx);

// A block cache; it holds one reference on each block it keeps.
std::shared_ptr<BlockCache> NewBlockCache(int64_t maxCost);
// An index cache (values are shared, nothing to release on exit).
std::shared_ptr<IndexCache> NewIndexCache(int64_t maxCost);

// Where a block lies in its table file, and the base key the index records
// for it (the block's first key).
struct BlockHandle {
  uint32_t Offset = 0;
  uint32_t Len = 0;
  std::string BaseKey;
};

class Table {
 public:
  // Writes the builder's image into a new file at path (created exclusively,
  // mode 0666 before the umask, synced) and opens it. REQUIRES: the builder
  // is not Empty. The caller still closes the builder.
  static StatusOr<TableRef> CreateTable(const std::string& path, Builder& builder);
  // Opens a table on a mapped file whose name is a table file name. On
  // failure the mapping is closed (the file stays).
  static StatusOr<TableRef> OpenTable(y::MmapFile mf, const Options& opts);
  // Opens an in-memory image (no file, no name check, no checksum pass).
  static StatusOr<TableRef> OpenInMemoryTable(std::string image, uint64_t id, const Options& opts);

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Closes the mapping (synced, truncated to maxSz when >= 0) and keeps the
  // file; no block may be read afterwards. The references still have to be
  // dropped to free the table.
  Status Close(int64_t maxSz = -1);

  // Block idx with one reference for the caller; through the block cache
  // unless useCache is false (then a block found in the cache is still
  // used, but a block read is not inserted). With verify, its checksum is
  // verified whatever ChkMode says (a block from the cache too).
  StatusOr<BlockRef> block(int idx, bool useCache, bool verify = false);

  // True when the bloom filter rules the user-key hash out.
  bool DoesNotHave(uint32_t hash) const;
  // True when DoesNotHave must fetch the index (an encrypted table's filter
  // is in its decrypted index, maybe read and decrypted on the call);
  // false when the filter is a view of the mapping, asked in a few reads.
  bool FilterNeedsIndex() const { return opt_.DataKey != nullptr; }
  // Verifies every block's checksum (through the block cache).
  Status VerifyChecksum();
  // Verifies the checksum of block idx; the error names the table, the
  // block and its offset. REQUIRES: 0 <= idx < OffsetsLength().
  Status VerifyBlock(int idx, bool useCache);
  // The index's entry for block idx. REQUIRES: 0 <= idx < OffsetsLength().
  BlockHandle BlockAt(int idx) const;
  // The base keys of blocks 0, step, 2 x step, ... (step = blocks / n, at
  // least 1) that start with prefix. REQUIRES: n >= 0.
  std::vector<std::string> KeySplits(int n, std::string_view prefix) const;

  // An unpositioned iterator with the option bits REVERSED, NOCACHE and VERIFY;
  // it holds a reference on the table until closed.
  std::unique_ptr<Iterator> NewIterator(int opt);

  const std::string& Smallest() const { return smallest_; }
  const std::string& Biggest() const { return biggest_; }
  uint64_t ID() const { return id_; }
  const std::string& Filename() const { return mf_.Path(); }
  uint64_t Size() const { return tableSize_; }
  uint32_t IndexSize() const { return indexLen_; }
  uint64_t MaxVersion() const { return cheap_.MaxVersion; }
  uint32_t KeyCount() const { return cheap_.KeyCount; }
  uint32_t OnDiskSize() const { return cheap_.OnDiskSize; }
  uint32_t UncompressedSize() const { return cheap_.UncompressedSize; }
  uint32_t BloomFilterSize() const { return cheap_.BloomFilterLength; }
  uint32_t StaleDataSize() const;
  options::CompressionType CompressionType() const { return opt_.Compression; }
  uint64_t KeyID() const { return opt_.DataKey ? opt_.DataKey->key_id() : 0; }
  std::chrono::system_clock::time_point CreatedAt() const { return createdAt_; }
  bool IsInmemory() const { return isInmemory_; }
  bool HasBloomFilter() const { return hasBloomFilter_; }
  // The algorithm of the index's checksum record.
  y::ChecksumAlgorithm IndexChecksumAlgorithm() const { return indexChecksumAlgo_; }
  const Options& Opts() const { return opt_; }
  // The number of references held (for tests and diagnostics).
  int32_t Ref() const { return ref_.load(std::memory_order_relaxed); }

  // Number of blocks: the length of the index's Offsets.
  int OffsetsLength() const { return static_cast<int>(cheap_.OffsetsLength); }

  // The first block whose base key is after key (CompareKeys), or
  // OffsetsLength(): the block before it is the only one whose range can
  // begin at or before key and hold it.
  int blockAfter(std::string_view key) const;

 private:
  friend class y::Ref<Table>;

  // REQUIRES: the caller holds a reference.
  void IncrRef() { ref_.fetch_add(1, std::memory_order_relaxed); }
  // Drops a reference; the last one deletes the cached blocks and the file
  // (unless the table was closed) and frees the table, returning the
  // deletion's error.
  Status DecrRef();
  // Keeps the index alive while it is used: the mapping's (unencrypted) or
  // a shared decrypted buffer (encrypted).
  struct IndexRef {
    std::shared_ptr<const IndexBuffer> hold;
    const fb::TableIndex* index = nullptr;
    const fb::TableIndex* operator->() const { return index; }
  };

  Table(y::MmapFile mf, const Options& opts);
  ~Table();

  Status initBiggestAndSmallest();
  Status initIndex();
  Status indexDiagnostic(uint64_t checksumLen) const;
  StatusOr<std::shared_ptr<const IndexBuffer>> decryptIndex() const;
  IndexRef fetchIndex() const;
  // verify: check the block's checksum even when ChkMode does not ask for it.
  Status decodeBlock(Block* b, int idx, uint32_t len, bool verify) const;
  // Checks b's data against its checksum record.
  Status checkBlockChecksum(const Block& b) const;
  Status validateBlock(Block& b) const;
  [[noreturn]] void reportMalformedBlock(const Block& b, int idx, const Status& why) const;
  StatusOr<blockBuffer> decompress(std::string_view data) const;
  void dropCachedBlocks();

  y::MmapFile mf_;
  std::string_view data_;  // the mapped bytes
  uint64_t tableSize_ = 0;
  const fb::TableIndex* index_ = nullptr;  // unencrypted tables: a view of the mapping
  // Encrypted tables without an index cache, and unencrypted ones whose
  // index is not 8-byte aligned in the mapping: a copy the table owns.
  std::shared_ptr<const IndexBuffer> ownIndex_;
  cheapIndex cheap_;
  std::string_view bloom_;  // unencrypted tables: the filter in the index
  keyHeads baseHeads_;      // the blocks' base keys, for blockAfter
  std::atomic<int32_t> ref_{1};
  std::string smallest_;
  std::string biggest_;
  uint64_t id_ = 0;
  std::chrono::system_clock::time_point createdAt_;
  uint32_t indexStart_ = 0;
  uint32_t indexLen_ = 0;
  bool hasBloomFilter_ = false;
  y::ChecksumAlgorithm indexChecksumAlgo_ = y::ChecksumAlgorithm::CRC32C;
  bool isInmemory_ = false;
  bool closed_ = false;
  Options opt_;
};

}  // namespace fendra::table
