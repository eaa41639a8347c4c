#include "fendra/key_registry.h"

#include <cerrno>
#include <cstdio>

#include "fendra/y/assert.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/encryption.h"
#include "fendra/y/errors.h"
#include "fendra/y/keys.h"

namespace fendra {

namespace {
// Far above the largest encoded DataKey (an id, a 32-byte key, a 16-byte IV
// and a time: under 80 bytes).
constexpr size_t maxDataKeyRecordSize = 1024;
}  // namespace

namespace {

const Status errDecodeDataKey = Status::Sentinel("cannot decode the data key record");
const Status errEncodeDataKey = Status::Sentinel("cannot encode the data key record");

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

KeyRegistry::~KeyRegistry() = default;

Status storeDataKey(std::string* buf, std::string_view masterKey, const fendrapb4::DataKey& dk) {
  // The record carries an encrypted copy; the caller's key stays decrypted.
  fendrapb4::DataKey stored = dk;
  if (!masterKey.empty()) {
    StatusOr<std::string> enc = y::XORBlockAllocate(dk.data(), masterKey, dk.iv());
    if (!enc.ok()) return Wrapf(enc.status(), "Error while encrypting datakey in storeDataKey");
    stored.set_data(std::move(*enc));
  }
  std::string payload;
  if (!stored.SerializeToString(&payload)) {
    return Wrapf(errEncodeDataKey, "Error while marshaling datakey in storeDataKey");
  }
  char head[keyRegistryRecordHeadSize];
  y::PutUint32BE(head, static_cast<uint32_t>(payload.size()));
  y::PutUint32BE(head + 4, y::crc32c::Value(payload));
  buf->append(head, sizeof(head));
  buf->append(payload);
  return OkStatus();
}

Status WriteKeyRegistry(KeyRegistry& reg, const KeyRegistryOptions& opt) {
  char iv[keyRegistryIVSize];
  // Without randomness nothing can be encrypted safely: a broken invariant.
  Check(y::RandomBytes(iv, sizeof(iv)));
  std::string buf(iv, sizeof(iv));
  std::string_view iv_view(iv, sizeof(iv));
  if (opt.EncryptionKey.empty()) {
    buf.append(keyRegistrySanityText);
  } else {
    StatusOr<std::string> sanity =
        y::XORBlockAllocate(keyRegistrySanityText, opt.EncryptionKey, iv_view);
    if (!sanity.ok()) {
      return Wrapf(sanity.status(), "Error while encrpting sanity text in WriteKeyRegistry");
    }
    buf.append(*sanity);
  }
  {
    ReaderLock l(reg.mu_);
    for (const auto& [id, dk] : reg.dataKeys_) {
      Status s = storeDataKey(&buf, opt.EncryptionKey, *dk);
      if (!s.ok()) return Wrapf(s, "Error while storing datakey in WriteKeyRegistry");
    }
  }

  std::string tmpPath = joinPath(opt.Dir, KeyRegistryRewriteFileName);
  StatusOr<y::File> fp = y::OpenTruncFile(opt.fileSystem(), tmpPath, /*sync=*/true);
  if (!fp.ok()) return Wrapf(fp.status(), "Error while opening tmp file in WriteKeyRegistry");
  Status s = fp->Write(buf);
  if (!s.ok()) return Wrapf(s, "Error while writing buf in WriteKeyRegistry");
  s = fp->Close();
  if (!s.ok()) return Wrapf(s, "Error while closing tmp file in WriteKeyRegistry");
  std::string path = joinPath(opt.Dir, KeyRegistryFileName);
  s = y::RenameFile(opt.fileSystem(), tmpPath, path);
  if (!s.ok()) return Wrapf(s, "Error while renaming file in WriteKeyRegistry");
  return y::SyncDir(opt.fileSystem(), opt.Dir);
}

Status readKeyRegistry(KeyRegistry& reg, const y::File& fp, int64_t* validEnd) {
  StatusOr<std::string> all = fp.ReadAll();
  if (!all.ok()) return Wrapf(all.status(), "Error while reading IV for key registry.");
  std::string_view data = *all;
  if (data.size() < keyRegistryIVSize) {
    return Wrapf(y::ErrEOF, "Error while reading IV for key registry.");
  }
  std::string_view iv = data.substr(0, keyRegistryIVSize);
  if (data.size() < keyRegistryHeaderSize)
    return Wrapf(y::ErrEOF, "Error while reading sanity text.");
  std::string sanity(data.substr(keyRegistryIVSize, keyRegistrySanityText.size()));
  const std::string& masterKey = reg.opt_.EncryptionKey;
  if (!masterKey.empty()) {
    Status s = y::XORBlock(sanity.data(), sanity, masterKey, iv);
    if (!s.ok()) return Wrapf(s, "During validRegistry");
  }
  if (sanity != keyRegistrySanityText) return ErrEncryptionKeyMismatch;

  WriterLock l(reg.mu_);
  size_t pos = keyRegistryHeaderSize;
  for (;;) {
    std::string_view rest = data.substr(pos);
    // A record cut short at the end of the file ends reading: it can only
    // be the tail of an append that never finished.
    if (rest.size() < keyRegistryRecordHeadSize) break;
    uint32_t len = y::GetUint32BE(rest.data());
    uint32_t crc = y::GetUint32BE(rest.data() + 4);
    if (len > rest.size() - keyRegistryRecordHeadSize) {
      // One torn append leaves less than one record behind. A length that
      // reaches past more than that was damaged: cutting there would throw
      // away every key after it (and let their ids be handed out again).
      if (rest.size() > keyRegistryRecordHeadSize + maxDataKeyRecordSize) {
        return Wrapf(y::ErrChecksumMismatch,
                     "Error while reading key registry: record at offset {} claims {} bytes", pos,
                     len);
      }
      break;
    }
    std::string_view payload = rest.substr(keyRegistryRecordHeadSize, len);
    if (y::crc32c::Value(payload) != crc) {
      return Wrapf(y::ErrChecksumMismatch, "Error while checking checksum for data key.");
    }
    auto dk = std::make_shared<fendrapb4::DataKey>();
    if (!dk->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return Wrapf(errDecodeDataKey, "While unmarshal of datakey in keyRegistryIterator.next");
    }
    if (!masterKey.empty()) {
      std::string* keyData = dk->mutable_data();
      Status s = y::XORBlock(keyData->data(), *keyData, masterKey, dk->iv());
      if (!s.ok()) return Wrapf(s, "While decrypting datakey in keyRegistryIterator.next");
    }
    pos += keyRegistryRecordHeadSize + len;
    reg.nextKeyID_ = std::max(reg.nextKeyID_, dk->key_id());
    reg.lastCreated_ = std::max(reg.lastCreated_, dk->created_at());
    // A later record with the same id replaces an earlier one.
    reg.dataKeys_[dk->key_id()] = std::move(dk);
  }
  *validEnd = static_cast<int64_t>(pos);
  return OkStatus();
}

StatusOr<std::unique_ptr<KeyRegistry>> OpenKeyRegistry(KeyRegistryOptions opt) {
  size_t keyLen = opt.EncryptionKey.size();
  if (keyLen != 0 && keyLen != 16 && keyLen != 24 && keyLen != 32) {
    return Wrapf(ErrInvalidEncryptionKey, "During OpenKeyRegistry");
  }
  std::unique_ptr<KeyRegistry> reg(new KeyRegistry(opt));
  if (opt.InMemory) return reg;

  std::string path = joinPath(opt.Dir, KeyRegistryFileName);
  int flags = opt.ReadOnly ? y::kReadOnly : y::kSync;
  StatusOr<y::File> fp = y::OpenExistingFile(opt.fileSystem(), path, flags);
  if (!fp.ok()) {
    if (!Is(fp.status(), y::ErrNotExist)) {
      return Wrapf(fp.status(), "Error while opening key registry.");
    }
    // A read-only open creates nothing.
    if (opt.ReadOnly) return reg;
    Status s = WriteKeyRegistry(*reg, opt);
    if (!s.ok()) return Wrapf(s, "Error while writing key registry.");
    fp = y::OpenExistingFile(opt.fileSystem(), path, flags);
    if (!fp.ok()) return Wrapf(fp.status(), "Error while opening newly created key registry.");
  }

  int64_t validEnd = 0;
  Status s = readKeyRegistry(*reg, *fp, &validEnd);
  if (!s.ok()) {
    fp->Close().IgnoreError();
    return s;
  }
  if (opt.ReadOnly) {
    RETURN_IF_ERROR(fp->Close());
    return reg;
  }

  // Cut off a record torn by a crash, so that appends follow whole records.
  StatusOr<off_t> size = fp->Size();
  if (!size.ok()) return size.status();
  if (*size > validEnd) {
    s = fp->Truncate(validEnd);
    if (s.ok()) s = fp->Sync();
    if (!s.ok()) return Wrapf(s, "Error while cutting the torn tail of the key registry.");
  }
  WriterLock l(reg->mu_);
  reg->fp_ = std::move(*fp);
  reg->fileEnd_ = validEnd;
  return reg;
}

DataKeyPtr KeyRegistry::freshKey() const {
  auto created = std::chrono::system_clock::time_point(std::chrono::seconds(lastCreated_));
  if (std::chrono::system_clock::now() - created >= opt_.EncryptionKeyRotationDuration) {
    return nullptr;
  }
  // Missing only if the last rotation failed to reach the file: rotate again.
  auto it = dataKeys_.find(nextKeyID_);
  return it == dataKeys_.end() ? nullptr : it->second;
}

Status KeyRegistry::appendRecord(const std::string& record) {
  if (!appendBroken_.ok()) return appendBroken_;
  if (!fp_) {
    return Status::Error("Cannot store a new data key: the key registry is open read-only");
  }
  Status s = fp_->WriteAt(record, fileEnd_);
  if (s.ok()) {
    fileEnd_ += static_cast<int64_t>(record.size());
    return OkStatus();
  }
  // Cut a partial record back off, so that no torn record ever sits between
  // whole ones; if that fails the tail is unknown and appends stop.
  Status cut = fp_->Truncate(fileEnd_);
  if (cut.ok()) cut = fp_->Sync();
  if (!cut.ok()) {
    appendBroken_ =
        Wrapf(cut, "Key registry takes no more appends: a failed append was not cut back");
    return CombineErrors(s, appendBroken_);
  }
  return s;
}

StatusOr<DataKeyPtr> KeyRegistry::LatestDataKey() {
  if (opt_.EncryptionKey.empty()) return DataKeyPtr();
  if (opt_.ReadOnly) {
    // A read-only registry never writes, so it never rotates: the newest
    // key serves however old it is (none in a registry without keys).
    ReaderLock l(mu_);
    return dataKeys_.empty() ? DataKeyPtr() : dataKeys_.rbegin()->second;
  }
  {
    ReaderLock l(mu_);
    if (DataKeyPtr k = freshKey()) return k;
  }
  WriterLock l(mu_);
  // Another caller may have rotated while this one waited.
  if (DataKeyPtr k = freshKey()) return k;

  auto dk = std::make_shared<fendrapb4::DataKey>();
  std::string* key = dk->mutable_data();
  key->resize(opt_.EncryptionKey.size());
  RETURN_IF_ERROR(y::RandomBytes(key->data(), key->size()));
  std::string* iv = dk->mutable_iv();
  iv->resize(y::kAESBlockSize);
  RETURN_IF_ERROR(y::RandomBytes(iv->data(), iv->size()));
  // Ids are never reused, even when the append below fails.
  ++nextKeyID_;
  dk->set_key_id(nextKeyID_);
  dk->set_created_at(nowUnixSeconds());

  if (!opt_.InMemory) {
    std::string record;
    RETURN_IF_ERROR(storeDataKey(&record, opt_.EncryptionKey, *dk));
    RETURN_IF_ERROR(appendRecord(record));
  }
  lastCreated_ = dk->created_at();
  dataKeys_[dk->key_id()] = dk;
  return DataKeyPtr(std::move(dk));
}

StatusOr<DataKeyPtr> KeyRegistry::DataKey(uint64_t id) {
  if (id == 0) return DataKeyPtr();
  ReaderLock l(mu_);
  auto it = dataKeys_.find(id);
  if (it == dataKeys_.end()) return Wrapf(ErrInvalidDataKeyID, "Error for the KEY ID {}", id);
  return it->second;
}

std::vector<DataKeyInfo> KeyRegistry::KeyInfos() const {
  ReaderLock l(mu_);
  std::vector<DataKeyInfo> out;
  out.reserve(dataKeys_.size());
  for (const auto& [id, dk] : dataKeys_) out.push_back({.ID = id, .CreatedAt = dk->created_at()});
  return out;
}

Status KeyRegistry::Close() {
  WriterLock l(mu_);
  if (!fp_) return OkStatus();
  Status s = fp_->Close();
  fp_.reset();
  return s;
}

}  // namespace fendra
