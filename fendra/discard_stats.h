// discardStats: how many bytes of each value-log file are garbage.
//
// Compaction reports, per value-log file, the bytes of the records whose
// last reference it dropped; collection picks the file with the most. The
// counts persist in the memory-mapped file "DISCARD" in Options.ValueDir.
//
// File format: an array of 16-byte slots, no header (integers big-endian):
//
//   0            8                16
//   +------------+----------------+
//   | fid  u64   | discarded u64  |   slot 0
//   +------------+----------------+
//   | ...                         |
//
// Invariants: slots [0, nextEmptySlot) hold one entry per file id, sorted by
// id; the slot at nextEmptySlot is all zero (id 0 ends the list: value-log
// ids start at 1); the length is a multiple of 16. A new file is 1048576
// bytes (65536 slots) and doubles whenever the slot after the last entry
// would fall outside it. Slots are never removed; a count is reset to 0.
//
// Read-only opens never write: the file (if any) is copied into memory and
// updates change only that copy; a missing file gives empty statistics.
//
// Thread-safe: every method takes mu_, which guards the mapping and
// nextEmptySlot; for its place among the engine's locks see
// fendra/lock_order.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendra/logger.h"
#include "fendra/options.h"
#include "fendra/y/mmap_file.h"
#include "fendra/y/mutex.h"
#include "fendra/y/status.h"

namespace fendra {

// --- file format ---
inline constexpr std::string_view discardFname = "DISCARD";
inline constexpr int64_t discardSlotSize = 16;
inline constexpr int64_t discardFileInitialSize = 1 << 20;
static_assert(discardFileInitialSize % discardSlotSize == 0);

// What the discard statistics use of the options.
struct discardStatsSettings {
  std::string ValueDir;   // where DISCARD lives
  bool ReadOnly = false;  // the statistics change only in memory
  logHandle log;
  y::FileSystem* fs = y::DefaultFileSystem();  // where DISCARD lives; outlives the statistics

  static discardStatsSettings From(const Options& opt) {
    return {.ValueDir = opt.ValueDir,
            .ReadOnly = opt.ReadOnly,
            .log = logHandle(opt.Logger),
            .fs = opt.fs()};
  }
};

class discardStats {
 public:
  discardStats(const discardStats&) = delete;
  discardStats& operator=(const discardStats&) = delete;

  // Opens or creates ValueDir/DISCARD (see the header comment for read-only
  // opens). A file damaged so that no slot is free (a length not a multiple
  // of 16, or every slot used) is extended to restore the invariants.
  static StatusOr<std::unique_ptr<discardStats>> InitDiscardStats(
      const discardStatsSettings& settings);

  // Applies discard to the count of fid and returns the count after it:
  //   fid present: 0 leaves it, < 0 resets it to 0, > 0 adds to it;
  //   fid absent:  <= 0 changes nothing (returns 0), > 0 adds a slot.
  int64_t Update(uint32_t fid, int64_t discard) FENDRA_EXCLUDES(mu_);

  // The file with the largest count and that count; the smallest id wins a
  // tie; (0, 0) when no count is above 0. Files in skip are passed over
  // (their counts stay).
  std::pair<uint32_t, int64_t> MaxDiscard(const std::vector<uint32_t>& skip = {})
      FENDRA_EXCLUDES(mu_);

  // Syncs and closes the file, leaving it at its length.
  Status Close() FENDRA_EXCLUDES(mu_);

  int64_t nextEmptySlot() FENDRA_EXCLUDES(mu_);
  // The length of the statistics (the file's, or the in-memory copy's).
  int64_t size() FENDRA_EXCLUDES(mu_);

 private:
  discardStats(logHandle log, y::MmapFile mf) : log_(std::move(log)), mf_(std::move(mf)) {}

  int64_t maxSlot() const FENDRA_REQUIRES(mu_) {
    return static_cast<int64_t>(mf_.Size()) / discardSlotSize;
  }
  uint64_t get(int64_t offset) const FENDRA_REQUIRES(mu_);
  void set(int64_t offset, uint64_t v) FENDRA_REQUIRES(mu_);
  void zeroOut() FENDRA_REQUIRES(mu_);
  // Makes room for one more used slot (a free slot after it); false when
  // the file could not be extended.
  bool ensureRoom() FENDRA_REQUIRES(mu_);
  void sortSlots() FENDRA_REQUIRES(mu_);

  const logHandle log_;
  Mutex mu_;
  y::MmapFile mf_ FENDRA_GUARDED_BY(mu_);
  int64_t nextEmptySlot_ FENDRA_GUARDED_BY(mu_) = 0;
};

}  // namespace fendra
