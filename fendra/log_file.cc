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
  return ec == std::errc() && end == v.data() + v.size();
}

// Ends reading without an error: the end of the data, or a tail that does
// not verify. A length that is a well-formed varint beyond 32 bits can only
// be garbage, like a key length above maxLogKeySize.
bool endsReading(const Status& s) {
  return Is(s, y::ErrEOF) || Is(s, errTruncate) || Is(s, errLengthOverflow);
}

}  // namespace

bool parseLogFid(std::string_view stem, uint32_t* fid) {
  if (stem.empty()) return false;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), *fid, 10);
  return ec == std::errc() && end == stem.data() + stem.size();
}

Status hashReader::ReadByte(uint8_t* out) {
  RETURN_IF_ERROR(r_->ReadByte(out));
  char c = static_cast<char>(*out);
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

StatusOr<std::string_view> hashReader::View(size_t n) {
  StatusOr<std::string_view> v = r_->View(n);
  if (!v.ok()) return v;
  crc_ = y::crc32c::Extend(crc_, *v);
  count_ += n;
  return v;
}

StatusOr<fendra::Entry> safeRead::Entry(y::MmapReader& r) const {
  hashReader tee(&r);
  header h;
  StatusOr<size_t> hlen = h.DecodeFrom(tee);
  if (!hlen.ok()) return hlen.status();
  if (h.klen > maxLogKeySize) return errTruncate;
  // Checked before anything is read or allocated: a garbage length must not
  // reach past the mapping.
  uint64_t kvLen = uint64_t{h.klen} + h.vlen;
  if (kvLen + logCrcSize > r.remaining()) return errTruncate;
  StatusOr<std::string_view> kv = tee.View(kvLen);
  if (!kv.ok()) return errTruncate;
  StatusOr<std::string_view> crcBytes = r.View(logCrcSize);
  if (!crcBytes.ok()) return errTruncate;
  if (y::GetUint32BE(crcBytes->data()) != tee.Sum32()) return errTruncate;

  fendra::Entry e;
  if (lf->dataKey) {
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
  e.hlen = static_cast<int64_t>(*hlen);
  return e;
}

StatusOr<bool> logFile::open(int flags, int64_t fsize) {
  StatusOr<y::MmapFile> m = y::MmapFile::Open(path, flags, fsize);
  if (!m.ok()) return Wrapf(m.status(), "while opening file: {}", path);
  mf = std::move(*m);
  if (mf.Size() > std::numeric_limits<uint32_t>::max()) {
    return Status::Errorf("while opening file: {}: {} bytes do not fit 32-bit offsets", path,
                          mf.Size());
  }
  bool isNew = mf.NewFile();
  if (isNew) {
    Status s = bootstrap();
    if (!s.ok()) {
      mf.Delete().IgnoreError();
      return s;
    }
  }
  size.store(static_cast<uint32_t>(mf.Size()), std::memory_order_release);
  if (mf.Size() < vlogHeaderSize) return isNew;  // no header to read

  const char* head = mf.Data();
  uint64_t keyID = y::GetUint64BE(head);
  std::memcpy(baseIV.data(), head + logKeyIDSize, logBaseIVSize);
  StatusOr<DataKeyPtr> dk = registry->DataKey(keyID);
  if (!dk.ok()) return Wrapf(dk.status(), "While opening vlog file {}", fid);
  dataKey = std::move(*dk);
  return isNew;
}

Status logFile::bootstrap() {
  if (mf.Size() < vlogHeaderSize) {
    return Status::Errorf("while creating logfile {}: {} bytes hold no header", path, mf.Size());
  }
  StatusOr<DataKeyPtr> dk = registry->LatestDataKey();
  if (!dk.ok()) return Wrapf(dk.status(), "Error while retrieving datakey in logFile.bootstarp");
  dataKey = std::move(*dk);
  char* buf = mf.Data();
  y::PutUint64BE(buf, keyID());
  Status s = y::RandomBytes(baseIV.data(), baseIV.size());
  if (!s.ok()) return Wrapf(s, "Error while creating base IV, while creating logfile");
  std::memcpy(buf + logKeyIDSize, baseIV.data(), baseIV.size());
  size_t zero = std::min<size_t>(maxHeaderSize, mf.Size() - vlogHeaderSize);
  std::memset(buf + vlogHeaderSize, 0, zero);
  return OkStatus();
}

std::array<char, 16> logFile::generateIV(uint32_t offset) const {
  std::array<char, 16> iv;
  std::memcpy(iv.data(), baseIV.data(), logBaseIVSize);
  y::PutUint32BE(iv.data() + logBaseIVSize, offset);
  return iv;
}

StatusOr<std::string> logFile::decryptKV(std::string_view buf, uint32_t offset) const {
  std::array<char, 16> iv = generateIV(offset);
  return y::XORBlockAllocate(buf, dataKey->data(), std::string_view(iv.data(), iv.size()));
}

StatusOr<uint32_t> logFile::encodeRecord(std::string* buf, const header& h, std::string_view key,
                                         std::string_view value, uint32_t offset) const {
  size_t start = buf->size();
  char hbuf[maxHeaderSize];
  size_t hlen = h.Encode(hbuf);
  buf->append(hbuf, hlen);
  size_t kvStart = buf->size();
  buf->append(key);
  buf->append(value);
  if (dataKey) {
    std::array<char, 16> iv = generateIV(offset);
    char* kv = buf->data() + kvStart;
    Status s = y::XORBlock(kv, std::string_view(kv, key.size() + value.size()), dataKey->data(),
                           std::string_view(iv.data(), iv.size()));
    if (!s.ok()) {
      buf->resize(start);
      return Wrapf(s, "Error while encoding entry for vlog.");
    }
  }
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
  size_t mapped = mf.Size();
  AssertTruef(writeAt <= mapped && record.size() <= mapped - writeAt,
              "Unable to write a record of {} bytes at offset {} of {} ({} bytes mapped)",
              record.size(), writeAt, path, mapped);
  char* dst = mf.Data() + writeAt;
  std::memcpy(dst, record.data(), record.size());
  writeAt += static_cast<uint32_t>(record.size());
  // Whatever follows must not verify as a record: readers stop here.
  std::memset(mf.Data() + writeAt, 0, std::min<size_t>(maxHeaderSize, mapped - writeAt));
}

Status logFile::writeEntry(std::string* buf, const Entry& e) {
  buf->clear();
  StatusOr<uint32_t> n = encodeEntry(buf, e, writeAt);
  if (!n.ok()) return n.status();
  copyIn(*buf);
  return OkStatus();
}

Status logFile::writeRecord(std::string* buf, const header& h, std::string_view key,
                            std::string_view value) {
  buf->clear();
  StatusOr<uint32_t> n = encodeRecord(buf, h, key, value, writeAt);
  if (!n.ok()) return n.status();
  copyIn(*buf);
  return OkStatus();
}

StatusOr<uint32_t> logFile::iterate(uint32_t offset, const logEntryFn& fn) const {
  if (offset == 0) offset = vlogHeaderSize;
  size_t end = std::min<size_t>(mf.Size(), size.load(std::memory_order_acquire));
  y::MmapReader reader(mf.View().substr(0, end), offset);
  safeRead read{.recordOffset = offset, .lf = this};

  uint64_t lastCommit = 0;  // 0: no transaction open
  std::vector<std::pair<Entry, valuePointer>> pending;
  uint32_t validEndOffset = offset;
  auto deliver = [&](const Entry& e, const valuePointer& vp) -> Status {
    Status s = fn(e, vp);
    if (s.ok()) return s;
    return Status::ErrorWithCause(
        fmt::format("{}. Path={}. Error={}", "Iteration function", path, s.message()), s);
  };

  for (;;) {
    if (reader.offset() != read.recordOffset) break;  // offset beyond the data
    StatusOr<Entry> e = read.Entry(reader);
    if (!e.ok()) {
      if (endsReading(e.status())) break;
      return e.status();
    }
    if (e->Key.empty()) break;

    uint32_t len = static_cast<uint32_t>(e->hlen + e->Key.size() + e->Value.size() + logCrcSize);
    valuePointer vp{.Fid = fid, .Len = len, .Offset = read.recordOffset};
    read.recordOffset += len;

    if (e->meta & bitTxn) {
      uint64_t txnTs = y::ParseTs(e->Key);
      if (lastCommit == 0) lastCommit = txnTs;
      if (txnTs != lastCommit) break;
      pending.emplace_back(std::move(*e), vp);
    } else if (e->meta & bitFinTxn) {
      uint64_t txnTs;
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
  return validEndOffset;
}

Status logFile::Truncate(int64_t end) {
  StatusOr<y::FileInfo> info = mf.Stat();
  if (!info.ok()) {
    return Status::ErrorWithCause(
        fmt::format("while file.stat on file: {}, error: {}\n", path, info.status().message()),
        info.status());
  }
  if (info->size == end) return OkStatus();
  AssertTruef(!settings.ReadOnly, "Truncate of {} in read-only mode", path);
  size.store(static_cast<uint32_t>(end), std::memory_order_release);
  return mf.Truncate(end);
}

Status logFile::doneWriting(uint32_t offset) {
  if (settings.SyncWrites) {
    Status s = mf.Sync();
    if (!s.ok()) return Wrapf(s, "Unable to sync value log: {:?}", path);
  }
  WriterLock l(lock);
  Status s = Truncate(offset);
  if (!s.ok()) return Wrapf(s, "Unable to truncate file: {:?}", path);
  return OkStatus();
}

}  // namespace fendra
