/*
 * Frames key-value records in a memory-mapped log and reads them back. Writing goes through
 * encodeRecord, which lays out header, key, value and checksum for one particular offset. The
 * result then reaches the file either by copyIn, straight into the mapping, or by appendAt, which
 * can also grow the file. Reading goes through iterate, which pulls one record at a time from
 * safeRead and holds back the records of a transaction until its marker arrives. open must succeed
 * before any of this, since it loads the data key and base IV that both directions depend on.
 */
#include "fendra/log_file.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "fendra/meta.h"
#include "fendra/y/assert.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/encryption.h"
#include "fendra/y/errors.h"
#include "fendra/y/keys.h"

namespace fendra {

namespace {

// The commit timestamp a finish marker's value spells in decimal; false for
// anything else (signs, spaces, overflow, nothing).
bool parseCommitTs(std::string_view v, uint64_t* out) {
  if (v.empty()) return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *out, 10);
  // Success alone is not enough, because from_chars stops quietly at the first character that is
  // no digit. For "5x" it yields 5 with end on the x, and the comparison rejects it.
  return ec == std::errc() && end == v.data() + v.size();
}

// Ends reading without an error: the end of the data, or a tail that does
// not verify. A length that is a well-formed varint beyond 32 bits can only
// be garbage, like a key length above maxLogKeySize.
bool endsReading(const Status& s) {
  return Is(s, y::ErrEOF) || Is(s, errTruncate) || Is(s, errLengthOverflow);
}

}  // namespace

// Leading zeros are accepted, so "000001" gives 1, while "1a" and 4294967296 give false. *fid may
// already hold the parsed prefix when the result is false, so callers must look at the result
// first.
bool parseLogFid(std::string_view stem, uint32_t* fid) {
  if (stem.empty()) return false;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), *fid, 10);
  return ec == std::errc() && end == stem.data() + stem.size();
}

Status hashReader::ReadByte(uint8_t* out) {
  RETURN_IF_ERROR(r_->ReadByte(out));
  char c = static_cast<char>(*out);
  // Hashed and counted after the read succeeded, so a failed read leaves the checksum and the
  // count as they were.
  crc_ = y::crc32c::Extend(crc_, &c, 1);
  ++count_;
  return OkStatus();
}

Status hashReader::Read(char* buf, size_t n) {
  RETURN_IF_ERROR(r_->Read(buf, n));
  crc_ = y::crc32c::Extend(crc_, buf, n);
  count_ += n;
  return OkStatus();
}

// The returned view points into the mapping, so it must not be used after a remap or unmap.
StatusOr<std::string_view> hashReader::View(size_t n) {
  StatusOr<std::string_view> v = r_->View(n);
  if (!v.ok()) return v;
  crc_ = y::crc32c::Extend(crc_, *v);
  count_ += n;
  return v;
}

// The header and the key-value bytes are read through tee, which hashes them on the way. What tee
// has summed by then is compared with the stored checksum, and the entry is built after that
// comparison.
StatusOr<fendra::Entry> safeRead::Entry(y::MmapReader& r) const {
  hashReader tee(&r);
  header h;
  StatusOr<size_t> hlen = h.DecodeFrom(tee);
  if (!hlen.ok()) return hlen.status();
  if (h.klen > maxLogKeySize) return errTruncate;
  // Checked before anything is read or allocated: a garbage length must not
  // reach past the mapping.
  uint64_t kvLen = uint64_t{h.klen} + h.vlen;
  // The sum is taken in 64 bits because it can pass 32. With klen 10 and vlen 4294967295 it is
  // 4294967305; in 32 bits it would wrap to 9 and pass this test.
  if (kvLen + logCrcSize > r.remaining()) return errTruncate;
  StatusOr<std::string_view> kv = tee.View(kvLen);
  if (!kv.ok()) return errTruncate;
  // Read from r and not from tee, since the stored checksum is not part of the bytes it covers.
  StatusOr<std::string_view> crcBytes = r.View(logCrcSize);
  if (!crcBytes.ok()) return errTruncate;
  if (y::GetUint32BE(crcBytes->data()) != tee.Sum32()) return errTruncate;

  fendra::Entry e;
  if (lf->encrypted()) {
    // Key and value form one cipher stream, so they are decrypted together and split at klen
    // afterwards. recordOffset has to be the offset the record was encoded for, or the counter
    // block differs and the output is noise.
    StatusOr<std::string> plain = lf->decryptKV(*kv, recordOffset);
    if (!plain.ok()) return plain.status();
    e.Key = plain->substr(0, h.klen);
    e.Value = plain->substr(h.klen);
  } else {
    e.Key = std::string(kv->substr(0, h.klen));
    e.Value = std::string(kv->substr(h.klen));
  }
  e.meta = h.meta;
  e.UserMeta = h.userMeta;
  e.ExpiresAt = h.expiresAt;
  e.offset = recordOffset;
  // The encoded length of the header varies with its varints, so it is kept here for iterate to
  // compute the record's full length.
  e.hlen = static_cast<int64_t>(*hlen);
  return e;
}

StatusOr<bool> logFile::open(int flags, int64_t fsize, int64_t allocate) {
  StatusOr<y::MmapFile> m = y::MmapFile::Open(settings_.fs, path_, flags, fsize, allocate);
  if (!m.ok()) return Wrapf(m.status(), "while opening file: {}", path_);
  mf_ = std::move(*m);
  // writeAt_, size_ and the offsets in value pointers are 32 bits wide, so a longer mapping could
  // not be addressed.
  if (mf_.Size() > std::numeric_limits<uint32_t>::max()) {
    return Status::Errorf("while opening file: {}: {} bytes do not fit 32-bit offsets", path_,
                          mf_.Size());
  }
  bool isNew = mf_.NewFile();
  if (isNew) {
    Status s = bootstrap();
    if (!s.ok()) {
      // The file is removed so that a later open does not find one without a valid header. A
      // failure to remove it is dropped in favour of the bootstrap error, which tells the cause.
      mf_.Delete().IgnoreError();
      return s;
    }
  }
  size_.store(static_cast<uint32_t>(mf_.Size()), std::memory_order_release);
  if (mf_.Size() < vlogHeaderSize) return isNew;  // no header to read

  const char* head = mf_.Data();
  // A new file takes this path too and reads back what bootstrap has just put into the mapping, so
  // both cases end with the key the header names.
  uint64_t keyID = y::GetUint64BE(head);
  std::memcpy(baseIV_.data(), head + logKeyIDSize, logBaseIVSize);
  StatusOr<DataKeyPtr> dk = registry_->DataKey(keyID);
  if (!dk.ok()) return Wrapf(dk.status(), "While opening vlog file {}", fid_);
  // Every file of a database with a master key is encrypted (the registry
  // is not opened without that key): a key id of 0 there is damage, which
  // would otherwise read the ciphertext as plain records.
  if (keyID == 0 && !registry_->options().EncryptionKey.empty()) {
    return Status::Errorf(
        "While opening vlog file {}: {} names no data key in an encrypted database", fid_, path_);
  }
  dataKey_ = std::move(*dk);
  return isNew;
}

// Fills in the header through the mapping. The data key has to be stored in dataKey_ before the id
// is written, because keyID() takes the id from there.
Status logFile::bootstrap() {
  if (mf_.Size() < vlogHeaderSize) {
    return Status::Errorf("while creating logfile {}: {} bytes hold no header", path_, mf_.Size());
  }
  StatusOr<DataKeyPtr> dk = registry_->LatestDataKey();
  if (!dk.ok()) return Wrapf(dk.status(), "Error while retrieving datakey in logFile.bootstarp");
  dataKey_ = std::move(*dk);
  char* buf = mf_.Data();
  y::PutUint64BE(buf, keyID());
  Status s = y::RandomBytes(baseIV_.data(), baseIV_.size());
  if (!s.ok()) return Wrapf(s, "Error while creating base IV, while creating logfile");
  std::memcpy(buf + logKeyIDSize, baseIV_.data(), baseIV_.size());
  // Clamped for a file too short to hold the whole zero area: with 30 bytes, 10 follow the header
  // and 10 are cleared.
  size_t zero = std::min<size_t>(maxHeaderSize, mf_.Size() - vlogHeaderSize);
  std::memset(buf + vlogHeaderSize, 0, zero);
  return OkStatus();
}

std::array<char, 16> logFile::generateIV(uint32_t offset) const {
  std::array<char, 16> iv;
  std::memcpy(iv.data(), baseIV_.data(), logBaseIVSize);
  // The offset gives records of one file different counter blocks, although they share key and
  // base IV. For offset 20 the last four bytes are 00 00 00 14.
  y::PutUint32BE(iv.data() + logBaseIVSize, offset);
  return iv;
}

StatusOr<std::string> logFile::decryptKV(std::string_view buf, uint32_t offset) const {
  std::array<char, 16> iv = generateIV(offset);
  return y::XORBlockAllocate(buf, dataKey_->data(), std::string_view(iv.data(), iv.size()));
}

// Appends to buf and leaves its earlier contents alone. h.klen and h.vlen must equal the sizes of
// key and value, since a reader splits the record by the header. A key of 8 and a value of 10
// bytes with a 5-byte header give 5 + 18 + 4 = 27.
StatusOr<uint32_t> logFile::encodeRecord(std::string* buf, const header& h, std::string_view key,
                                         std::string_view value, uint32_t offset) const {
  size_t start = buf->size();
  char hbuf[maxHeaderSize];
  size_t hlen = h.Encode(hbuf);
  buf->append(hbuf, hlen);
  size_t kvStart = buf->size();
  buf->append(key);
  buf->append(value);
  if (dataKey_) {
    std::array<char, 16> iv = generateIV(offset);
    // Taken after the appends, which may have moved the buffer. The encryption works in place.
    char* kv = buf->data() + kvStart;
    Status s = y::XORBlock(kv, std::string_view(kv, key.size() + value.size()), dataKey_->data(),
                           std::string_view(iv.data(), iv.size()));
    if (!s.ok()) {
      // Drops the half-built record, so the caller gets buf back as it was passed in.
      buf->resize(start);
      return Wrapf(s, "Error while encoding entry for vlog.");
    }
  }
  // Computed after encryption, over the stored bytes, so a reader can verify a record before
  // decrypting it.
  uint32_t crc = y::crc32c::Value(std::string_view(buf->data() + start, buf->size() - start));
  char crcBuf[logCrcSize];
  y::PutUint32BE(crcBuf, crc);
  buf->append(crcBuf, sizeof(crcBuf));
  return static_cast<uint32_t>(buf->size() - start);
}

StatusOr<uint32_t> logFile::encodeEntry(std::string* buf, const Entry& e, uint32_t offset) const {
  header h{.klen = static_cast<uint32_t>(e.Key.size()),
           .vlen = static_cast<uint32_t>(e.Value.size()),
           .expiresAt = e.ExpiresAt,
           .meta = e.meta,
           .userMeta = e.UserMeta};
  return encodeRecord(buf, h, e.Key, e.Value, offset);
}

void logFile::copyIn(std::string_view record) {
  size_t mapped = mf_.Size();
  // The first comparison guards the second: with writeAt_ beyond mapped the subtraction would wrap
  // to a huge number and let the copy through.
  AssertTruef(writeAt_ <= mapped && record.size() <= mapped - writeAt_,
              "Unable to write a record of {} bytes at offset {} of {} ({} bytes mapped)",
              record.size(), writeAt_, path_, mapped);
  char* dst = mf_.Data() + writeAt_;
  std::memcpy(dst, record.data(), record.size());
  writeAt_ += static_cast<uint32_t>(record.size());
  // Whatever follows must not verify as a record: readers stop here.
  std::memset(mf_.Data() + writeAt_, 0, std::min<size_t>(maxHeaderSize, mapped - writeAt_));
}

Status logFile::writeEntry(std::string* buf, const Entry& e) {
  buf->clear();
  // Encoded for writeAt_ because the offset enters the encryption; the record is valid at that
  // place alone. If encoding fails, the mapping and the append offset are untouched.
  StatusOr<uint32_t> n = encodeEntry(buf, e, writeAt_);
  if (!n.ok()) return n.status();
  copyIn(*buf);
  return OkStatus();
}

Status logFile::writeRecord(std::string* buf, const header& h, std::string_view key,
                            std::string_view value) {
  buf->clear();
  StatusOr<uint32_t> n = encodeRecord(buf, h, key, value, writeAt_);
  if (!n.ok()) return n.status();
  copyIn(*buf);
  return OkStatus();
}

StatusOr<uint32_t> logFile::iterate(uint32_t offset, const logEntryFn& fn, bool overflowEnds,
                                    const recordCheckFn& accept) const {
  if (offset == 0) offset = vlogHeaderSize;
  // The mapping may be longer than the logical size, so reading is held to the smaller of the two.
  size_t end = std::min<size_t>(mf_.Size(), size_.load(std::memory_order_acquire));
  y::MmapReader reader(mf_.View().substr(0, end), offset);
  safeRead read{.recordOffset = offset, .lf = this};

  uint64_t lastCommit = 0;  // 0: no transaction open
  // Records of the open transaction with their locations, waiting for the finish marker. They are
  // discarded if the loop ends first.
  std::vector<std::pair<Entry, valuePointer>> pending;
  uint32_t validEndOffset = offset;
  auto deliver = [&](const Entry& e, const valuePointer& vp) -> Status {
    Status s = fn(e, vp);
    if (s.ok()) return s;
    return Status::ErrorWithCause(
        fmt::format("{}. Path={}. Error={}", "Iteration function", path_, s.message()), s);
  };

  for (;;) {
    if (reader.offset() != read.recordOffset) break;  // offset beyond the data
    StatusOr<Entry> e = read.Entry(reader);
    if (!e.ok()) {
      if (endsReading(e.status()) || (overflowEnds && Is(e.status(), errVarintOverflow))) break;
      return e.status();
    }
    // A record without a key ends the data even if its checksum matches.
    if (e->Key.empty()) break;
    if (accept && !accept(*e)) break;

    uint32_t len = static_cast<uint32_t>(e->hlen + e->Key.size() + e->Value.size() + logCrcSize);
    valuePointer vp{.Fid = fid_, .Len = len, .Offset = read.recordOffset};
    // Advanced by the full record length, which is where the reader now stands. The check at the
    // top of the loop relies on the two moving together.
    read.recordOffset += len;

    if (e->meta & bitTxn) {
      uint64_t txnTs = y::ParseTs(e->Key);
      // The first record of a transaction sets the commit timestamp, and the following ones must
      // carry the same.
      if (lastCommit == 0) lastCommit = txnTs;
      if (txnTs != lastCommit) break;
      pending.emplace_back(std::move(*e), vp);
    } else if (e->meta & bitFinTxn) {
      uint64_t txnTs;
      // The marker is matched by its value, not by the timestamp in its key. Without an open
      // transaction lastCommit is 0, so a marker saying "5" ends the data.
      if (!parseCommitTs(e->Value, &txnTs) || txnTs != lastCommit) break;
      // The transaction is whole: its records count, up to the marker.
      validEndOffset = read.recordOffset;
      for (const auto& [pe, pvp] : pending) RETURN_IF_ERROR(deliver(pe, pvp));
      pending.clear();
      lastCommit = 0;
    } else {
      // A plain record inside an open transaction: the transaction never
      // finished, and nothing after it can be trusted either.
      if (lastCommit != 0) break;
      validEndOffset = read.recordOffset;
      RETURN_IF_ERROR(deliver(*e, vp));
    }
  }
  // This can lie well before the point where reading stopped: after a plain record and two
  // transaction records without a marker, it is the end of the plain record.
  return validEndOffset;
}

Status logFile::Truncate(int64_t end) {
  StatusOr<y::FileInfo> info = mf_.Stat();
  if (!info.ok()) {
    return Status::ErrorWithCause(
        fmt::format("while file.stat on file: {}, error: {}\n", path_, info.status().message()),
        info.status());
  }
  // Comes before the read-only assertion, so a read-only file that already has the wanted length
  // passes.
  if (info->size == end) return OkStatus();
  AssertTruef(!settings_.ReadOnly, "Truncate of {} in read-only mode", path_);
  size_.store(static_cast<uint32_t>(end), std::memory_order_release);
  return mf_.Truncate(end);
}

Status logFile::doneWriting(uint32_t offset) {
  if (settings_.SyncWrites) {
    // Done before the lock is taken, so readers of the mapping are not held up by the disk.
    Status s = mf_.Sync();
    if (!s.ok()) return Wrapf(s, "Unable to sync value log: {:?}", path_);
  }
  exclusiveLock l(*this);
  Status s = Truncate(offset);
  if (!s.ok()) return Wrapf(s, "Unable to truncate file: {:?}", path_);
  return OkStatus();
}

logFile::exclusiveLock::exclusiveLock(logFile& lf) : lf_(lf) {
  lf_.exclusiveWaiters_.fetch_add(1, std::memory_order_relaxed);
  lf_.lock_.lock();
  lf_.exclusiveWaiters_.fetch_sub(1, std::memory_order_relaxed);
}

logFile::exclusiveLock::~exclusiveLock() { lf_.lock_.unlock(); }

Status logFile::appendAt(std::string_view bytes, uint32_t offset) {
  // Without this the subtraction below would wrap. A 27-byte record at offset 20 arrives as 49
  // bytes, giving end 47 and writeEnd 69.
  AssertTrue(bytes.size() >= maxHeaderSize);
  const uint32_t end = offset + static_cast<uint32_t>(bytes.size() - maxHeaderSize);
  const uint32_t writeEnd = offset + static_cast<uint32_t>(bytes.size());
  if (writeEnd > mf_.Size()) {
    // Readers of this file hold its lock shared while they use its bytes:
    // the remap waits for them and no one is left holding unmapped memory.
    Status s;
    {
      exclusiveLock l(*this);
      s = Truncate(writeEnd);
    }
    // The status alone does not show that the mapping is long enough: Truncate returns OK at once
    // when the file already has that length, without touching the mapping.
    if (!s.ok() || mf_.Size() < writeEnd) {
      if (s.ok()) s = Status::Errorf("value log file {} not grown to {} bytes", path_, writeEnd);
      return Wrapf(s, "while growing value log file {}", path_);
    }
  }
  Status s = mf_.WriteAt(bytes, offset);
  if (!s.ok()) return Wrapf(s, "while appending to value log file {}", path_);
  // Set to the record's end and not to writeEnd, so the next record overwrites the trailing zeros.
  writeAt_ = end;
  // Release: a reader that sees the new size sees the record's bytes.
  size_.store(end, std::memory_order_release);
  return OkStatus();
}

Status logFile::close(int64_t end) {
  exclusiveLock l(*this);
  // The result is computed before l is destroyed, so the lock covers the whole call.
  return mf_.Close(end);
}

Status logFile::remove(bool durable) {
  exclusiveLock l(*this);
  return mf_.Delete(durable);
}

}  // namespace fendra
