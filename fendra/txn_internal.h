// What the engine's own layers use of a transaction's machinery: the size
// error text, the callback of an asynchronous commit, and the pending
// writes as an internal iterator.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/entry.h"
#include "fendra/txn.h"
#include "fendra/y/iterator.h"
#include "fendra/y/status.h"

namespace fendra {

// "%s with size %d exceeded %d limit. %s:\n%s", ending in a hex dump of the
// first 1024 bytes.
Status exceedsSize(std::string_view prefix, int64_t max, std::string_view bytes);

// What a CommitWith task needs: the wait function (may be null), the
// caller's callback and an error that is already known (may be OK).
struct txnCb {
  std::function<Status()> commit;
  std::function<void(Status)> user;
  Status err;
};
void runTxnCallback(txnCb* cb);

// The pending writes of an update transaction as an internal iterator:
// versioned keys at the read timestamp, sorted by user key. Holds pointers
// into the transaction, which must outlive it and stay unchanged.
class pendingWritesIterator final : public y::Iterator {
 public:
  pendingWritesIterator(std::vector<const Entry*> entries, uint64_t readTs, bool reversed)
      : entries(std::move(entries)), readTs(readTs), reversed(reversed) {}

  void Next() override { ++nextIdx; }
  void Rewind() override { nextIdx = 0; }
  void Seek(std::string_view key) override;
  // A fresh versioned key (entry key, readTs), valid until the next call.
  std::string_view Key() const override;
  y::ValueStruct Value() const override;
  bool Valid() const override { return nextIdx < entries.size(); }
  Status status() const override { return OkStatus(); }
  Status Close() override { return OkStatus(); }

 private:
  std::vector<const Entry*> entries;
  size_t nextIdx = 0;
  uint64_t readTs;
  bool reversed;
  mutable std::string key_;
};

}  // namespace fendra
