#include "fendra/table/table.h"

#include <fcntl.h>
#include <snappy.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "fendra/fb/table_index_generated.h"
#include "fendra/table/bloom.h"
#include "fendra/table/builder.h"
#include "fendra/table/table_iterator.h"
#include "fendra/y/assert.h"
#include "fendra/y/checksum.h"
#include "fendra/y/compression.h"
#include "fendra/y/encryption.h"
#include "fendra/y/errors.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra::table {

namespace {

using options::CompressionType;

// The most bytes of the index the open-failure report prints.
constexpr size_t kMaxReportedIndexBytes = 1024;

// FlatBuffers refuses buffers of 2 GiB or more.
constexpr uint64_t kMaxIndexLen = (uint64_t{1} << 31) - 1;

// Snappy expands at most about 21 times (a 3-byte copy makes 64 bytes);
// a header claiming more is damaged, and is not allowed to allocate.
constexpr uint64_t kMaxSnappyRatio = 32;

std::string_view fileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
}

Status ParseChecksum(std::string_view record, fendrapb4::Checksum* out) {
  if (!out->ParseFromArray(record.data(), static_cast<int>(record.size()))) {
    return Status::Error("proto: cannot parse invalid wire-format data");
  }
  return OkStatus();
}

// data against a stored Checksum record (its algorithm values are
// y::ChecksumAlgorithm's).
Status verifyChecksumRecord(std::string_view data, const fendrapb4::Checksum& chk) {
  return y::VerifyChecksum(data, static_cast<y::ChecksumAlgorithm>(chk.algo()), chk.sum());
}

std::string RenderBytes(std::string_view b, size_t limit) {
  std::string out = "[";
  for (size_t i = 0; i < b.size() && i < limit; ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  if (b.size() > limit) out += fmt::format(" ... ({} more)", b.size() - limit);
  return out + "]";
}

// The base key of block i as the index records it.
std::string_view baseKeyAt(const fb::TableIndex* index, size_t i) {
  const auto* k = index->Offsets()->Get(static_cast<uint32_t>(i))->Key();
  return k ? std::string_view(reinterpret_cast<const char*>(k->data()), k->size())
           : std::string_view();
}

}  // namespace

std::string NewFilename(uint64_t id, const std::string& dir) {
  return fmt::format("{}/{:06d}{}", dir, id, fileSuffix);
}

std::optional<uint64_t> ParseFileID(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string_view suffix = fileSuffix;
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return id;
}

uint64_t blockCacheKey(uint64_t id, uint64_t idx) {
  AssertTrue(id < std::numeric_limits<uint32_t>::max());
  AssertTrue(idx < std::numeric_limits<uint32_t>::max());
  return (id << 32) | idx;
}

std::shared_ptr<BlockCache> NewBlockCache(int64_t maxCost) {
  return std::make_shared<BlockCache>(maxCost);
}

std::shared_ptr<IndexCache> NewIndexCache(int64_t maxCost) {
  return std::make_shared<IndexCache>(maxCost);
}

Table::Table(y::MmapFile mf, const Options& opts) : mf_(std::move(mf)), opt_(opts) {
  data_ = mf_.View();
  tableSize_ = data_.size();
}

Table::~Table() = default;

StatusOr<TableRef> Table::CreateTable(const std::string& path, Builder& builder) {
  buildData bd = builder.Done();
  y::FileSystem* fs = builder.Opts().fileSystem();
  auto mf = y::MmapFile::Open(fs, path, O_CREAT | O_RDWR | O_EXCL, bd.Size);
  if (!mf.ok()) return Wrapf(mf.status(), "while creating table: {}", path);
  if (!mf->NewFile()) {
    mf->Close().IgnoreError();
    return Status::Errorf("file already exists: {}", path);
  }
  // Written through the descriptor rather than the fresh mapping: the kernel
  // copies into the page cache, which the shared mapping then shows, without
  // a page fault per page. msync of a shared mapping syncs the file's range,
  // pages written through the descriptor included.
  // On a failure the new file goes: no manifest names it yet, and a
  // leftover would only be deleted as unreferenced at the next open.
  if (Status s = bd.WriteTo(fs, mf->Fd()); !s.ok()) {
    mf->Delete().IgnoreError();
    return Wrapf(s, "while writing table: {}", path);
  }
  if (Status s = mf->Sync(); !s.ok()) {
    mf->Delete().IgnoreError();
    return Wrapf(s, "while calling msync on {}", path);
  }
  return OpenTable(std::move(*mf), builder.Opts());
}

StatusOr<TableRef> Table::OpenTable(y::MmapFile mf, const Options& opts) {
  // On every failure from here on the mapping is closed; the file stays.
  auto fail = [&mf](Status s) -> Status {
    mf.Close().IgnoreError();
    return s;
  };
  if (opts.BlockSize == 0 && opts.Compression != CompressionType::None) {
    return fail(Status::Error("Block size cannot be zero"));
  }
  auto info = mf.Stat();
  if (!info.ok()) return fail(info.status());
  std::string name(fileName(mf.Path()));
  auto id = ParseFileID(name);
  if (!id) return fail(Status::Errorf("Invalid filename: {}", name));

  TableRef t = TableRef::Adopt(new Table(std::move(mf), opts));
  t->id_ = *id;
  t->createdAt_ = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info->mtime.tv_sec) +
          std::chrono::nanoseconds(info->mtime.tv_nsec)));
  // Closed first, so that releasing the half-built table keeps its file.
  auto discard = [&t](Status s) -> Status {
    t->Close().IgnoreError();
    return s;
  };
  if (Status s = t->initBiggestAndSmallest(); !s.ok()) {
    return discard(Wrap(s, "failed to initialize table"));
  }
  if (options::VerifiesAtOpen(opts.ChkMode)) {
    if (Status s = t->VerifyChecksum(); !s.ok())
      return discard(Wrap(s, "failed to verify checksum"));
  }
  return t;
}

StatusOr<TableRef> Table::OpenInMemoryTable(std::string image, uint64_t id, const Options& opts) {
  TableRef t = TableRef::Adopt(new Table(y::MmapFile::FromImage(std::move(image)), opts));
  t->isInmemory_ = true;
  t->id_ = id;
  if (Status s = t->initBiggestAndSmallest(); !s.ok()) return Wrap(s, "failed to initialize table");
  return t;
}

Status Table::initBiggestAndSmallest() {
  if (Status s = initIndex(); !s.ok()) return s;

  // The last key: the first of a reversed iterator that does not fill the cache.
  std::unique_ptr<Iterator> it = NewIterator(REVERSED | NOCACHE);
  it->Rewind();
  Status err;
  if (it->Valid()) {
    biggest_.assign(it->Key());
  } else {
    err = it->status().ok() ? Status::Error("table holds no entry") : it->status();
  }
  err = CombineErrors(err, it->Close());
  if (!err.ok()) return Wrapf(err, "failed to initialize biggest for table {}", Filename());
  return OkStatus();
}

// Reads the tail and the index. Lengths that point outside the file and an
// index that is not a well-formed TableIndex with at least one block end in
// the diagnostic report; a checksum mismatch is an error of its own.
Status Table::initIndex() {
  const uint64_t size = data_.size();
  if (size < kUint32Size) return indexDiagnostic(0);
  uint64_t checksumLen = y::GetUint32BE(data_.data() + size - kUint32Size);
  if (checksumLen > size - kUint32Size || size - kUint32Size - checksumLen < kUint32Size) {
    return indexDiagnostic(checksumLen);
  }
  uint64_t checksumStart = size - kUint32Size - checksumLen;
  uint64_t indexLen = y::GetUint32BE(data_.data() + checksumStart - kUint32Size);
  if (indexLen > checksumStart - kUint32Size || indexLen > kMaxIndexLen) {
    return indexDiagnostic(checksumLen);
  }
  indexStart_ = static_cast<uint32_t>(checksumStart - kUint32Size - indexLen);
  indexLen_ = static_cast<uint32_t>(indexLen);
  std::string_view stored = data_.substr(indexStart_, indexLen_);

  fendrapb4::Checksum chk;
  if (Status s = ParseChecksum(data_.substr(checksumStart, checksumLen), &chk); !s.ok()) {
    return Wrap(s, "failed to read index.");
  }
  if (Status s = verifyChecksumRecord(stored, chk); !s.ok()) {
    return Wrap(Wrapf(s, "failed to verify checksum for table: {}", Filename()),
                "failed to read index.");
  }
  indexChecksumAlgo_ = static_cast<y::ChecksumAlgorithm>(chk.algo());

  std::string_view buf = stored;
  std::shared_ptr<const IndexBuffer> decrypted;
  std::shared_ptr<IndexBuffer> aligned;  // an unencrypted index not aligned in the file
  if (opt_.DataKey != nullptr) {
    auto d = decryptIndex();
    if (!d.ok()) return Wrap(d.status(), "failed to read index.");
    decrypted = std::move(*d);
    buf = decrypted->bytes;
  } else if (reinterpret_cast<uintptr_t>(buf.data()) % alignof(uint64_t) != 0) {
    // The index's scalars are aligned to the start of its buffer, which
    // lies anywhere in the file: read an unaligned one from a copy, never in
    // place (a misaligned load is undefined behaviour).
    aligned = std::make_shared<IndexBuffer>();
    aligned->bytes.assign(buf);
    buf = aligned->bytes;
  }
  // With the buffer aligned, the verifier also refuses fields and vectors
  // at offsets their type may not sit at: a damaged index could otherwise
  // lead to misaligned reads.
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(),
                                 /*max_depth=*/64,
                                 /*max_tables=*/std::numeric_limits<uint32_t>::max(),
                                 /*check_alignment=*/true);
  if (buf.size() < kUint32Size || !fb::VerifyTableIndexBuffer(verifier)) {
    return indexDiagnostic(checksumLen);
  }
  const fb::TableIndex* index = fb::GetTableIndex(buf.data());
  if (index->Offsets() == nullptr || index->Offsets()->size() == 0) {
    return indexDiagnostic(checksumLen);
  }

  cheap_.MaxVersion = index->MaxVersion();
  cheap_.KeyCount = index->KeyCount();
  cheap_.UncompressedSize = index->UncompressedSize();
  cheap_.OnDiskSize = index->OnDiskSize();
  cheap_.OffsetsLength = index->Offsets()->size();
  cheap_.BloomFilterLength = index->BloomFilter() ? index->BloomFilter()->size() : 0;
  hasBloomFilter_ = cheap_.BloomFilterLength > 0;
  smallest_.assign(baseKeyAt(index, 0));
  baseHeads_.build(cheap_.OffsetsLength, [index](size_t i) { return baseKeyAt(index, i); });

  if (opt_.DataKey == nullptr) {
    if (aligned != nullptr) {
      aligned->index = index;
      ownIndex_ = std::move(aligned);
    } else {
      index_ = index;
    }
    if (hasBloomFilter_) {
      bloom_ = std::string_view(reinterpret_cast<const char*>(index->BloomFilter()->data()),
                                index->BloomFilter()->size());
    }
  } else if (opt_.IndexCache != nullptr) {
    opt_.IndexCache->Set(id_, decrypted, indexLen_);
  } else {
    ownIndex_ = decrypted;
  }
  return OkStatus();
}

Status Table::indexDiagnostic(uint64_t checksumLen) const {
  const uint64_t size = data_.size();
  uint64_t zeros = 0;
  while (zeros < size && data_[size - 1 - zeros] == 0) ++zeros;
  std::string msg = "\n== Recovering from initIndex crash ==\n";
  msg += fmt::format("File Info: [ID: {}, Size: {}, Zeros: {}]\n", id_, size, zeros);
  msg += fmt::format("isEnrypted: {} ", opt_.DataKey != nullptr);
  if (size >= kUint32Size) {
    msg += fmt::format("checksumLen: {} ", checksumLen);
    if (checksumLen <= size - kUint32Size) {
      uint64_t checksumStart = size - kUint32Size - checksumLen;
      fendrapb4::Checksum chk;
      std::string_view record = data_.substr(checksumStart, checksumLen);
      if (ParseChecksum(record, &chk).ok()) {
        msg += fmt::format("checksum: {{Algo:{} Sum:{}}} ",
                           fendrapb4::Checksum::Algorithm_Name(chk.algo()), chk.sum());
      } else {
        msg += fmt::format("checksum: {} ", RenderBytes(record, kMaxReportedIndexBytes));
      }
      if (checksumStart >= kUint32Size) {
        uint64_t indexLen = y::GetUint32BE(data_.data() + checksumStart - kUint32Size);
        msg += fmt::format("indexLen: {} ", indexLen);
        if (indexLen <= checksumStart - kUint32Size) {
          std::string_view index = data_.substr(checksumStart - kUint32Size - indexLen, indexLen);
          msg += fmt::format("index: {} ", RenderBytes(index, kMaxReportedIndexBytes));
        }
      }
    }
  }
  msg += "\n== Recovered ==\n";
  return Status::Error(std::move(msg));
}

StatusOr<std::shared_ptr<const IndexBuffer>> Table::decryptIndex() const {
  std::string_view stored = data_.substr(indexStart_, indexLen_);
  Status err;
  auto buf = std::make_shared<IndexBuffer>();
  if (stored.size() < kIVSize) {
    err = Status::Error("index shorter than its IV");
  } else {
    std::string_view iv = stored.substr(stored.size() - kIVSize);
    std::string_view ct = stored.substr(0, stored.size() - kIVSize);
    auto plain = y::XORBlockAllocate(ct, opt_.DataKey->data(), iv);
    if (plain.ok()) {
      buf->bytes = std::move(*plain);
    } else {
      err = plain.status();
    }
  }
  if (!err.ok()) {
    return Wrapf(err, "Error while decrypting table index for the table {} in readTableIndex", id_);
  }
  buf->index = fb::GetTableIndex(buf->bytes.data());
  return std::shared_ptr<const IndexBuffer>(std::move(buf));
}

Table::IndexRef Table::fetchIndex() const {
  if (index_ != nullptr) return IndexRef{nullptr, index_};
  if (ownIndex_ != nullptr) return IndexRef{ownIndex_, ownIndex_->index};
  AssertTruef(opt_.IndexCache != nullptr, "encrypted table {} has no index", id_);
  if (auto hit = opt_.IndexCache->Get(id_)) return IndexRef{*hit, (*hit)->index};
  // Verified at open: a failure to decrypt it again is a broken invariant.
  auto d = decryptIndex();
  Check(d.status());
  opt_.IndexCache->Set(id_, *d, indexLen_);
  return IndexRef{*d, (*d)->index};
}

int Table::blockAfter(std::string_view key) const {
  // The index is read only where two base keys' words tie with key's.
  std::optional<IndexRef> index;
  const size_t i = baseHeads_.upperBound(key, [&](size_t i) {
    if (!index) index = fetchIndex();
    return baseKeyAt(index->index, i);
  });
  return static_cast<int>(i);
}

uint32_t Table::StaleDataSize() const { return fetchIndex()->StaleDataSize(); }

bool Table::DoesNotHave(uint32_t hash) const {
  if (!hasBloomFilter_) return false;
  // Every point read asks every table it may reach: the counters are looked
  // up once, then added to without the map's lock.
  static std::atomic<int64_t>* const all = metrics::NumLSMBloomHits.Slot("DoesNotHave_ALL");
  static std::atomic<int64_t>* const hit = metrics::NumLSMBloomHits.Slot("DoesNotHave_HIT");
  if (opt_.MetricsEnabled) all->fetch_add(1, std::memory_order_relaxed);
  bool may;
  if (opt_.DataKey == nullptr) {
    may = MayContain(bloom_, hash);
  } else {
    IndexRef index = fetchIndex();
    const auto* f = index->BloomFilter();
    may = MayContain(std::string_view(reinterpret_cast<const char*>(f->data()), f->size()), hash);
  }
  if (may) return false;
  if (opt_.MetricsEnabled) hit->fetch_add(1, std::memory_order_relaxed);
  return true;
}

StatusOr<BlockRef> Table::block(int idx, bool useCache, bool verify) {
  AssertTruef(idx >= 0, "idx={}", idx);
  if (idx >= OffsetsLength()) return Status::Error("block out of index");
  verify = verify && !options::VerifiesAtBlockRead(opt_.ChkMode);

  uint64_t key = 0;
  if (opt_.BlockCache != nullptr) {
    key = blockCacheKey(id_, static_cast<uint64_t>(idx));
    // The cache's own reference keeps a cached block alive while the
    // lookup copies the handle under the shard lock.
    if (std::optional<BlockRef> hit = opt_.BlockCache->Get(key)) {
      if (verify) {
        if (Status s = checkBlockChecksum(**hit); !s.ok()) {
          return Wrapf(s, "corrupt block {} of table {} at offset {}", idx, Filename(),
                       (*hit)->offset_);
        }
      }
      return std::move(*hit);
    }
  }

  uint32_t offset, len;
  {
    IndexRef index = fetchIndex();
    const fb::BlockOffset* ko = index->Offsets()->Get(static_cast<uint32_t>(idx));
    offset = ko->Offset();
    len = ko->Len();
  }
  BlockRef ref = BlockRef::Adopt(new Block(offset));  // released on every error path
  if (Status s = decodeBlock(ref.get(), idx, len, verify); !s.ok()) return s;
  if (useCache && opt_.BlockCache != nullptr) {
    opt_.BlockCache->Set(key, ref, ref->Cost());  // a refused copy is released at once
  }
  return ref;
}

StatusOr<blockBuffer> Table::decompress(std::string_view data) const {
  switch (opt_.Compression) {
    case CompressionType::Snappy: {
      size_t n = 0;
      if (!snappy::GetUncompressedLength(data.data(), data.size(), &n)) n = 4 * data.size();
      if (n > kMaxSnappyRatio * data.size() + 64) {
        return Wrap(Status::Error("snappy: corrupt input"), "failed to decompress");
      }
      blockBuffer out(n);
      if (!snappy::RawUncompress(data.data(), data.size(), out.data())) {
        return Wrap(Status::Error("snappy: corrupt input"), "failed to decompress");
      }
      return out;
    }
    case CompressionType::ZSTD: {
      StatusOr<std::string> plain =
          y::ZSTDDecompress(data, static_cast<size_t>(std::max(opt_.BlockSize, 1)), kMaxTableSize);
      if (!plain.ok()) return plain.status();
      blockBuffer out(plain->size());
      std::memcpy(out.data(), plain->data(), plain->size());
      return out;
    }
    default:
      return Status::Error("Unsupported compression type");
  }
}

Status Table::checkBlockChecksum(const Block& b) const {
  fendrapb4::Checksum chk;
  if (Status s = ParseChecksum(b.checksum_, &chk); !s.ok()) {
    return Wrap(s, "unable to unmarshal checksum for block");
  }
  return verifyChecksumRecord(b.data_, chk);
}

Status Table::decodeBlock(Block* b, int idx, uint32_t len, bool verify) const {
  auto stored = mf_.Bytes(b->offset_, len);
  if (!stored.ok()) {
    return Wrapf(stored.status(), "failed to read from file: {} at offset: {}, len: {}", Filename(),
                 b->offset_, len);
  }
  std::string_view decoded = *stored;
  // A damaged block's error names the table, whichever read meets it.
  auto named = [&](const Status& s) {
    return Wrapf(s, "corrupt block {} of table {} at offset {}", idx, Filename(), b->offset_);
  };
  if (opt_.DataKey != nullptr) {
    if (decoded.size() < kIVSize) {
      return named(Wrap(Status::Error("block shorter than its IV"), "while decrypt"));
    }
    std::string_view iv = decoded.substr(decoded.size() - kIVSize);
    std::string_view sealed = decoded.substr(0, decoded.size() - kIVSize);
    blockBuffer plain(sealed.size());
    if (Status s = y::XORBlock(plain.data(), sealed, opt_.DataKey->data(), iv); !s.ok()) {
      return named(Wrap(s, "while decrypt"));
    }
    b->owned_ = std::move(plain);
    decoded = b->owned_.view();
  }
  if (opt_.Compression != CompressionType::None) {
    auto out = decompress(decoded);
    if (!out.ok()) {
      return Wrapf(out.status(),
                   "failed to decode compressed data in file: {} at offset: {}, len: {}",
                   Filename(), b->offset_, len);
    }
    b->owned_ = std::move(*out);
    decoded = b->owned_.view();
  }

  // The tail: ... entry offsets | count | checksum record | checksum length.
  b->fullLen_ = static_cast<uint32_t>(decoded.size());
  uint64_t chkLen = decoded.size() >= kUint32Size
                        ? y::GetUint32BE(decoded.data() + decoded.size() - kUint32Size)
                        : std::numeric_limits<uint64_t>::max();
  if (chkLen > decoded.size() - std::min(decoded.size(), kUint32Size)) {
    return named(Status::Error(
        "invalid checksum length. Either the data is corrupted or the table options are "
        "incorrectly set"));
  }
  size_t dataEnd = decoded.size() - kUint32Size - chkLen;
  b->checksum_ = decoded.substr(dataEnd, chkLen);
  b->data_ = decoded.substr(0, dataEnd);

  bool verified = false;
  if (verify || options::VerifiesAtBlockRead(opt_.ChkMode)) {
    if (Status s = checkBlockChecksum(*b); !s.ok()) return named(s);
    verified = true;
  }

  Status malformed = validateBlock(*b);
  if (!malformed.ok()) {
    // Damage shows as a checksum mismatch; only a block that verifies and is
    // still malformed was written wrong, and that is fatal.
    if (!verified) {
      if (Status s = checkBlockChecksum(*b); !s.ok()) return named(s);
    }
    reportMalformedBlock(*b, idx, malformed);
  }
  return OkStatus();
}

// Checks the count, the offsets and every entry header against the block's
// bounds, and sets entriesIndexStart and numEntries.
Status Table::validateBlock(Block& b) const {
  std::string_view d = b.data_;
  if (d.size() < kUint32Size) return Status::Error("no room for the entry count");
  uint64_t n = y::GetUint32BE(d.data() + d.size() - kUint32Size);
  uint64_t offsetsLen = n * kUint32Size;
  if (offsetsLen > d.size() - kUint32Size) return Status::Error("entry count beyond the block");
  b.entriesIndexStart_ = static_cast<uint32_t>(d.size() - kUint32Size - offsetsLen);
  b.numEntries_ = static_cast<uint32_t>(n);

  uint32_t baseKeyLen = 0;
  for (uint32_t i = 0; i < b.numEntries_; ++i) {
    uint32_t start = b.entryOffset(i);
    uint32_t end = i + 1 < b.numEntries_ ? b.entryOffset(i + 1) : b.entriesIndexStart_;
    if (i == 0 && start != 0) return Status::Errorf("entry 0 starts at {}", start);
    if (end > b.entriesIndexStart_ || start > end || end - start < headerSize) {
      return Status::Errorf("entry {} spans [{}, {})", i, start, end);
    }
    header h = header::Decode(d.data() + start);
    if (h.diff > end - start - headerSize) return Status::Errorf("entry {} suffix too long", i);
    if (i == 0) {
      if (h.overlap != 0) return Status::Error("entry 0 overlaps");
      baseKeyLen = h.diff;
    } else if (h.overlap > baseKeyLen) {
      return Status::Errorf("entry {} overlaps past the base key", i);
    }
  }
  return OkStatus();
}

void Table::reportMalformedBlock(const Block& b, int idx, const Status& why) const {
  std::vector<uint32_t> offsets;
  uint64_t room = b.data_.size() >= kUint32Size ? (b.data_.size() - kUint32Size) / 4 : 0;
  for (uint32_t i = 0; i < b.numEntries_ && i < room; ++i) offsets.push_back(b.entryOffset(i));
  FatalCorruptEntry(id_, idx, -1, b.entriesIndexStart_, 0, 0, offsets, why.message());
}

Status Table::VerifyChecksum() {
  for (int i = 0; i < OffsetsLength(); ++i) RETURN_IF_ERROR(VerifyBlock(i, /*useCache=*/true));
  return OkStatus();
}

Status Table::VerifyBlock(int idx, bool useCache) {
  const uint32_t offset = BlockAt(idx).Offset;
  auto fail = [&](const Status& s) {
    return Wrapf(s, "checksum validation failed for table: {}, block: {}, offset:{}", Filename(),
                 idx, offset);
  };
  auto b = block(idx, useCache, /*verify=*/true);
  if (!b.ok()) return fail(b.status());
  return OkStatus();
}

BlockHandle Table::BlockAt(int idx) const {
  AssertTruef(idx >= 0 && idx < OffsetsLength(), "block {} of {}", idx, OffsetsLength());
  IndexRef index = fetchIndex();
  const fb::BlockOffset* ko = index->Offsets()->Get(static_cast<uint32_t>(idx));
  BlockHandle h{.Offset = ko->Offset(), .Len = ko->Len(), .BaseKey = {}};
  if (const auto* key = ko->Key())
    h.BaseKey.assign(reinterpret_cast<const char*>(key->data()), key->size());
  return h;
}

std::vector<std::string> Table::KeySplits(int n, std::string_view prefix) const {
  std::vector<std::string> res;
  if (n == 0) return res;
  AssertTrue(n > 0);
  IndexRef index = fetchIndex();
  int total = OffsetsLength();
  int step = std::max(total / n, 1);
  for (int i = 0; i < total; i += step) {
    std::string_view k = baseKeyAt(index.index, static_cast<size_t>(i));
    if (k.starts_with(prefix)) res.emplace_back(k);
  }
  return res;
}

std::unique_ptr<Iterator> Table::NewIterator(int opt) {
  return std::make_unique<Iterator>(TableRef::Share(this), opt);
}

void Table::dropCachedBlocks() {
  if (opt_.BlockCache == nullptr) return;
  for (int i = 0; i < OffsetsLength(); ++i) {
    opt_.BlockCache->Delete(blockCacheKey(id_, static_cast<uint64_t>(i)));
  }
}

Status Table::Close(int64_t maxSz) {
  if (closed_) return OkStatus();
  closed_ = true;
  // Blocks of an unencrypted, uncompressed table are views of the mapping.
  dropCachedBlocks();
  if (opt_.IndexCache != nullptr && opt_.DataKey != nullptr) opt_.IndexCache->Delete(id_);
  index_ = nullptr;
  return mf_.Close(maxSz);
}

Status Table::DecrRef() {
  // acq_rel: the thread dropping the last reference sees every holder's use.
  int32_t r = ref_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  AssertTruef(r >= 0, "negative table reference count: {}", r);
  if (r > 0) return OkStatus();
  dropCachedBlocks();
  if (opt_.IndexCache != nullptr && opt_.DataKey != nullptr) opt_.IndexCache->Delete(id_);
  Status s = closed_ ? OkStatus() : mf_.Delete();
  delete this;
  return s;
}

}  // namespace fendra::table
