// The tests' window on a transaction's private state.
#pragma once

#include <cstdint>
#include <memory>

#include "fendra/txn_internal.h"

namespace fendra {

class txnTestPeer {
 public:
  static std::unique_ptr<pendingWritesIterator> pendingWrites(Txn& t, bool reversed) {
    return t.newPendingWritesIterator(reversed);
  }
  static void setOpenIterators(Txn& t, int32_t n) { t.numIterators = n; }
};

}  // namespace fendra
