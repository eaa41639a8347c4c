#include "fendra/table/builder.h"

#include <snappy.h>

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "fendra/fb/table_index_generated.h"
#include "fendra/table/bloom.h"
#include "fendra/table/table_format.h"
#include "fendra/y/assert.h"
#include "fendra/y/checksum.h"
#include "fendra/y/compression.h"
#include "fendra/y/encryption.h"
#include "fendra/y/keys.h"
#include "fendra/y/varint.h"

namespace fendra::table {

namespace {

using options::CompressionType;

// Raw bytes handed to a block task at once.
constexpr size_t kBatchBytes = 32 << 10;

// Room for the block tail beyond the offsets and count: a Checksum record
// (at most 11 bytes: tag and a 10-byte varint) and its length.
constexpr size_t kMaxChecksumRecord = 11;

// The Checksum record (CRC-32C) over data, as stored.
std::string ChecksumRecord(std::string_view data) {
  fendrapb4::Checksum c;
  c.set_algo(fendrapb4::Checksum::CRC32C);
  auto sum = y::CalculateChecksum(data, y::ChecksumAlgorithm::CRC32C);
  Check(sum.status());
  c.set_sum(*sum);
  return c.SerializeAsString();
}

// Worst-case stored length of a raw block of n bytes before encryption.
size_t CompressBound(CompressionType c, size_t n) {
  switch (c) {
    case CompressionType::Snappy:
      return snappy::MaxCompressedLength(n);
    case CompressionType::ZSTD:
      return y::ZSTDCompressBound(n);
    default:
      return n;
  }
}

// Encrypts src with a fresh random IV into an arena buffer: ciphertext, then IV.
std::string_view Encrypt(y::Allocator* alloc, std::string_view src, const fendrapb4::DataKey& key) {
  char iv[kIVSize];
  Status err = y::RandomBytes(iv, sizeof(iv));
  if (!err.ok()) {
    Check(Wrap(Wrap(err, "Error while generating IV in Builder.encrypt"),
               "Error while encrypting block in table builder."));
  }
  char* dst = alloc->Allocate(src.size() + kIVSize);
  err = y::XORBlock(dst, src, key.data(), std::string_view(iv, sizeof(iv)));
  if (!err.ok()) {
    Check(Wrap(Wrap(err, "Error while encrypting in Builder.encrypt"),
               "Error while encrypting block in table builder."));
  }
  std::memcpy(dst + src.size(), iv, kIVSize);
  return std::string_view(dst, src.size() + kIVSize);
}

// The number of bytes key shares with the base key, from the start.
size_t Overlap(std::string_view key, std::string_view base) {
  size_t n = std::min(key.size(), base.size());
  size_t i = 0;
  while (i < n && key[i] == base[i]) ++i;
  return i;
}

}  // namespace

uint32_t buildData::Copy(char* dst) const {
  size_t written = 0;
  for (const bblock* b : blockList) {
    std::memcpy(dst + written, b->data, b->end);
    written += b->end;
  }
  std::memcpy(dst + written, index.data(), index.size());
  written += index.size();
  y::PutUint32BE(dst + written, static_cast<uint32_t>(index.size()));
  written += kUint32Size;
  std::memcpy(dst + written, checksum.data(), checksum.size());
  written += checksum.size();
  y::PutUint32BE(dst + written, static_cast<uint32_t>(checksum.size()));
  written += kUint32Size;
  return static_cast<uint32_t>(written);
}

Status buildData::WriteTo(y::FileSystem* fs, int fd) const {
  char indexLen[kUint32Size], checksumLen[kUint32Size];
  y::PutUint32BE(indexLen, static_cast<uint32_t>(index.size()));
  y::PutUint32BE(checksumLen, static_cast<uint32_t>(checksum.size()));
  std::vector<struct iovec> iov;
  iov.reserve(blockList.size() + 4);
  for (const bblock* b : blockList) iov.push_back({b->data, b->end});
  iov.push_back({const_cast<char*>(index.data()), index.size()});
  iov.push_back({indexLen, kUint32Size});
  iov.push_back({const_cast<char*>(checksum.data()), checksum.size()});
  iov.push_back({checksumLen, kUint32Size});

  off_t offset = 0;
  size_t i = 0;
  while (i < iov.size()) {
    int n = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
    size_t w = 0;
    if (int err = fs->Pwritev(fd, &iov[i], n, offset, &w); err != 0) {
      return Status::Errorf("write: {}", std::strerror(err));
    }
    if (w == 0) return Status::Errorf("write: {}", std::strerror(EIO));  // no progress
    offset += static_cast<off_t>(w);
    // Skip what was written; a short write resumes inside an iovec.
    size_t left = static_cast<size_t>(w);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  if (offset != static_cast<off_t>(Size)) {
    return Status::Errorf("wrote {} bytes of a {}-byte table", offset, Size);
  }
  return OkStatus();
}

Builder::Builder(Options opts) : opts_(std::move(opts)) {
  size_t initial =
      static_cast<size_t>(std::min<uint64_t>(2 * opts_.TableSize, maxAllocatorInitialSz));
  alloc_ =
      opts_.AllocPool ? opts_.AllocPool->Get(initial) : std::make_unique<y::Allocator>(initial);
  newBlock();
  opts_.tableCapacity = static_cast<uint64_t>(static_cast<double>(opts_.TableSize) * 0.95);
  if (opts_.Compression == CompressionType::None && opts_.DataKey == nullptr) return;

  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // The queue holds about 4 x CPUs blocks' worth of batches (at least two),
  // which bounds the bytes ReachedCapacity cannot see yet.
  size_t queued = 4 * cpus * static_cast<size_t>(std::max(opts_.BlockSize, 1)) / kBatchBytes;
  blockChan_ = std::make_unique<y::Chan<std::vector<bblock*>>>(std::max<size_t>(queued, 2));
  for (unsigned i = 0; i < 2 * cpus; ++i) workers_.emplace_back([this] { handleBlocks(); });
}

Builder::~Builder() { Close(); }

std::unique_ptr<Builder> NewTableBuilder(Options opts) {
  return std::make_unique<Builder>(std::move(opts));
}

void Builder::newBlock() {
  curBlock_ = std::make_unique<bblock>();
  char* data = nullptr;
  if (processesBlocks()) {
    MutexLock lock(freeMu_);
    if (!freeBuffers_.empty()) {
      data = freeBuffers_.back();
      freeBuffers_.pop_back();
    }
  }
  curBlock_->data = data != nullptr ? data : alloc_->Allocate(blockBufferSize());
  curBlock_->cap = static_cast<uint32_t>(blockBufferSize());
}

void Builder::ensureRoom(size_t n) {
  bblock* b = curBlock_.get();
  if (b->cap - b->end >= n) return;
  size_t need = b->end + n;
  AssertTrue(need < kMaxTableSize);
  size_t grown = std::max(std::min<size_t>(2 * size_t{b->cap}, kMaxBlockBufferGrowth), need);
  char* data = alloc_->Allocate(grown);
  std::memcpy(data, b->data, b->end);
  b->data = data;
  b->cap = static_cast<uint32_t>(std::min<size_t>(grown, kMaxTableSize));
}

void Builder::append(const char* p, size_t n) {
  std::memcpy(curBlock_->data + curBlock_->end, p, n);
  curBlock_->end += static_cast<uint32_t>(n);
}

void Builder::Add(std::string_view key, const y::ValueStruct& value, uint32_t valueLen) {
  addHelper(key, value, valueLen, /*isStale=*/false);
}

void Builder::AddStaleKey(std::string_view key, const y::ValueStruct& value, uint32_t valueLen) {
  // The entry's key, value, header and offset are stale bytes.
  staleDataSize_ += key.size() + value.Value.size() + 4 + 4;
  addHelper(key, value, valueLen, /*isStale=*/true);
}

bool Builder::shouldFinishBlock(std::string_view key, const y::ValueStruct& v) const {
  const bblock* b = curBlock_.get();
  // An empty block never finishes: an oversized entry gets a block of its own.
  if (b->entryOffsets.empty()) return false;
  uint64_t entriesOffsetsSize =
      (b->entryOffsets.size() + 1) * 4 + 4 /*count*/ + 8 /*checksum*/ + 4 /*checksum length*/;
  uint64_t estimatedSize =
      uint64_t{b->end} + 6 /*header*/ + key.size() + v.EncodedSize() + entriesOffsetsSize;
  if (opts_.DataKey != nullptr) estimatedSize += kIVSize;
  AssertTrue(uint64_t{b->end} + estimatedSize < kMaxTableSize);
  return estimatedSize > static_cast<uint64_t>(opts_.BlockSize);
}

void Builder::addHelper(std::string_view key, const y::ValueStruct& v, uint32_t valueLen,
                        bool isStale) {
  if (shouldFinishBlock(key, v)) {
    // The key becomes the next block's base key in the index.
    if (isStale) staleDataSize_ += key.size() + 4 + 4;
    finishBlock();
    newBlock();
  }
  keyHashes_.push_back(Hash(y::ParseKey(key)));
  maxVersion_ = std::max(maxVersion_, y::ParseTs(key));

  bblock* b = curBlock_.get();
  std::string_view diffKey;
  if (b->baseKey.empty()) {
    b->baseKey.assign(key);
    diffKey = key;
  } else {
    diffKey = key.substr(Overlap(key, b->baseKey));
  }
  size_t overlap = key.size() - diffKey.size();
  AssertTrue(overlap <= kMaxHeaderField);
  AssertTrue(diffKey.size() <= kMaxHeaderField);
  header h{static_cast<uint16_t>(overlap), static_cast<uint16_t>(diffKey.size())};

  b->entryOffsets.push_back(b->end);
  uint32_t valueSize = v.EncodedSize();
  ensureRoom(headerSize + diffKey.size() + valueSize);
  h.Encode(b->data + b->end);
  b->end += headerSize;
  append(diffKey.data(), diffKey.size());
  b->end += v.Encode(b->data + b->end);
  onDiskSize_ += valueLen;
}

void Builder::finishBlock() {
  bblock* b = curBlock_.get();
  if (b == nullptr || b->entryOffsets.empty()) return;
  ensureRoom(kUint32Size * (b->entryOffsets.size() + 1) + kMaxChecksumRecord + kUint32Size);
  for (uint32_t off : b->entryOffsets) {
    y::PutUint32LE(b->data + b->end, off);
    b->end += kUint32Size;
  }
  y::PutUint32BE(b->data + b->end, static_cast<uint32_t>(b->entryOffsets.size()));
  b->end += kUint32Size;

  std::string record = ChecksumRecord(std::string_view(b->data, b->end));
  append(record.data(), record.size());
  y::PutUint32BE(b->data + b->end, static_cast<uint32_t>(record.size()));
  b->end += kUint32Size;

  uncompressedSize_.fetch_add(b->end, std::memory_order_relaxed);
  // The index estimate: the base key padded to 4 bytes plus the offset entry.
  lenOffsets_ += static_cast<uint32_t>((b->baseKey.size() + 3) / 4 * 4 + 40);

  bblock* raw = b;
  blockList_.push_back(std::move(curBlock_));
  if (!processesBlocks()) return;
  pending_.push_back(raw);
  pendingBytes_ += raw->end;
  if (pendingBytes_ >= kBatchBytes) sendPending();
}

void Builder::sendPending() {
  if (pending_.empty()) return;
  std::vector<bblock*> batch = std::exchange(pending_, {});
  pendingBytes_ = 0;
  // When every task is busy and the queue is full, the producer processes
  // the batch itself rather than sleep: on a machine with few cores the
  // tasks are behind because the producer's core is the one they lack.
  // (TrySend consumes its argument even when refused: it gets a copy.)
  if (blockChan_->TrySend(batch) == y::ChanResult::kFull) {
    for (bblock* b : batch) processBlock(b);
  }
}

void Builder::handleBlocks() {
  while (auto batch = blockChan_->Recv()) {
    for (bblock* b : *batch) processBlock(b);
  }
}

void Builder::processBlock(bblock* b) {
  // Compressed bytes go to a per-thread scratch buffer first and then to an
  // arena buffer of their exact length: the arena holds the stored blocks
  // densely, instead of one worst-case-sized buffer per block.
  thread_local std::string scratch;
  std::string_view raw(b->data, b->end);
  std::string_view out = raw;
  switch (opts_.Compression) {
    case CompressionType::None:
      break;
    case CompressionType::Snappy: {
      scratch.resize(snappy::MaxCompressedLength(raw.size()));
      size_t n = 0;
      snappy::RawCompress(raw.data(), raw.size(), scratch.data(), &n);
      out = std::string_view(scratch.data(), n);
      break;
    }
    case CompressionType::ZSTD: {
      scratch.resize(y::ZSTDCompressBound(raw.size()));
      auto n = y::ZSTDCompress(scratch.data(), scratch.size(), raw, opts_.ZSTDCompressionLevel);
      Check(n.status());
      out = std::string_view(scratch.data(), *n);
      break;
    }
    default:
      Fatal("Unsupported compression type");
  }
  if (opts_.DataKey != nullptr) {
    out = Encrypt(alloc_.get(), out, *opts_.DataKey);
  } else if (out.data() != raw.data()) {
    char* dst = alloc_->Allocate(out.size());
    std::memcpy(dst, out.data(), out.size());
    out = std::string_view(dst, out.size());
  }
  AssertTrue(out.size() <= CompressBound(opts_.Compression, raw.size()) + 257);

  // The raw buffer is free again: the next block reuses it while it is still
  // in the cache, instead of touching fresh arena memory.
  if (b->cap == blockBufferSize()) {
    MutexLock lock(freeMu_);
    freeBuffers_.push_back(b->data);
  }
  b->data = const_cast<char*>(out.data());  // an arena buffer of this builder
  b->end = static_cast<uint32_t>(out.size());
  b->cap = b->end;
  compressedSize_.fetch_add(b->end, std::memory_order_relaxed);
}

bool Builder::ReachedCapacity() const {
  uint64_t sum = processesBlocks() ? compressedSize_.load(std::memory_order_relaxed)
                                   : uncompressedSize_.load(std::memory_order_relaxed);
  uint64_t blocksSize = sum + 4 * curBlock_->entryOffsets.size() + 4 /*count*/ + 8 /*checksum*/ +
                        4 /*checksum length*/;
  uint64_t estimateSz = blocksSize + 4 /*index length*/ + lenOffsets_;
  return estimateSz > opts_.tableCapacity;
}

std::string Builder::buildIndex(std::string_view bloom, uint32_t* dataSize) {
  // Sized from the running estimate, so the buffer rarely has to grow.
  flatbuffers::FlatBufferBuilder fbb(std::max<size_t>(1024, lenOffsets_ + bloom.size() + 256));
  std::vector<flatbuffers::Offset<fb::BlockOffset>> offsets;
  offsets.reserve(blockList_.size());
  uint32_t offset = 0;
  for (const auto& b : blockList_) {
    auto key =
        fbb.CreateVector(reinterpret_cast<const uint8_t*>(b->baseKey.data()), b->baseKey.size());
    offsets.push_back(fb::CreateBlockOffset(fbb, key, offset, b->end));
    offset += b->end;
  }
  *dataSize = offset;
  onDiskSize_ += offset;

  auto offsetsVec = fbb.CreateVector(offsets);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> bloomVec;
  if (!bloom.empty()) {
    bloomVec = fbb.CreateVector(reinterpret_cast<const uint8_t*>(bloom.data()), bloom.size());
  }
  fb::TableIndexBuilder tb(fbb);
  tb.add_Offsets(offsetsVec);
  if (!bloom.empty()) tb.add_BloomFilter(bloomVec);
  tb.add_MaxVersion(maxVersion_);
  tb.add_UncompressedSize(uncompressedSize_.load(std::memory_order_relaxed));
  tb.add_KeyCount(static_cast<uint32_t>(keyHashes_.size()));
  tb.add_OnDiskSize(onDiskSize_);
  tb.add_StaleDataSize(static_cast<uint32_t>(staleDataSize_));
  fbb.Finish(tb.Finish());

  // OnDiskSize includes the index buffer itself, known only once finished.
  // The field is present because it is not 0 (dataSize > 0).
  auto* root = fb::GetMutableTableIndex(fbb.GetBufferPointer());
  AssertTrue(root->mutate_OnDiskSize(onDiskSize_ + static_cast<uint32_t>(fbb.GetSize())));
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

buildData Builder::Done() {
  AssertTruef(!done_ && !closed_, "Builder::Done called twice or after Close");
  done_ = true;
  finishBlock();
  curBlock_ = std::make_unique<bblock>();  // ReachedCapacity and Empty stay callable
  if (processesBlocks()) {
    sendPending();
    blockChan_->Close();
    for (std::thread& w : workers_) w.join();
    workers_.clear();
  }
  buildData bd;
  if (blockList_.empty()) return bd;

  std::string bloom;
  if (opts_.BloomFalsePositive > 0) {
    int bits = BloomBitsPerKey(static_cast<int>(keyHashes_.size()), opts_.BloomFalsePositive);
    appendFilter(&bloom, keyHashes_, bits);
  }
  uint32_t dataSize = 0;
  bd.index = buildIndex(bloom, &dataSize);
  if (opts_.DataKey != nullptr) {
    std::string_view enc = Encrypt(alloc_.get(), bd.index, *opts_.DataKey);
    bd.index.assign(enc);
  }
  bd.checksum = ChecksumRecord(bd.index);
  uint64_t size =
      uint64_t{dataSize} + bd.index.size() + kUint32Size + bd.checksum.size() + kUint32Size;
  AssertTruef(size <= kMaxTableSize, "table image of {} bytes exceeds 4 GiB", size);
  bd.Size = static_cast<uint32_t>(size);
  for (const auto& b : blockList_) bd.blockList.push_back(b.get());
  return bd;
}

std::string Builder::Finish() {
  buildData bd = Done();
  if (bd.blockList.empty()) return {};  // nothing was added: no table
  std::string out;
  out.resize_and_overwrite(bd.Size, [&bd](char* p, size_t n) {
    uint32_t written = bd.Copy(p);
    AssertTrue(written == n);
    return n;
  });
  return out;
}

void Builder::Close() {
  if (closed_) return;
  closed_ = true;
  if (blockChan_ != nullptr) {
    blockChan_->Close();
    for (std::thread& w : workers_) w.join();
    workers_.clear();
  }
  blockList_.clear();
  curBlock_.reset();
  if (opts_.AllocPool) opts_.AllocPool->Return(std::move(alloc_));
  alloc_.reset();
}

}  // namespace fendra::table
