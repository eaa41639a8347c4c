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
// Thread safety: appends (writeEntry, writeRecord, appendAt) come from one
// writing task only, so the append offset needs no lock. The size is
// atomic. The mapping's lock is taken exclusively by whatever moves or
// drops the mapping (doneWriting, growth in appendAt, remove, close) and
// shared by value-log readers, which read the mapping directly. iterate
// runs before the file is shared (replay) or on a file no longer appended
// to. The state is private; tests reach it through logFileTestPeer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fendra/entry.h"
#include "fendra/errors.h"
#include "fendra/key_registry.h"
#include "fendra/log_header.h"
#include "fendra/options.h"
#include "fendra/value_pointer.h"
#include "fendra/y/mmap_file.h"
#include "fendra/y/mutex.h"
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
  // Where the file lives; outlives the file.
  y::FileSystem* fs = y::DefaultFileSystem();

  static logFileSettings From(const Options& opt) {
    return {.SyncWrites = opt.SyncWrites, .ReadOnly = opt.ReadOnly, .fs = opt.fs()};
  }
};

// Called by iterate for each accepted record, with its location.
using logEntryFn = std::function<Status(const Entry&, const valuePointer&)>;
// Whether a record read back from a log may count. Empty: every record.
using recordCheckFn = std::function<bool(const Entry&)>;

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
      : path_(std::move(path)), fid_(fid), registry_(registry), settings_(settings) {}
  logFile(const logFile&) = delete;
  logFile& operator=(const logFile&) = delete;

  uint32_t fid() const { return fid_; }
  const std::string& path() const { return path_; }
  // The logical size: the mapping's length, or for a value-log file the
  // end of what was appended. Acquire: a value-log reader that sees a size
  // also sees the record bytes copied before it was stored.
  uint32_t size() const { return size_.load(std::memory_order_acquire); }
  // Offset of the next append; the writing task's alone.
  uint32_t writeOffset() const { return writeAt_; }

  // Maps the file with the open(2) flags. A new (or empty) file is created
  // at fsize bytes, the blocks of its first allocate bytes are allocated
  // (everything written through the mapping must lie there: a full disk is
  // then an error here, not a signal later), and it is given its header
  // (bootstrap); returns true then. On a failure after creation the file is
  // removed again.
  StatusOr<bool> open(int flags, int64_t fsize, int64_t allocate);

  // Appends to buf the record of e as it is stored at offset; returns its length.
  StatusOr<uint32_t> encodeEntry(std::string* buf, const Entry& e, uint32_t offset) const;
  // The same for a record given by its parts.
  StatusOr<uint32_t> encodeRecord(std::string* buf, const header& h, std::string_view key,
                                  std::string_view value, uint32_t offset) const;
  // Encodes e at the append offset (buf is scratch space) and copies it into
  // the mapping; the append offset moves past it and the next 22 bytes are
  // zeroed. The record must fit the mapping (fatal otherwise).
  Status writeEntry(std::string* buf, const Entry& e);
  Status writeRecord(std::string* buf, const header& h, std::string_view key,
                     std::string_view value);
  // Writes an encoded record at offset, followed by the zeros that end
  // reading (bytes holds the record and then maxHeaderSize zero bytes; the
  // zeros overwrite whatever a failed earlier append left there), through
  // the descriptor rather than by a copy into the mapping (the pages are filled by the write
  // instead of being zeroed by a fault first; the mapping shows the bytes all the same). A record
  // ending past the mapping grows it first, under the exclusive lock, so the remap waits for
  // readers of the mapping. Then the append offset and the size move to the record's end.
  Status appendAt(std::string_view bytes, uint32_t offset);
  // Appends continue at offset (replay found the data to end there).
  void resumeAt(uint32_t offset) { writeAt_ = offset; }
  // The size becomes the append offset: a new value-log file, whose
  // readers must see its logical end, not the mapping's.
  void sizeToAppendOffset() { size_.store(writeAt_, std::memory_order_release); }

  // Reads the records from offset (0 means the first) and calls fn for each
  // accepted one: plain records at once, a transaction's records once its
  // finish marker verifies (the marker itself is not passed on). Stops
  // without error at the end of the data, at a record that does not verify
  // and at an unfinished or interrupted transaction. Returns the offset just
  // past the last accepted record (or finish marker). A header varint that
  // overflows is an error, unless overflowEnds: then it ends the data like
  // any other record that does not verify. A record that accept refuses
  // ends the data too, with the unfinished transaction it belongs to.
  StatusOr<uint32_t> iterate(uint32_t offset, const logEntryFn& fn, bool overflowEnds = false,
                             const recordCheckFn& accept = {}) const;

  // Makes the file end bytes long. REQUIRES: not read-only; lock held
  // exclusively or the file not shared.
  Status Truncate(int64_t end);
  // Finishes a file that takes no more appends: synced when SyncWrites is
  // set, then cut to offset under the exclusive lock.
  Status doneWriting(uint32_t offset);
  // Syncs the whole mapping.
  Status Sync() { return mf_.Sync(); }
  // Starts writing back [from, to) without waiting (see MmapFile).
  Status startWriteback(uint32_t from, uint32_t to) {
    return mf_.StartWriteback(from, int64_t{to} - from);
  }
  // Unmaps and closes the file, first cutting it to end unless end is -1;
  // waits for the readers of the mapping.
  Status close(int64_t end = -1);
  // Unmaps, truncates, closes and unlinks the file; waits for the readers
  // of the mapping. durable: the truncation is synced first (MmapFile).
  Status remove(bool durable = false);

  // --- reading the mapping directly (value-log reads) ---

  // Held shared by a reader for as long as it uses bytes of the mapping;
  // exclusively by whatever moves or drops the mapping (see remove, close,
  // doneWriting, appendAt).
  SharedMutex& mappingLock() FENDRA_RETURN_CAPABILITY(lock_) { return lock_; }
  // The whole mapping, up to the mapped length (which may exceed size()).
  std::string_view mapping() const FENDRA_REQUIRES_SHARED(lock_) { return mf_.View(); }

  // The initial counter block of the record at offset.
  std::array<char, 16> generateIV(uint32_t offset) const;
  // Decrypts (or encrypts: the same) the key and value bytes of the record
  // at offset. REQUIRES: encrypted().
  StatusOr<std::string> decryptKV(std::string_view buf, uint32_t offset) const;
  bool encrypted() const { return dataKey_ != nullptr; }
  uint64_t keyID() const { return dataKey_ ? dataKey_->key_id() : 0; }

 private:
  friend class logFileTestPeer;

  // Writes the header of a new file: the latest data key's id, a fresh base IV.
  Status bootstrap();
  // Copies an encoded record into the mapping at writeAt_.
  void copyIn(std::string_view record);
  // lock_ held exclusively for a scope, counted in exclusiveWaiters_ until
  // it is taken.
  class FENDRA_SCOPED_CAPABILITY exclusiveLock {
   public:
    explicit exclusiveLock(logFile& lf) FENDRA_ACQUIRE(lf.lock_);
    ~exclusiveLock() FENDRA_RELEASE();
    exclusiveLock(const exclusiveLock&) = delete;
    exclusiveLock& operator=(const exclusiveLock&) = delete;

   private:
    logFile& lf_;
  };

  y::MmapFile mf_;
  const std::string path_;
  // Exclusive: moving or dropping the mapping. Shared: reading it directly.
  SharedMutex lock_;
  // Callers of lockExclusive that do not hold lock_ yet: a test's way to
  // see that a remap or deletion waits for a reader. Relaxed: a count.
  std::atomic<int32_t> exclusiveWaiters_{0};
  const uint32_t fid_;
  std::atomic<uint32_t> size_{0};
  DataKeyPtr dataKey_;
  std::array<char, logBaseIVSize> baseIV_{};
  KeyRegistry* const registry_;
  uint32_t writeAt_ = vlogHeaderSize;
  const logFileSettings settings_;
};

}  // namespace fendra
