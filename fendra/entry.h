// Entry: one key/value to write, and one record read back from a log.
//
// The value threshold is captured on first measurement (valThreshold 0 means
// "not yet"), so the size estimate made when a transaction admits the entry
// and the inline-or-value-log decision made when it is written agree even if
// the database's threshold moves in between.
//
// Not thread-safe: an entry belongs to one transaction or request at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "fendra/meta.h"
#include "fendra/value_pointer.h"

namespace fendra {

// The bytes a key/value of these lengths takes in the LSM tree under a
// captured threshold: key + value + 2 inline, key + 12 + 2 with a value
// pointer. For callers that measure without building an Entry.
inline int64_t estimateEntrySize(size_t keyLen, size_t valueLen, int64_t threshold) {
  int64_t k = static_cast<int64_t>(keyLen);
  if (static_cast<int64_t>(valueLen) < threshold) return k + static_cast<int64_t>(valueLen) + 2;
  return k + static_cast<int64_t>(vptrSize) + 2;
}

struct Entry {
  std::string Key;  // user key; the versioned key once committed or read back
  std::string Value;
  uint64_t ExpiresAt = 0;  // Unix seconds; 0 = never
  uint64_t version = 0;    // commit timestamp; 0 = not yet assigned
  uint32_t offset = 0;     // offset of the record in its log file (read back)
  uint8_t UserMeta = 0;
  uint8_t meta = 0;
  int64_t hlen = 0;          // encoded header length (read back)
  int64_t valThreshold = 0;  // captured value threshold; 0 = not yet

  // Sets UserMeta (the user's byte, despite the name).
  Entry& WithMeta(uint8_t m) {
    UserMeta = m;
    return *this;
  }
  // Assigns (not ors) bitDiscardEarlierVersions.
  Entry& WithDiscard() {
    meta = bitDiscardEarlierVersions;
    return *this;
  }
  Entry& WithTTL(std::chrono::seconds d) {
    auto now = std::chrono::system_clock::now() + d;
    ExpiresAt = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    return *this;
  }

  bool isZero() const { return Key.empty(); }

  // Captures threshold if none is captured yet; true when the value stays
  // inline (strictly shorter than the captured threshold).
  bool skipVlogAndSetThreshold(int64_t threshold) {
    if (valThreshold == 0) valThreshold = threshold;
    return static_cast<int64_t>(Value.size()) < valThreshold;
  }

  // Captures as above; the bytes the entry takes in the LSM tree:
  // key + value + 2 inline, key + 12 + 2 with a value pointer.
  int64_t estimateSizeAndSetThreshold(int64_t threshold) {
    skipVlogAndSetThreshold(threshold);
    return estimateEntrySize(Key.size(), Value.size(), valThreshold);
  }
};

inline Entry NewEntry(std::string key, std::string value) {
  Entry e;
  e.Key = std::move(key);
  e.Value = std::move(value);
  return e;
}

}  // namespace fendra
