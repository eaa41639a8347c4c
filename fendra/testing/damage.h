// Damage support shared by the damage tests and the random-damage tool: a
// database directory holding every kind of file the engine keeps, the
// structure of those files, and one open-read-close pass that sorts what it
// met into outcomes.
//
// The directory is made by MakeDamageSubject: a first session writes keys
// "t0000".. and closes (a table, a first value-log file, the manifest, the
// key registry, the discard statistics); a second session writes keys
// "m0000".., one transaction each, syncs and copies the directory while it
// is still open (a write-ahead log with one record per key plus its finish
// marker, a second value-log file), then closes. Every fourth value is large
// enough for the value log.
//
// Thread safety: the calling thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fendra/options.h"
#include "fendra/y/status.h"

namespace fendra::testutil {

// The options of the subject: small files, a 256-byte value threshold,
// 1 KiB blocks. Uncompressed without a key; Snappy with encryptionKey.
Options DamageOptions(const std::string& dir, const std::string& encryptionKey);

// One record of a log file, a manifest or a key registry: where it starts
// and how long it is (head, body and checksum together).
struct RecordSpan {
  uint32_t offset = 0;
  uint32_t len = 0;
  std::string key;  // user key of a log record; empty otherwise
};

// One data block of a table, and where its tail fields lie (absolute file
// offsets; an encrypted or compressed table has only offset and len).
struct BlockSpan {
  uint32_t offset = 0;
  uint32_t len = 0;
  uint32_t entryOffsets = 0;  // first entry offset
  uint32_t count = 0;         // the entry count
  uint32_t checksum = 0;      // the checksum record
  uint32_t checksumLen = 0;   // the checksum record's length field
};

struct DamageLayout {
  std::string encryptionKey;
  std::map<std::string, std::string> want;  // every user key and its value
  std::string memFile;                      // the write-ahead log's name
  std::vector<RecordSpan> memRecords;       // its entries, in order
  std::vector<std::string> vlogFiles;       // oldest first
  std::map<std::string, std::vector<RecordSpan>> vlogRecords;
  std::string tableFile;
  std::vector<BlockSpan> blocks;
  uint32_t indexStart = 0, indexLen = 0;  // the index
  uint64_t tableSize = 0;
  std::vector<RecordSpan> manifestRecords;
  std::vector<RecordSpan> registryRecords;
};

// Writes the subject into dir (which must not exist) and describes it.
StatusOr<DamageLayout> MakeDamageSubject(const std::string& dir, const std::string& encryptionKey);

// What an open, a read of every key (point reads and one iterator) and a
// close found.
struct DamageOutcome {
  bool opened = false;
  Status error;                      // the first open, read or close error
  std::vector<std::string> lost;     // keys not found
  std::vector<std::string> altered;  // keys read back with another value
  std::vector<std::string> extra;    // keys listed that were never written
};

// Opens dir with opt, reads every key of want and lists every key, closes.
DamageOutcome OpenAndReadAll(const Options& opt, const std::map<std::string, std::string>& want);

// Copies every file of from (but the lock file) into to, replacing to.
void CopyDir(const std::string& from, const std::string& to);

}  // namespace fendra::testutil
