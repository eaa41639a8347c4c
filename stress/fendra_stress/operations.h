// Worker: one thread's operations on the database, each judged against the
// expected state.
//
// Every operation takes the locks of the keys it touches (KeyLocks), so a
// key's write and its expected-state update happen in one order and a
// read under the lock is judged exactly. A write follows one pattern:
// ExpectedState::Begin before the database sees it, then Acknowledge when
// it returned OK, Abandon when it surely did not happen (a conflict, a
// transaction refused for its size), and nothing when its outcome is
// unknown (an error while errors are expected), so the key stays in doubt
// until the next verification.
//
// The operations: single puts (some with an expiry), deletes, deletes and
// overwrites aimed at values collection is likely moving, reads,
// read-modify-write transactions of several keys (some discarded), a
// conflict probe (a transaction reads a key, another commit changes it,
// the first must fail with ErrConflict; or the other commit changes an
// unrelated key and the first must succeed), write batches, reads at a
// snapshot taken under the locks and read after other writes, and scans
// of a group (forward or reverse, through the prefix option or by
// seeking). Purge deletes most keys of the whole space, group by group.
//
// Thread safety: one thread per Worker.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fendra/db.h"
#include "stress/fendra_stress/context.h"
#include "stress/fendra_stress/judge.h"

namespace fendra::stress {

class Worker {
 public:
  Worker(Context& ctx, DB& db, uint64_t seed) : ctx_(ctx), db_(db), rng_(seed) {}

  // One operation, picked at random from the mix.
  void RunOne();
  // Deletes about nine keys in ten, a group per write batch, until
  // stopping says to stop (each batch may wait seconds for room while
  // injected faults fail the flushes: the workload's stop must not wait
  // for every group).
  void Purge(const std::function<bool()>& stopping);

  void Put(bool withExpiry);
  void Delete();
  // Deletes (or overwrites) the key whose value-log value is oldest of
  // samples keys, while collection may be moving it.
  void ReplaceOld(int samples);
  void Read();
  void Transaction();
  void ConflictProbe();
  void Batch();
  void Snapshot();
  void ScanGroup();

 private:
  enum class Outcome { kDone, kNotDone, kUnknown };

  uint64_t Rand(uint64_t n) { return rng_() % n; }
  // A key: a hot one a third of the time, a cold one one time in a
  // hundred, else any other.
  int PickKey();
  // Whether a write that lands on key by being near others (in its group)
  // leaves it alone: cold keys, nine times in ten.
  bool SkipCold(int key);
  // n distinct keys, ascending.
  std::vector<int> PickKeys(int n);
  // The state of a new write: a value (with an expiry, sometimes) or a delete.
  KeyState NewValue(bool withExpiry);
  KeyState NewDelete();
  KeyState NewRandomWrite();

  // What a write's status says about it; a status no one expects is a
  // failure of the run.
  Outcome Classify(const Status& s, const std::string& what, bool conflictExpected = false);
  // Settles the expected state of keys written together.
  void Settle(const std::vector<int>& keys, const std::vector<KeyState>& next,
              const std::vector<WriteTicket>& tickets, Outcome o);
  // One key's write in a transaction of its own.
  void WriteOne(int key, const KeyState& next, const char* what);

  // Reads key in txn and judges it against e; false on a mismatch.
  bool ReadAndJudge(Txn& txn, int key, const Expectation& e, const char* how);
  void ReportMismatch(const char* how, int key, const Expectation& e, const Observation& o,
                      const std::string& why);
  // A read error: a failure unless errors are expected.
  void ReadError(const char* how, int key, const Status& s);
  // What the database holds of key now, for the first failure's report.
  std::function<std::string()> Diagnosis(int key);
  // Whether the database's answers are judged now.
  bool judging() const { return !ctx_.powerCut.load(std::memory_order_acquire); }

  Context& ctx_;
  DB& db_;
  std::mt19937_64 rng_;
  bool inSnapshot_ = false;
};

// Stages a write of key to s in txn (a Set with its value and expiry, or a
// Delete).
Status Stage(Txn& txn, const KeySpace& keys, int64_t threshold, int key, const KeyState& s);

// Reads key in txn: absent (ErrKeyNotFound) or what the item holds.
StatusOr<Observation> ReadKey(Txn& txn, const KeySpace& keys, int64_t threshold, int key);

}  // namespace fendra::stress
