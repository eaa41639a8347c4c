// Options: every tunable of the engine, in one plain value record.
//
// DefaultOptions(path) gives the values the collector runs with;
// checkAndSetOptions checks them and derives the batch limits at the start
// of Open. Options are copied when passed and never shared between
// databases (the Logger they point to may be shared: it is thread-safe).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fendra/logger.h"
#include "fendra/options/compression_checksum.h"
#include "fendra/y/fs.h"
#include "fendra/y/status.h"

namespace fendra {

struct Options {
  // --- public ---

  // Directory of the LSM files: MANIFEST, KEYREGISTRY, memtable logs, tables, LOCK.
  // Must be empty when InMemory.
  std::string Dir;
  // Directory of the value log and the discard statistics. Empty when InMemory.
  std::string ValueDir;
  // Sync log files after each group of writes: durable, slower. Off in memory mode.
  bool SyncWrites = false;
  // Versions of a key that compaction keeps.
  int NumVersionsToKeep = 1;
  // Open without writing: shared lock, no memtable, no compaction, no flush.
  bool ReadOnly = false;
  // Receiver of all engine diagnostics; null silences them.
  std::shared_ptr<fendra::Logger> Logger;
  // The file system under every file and directory operation of the
  // database; null means the process default (y::DefaultFileSystem(), the
  // real one unless a program changed it). Tests put a fault-injecting one
  // here. Use fs() to read it.
  std::shared_ptr<y::FileSystem> FileSystem;
  // Compression of table blocks.
  options::CompressionType Compression = options::CompressionType::Snappy;
  // Keep everything in memory: no directories, files or lock.
  bool InMemory = false;
  // Update the process-wide metrics and per-table counters.
  bool MetricsEnabled = true;
  // Parallel tasks of streaming export and backup.
  int NumGoroutines = 8;
  // Arena size of one memtable; basis of the batch limits.
  int64_t MemTableSize = 64 << 20;
  // Target table size at the base level.
  int64_t BaseTableSize = 2 << 20;
  // Target total size of the base level.
  int64_t BaseLevelSize = 10 << 20;
  // Ratio of target sizes of consecutive levels.
  int LevelSizeMultiplier = 10;
  // Ratio of target table sizes of consecutive levels (no builder).
  int TableSizeMultiplier = 2;
  // Levels, level 0 included.
  int MaxLevels = 7;
  // Percentile of value sizes for the dynamic value threshold; 0 = off. In [0, 1].
  double VLogPercentile = 0.0;
  // Values this long or longer go to the value log. At most 1 MiB and maxBatchSize.
  int64_t ValueThreshold = 1 << 20;
  // Full memtables that may wait for flush before writes wait.
  int NumMemtables = 5;
  // Target size of a table data block.
  int BlockSize = 4096;
  // False-positive rate of each table's bloom filter (0.01: 7 bits a key).
  double BloomFalsePositive = 0.01;
  // Budget of the block cache; 0 = none (then no compression or encryption).
  int64_t BlockCacheSize = 256 << 20;
  // Budget of the cache of decrypted table indexes; needed with encryption.
  int64_t IndexCacheSize = 0;
  // Level-0 tables at which level 0 is due for compaction.
  int NumLevelZeroTables = 5;
  // Level-0 tables at which memtable flushes wait for compaction.
  int NumLevelZeroTablesStall = 15;
  // Size at which a value log file is closed. In [1 MiB, 2 GiB).
  int64_t ValueLogFileSize = (1LL << 30) - 1;
  // Entries at which a value log file is closed.
  uint32_t ValueLogMaxEntries = 1000000;
  // Compaction tasks; 0 = none, 1 is refused.
  int NumCompactors = 4;
  // Compact level 0 away at close (never when ReadOnly).
  bool CompactL0OnClose = false;
  // Let compactor 2 also compact the last level onto itself now and then (no builder).
  bool LmaxCompaction = false;
  // Zstandard level when Compression is ZSTD.
  int ZSTDCompressionLevel = 1;
  // Verify each value read from the value log.
  bool VerifyValueChecksum = false;
  // Master key of the data-key registry: empty, or 16, 24 or 32 bytes. Never logged.
  std::string EncryptionKey;
  // Age after which a new data key is generated.
  std::chrono::nanoseconds EncryptionKeyRotationDuration = std::chrono::hours(24 * 10);
  // Skip the directory lock.
  bool BypassLockGuard = false;
  // When table checksums are verified.
  options::ChecksumVerificationMode ChecksumVerificationMode =
      options::ChecksumVerificationMode::NoVerification;
  // Update transactions track reads and check conflicts at commit.
  bool DetectConflicts = true;
  // Byte position of an 8-byte namespace in keys; -1 = no namespaces.
  int NamespaceOffset = -1;
  // The caller's own format number, kept in the manifest header.
  uint16_t ExternalMagicVersion = 0;

  // --- internal: set by the engine ---

  bool managedTxns = false;
  int64_t maxBatchCount = 0;     // derived: maxBatchSize / 96
  int64_t maxBatchSize = 0;      // derived: 15% of MemTableSize
  double maxValueThreshold = 0;  // derived: min(1 MiB, maxBatchSize)

  // --- builders: each returns a copy with one field replaced, unchecked ---
  Options WithDir(std::string v) const;
  Options WithValueDir(std::string v) const;
  Options WithSyncWrites(bool v) const;
  Options WithNumVersionsToKeep(int v) const;
  Options WithNumGoroutines(int v) const;
  Options WithReadOnly(bool v) const;
  Options WithMetricsEnabled(bool v) const;
  Options WithLogger(std::shared_ptr<fendra::Logger> v) const;
  Options WithFileSystem(std::shared_ptr<y::FileSystem> v) const;
  Options WithLoggingLevel(loggingLevel level) const;
  Options WithBaseTableSize(int64_t v) const;
  Options WithLevelSizeMultiplier(int v) const;
  Options WithMaxLevels(int v) const;
  Options WithValueThreshold(int64_t v) const;
  Options WithVLogPercentile(double v) const;
  Options WithNumMemtables(int v) const;
  Options WithMemTableSize(int64_t v) const;
  Options WithBloomFalsePositive(double v) const;
  Options WithBlockSize(int v) const;
  Options WithNumLevelZeroTables(int v) const;
  Options WithNumLevelZeroTablesStall(int v) const;
  Options WithBaseLevelSize(int64_t v) const;
  Options WithValueLogFileSize(int64_t v) const;
  Options WithValueLogMaxEntries(uint32_t v) const;
  Options WithNumCompactors(int v) const;
  Options WithCompactL0OnClose(bool v) const;
  Options WithEncryptionKey(std::string v) const;
  Options WithEncryptionKeyRotationDuration(std::chrono::nanoseconds v) const;
  Options WithCompression(options::CompressionType v) const;
  Options WithVerifyValueChecksum(bool v) const;
  Options WithChecksumVerificationMode(options::ChecksumVerificationMode v) const;
  Options WithBlockCacheSize(int64_t v) const;
  Options WithInMemory(bool v) const;
  Options WithZSTDCompressionLevel(int v) const;
  Options WithBypassLockGuard(bool v) const;
  Options WithIndexCacheSize(int64_t v) const;
  Options WithDetectConflicts(bool v) const;
  Options WithNamespaceOffset(int v) const;
  Options WithExternalMagic(uint16_t v) const;

  // Fills public fields from "name=value; name=value" (names are the field
  // names in lower case); names not given keep their current values.
  // EncryptionKey is never echoed in an error.
  StatusOr<Options> FromSuperFlag(std::string_view text) const;

  // The file system to use: FileSystem, or the process default.
  y::FileSystem* fs() const { return FileSystem ? FileSystem.get() : y::DefaultFileSystem(); }

  // Logging through Logger; nothing when it is null.
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (Logger) Logger->Errorf(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warningf(fmt::format_string<Args...> f, Args&&... args) const {
    if (Logger) Logger->Warningf(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    if (Logger) Logger->Infof(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    if (Logger && Logger->DebugEnabled()) {
      Logger->Debugf(fmt::format(f, std::forward<Args>(args)...));
    }
  }
};

// The largest size of one skiplist node; the unit of maxBatchCount.
inline constexpr int64_t kMaxNodeSizeForBatch = 96;
// The hard upper limit of ValueThreshold.
inline constexpr int64_t maxValueThresholdLimit = 1 << 20;

Options DefaultOptions(std::string path);

// Checks and completes opt in place (derived limits; CompactL0OnClose off
// when ReadOnly). The first failing check is returned.
Status checkAndSetOptions(Options& opt);

}  // namespace fendra
