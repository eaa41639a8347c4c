// KeyRegistry: the data keys that encrypt the engine's files at rest.
//
// The user's master key (Options.EncryptionKey) never encrypts data itself.
// It encrypts data keys, which are generated here, kept in the file
// "KEYREGISTRY" and rotated after EncryptionKeyRotationDuration. Every
// table, memtable log and value log names the id of the data key that
// encrypts it (0 for none) and fetches the key from here when read. Without
// a master key no data key is ever made, but the file is written and checked
// all the same, so that a database made without a key cannot be opened with
// one, nor the reverse.
//
// File format of "KEYREGISTRY" (integers big-endian):
//
//   0        16              28
//   +--------+---------------+------------+------------+-- ...
//   | iv     | sanity text   | record 1   | record 2   |
//   | 16     | 12            |            |            |
//   +--------+---------------+------------+------------+-- ...
//
//   iv:           random, chosen when the file is written whole.
//   sanity text:  keyRegistrySanityText, AES-CTR encrypted under the master
//                 key and iv when there is a master key, plain otherwise.
//                 Opening with the wrong key (or a key for a keyless
//                 database, or the reverse) fails here, before any key is
//                 read: "Encryption key mismatch".
//
//   record:
//   +-----------+-----------+------------------------------------------+
//   | length L  | CRC-32C   | fendrapb4.DataKey, L bytes, its `data`     |
//   | u32       | u32       | encrypted under the master key and the   |
//   |           | of the L  | record's own `iv`                         |
//   +-----------+-----------+------------------------------------------+
//
// Records are only ever appended. A record cut short at the end of the file
// (a crash during an append) ends reading; a read-write open cuts it off
// before taking appends. A complete record whose checksum fails is an error.
//
// Thread safety: all methods are thread-safe. The reader/writer lock
// guards the keys and the file: LatestDataKey takes the read side for the
// common case and the write side, with a second check, to rotate, so that
// one rotation makes exactly one key. Keys handed out are immutable and
// shared; they stay valid after Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/errors.h"
#include "fendra/pb/fendrapb.pb.h"
#include "fendra/y/file.h"
#include "fendra/y/mutex.h"
#include "fendra/y/status.h"

namespace fendra {

// --- file format ---
inline constexpr std::string_view KeyRegistryFileName = "KEYREGISTRY";
inline constexpr std::string_view KeyRegistryRewriteFileName = "REWRITE-KEYREGISTRY";
// Chosen once for this engine and never to change: every build must read
// the registries of every other.
inline constexpr std::string_view keyRegistrySanityText = "FendraKeyReg";
inline constexpr size_t keyRegistryIVSize = 16;
inline constexpr size_t keyRegistryHeaderSize = keyRegistryIVSize + keyRegistrySanityText.size();
inline constexpr size_t keyRegistryRecordHeadSize = 8;  // length + CRC-32C
static_assert(keyRegistrySanityText.size() == 12);
static_assert(keyRegistryHeaderSize == 28);

struct KeyRegistryOptions {
  std::string Dir;
  bool ReadOnly = false;
  // Empty, or 16, 24 or 32 bytes (AES-128, -192, -256). Never logged.
  std::string EncryptionKey;
  std::chrono::nanoseconds EncryptionKeyRotationDuration = std::chrono::hours(24 * 10);
  bool InMemory = false;
  // Where the registry lives; null means y::DefaultFileSystem(). Outlives
  // the registry.
  y::FileSystem* fs = nullptr;

  y::FileSystem* fileSystem() const { return fs ? fs : y::DefaultFileSystem(); }
};

// A data key, decrypted. Null stands for "no encryption".
using DataKeyPtr = std::shared_ptr<const fendrapb4::DataKey>;

// A data key as a listing shows it.
struct DataKeyInfo {
  uint64_t ID = 0;
  int64_t CreatedAt = 0;  // Unix seconds
};

class KeyRegistry {
 public:
  KeyRegistry(const KeyRegistry&) = delete;
  KeyRegistry& operator=(const KeyRegistry&) = delete;
  ~KeyRegistry();

  // The key for a new file or table; null when there is no master key.
  // Rotates to a fresh key, appended to the file first, once the newest is
  // older than the rotation duration. A read-only registry never rotates:
  // it answers the newest key it holds, however old (null when it holds
  // none).
  StatusOr<DataKeyPtr> LatestDataKey() FENDRA_EXCLUDES(mu_);

  // The key with this id; null for id 0 (unencrypted). An id never issued
  // fails with "Error for the KEY ID <id> error: Invalid datakey id".
  StatusOr<DataKeyPtr> DataKey(uint64_t id) FENDRA_EXCLUDES(mu_);

  // Every key's id and creation time, by id: what a listing may show of
  // the keys (never their bytes).
  std::vector<DataKeyInfo> KeyInfos() const FENDRA_EXCLUDES(mu_);

  // Closes the file; nothing to do read-only or in memory mode.
  Status Close() FENDRA_EXCLUDES(mu_);

  const KeyRegistryOptions& options() const { return opt_; }

 private:
  friend StatusOr<std::unique_ptr<KeyRegistry>> OpenKeyRegistry(KeyRegistryOptions opt);
  friend Status WriteKeyRegistry(KeyRegistry& reg, const KeyRegistryOptions& opt);
  friend Status readKeyRegistry(KeyRegistry& reg, const y::File& fp, int64_t* validEnd);

  explicit KeyRegistry(KeyRegistryOptions opt) : opt_(std::move(opt)) {}

  // The newest key when it is younger than the rotation duration.
  DataKeyPtr freshKey() const FENDRA_REQUIRES_SHARED(mu_);
  // Appends one record at the end of the last whole record.
  Status appendRecord(const std::string& record) FENDRA_REQUIRES(mu_);

  mutable SharedMutex mu_;
  std::map<uint64_t, DataKeyPtr> dataKeys_ FENDRA_GUARDED_BY(mu_);
  int64_t lastCreated_ FENDRA_GUARDED_BY(mu_) = 0;    // Unix seconds of the newest key; 0 = none
  uint64_t nextKeyID_ FENDRA_GUARDED_BY(mu_) = 0;     // highest id in use; ids start at 1
  std::optional<y::File> fp_ FENDRA_GUARDED_BY(mu_);  // read-write on disk only
  int64_t fileEnd_ FENDRA_GUARDED_BY(mu_) = 0;        // end of the last whole record
  // Set when a failed append could not be cut back: the file's tail is
  // unknown, so it takes no more appends.
  Status appendBroken_ FENDRA_GUARDED_BY(mu_);
  const KeyRegistryOptions opt_;
};

// Opens (creating when missing, unless read-only) and reads the registry.
StatusOr<std::unique_ptr<KeyRegistry>> OpenKeyRegistry(KeyRegistryOptions opt);

// Writes a complete new "KEYREGISTRY" holding reg's keys: under
// "REWRITE-KEYREGISTRY" first, synced, renamed over, directory synced.
Status WriteKeyRegistry(KeyRegistry& reg, const KeyRegistryOptions& opt);

// Appends to buf the record of dk, its data encrypted under masterKey (when
// not empty) and dk's iv.
Status storeDataKey(std::string* buf, std::string_view masterKey, const fendrapb4::DataKey& dk);

}  // namespace fendra
