// The engine's meta bits and reserved internal keys.
//
// Meta bits are persisted in every log record and table entry: never
// renumber them. Bits 0x10 and 0x20 carry no meaning.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

namespace fendra {

inline constexpr uint8_t bitDelete = 0x01;                  // tombstone
inline constexpr uint8_t bitValuePointer = 0x02;            // value holds a valuePointer
inline constexpr uint8_t bitDiscardEarlierVersions = 0x04;  // older versions may be dropped
inline constexpr uint8_t bitMergeEntry = 0x08;              // merge operand; never dropped by count
inline constexpr uint8_t bitTxn = 0x40;     // part of a transaction with a finish marker
inline constexpr uint8_t bitFinTxn = 0x80;  // the transaction-finish marker

// User keys with this prefix belong to the engine; user writes of them are refused.
inline constexpr std::string_view fendraPrefix = "!fendra!";
// User key of the transaction-finish marker.
inline constexpr std::string_view txnKey = "!fendra!txn";
// Prefix of the keys that record banned namespaces.
inline constexpr std::string_view bannedNsKey = "!fendra!banned";

// Deleted, or expired at the current Unix second.
inline bool isDeletedOrExpired(uint8_t meta, uint64_t expiresAt) {
  if (meta & bitDelete) return true;
  if (expiresAt == 0) return false;
  return static_cast<uint64_t>(std::time(nullptr)) >= expiresAt;
}

}  // namespace fendra
