// The engine's lock order, written once.
//
// A thread that holds a lock of a row may take a lock of a later row, never
// one of an earlier row; locks of one row are not held together unless the
// row says how. Every lock is one of the annotated wrappers of
// fendra/y/mutex.h, and clang's thread-safety analysis checks on every
// `make test` that each guarded field is touched under its lock; where both
// locks live in one class the order is also declared on the members
// (FENDRA_ACQUIRED_BEFORE).
//
//  1. WriteBatch::mu, then WriteBatch::errMu. A batch commits its full
//     transaction with mu held, so rows 2 and 3 are taken inside it.
//  2. oracle::writeChLock, then oracle::mu, then the committing
//     transaction's Txn::readsLock (the conflict check). A commit holds
//     writeChLock from taking its timestamp until its request is queued,
//     so requests reach the queue in timestamp order.
//  3. writeQueue::mu_: the write queue and the writing role.
//  4. DB::lock (shared): the mutable memtable and the list of immutable
//     ones. Held only to read or switch them and to take handles; never
//     while writing, flushing or reading a table.
//  5. lockedKeys::mu: the banned namespaces. Taken alone.
//  6. levelHandler::roomMu_ (level 0's stall), then the level locks:
//     levelHandler::mu_ of the level being compacted (thisLevel), then of
//     the next level (nextLevel), then compactStatus::mu_. A level lock is
//     never taken twice by one thread, not even shared (a second shared
//     lock could wait behind a queued writer while the first is held): the
//     last level and level 0 merging into itself take their one lock once.
//     Level lists are changed under one level's exclusive lock at a time.
//  7. manifestFile::appendLock: appends and rewrites of the manifest. Taken
//     with no level lock held.
//  8. valueLog::filesLock_, then a logFile::lock_, then discardStats::mu_.
//     No one waits for a file's lock exclusively while holding filesLock_,
//     so a reader that holds a value and reads another never deadlocks
//     with a deletion.
//  9. KeyRegistry::mu_: data keys. Taken alone, also from inside row 8
//     (a new file asks for the latest key before it is shared).
// 10. publisher::mu_, then one subscriberState::mu at a time: the writer
//     copies a batch into the subscribers' buffers and never waits there.
// 11. Leaf locks of the toolkit and of small records (channels, watermark,
//     throttle, wait groups, one-shot signals, a request's completion, the
//     request pool, the value threshold, metrics maps, cache shards, the
//     allocator pool): held for a few steps and never while calling out,
//     so they may be taken under any lock above.
//
// Reference handles (fendra/y/ref.h) are released after the locks of rows 1
// and 6 are dropped: the last release of a table deletes its file, which is
// I/O and must not happen under a level lock.
#pragma once
