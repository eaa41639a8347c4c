// Builder: turns entries, fed in ascending key order, into the byte image of
// one table file (format in table_format.h).
//
// Life: NewTableBuilder (arena taken, block tasks started when blocks are
// compressed or encrypted) -> Add/AddStaleKey (blocks finish as they fill
// and go to the block tasks) -> Done (last block finished, tasks ended,
// bloom filter, index and checksum built) -> buildData::Copy into the
// destination -> Close (arena returned; the image's block buffers die with
// it, so Copy comes first). Finish is Done + Copy into a fresh buffer.
//
// Block processing: with compression or a data key, finished blocks are
// compressed and encrypted off the producer's path by 2 x CPUs tasks, fed
// in batches of about 32 KiB through a queue holding about 4 x CPUs blocks.
// When the queue is full the producer processes the batch itself instead of
// sleeping (on a machine with few cores, the tasks lack the producer's core).
//
// Thread safety: one producer thread calls every method. The block tasks
// only take finished blocks from the queue, replace their buffer and length,
// and add to compressedSize; each block is processed by exactly one thread.
// The producer reads compressedSize and uncompressedSize atomically in
// ReachedCapacity while they run, and Done reads the block buffers only
// after every task has ended (joined).
//
// Limits: keys and suffixes longer than 65535 bytes, a block reaching 4 GiB,
// a processed block above its bound, and failures to compress or encrypt
// are fatal: no caller could repair a half-built table. All sizes in the
// index are 32-bit, so a table stays below 4 GiB.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fendra/table/table_format.h"
#include "fendra/table/table_options.h"
#include "fendra/y/allocator_pool.h"
#include "fendra/y/chan.h"
#include "fendra/y/mutex.h"
#include "fendra/y/value_struct.h"

namespace fendra::table {

// A block being filled, then finished, then (with compression or
// encryption) replaced by its stored form.
struct bblock {
  char* data = nullptr;  // arena buffer
  uint32_t cap = 0;      // bytes available at data
  std::string baseKey;   // the first key added; the index's key of the block
  std::vector<uint32_t> entryOffsets;
  uint32_t end = 0;  // bytes used; after processing, the stored length
};

// The finished image: blocks, index and tail. Refers to the builder's
// blocks and arena: valid until the builder is closed.
struct buildData {
  std::vector<const bblock*> blockList;
  std::string index;     // the TableIndex FlatBuffer as stored (encrypted with a data key)
  std::string checksum;  // the Checksum record over index
  uint32_t Size = 0;     // length of the whole image; 0 for a builder without entries

  // Writes the image to dst (room for Size bytes); returns the bytes written.
  uint32_t Copy(char* dst) const;
  // Writes the image to the file descriptor at offset 0 (positional writes,
  // so the kernel copies the blocks; no page faults on a fresh mapping).
  Status WriteTo(y::FileSystem* fs, int fd) const;
};

class Builder {
 public:
  // Use NewTableBuilder.
  explicit Builder(Options opts);
  // Closes the builder if the caller did not.
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Appends one entry; keys arrive in ascending key order. valueLen is the
  // value-log length of the entry's value pointer (0 for an inline value)
  // and only feeds OnDiskSize.
  void Add(std::string_view key, const y::ValueStruct& value, uint32_t valueLen);
  // Add, counting the entry in StaleDataSize.
  void AddStaleKey(std::string_view key, const y::ValueStruct& value, uint32_t valueLen);

  // True once the estimated table size exceeds tableCapacity. Callers test
  // it only between distinct user keys, so all versions of a key share a table.
  bool ReachedCapacity() const;
  bool Empty() const { return keyHashes_.empty(); }

  // Finishes the table. Called once; the result lives until Close.
  buildData Done();
  // Done, then the image in a new buffer of exactly Size bytes (in-memory tables).
  std::string Finish();
  // Returns the arena to the pool. Idempotent.
  void Close();

  const std::shared_ptr<const fendrapb4::DataKey>& DataKey() const { return opts_.DataKey; }
  const Options& Opts() const { return opts_; }

 private:
  void addHelper(std::string_view key, const y::ValueStruct& v, uint32_t valueLen, bool isStale);
  bool shouldFinishBlock(std::string_view key, const y::ValueStruct& v) const;
  void finishBlock();
  void newBlock();
  // Makes room for n more bytes in the current block.
  void ensureRoom(size_t n);
  void append(const char* p, size_t n);
  void sendPending();
  void handleBlocks();
  void processBlock(bblock* b);
  std::string buildIndex(std::string_view bloom, uint32_t* dataSize);
  bool processesBlocks() const { return blockChan_ != nullptr; }
  // The size of a new block's buffer: BlockSize plus padding.
  size_t blockBufferSize() const {
    return static_cast<size_t>(std::max(opts_.BlockSize, 0)) + padding;
  }

  Options opts_;
  std::unique_ptr<y::Allocator> alloc_;
  std::unique_ptr<bblock> curBlock_;
  std::atomic<uint32_t> compressedSize_{0};    // relaxed: a running total
  std::atomic<uint32_t> uncompressedSize_{0};  // relaxed: a running total
  uint32_t lenOffsets_ = 0;
  std::vector<uint32_t> keyHashes_;
  uint64_t maxVersion_ = 0;
  uint32_t onDiskSize_ = 0;
  uint64_t staleDataSize_ = 0;
  std::vector<std::unique_ptr<bblock>> blockList_;
  // Finished blocks go to the block tasks in batches of about kBatchBytes,
  // so that a task wakes once per batch, not once per block.
  std::vector<bblock*> pending_;
  size_t pendingBytes_ = 0;
  // Null without compression and encryption.
  std::unique_ptr<y::Chan<std::vector<bblock*>>> blockChan_;
  // Raw block buffers whose blocks were processed, for reuse by new blocks.
  Mutex freeMu_;
  std::vector<char*> freeBuffers_ FENDRA_GUARDED_BY(freeMu_);
  std::vector<std::thread> workers_;
  bool done_ = false;
  bool closed_ = false;
};

// A builder over opts, with tableCapacity = TableSize x 0.95 (truncated).
std::unique_ptr<Builder> NewTableBuilder(Options opts);

}  // namespace fendra::table
