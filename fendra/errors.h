// The engine core's well-known errors, all in one place, compared by
// identity with Is(). (The toolkit's own are in fendra/y/errors.h.) Texts
// are fixed: callers and tests match on them.
#pragma once

#include "fendra/y/errors.h"
#include "fendra/y/status.h"

namespace fendra {

// --- opening and the write-ahead logs ---

// A write-ahead log has a damaged or unfinished tail that only a read-write
// open may cut off.
inline const Status ErrTruncateNeeded =
    Status::Sentinel("Log truncate required to run DB. This might result in data loss");
// Reading a log reached a torn or garbage tail: stop there, no error.
inline const Status errTruncate = Status::Sentinel("Do truncate");
// A record header that no writer can produce.
inline const Status errVarintOverflow = Status::Sentinel("varint overflows a 64-bit integer");
inline const Status errLengthOverflow = Status::Sentinel("header length overflows 32 bits");

// --- the key registry ---

inline const Status ErrEncryptionKeyMismatch = Status::Sentinel("Encryption key mismatch");
inline const Status ErrInvalidDataKeyID = Status::Sentinel("Invalid datakey id");
inline const Status ErrInvalidEncryptionKey =
    Status::Sentinel("Encryption key's length should beeither 16, 24, or 32 bytes");

// --- the write pipeline ---

inline const Status ErrBlockedWrites =
    Status::Sentinel("Writes are blocked, possibly due to DropAll or Close");
inline const Status ErrTxnTooBig = Status::Sentinel("Txn is too big to fit into one request");
inline const Status ErrDBClosed = Status::Sentinel("DB Closed");
// The memtable is full and the flush queue too: the writer tries again.
inline const Status errNoRoom = Status::Sentinel("No room for write");

// --- value-log collection ---

inline const Status ErrGCInMemoryMode =
    Status::Sentinel("Cannot run value log GC when DB is opened in InMemory mode");
// Collection moves values and deletes files: a read-only database never
// collects.
inline const Status ErrGCReadOnlyMode =
    Status::Sentinel("Cannot run value log GC when DB is opened in ReadOnly mode");
inline const Status ErrInvalidRequest = Status::Sentinel("Invalid request");
inline const Status ErrRejected = Status::Sentinel("Value log GC request rejected");
inline const Status ErrNoRewrite =
    Status::Sentinel("Value log GC attempt didn't result in any cleanup");
// A value pointer names a value-log file that is not (or no longer) there.
inline const Status errVlogFileGone = Status::Sentinel("value log file not found");

// --- transactions and reads ---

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
