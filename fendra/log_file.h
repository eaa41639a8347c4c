// logFile: an append-only, memory-mapped file of framed records, shared by
// the write-ahead logs of the memtables (".mem") and the value log
// (".vlog"). This file is the single definition of that framing.
//
// File layout (integers big-endian):
//
//   0           8                20
//   +-----------+----------------+----------+----------+-- ...
//   | key id    | base IV        | record   | record   |
//   | u64       | 12 bytes       |          |          |
//   +-----------+----------------+----------+----------+-- ...
//
//   key id:   the data key that encrypts the records; 0 = not encrypted.
//   base IV:  random, written even when the file is not encrypted.
//
// Record layout:
//
//   +---------------------+-----------+-------------+-----------+
//   | header (5..22)      | key       | value       | CRC-32C   |
//   | meta, userMeta,     | klen      | vlen        | u32 of    |
//   | klen, vlen,         |           |             | header,   |
//   | expiresAt (varints) |           |             | key, value|
//   +---------------------+-----------+-------------+-----------+
//
// With a data key, key and value are encrypted together as one stream with
// AES-CTR; the 16-byte initial counter block is the base IV followed by the
// record's start offset as a big-endian u32 (a concatenation: the same
// block decrypts a value-log read at that offset). The header is never
// encrypted; the checksum covers the bytes as stored.
//
// After the last record the next maxHeaderSize bytes are zero (every append
// zeroes them, and a new file is all zeros): no record there verifies, so a
// reader stops at the end of the data without a length field.
//
// Thread safety: appends (writeEntry, writeRecord) come from one writing
// task only, so writeAt needs no lock. `size` is atomic. `lock` is taken
// exclusively by whatever moves or drops the mapping (doneWriting, a
// value-log rotation, delete, close) and shared by value-log readers, which
// read the mapping directly. iterate runs before the file is shared (replay)
// or on a file no longer appended to.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fendra/entry.h"
#include "fendra/key_registry.h"
#include "fendra/log_header.h"
#include "fendra/options.h"
#include "fendra/value_pointer.h"
#include "fendra/y/mmap_file.h"
#include "fendra/y/mutex.h"
#include "fendra/errors.h"
#include "fendra/y/status.h"

namespace fendra {

// --- file format ---
inline constexpr size_t logKeyIDSize = 8;
inline constexpr size_t logBaseIVSize = 12;
// Offset of the first record.
inline constexpr uint32_t vlogHeaderSize = logKeyIDSize + logBaseIVSize;
inline constexpr size_t logCrcSize = 4;
// A record claiming a longer key is garbage (keys are at most 65000 bytes
// plus the version): reading stops there.
inline constexpr uint32_t maxLogKeySize = 1 << 16;
static_assert(vlogHeaderSize == 20);

// The id of a log file's name without its extension (".mem", ".vlog"):
// decimal digits only, within 32 bits.
bool parseLogFid(std::string_view stem, uint32_t* fid);


class logFile;

// What a log file uses of the options.
struct logFileSettings {
  // doneWriting syncs the file before it cuts it.
  bool SyncWrites = false;
  // The file is only read: cutting it is a fatal error.
  bool ReadOnly = false;

  static logFileSettings From(const Options& opt) {
    return {.SyncWrites = opt.SyncWrites, .ReadOnly = opt.ReadOnly};
  }
};

// Called by iterate for each accepted record, with its location.
using logEntryFn = std::function<Status(const Entry&, const valuePointer&)>;

// A reader over a record that counts the bytes read through it and keeps a
// running CRC-32C of them: the header decodes through it, so its bytes
// enter the record checksum.
class hashReader final : public ByteReader {
 public:
  explicit hashReader(y::MmapReader* r) : r_(r) {}
  Status ReadByte(uint8_t* out) override;
  Status Read(char* buf, size_t n) override;
  // n bytes as a view of the mapping, counted and hashed.
  StatusOr<std::string_view> View(size_t n);
  size_t consumed() const override { return count_; }
  uint32_t Sum32() const { return crc_; }

 private:
  y::MmapReader* r_;
  size_t count_ = 0;
  uint32_t crc_ = 0;
};

// Reads records one by one, checking each; knows the file for decryption.
struct safeRead {
  uint32_t recordOffset = 0;
  const logFile* lf = nullptr;

  // The record at recordOffset (which r is positioned at). errTruncate for
  // a record that does not verify or does not fit; an error Is(ErrEOF) at
  // the end of the data; another error (a header varint that overflows)
  // otherwise. Does not advance recordOffset.
  StatusOr<fendra::Entry> Entry(y::MmapReader& r) const;
};

class logFile {
 public:
  // REQUIRES: registry outlives the file.
  logFile(uint32_t fid, std::string path, KeyRegistry* registry, logFileSettings settings)
      : path(std::move(path)), fid(fid), registry(registry), settings(settings) {}
  logFile(const logFile&) = delete;
  logFile& operator=(const logFile&) = delete;

  // Maps the file with the open(2) flags. A new (or empty) file is created
  // at fsize bytes and given its header (bootstrap); returns true then. On a
  // failure after creation the file is removed again.
  StatusOr<bool> open(int flags, int64_t fsize);
  // Writes the header of a new file: the latest data key's id, a fresh base IV.
  Status bootstrap();

  // Appends to buf the record of e as it is stored at offset; returns its length.
  StatusOr<uint32_t> encodeEntry(std::string* buf, const Entry& e, uint32_t offset) const;
  // The same for a record given by its parts.
  StatusOr<uint32_t> encodeRecord(std::string* buf, const header& h, std::string_view key,
                                  std::string_view value, uint32_t offset) const;
  // Encodes e at writeAt (buf is scratch space) and copies it into the
  // mapping; writeAt moves past it and the next 22 bytes are zeroed.
  // The record must fit the mapping (fatal otherwise).
  Status writeEntry(std::string* buf, const Entry& e);
  Status writeRecord(std::string* buf, const header& h, std::string_view key,
                     std::string_view value);

  // Reads the records from offset (0 means the first) and calls fn for each
  // accepted one: plain records at once, a transaction's records once its
  // finish marker verifies (the marker itself is not passed on). Stops
  // without error at the end of the data, at a record that does not verify
  // and at an unfinished or interrupted transaction. Returns the offset just
  // past the last accepted record (or finish marker).
  StatusOr<uint32_t> iterate(uint32_t offset, const logEntryFn& fn) const;

  // Makes the file end bytes long. REQUIRES: not read-only; lock held
  // exclusively or the file not shared.
  Status Truncate(int64_t end);
  // Finishes a file that takes no more appends: synced when SyncWrites is
  // set, then cut to offset under the exclusive lock.
  Status doneWriting(uint32_t offset);
  // Syncs the whole mapping.
  Status Sync() { return mf.Sync(); }

  // The initial counter block of the record at offset.
  std::array<char, 16> generateIV(uint32_t offset) const;
  // Decrypts (or encrypts: the same) the key and value bytes of the record
  // at offset. REQUIRES: dataKey.
  StatusOr<std::string> decryptKV(std::string_view buf, uint32_t offset) const;
  uint64_t keyID() const { return dataKey ? dataKey->key_id() : 0; }

  y::MmapFile mf;
  const std::string path;
  // Exclusive: moving or dropping the mapping. Shared: reading it directly.
  SharedMutex lock;
  const uint32_t fid;
  // Logical size of the file. Acquire/release: a value-log reader that
  // sees a size also sees the record bytes copied before it was stored.
  std::atomic<uint32_t> size{0};
  DataKeyPtr dataKey;
  std::array<char, logBaseIVSize> baseIV{};
  KeyRegistry* const registry;
  // Offset of the next append; the writing task's alone.
  uint32_t writeAt = vlogHeaderSize;
  const logFileSettings settings;

 private:
  // Copies an encoded record into the mapping at writeAt.
  void copyIn(std::string_view record);
};

}  // namespace fendra
