// Options: the table layer's options, carried by every builder and every
// open table. The engine fills them from its own options with
// buildTableOptions; a builder keeps its own copy and sets tableCapacity.
//
// A plain value record; the caches and the allocator pool it points to are
// shared, thread-safe objects owned by the database handle (shared_ptr so
// that an open table keeps them alive).
#pragma once

#include <cstdint>
#include <memory>

#include "fendra/options/compression_checksum.h"
#include "fendra/pb/fendrapb.pb.h"
#include "fendra/table/block.h"
#include "fendra/y/allocator_pool.h"
#include "fendra/y/cache.h"
#include "fendra/y/fs.h"

namespace fendra::table {

struct IndexBuffer;

// Decoded blocks by blockCacheKey(table id, block index). The cache holds
// one reference on each block it accepted, released when the entry leaves.
using BlockCache = y::Cache<BlockRef>;
// Decrypted indexes of encrypted tables, by table id. Values are shared: an
// index evicted while a reader holds it stays valid for that reader.
using IndexCache = y::Cache<std::shared_ptr<const IndexBuffer>>;

struct Options {
  // Open tables without writing.
  bool ReadOnly = false;
  // Update the bloom-filter counters.
  bool MetricsEnabled = true;
  // Target table size: the base table size, or the level's file size for
  // compaction output.
  uint64_t TableSize = 0;
  // Set by NewTableBuilder to TableSize x 0.95: ReachedCapacity's limit.
  uint64_t tableCapacity = 0;
  // When block checksums are verified: at open (1), at each block read (2), both (3).
  options::ChecksumVerificationMode ChkMode = options::ChecksumVerificationMode::NoVerification;
  // Bloom filter false-positive rate; 0 or less means no filter.
  double BloomFalsePositive = 0;
  // Target size of a data block.
  int BlockSize = 0;
  // The data key encrypting blocks and index, or null for none: the current
  // key when writing, the key named by the manifest when reading.
  std::shared_ptr<const fendrapb4::DataKey> DataKey;
  // Block compression: the engine's setting when writing, the manifest's
  // record of the table when reading.
  options::CompressionType Compression = options::CompressionType::None;
  std::shared_ptr<::fendra::table::BlockCache> BlockCache;  // null: no block cache
  std::shared_ptr<::fendra::table::IndexCache> IndexCache;  // null: no index cache
  // Arenas for builders; null gives each builder a private arena.
  std::shared_ptr<y::AllocatorPool> AllocPool;
  // Zstandard level when Compression is ZSTD.
  int ZSTDCompressionLevel = 1;
  // Where new tables are written; null means y::DefaultFileSystem().
  // Outlives every table built with these options.
  y::FileSystem* fs = nullptr;

  y::FileSystem* fileSystem() const { return fs ? fs : y::DefaultFileSystem(); }
};

}  // namespace fendra::table
