// Item: one version of one key, as a point read (Txn::Get) or an iterator
// hands it out.
//
// The key, version and meta data are there at once; the value is read
// lazily. A value kept inline is stored in vptr itself; a value in the value
// log has its 12-byte valuePointer in vptr and is read from the value log
// each time Value or ValueCopy asks for it, never before. A failed
// value-log read is an error for the caller, never an empty value: an empty
// value is a value someone stored.
//
// An item answered from a transaction's own pending writes, and an item an
// iterator prefetched, is `prefetched`: val and err are final and no read
// happens.
//
// Ownership: the item owns copies of its key and its stored bytes. It reads
// values through its database, which must stay open while values are read;
// the transaction it came from may be discarded first.
//
// Thread safety: one user at a time, except that prefetchValue runs in a
// task of its own while the item is counted in wg; Value and ValueCopy wait
// for it first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fendra/vlog_value.h"
#include "fendra/y/status.h"
#include "fendra/y/wait_group.h"

namespace fendra {

class dbImpl;
class Txn;

// Item::status values.
inline constexpr uint8_t prefetched = 1;

class Item {
 public:
  Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // The key itself, not a copy: an iterator refills its items as it moves.
  std::string_view Key() const { return key; }
  // A copy of the key in dst's storage.
  std::string KeyCopy(std::string dst = {}) const;
  uint64_t Version() const { return version; }

  // Calls fn (when given) with the value; the bytes are valid only during
  // the call. A failed read is returned and fn is not called.
  Status Value(const std::function<Status(std::string_view)>& fn);
  // A copy of the value in dst's storage.
  StatusOr<std::string> ValueCopy(std::string dst = {});

  bool IsDeletedOrExpired() const;
  bool DiscardEarlierVersions() const;
  // 0 without a value; key + stored bytes for an inline value; the whole
  // value-log record for a value in the value log.
  int64_t EstimatedSize() const;
  int64_t KeySize() const { return static_cast<int64_t>(key.size()); }
  // 0 without a value; the value's length inline; for a value-log value the
  // record length less the key and 18 bytes of framing.
  int64_t ValueSize() const;
  uint8_t UserMeta() const { return userMeta; }
  uint64_t ExpiresAt() const { return expiresAt; }
  // "key=%q, version=%d, meta=%x".
  std::string String() const;

  // --- internal: filled by transactions and iterators ---

  // The value bytes in *out; for a value-log value *hold keeps them valid
  // until released. A failed value-log read is logged and returned.
  Status yieldItemValue(std::string_view* out, vlogValue* hold);
  // Logs every version of the key (after a failed value-log read).
  void logVersions() const;
  // Reads the value into val (and err), then marks the item prefetched.
  // The task that runs it counts itself in wg around the call.
  void prefetchValue();
  bool hasValue() const { return meta != 0 || !vptr.empty(); }

  std::string key;   // the user key
  std::string vptr;  // the stored bytes: the value, or an encoded valuePointer
  std::string val;   // the value once prefetched; its storage is reused
  uint64_t version = 0;
  uint64_t expiresAt = 0;
  Item* next = nullptr;  // iterators' free-list link
  Txn* txn = nullptr;    // the transaction that produced the item
  dbImpl* db = nullptr;  // reads values from its value log
  Status err;            // the prefetch's outcome
  y::WaitGroup wg;       // counts a running prefetch
  uint8_t status = 0;    // 0, or prefetched
  uint8_t meta = 0;
  uint8_t userMeta = 0;
};

}  // namespace fendra
