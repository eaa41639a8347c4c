// Well-known errors of the engine core, compared by identity with Is().
// (The shared layer's own are in fendra/y/errors.h.)
#pragma once

#include "fendra/y/status.h"

namespace fendra {

// A write-ahead log has a damaged or unfinished tail that only a read-write
// open may cut off.
inline const Status ErrTruncateNeeded =
    Status::Sentinel("Log truncate required to run DB. This might result in data loss");

// Transactions and reads.
inline const Status ErrReadOnlyTxn =
    Status::Sentinel("No sets or deletes are allowed in a read-only transaction");
inline const Status ErrDiscardedTxn =
    Status::Sentinel("This transaction has been discarded. Create a new one");
inline const Status ErrEmptyKey = Status::Sentinel("Key cannot be empty");
inline const Status ErrInvalidKey = Status::Sentinel("Key is using a reserved !fendra! prefix");
inline const Status ErrBannedKey = Status::Sentinel("Key is using the banned prefix");
inline const Status ErrConflict = Status::Sentinel("Transaction Conflict. Please retry");
inline const Status ErrKeyNotFound = Status::Sentinel("Key not found");

}  // namespace fendra
