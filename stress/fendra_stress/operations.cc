/*
 * Carries out a worker's random operations on the database and judges what comes back. A write
 * runs under its key's lock: it draws a generation, is announced with Begin, is committed, and its
 * status goes through Classify to Settle, which updates the expected state. Reads and scans are
 * compared with the expectation while the locks keep the keys still, or with one recorded when a
 * snapshot was taken. Begin has to precede the commit, so that a write cut short already stands in
 * the expected state as one in doubt.
 */
#include "stress/fendra_stress/operations.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "fendra/entry.h"
#include "fendra/errors.h"
#include "fendra/write_batch.h"
#include "stress/fendra_stress/diagnose.h"
#include "stress/fendra_stress/scan.h"

namespace fendra::stress {

namespace {

// A write to a transaction or a write batch: both take entries and deletes.
template <typename Writer>
Status StageIn(Writer& w, const KeySpace& keys, int64_t threshold, int key, const KeyState& s) {
  // A delete stores no value, so its generation cannot be read back; a live value carries its own
  // in its bytes.
  if (s.deleted) return w.Delete(keys.Key(key));
  Entry e = NewEntry(keys.Key(key), MakeValue(key, s.gen, threshold));
  e.ExpiresAt = s.expiresAt;
  return w.SetEntry(std::move(e));
}

}  // namespace

Status Stage(Txn& txn, const KeySpace& keys, int64_t threshold, int key, const KeyState& s) {
  return StageIn(txn, keys, threshold, key, s);
}

// A key that is not found is a valid observation, with present left false, and not an error. Other
// failures of Get or of reading the value are returned as a status.
StatusOr<Observation> ReadKey(Txn& txn, const KeySpace& keys, int64_t threshold, int key) {
  StatusOr<std::unique_ptr<Item>> item = txn.Get(keys.Key(key));
  if (!item.ok()) {
    if (Is(item.status(), ErrKeyNotFound)) return Observation{};
    return item.status();
  }
  return Observe(**item, threshold);
}

// ---- choosing keys and writes ----

int Worker::PickKey() {
  const uint64_t n = static_cast<uint64_t>(ctx_.keys.numKeys());
  const uint64_t r = Rand(100);
  // The division rounds up to count the multiples of 32 below n: 4000 keys have 125 hot ones, 0 to
  // 3968.
  if (r < 35) return static_cast<int>(Rand((n + 31) / 32) * 32);  // hot
  // One draw in a hundred goes to a cold key. n / 4 rounds down, so the result stays below n; with
  // 4000 keys it is one of 3, 7, up to 3999.
  if (r == 35) return static_cast<int>(Rand(n / 4) * 4 + 3);      // cold
  const int k = static_cast<int>(Rand(n));
  // A cold number leaves remainder 3 when divided by 4, so the one before it exists and is not
  // cold: 7 becomes 6. Cold keys thus come from the branch above alone.
  return ctx_.keys.cold(k) ? k - 1 : k;
}

// Lets a cold key through about one time in ten; other keys are not skipped.
bool Worker::SkipCold(int key) { return ctx_.keys.cold(key) && Rand(10) != 0; }

// The set drops duplicates and hands the keys back in ascending order. Both loops draw until
// enough distinct keys are found, so outside a group the key space must hold at least n keys that
// PickKey can return.
std::vector<int> Worker::PickKeys(int n) {
  std::set<int> keys;
  if (Rand(2) == 0) {
    // Within one group: transactions and batches over neighbours.
    const int g = static_cast<int>(Rand(static_cast<uint64_t>(ctx_.keys.numGroups())));
    const int b = ctx_.keys.groupBegin(g), e = ctx_.keys.groupEnd(g);
    // Without this cap a group smaller than n would keep the loop running forever. Callers can
    // therefore get fewer keys than they asked for.
    n = std::min(n, e - b);
    while (static_cast<int>(keys.size()) < n) {
      const int k = b + static_cast<int>(Rand(static_cast<uint64_t>(e - b)));
      if (!SkipCold(k)) keys.insert(k);
    }
  } else {
    while (static_cast<int>(keys.size()) < n) keys.insert(PickKey());
  }
  return std::vector<int>(keys.begin(), keys.end());
}

// An expiring value lives 1 to 6 seconds from now, so it can lapse while the workload still runs.
KeyState Worker::NewValue(bool withExpiry) {
  KeyState s;
  s.gen = ctx_.state.NewGen();
  s.deleted = false;
  if (withExpiry)
    s.expiresAt = static_cast<uint64_t>(UnixNow() + 1 + static_cast<int64_t>(Rand(6)));
  return s;
}

// Sets no flag, and so relies on a fresh KeyState standing for a deleted key; NewValue has to
// clear that flag.
KeyState Worker::NewDelete() {
  KeyState s;
  s.gen = ctx_.state.NewGen();
  return s;
}

// Of a hundred writes about 62 are plain values, 6 expire and 32 are deletes.
KeyState Worker::NewRandomWrite() {
  const uint64_t r = Rand(100);
  if (r < 62) return NewValue(false);
  if (r < 68) return NewValue(true);
  return NewDelete();
}

// ---- outcomes ----

Worker::Outcome Worker::Classify(const Status& s, const std::string& what, bool conflictExpected) {
  // Sorts a status by what it says about the data: done, surely not done, or unknown. A conflict
  // and a transaction that is too big are definite refusals; other errors may come after some or
  // all of the write was applied.
  if (s.ok()) return Outcome::kDone;
  if (Is(s, ErrConflict)) {
    // The keys are locked by the caller, so a conflict is a failure unless the caller announced
    // that one may come. Either way the write did not happen.
    if (!conflictExpected && judging()) {
      ctx_.report.Failf("{}: a conflict that no other commit caused: {}", what, s);
    }
    return Outcome::kNotDone;
  }
  if (Is(s, ErrTxnTooBig)) {
    ctx_.counters().tooBig.fetch_add(1, std::memory_order_relaxed);
    return Outcome::kNotDone;
  }
  ctx_.counters().uncertain.fetch_add(1, std::memory_order_relaxed);
  // The fault modes raise this flag before they inject anything, and it is read here after the
  // operation has returned, so an error caused by a fault finds it set.
  if (!ctx_.errorsExpected.load(std::memory_order_acquire)) {
    ctx_.report.Failf("{}: unexpected error: {}", what, s);
  }
  return Outcome::kUnknown;
}

// The three vectors run in parallel, one element for each write, and all the writes share one
// outcome. Each key needs a Begin before this call; its ticket is used to withdraw the write when
// it surely did not happen.
void Worker::Settle(const std::vector<int>& keys, const std::vector<KeyState>& next,
                    const std::vector<WriteTicket>& tickets, Outcome o) {
  for (size_t i = 0; i < keys.size(); ++i) {
    switch (o) {
      case Outcome::kDone:
        ctx_.state.Acknowledge(keys[i], next[i], ctx_.durableAcks);
        ctx_.counters().writes.fetch_add(1, std::memory_order_relaxed);
        break;
      case Outcome::kNotDone:
        ctx_.state.Abandon(keys[i], tickets[i]);
        break;
      case Outcome::kUnknown:
        break;  // in doubt until the next verification
    }
  }
}

// The caller holds the key's lock and has drawn next under it. Begin comes first: if the process
// dies between the commit and Settle, the write is already on record as possible.
void Worker::WriteOne(int key, const KeyState& next, const char* what) {
  const WriteTicket t = ctx_.state.Begin(key, next);
  Status s =
      db_.Update([&](Txn* txn) { return Stage(*txn, ctx_.keys, ctx_.threshold(), key, next); });
  Settle({key}, {next}, {t}, Classify(s, fmt::format("{} of {}", what, ctx_.keys.Key(key))));
}

// ---- judging reads ----

bool Worker::ReadAndJudge(Txn& txn, int key, const Expectation& e, const char* how) {
  // The two clock readings enclose the read, so that Judge can tell a value surely expired from
  // one whose time came meanwhile.
  const int64_t t0 = UnixNow();
  StatusOr<Observation> o = ReadKey(txn, ctx_.keys, ctx_.threshold(), key);
  const int64_t t1 = UnixNow();
  ctx_.counters().reads.fetch_add(1, std::memory_order_relaxed);
  if (!o.ok()) {
    ReadError(how, key, o.status());
    // A failed read shows no state to compare. The caller may go on as long as judging() holds and
    // no failure has been reported.
    return judging() && !ctx_.report.failed();
  }
  // Asked again after the read, so a result that arrives once judging() has turned false is
  // dropped and not compared.
  if (!judging()) return false;
  if (std::optional<std::string> why = Judge(key, e, *o, t0, t1)) {
    ReportMismatch(how, key, e, *o, *why);
    return false;
  }
  return true;
}

void Worker::ReportMismatch(const char* how, int key, const Expectation& e, const Observation& o,
                            const std::string& why) {
  std::string expected = Describe(e);
  // The length follows from key and generation, so the report can set it beside the length that
  // was found.
  if (e.base.written())
    expected += fmt::format(" ({} bytes)", ValueSize(key, e.base.gen, ctx_.threshold()));
  ctx_.report.Fail(fmt::format("{}: key {}: {}: expected {}, found {}", how, ctx_.keys.Key(key),
                               why, expected, Describe(o)),
                   Diagnosis(key));
}

void Worker::ReadError(const char* how, int key, const Status& s) {
  if (ctx_.errorsExpected.load(std::memory_order_acquire)) return;
  ctx_.report.Fail(fmt::format("{}: key {}: read failed: {}", how, ctx_.keys.Key(key), s),
                   Diagnosis(key));
}

// Nothing is read from the database until the returned function is called. It captures this, so
// the worker must still exist then.
std::function<std::string()> Worker::Diagnosis(int key) {
  return [this, key] { return DescribeVersions(db_, ctx_.keys, ctx_.threshold(), key); };
}

// ---- operations ----

void Worker::RunOne() {
  ctx_.counters().ops.fetch_add(1, std::memory_order_relaxed);
  // In quiet periods the workers make no writes: a quarter of the operations are scans, the rest
  // single reads.
  if (ctx_.quiet.load(std::memory_order_acquire)) {
    if (Rand(4) == 0) {
      ScanGroup();
    } else {
      Read();
    }
    return;
  }
  // The bounds are cumulative. In percent: put 22, expiring put 4, delete 12, replace 3, read 15,
  // transaction 10, conflict probe 3, batch 9, snapshot 7, scan 15.
  const uint64_t r = Rand(100);
  if (r < 22) {
    Put(false);
  } else if (r < 26) {
    Put(true);
  } else if (r < 38) {
    Delete();
  } else if (r < 41) {
    ReplaceOld(16);
  } else if (r < 56) {
    Read();
  } else if (r < 66) {
    Transaction();
  } else if (r < 69) {
    ConflictProbe();
  } else if (r < 78) {
    Batch();
  } else if (r < 85 && !inSnapshot_) {
    // Snapshot calls RunOne itself, so a snapshot is not started inside another one; its share
    // then falls to ScanGroup, which rises from 15 to 22 percent.
    Snapshot();
  } else {
    ScanGroup();
  }
}

void Worker::Put(bool withExpiry) {
  const int key = PickKey();
  // Opened before the lock is requested, so the wait for the lock counts against the time limit
  // too.
  Watchdog::Scope scope(ctx_.watchdog, "put", key);
  KeyLocks::Guard g(ctx_.locks, {key});
  WriteOne(key, NewValue(withExpiry), withExpiry ? "put with expiry" : "put");
}

void Worker::Delete() {
  const int key = PickKey();
  Watchdog::Scope scope(ctx_.watchdog, "delete", key);
  KeyLocks::Guard g(ctx_.locks, {key});
  WriteOne(key, NewDelete(), "delete");
}

void Worker::ReplaceOld(int samples) {
  // Of a few keys, the one whose value in the value log was written
  // longest ago: its record sits in the oldest files, those collection
  // picks and moves.
  int key = -1;
  uint64_t oldest = UINT64_MAX;
  for (int i = 0; i < samples; ++i) {
    const int k = static_cast<int>(Rand(static_cast<uint64_t>(ctx_.keys.numKeys())));
    // Sampled without a lock, so the key may change before it is written. Only the choice rests on
    // this; the write draws a new generation under the lock.
    const KeyState s = ctx_.state.Acked(k);
    if (!s.written() || s.gen >= oldest) continue;
    // The length is recomputed from the generation without reading the database. Values shorter
    // than the threshold are not in the value log and are passed over.
    if (static_cast<int64_t>(ValueSize(k, s.gen, ctx_.threshold())) < ctx_.threshold()) continue;
    key = k;
    oldest = s.gen;
  }
  // No sample qualified, as can happen early in a run or after many deletes, so an ordinary delete
  // takes its place.
  if (key < 0) return Delete();
  Watchdog::Scope scope(ctx_.watchdog, "replace an old value", key);
  KeyLocks::Guard g(ctx_.locks, {key});
  if (Rand(10) < 7) return WriteOne(key, NewDelete(), "delete of an old value");
  WriteOne(key, NewValue(false), "overwrite of an old value");
}

void Worker::Read() {
  const int key = PickKey();
  Watchdog::Scope scope(ctx_.watchdog, "read", key);
  KeyLocks::Guard g(ctx_.locks, {key});
  // Begun under the lock, so the transaction's view includes the last acknowledged write of this
  // key and no other worker can change it before it is judged.
  std::unique_ptr<Txn> txn = db_.NewTransaction(false);
  ReadAndJudge(*txn, key, ctx_.state.Expect(key, Basis::kAcked), "read under the key's lock");
}

void Worker::Transaction() {
  // Two to six keys, or fewer when they come from a small group.
  std::vector<int> keys = PickKeys(2 + static_cast<int>(Rand(5)));
  Watchdog::Scope scope(ctx_.watchdog, "transaction");
  KeyLocks::Guard g(ctx_.locks, keys);
  std::unique_ptr<Txn> txn = db_.NewTransaction(true);
  // All reads come before the first staged write, so they are judged against committed data and
  // not against the transaction's own changes.
  for (int k : keys) {
    if (!ReadAndJudge(*txn, k, ctx_.state.Expect(k, Basis::kAcked), "read in a transaction"))
      return;
  }
  std::vector<KeyState> next;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Now and then a key is written twice: only the last write may show.
    Status s;
    // The first value's generation is not given to Begin. Should it show after the commit is
    // acknowledged, its lower generation gives it away as a mismatch.
    if (i == 0 && Rand(5) == 0)
      s = Stage(*txn, ctx_.keys, ctx_.threshold(), keys[i], NewValue(false));
    next.push_back(NewRandomWrite());
    if (s.ok()) s = Stage(*txn, ctx_.keys, ctx_.threshold(), keys[i], next.back());
    if (!s.ok()) {
      if (Is(s, ErrTxnTooBig)) {
        ctx_.counters().tooBig.fetch_add(1, std::memory_order_relaxed);
      } else {
        ctx_.report.Failf("transaction: staging a write of {}: {}", ctx_.keys.Key(keys[i]), s);
      }
      return;  // nothing begun: the transaction is discarded unwritten
    }
  }
  if (Rand(10) == 0) {
    // Discarded: nothing of it may show.
    txn->Discard();
    // A new transaction reads the committed data. No Begin was made for the discarded writes, so
    // the expectation is unchanged and one of them showing up is a mismatch.
    std::unique_ptr<Txn> check = db_.NewTransaction(false);
    for (int k : keys) {
      if (!ReadAndJudge(*check, k, ctx_.state.Expect(k, Basis::kAcked),
                        "read after a discarded transaction"))
        return;
    }
    return;
  }
  std::vector<WriteTicket> tickets;
  // Every key is announced before the single commit, since a commit with an unknown result leaves
  // all of them in doubt together.
  for (size_t i = 0; i < keys.size(); ++i) tickets.push_back(ctx_.state.Begin(keys[i], next[i]));
  Status s = txn->Commit();
  Settle(keys, next, tickets,
         Classify(s, fmt::format("commit of a transaction of {} keys from {}", keys.size(),
                                 ctx_.keys.Key(keys[0]))));
  ctx_.counters().txns.fetch_add(1, std::memory_order_relaxed);
}

void Worker::ConflictProbe() {
  std::vector<int> keys = PickKeys(3);
  // A small group can yield fewer than three keys, and the three roles need distinct ones.
  if (keys.size() < 3) return;
  Watchdog::Scope scope(ctx_.watchdog, "conflict probe");
  KeyLocks::Guard g(ctx_.locks, keys);
  // Roles at random: the reader's key, its write, an unrelated key.
  std::shuffle(keys.begin(), keys.end(), rng_);
  const int read = keys[0], write = keys[1], other = keys[2];
  const bool expectConflict = Rand(2) == 0;

  // The order makes the test: this transaction reads first, another one commits, then this one
  // commits. It writes a key it did not read, so a conflict can arise from the read alone.
  std::unique_ptr<Txn> txn = db_.NewTransaction(true);
  if (!ReadAndJudge(*txn, read, ctx_.state.Expect(read, Basis::kAcked), "conflict probe's read"))
    return;
  // Another commit, after the reader's snapshot: of the key it read, or
  // of one it never touched.
  const int changed = expectConflict ? read : other;
  KeyState cn = NewRandomWrite();
  const WriteTicket ct = ctx_.state.Begin(changed, cn);
  Status cs =
      db_.Update([&](Txn* t) { return Stage(*t, ctx_.keys, ctx_.threshold(), changed, cn); });
  const Outcome co =
      Classify(cs, fmt::format("write of {} beside a reader", ctx_.keys.Key(changed)));
  Settle({changed}, {cn}, {ct}, co);

  KeyState wn = NewRandomWrite();
  // Nothing was announced for this key yet, so a refused entry needs no settling; the other commit
  // has been settled above.
  if (!Stage(*txn, ctx_.keys, ctx_.threshold(), write, wn).ok()) return;
  const WriteTicket wt = ctx_.state.Begin(write, wn);
  Status s = txn->Commit();
  const std::string what = fmt::format("commit of a transaction that read {} and writes {}",
                                       ctx_.keys.Key(read), ctx_.keys.Key(write));
  if (co == Outcome::kDone && expectConflict) {
    if (Is(s, ErrConflict)) {
      ctx_.counters().conflicts.fetch_add(1, std::memory_order_relaxed);
      // The conflict is the wanted result here. It goes straight to Settle, because Classify would
      // report it as one without a cause.
      Settle({write}, {wn}, {wt}, Outcome::kNotDone);
      return;
    }
    if (s.ok()) {
      ctx_.report.Failf("{}: committed although {} changed after its read (a lost update)", what,
                        ctx_.keys.Key(read));
    }
    // Even a commit reported as a lost update is settled as done, since its value is now in the
    // database.
    Settle({write}, {wn}, {wt}, Classify(s, what));
    return;
  }
  // No conflict is owed when the other commit did not surely happen.
  Settle({write}, {wn}, {wt}, Classify(s, what, /*conflictExpected=*/co != Outcome::kDone));
}

void Worker::Batch() {
  std::vector<int> keys;
  // Half the batches cover a whole group less most of its cold keys; the others take 4 to 32
  // picked keys.
  if (Rand(2) == 0) {
    const int grp = static_cast<int>(Rand(static_cast<uint64_t>(ctx_.keys.numGroups())));
    for (int k = ctx_.keys.groupBegin(grp); k < ctx_.keys.groupEnd(grp); ++k) {
      if (!SkipCold(k)) keys.push_back(k);
    }
  } else {
    keys = PickKeys(4 + static_cast<int>(Rand(29)));
  }
  Watchdog::Scope scope(ctx_.watchdog, "write batch");
  KeyLocks::Guard g(ctx_.locks, keys);
  std::unique_ptr<WriteBatch> wb = db_.NewWriteBatch();
  std::vector<int> staged;
  std::vector<KeyState> next;
  std::vector<WriteTicket> tickets;
  for (int k : keys) {
    KeyState n = NewRandomWrite();
    // Begin comes before staging here, not just before the commit as in Transaction: a batch spans
    // several transactions, and one of them may commit before Flush.
    const WriteTicket t = ctx_.state.Begin(k, n);
    Status s = StageIn(*wb, ctx_.keys, ctx_.threshold(), k, n);
    if (!s.ok()) {
      // Refused alone, or the batch failed for good: this entry is in
      // doubt unless the batch surely never took it.
      Settle({k}, {n}, {t}, Classify(s, fmt::format("write batch entry {}", ctx_.keys.Key(k))));
      // This entry is settled already, so it stays out of staged and is not settled a second time
      // after the flush.
      continue;
    }
    staged.push_back(k);
    next.push_back(n);
    tickets.push_back(t);
  }
  Status s = wb->Flush();
  Outcome o = Classify(s, fmt::format("write batch of {} keys", staged.size()));
  // Its transactions commit one by one: a failed flush may have written
  // some of them.
  if (o == Outcome::kNotDone) o = Outcome::kUnknown;
  Settle(staged, next, tickets, o);
  ctx_.counters().batches.fetch_add(1, std::memory_order_relaxed);
}

void Worker::Snapshot() {
  const int grp = static_cast<int>(Rand(static_cast<uint64_t>(ctx_.keys.numGroups())));
  const int begin = ctx_.keys.groupBegin(grp), end = ctx_.keys.groupEnd(grp);
  std::vector<int> keys;
  for (int k = begin; k < end; ++k) keys.push_back(k);
  std::vector<Expectation> recorded;
  std::unique_ptr<Txn> snap;
  {
    Watchdog::Scope scope(ctx_.watchdog, "snapshot");
    KeyLocks::Guard g(ctx_.locks, keys);
    // Expectations and snapshot are taken under the same locks, so both describe the same moment.
    // The block then ends, because the writes below lock keys of this group themselves.
    for (int k : keys) recorded.push_back(ctx_.state.Expect(k, Basis::kAcked));
    snap = db_.NewTransaction(false);
  }
  // Work after the snapshot: writes to its keys, and whatever comes.
  inSnapshot_ = true;
  for (uint64_t i = 1 + Rand(3); i > 0; --i) {
    const int k = keys[Rand(keys.size())];
    if (SkipCold(k)) continue;
    Watchdog::Scope scope(ctx_.watchdog, "write after a snapshot", k);
    KeyLocks::Guard g(ctx_.locks, {k});
    WriteOne(k, NewRandomWrite(), "write after a snapshot");
  }
  // Up to three further operations of other kinds age the snapshot; they may touch this group as
  // well.
  for (uint64_t i = Rand(4); i > 0; --i) RunOne();
  inSnapshot_ = false;

  Watchdog::Scope scope(ctx_.watchdog, "read at a snapshot");
  for (int k : keys) {
    // No locks are held now. The recorded expectations stay right because later writes must not
    // show at the snapshot, while expiry is still judged by the present clock.
    if (!ReadAndJudge(*snap, k, recorded[static_cast<size_t>(k - begin)], "read at a snapshot"))
      return;
  }
  ScanSpec spec{begin,        end,          ctx_.keys.GroupPrefix(grp),    Rand(2) == 0,
                Rand(2) == 0, Rand(2) == 0, 1 + static_cast<int>(Rand(16))};
  const int64_t t0 = UnixNow();
  ScanResult r = Scan(*snap, ctx_.keys, ctx_.threshold(), spec);
  const int64_t t1 = UnixNow();
  ctx_.counters().snapshots.fetch_add(1, std::memory_order_relaxed);
  if (!r.status.ok()) return ReadError("scan at a snapshot", begin, r.status);
  if (!judging()) return;
  if (!r.stray.empty()) return ctx_.report.Failf("scan at a snapshot: returned {}", r.stray);
  // The scan is held to the recorded expectations too, indexed by distance from the group's first
  // key: key 245 in a group that begins at 240 is element 5.
  auto expect = [&](int k) { return recorded[static_cast<size_t>(k - begin)]; };
  for (const ScanProblem& p : CompareScan(ctx_.keys, spec, r, expect, t0, t1)) {
    ctx_.report.Fail(fmt::format("{} scan at a snapshot of {}: {}",
                                 spec.reverse ? "reverse" : "forward", spec.prefix, p.text),
                     Diagnosis(p.key));
  }
}

void Worker::ScanGroup() {
  const int grp = static_cast<int>(Rand(static_cast<uint64_t>(ctx_.keys.numGroups())));
  ScanSpec spec{ctx_.keys.groupBegin(grp),
                ctx_.keys.groupEnd(grp),
                ctx_.keys.GroupPrefix(grp),
                Rand(2) == 0,
                Rand(2) == 0,
                Rand(2) == 0,
                1 + static_cast<int>(Rand(16))};
  std::vector<int> keys;
  for (int k = spec.begin; k < spec.end; ++k) keys.push_back(k);
  Watchdog::Scope scope(ctx_.watchdog, "scan");
  // The locks cover the whole group until the function returns, so the expectations fetched after
  // the scan still match what the scan could see.
  KeyLocks::Guard g(ctx_.locks, keys);
  const int64_t t0 = UnixNow();
  std::unique_ptr<Txn> txn = db_.NewTransaction(false);
  ScanResult r = Scan(*txn, ctx_.keys, ctx_.threshold(), spec);
  const int64_t t1 = UnixNow();
  ctx_.counters().scans.fetch_add(1, std::memory_order_relaxed);
  if (!r.status.ok()) return ReadError("scan", spec.begin, r.status);
  if (!judging()) return;
  const char* how = spec.reverse ? "reverse" : "forward";
  const char* by = spec.prefixOption ? "prefix option" : "seek";
  if (!r.stray.empty())
    return ctx_.report.Failf("{} scan ({}) of {}: returned {}", how, by, spec.prefix, r.stray);
  auto expect = [&](int k) { return ctx_.state.Expect(k, Basis::kAcked); };
  for (const ScanProblem& p : CompareScan(ctx_.keys, spec, r, expect, t0, t1)) {
    ctx_.report.Fail(
        fmt::format("{} scan ({}) of {} under its keys' locks: {}", how, by, spec.prefix, p.text),
        Diagnosis(p.key));
  }
}

void Worker::Purge(const std::function<bool()>& stopping) {
  // Groups are locked one at a time, which lets other workers in between them. A stop request or a
  // failure takes effect at the next group, after the current batch has been flushed and settled.
  for (int grp = 0; grp < ctx_.keys.numGroups() && !ctx_.report.failed() && !stopping(); ++grp) {
    std::vector<int> keys;
    for (int k = ctx_.keys.groupBegin(grp); k < ctx_.keys.groupEnd(grp); ++k) keys.push_back(k);
    Watchdog::Scope scope(ctx_.watchdog, "purge");
    KeyLocks::Guard g(ctx_.locks, keys);
    std::unique_ptr<WriteBatch> wb = db_.NewWriteBatch();
    std::vector<int> staged;
    std::vector<KeyState> next;
    std::vector<WriteTicket> tickets;
    for (int k : keys) {
      // Keys with no live value are skipped, and about a tenth of the live ones are kept, so most
      // groups still hold some data afterwards.
      if (!ctx_.state.Acked(k).written() || Rand(10) == 0) continue;
      KeyState n = NewDelete();
      const WriteTicket t = ctx_.state.Begin(k, n);
      Status s = StageIn(*wb, ctx_.keys, ctx_.threshold(), k, n);
      if (!s.ok()) {
        Settle({k}, {n}, {t}, Classify(s, fmt::format("purge of {}", ctx_.keys.Key(k))));
        continue;
      }
      staged.push_back(k);
      next.push_back(n);
      tickets.push_back(t);
    }
    Outcome o = Classify(wb->Flush(), fmt::format("purge of group {}", ctx_.keys.GroupPrefix(grp)));
    // As in Batch, a refused flush may follow commits that succeeded, so the deletes stay in doubt
    // and are not withdrawn.
    if (o == Outcome::kNotDone) o = Outcome::kUnknown;
    Settle(staged, next, tickets, o);
  }
  // Also counted when the loop ended early.
  ctx_.counters().purges.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace fendra::stress
