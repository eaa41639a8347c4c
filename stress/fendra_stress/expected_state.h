// ExpectedState: what the database must hold, kept in a file mapped shared
// (MAP_SHARED) so that it outlives a child process killed with SIGKILL:
// the parent (or the next child) judges the reopened database by it.
//
// Per key it keeps four words, each one atomic store, written in an order
// that leaves a usable state whatever instruction a kill lands on:
//
//   acked      the state of the last acknowledged write (a KeyState packed
//              into one word): reads of a running database are judged by it
//   floor      the state that must survive a crash: acked, except with
//              power loss and SyncWrites off, where it is acked as of the
//              last successful Sync()
//   hi         the highest generation that may be present: raised before a
//              write starts, lowered again when the write surely did not
//              happen (a conflict), left raised when its outcome is unknown
//              (killed mid-write, an injected I/O error)
//   absentGen  the generation of the last write that may make the key read
//              as absent (a delete, or a value with an expiry)
//
// A key whose hi is above the generation of the state it is judged by may
// show that state or any value with a generation above it up to hi, and
// may be absent when absentGen is above it. A verification after a reopen
// settles the doubt: the state found becomes the key's state (Resolve).
//
// Generations come from one counter in the header, so they never repeat
// in a run: a value read back names the write that made it.
//
// The header also carries the run's counters, summed over every child
// process, for the summary line.
//
// Thread safety: any thread of any process sharing the mapping; a key's
// writes are ordered by the caller's per-key lock (KeyLocks).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fendra/y/status.h"

namespace fendra::stress {

// One key's state: absent (never written, or deleted), or the value of one
// generation, with an expiry time (Unix seconds, 0 = none).
struct KeyState {
  uint64_t gen = 0;
  bool deleted = true;
  uint64_t expiresAt = 0;

  bool written() const { return gen != 0 && !deleted; }
  bool operator==(const KeyState&) const = default;
};

// The run's counters. Every field counts up, from any process.
struct Counters {
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> txns{0};
  std::atomic<uint64_t> conflicts{0};  // expected conflicts that came
  std::atomic<uint64_t> batches{0};
  std::atomic<uint64_t> snapshots{0};
  std::atomic<uint64_t> scans{0};
  std::atomic<uint64_t> purges{0};
  std::atomic<uint64_t> tooBig{0};     // transactions refused for their size
  std::atomic<uint64_t> uncertain{0};  // writes whose outcome is unknown
  std::atomic<uint64_t> gcRewrites{0};
  std::atomic<uint64_t> syncs{0};
  std::atomic<uint64_t> reopens{0};
  std::atomic<uint64_t> kills{0};
  std::atomic<uint64_t> powerCuts{0};
  std::atomic<uint64_t> faultRounds{0};
  std::atomic<uint64_t> faultsInjected{0};
  std::atomic<uint64_t> verifiedKeys{0};
  std::atomic<uint64_t> failures{0};
  // Coverage of the background work, as the engine's level reports show it.
  std::atomic<uint64_t> baseLevelMoves{0};
  std::atomic<uint64_t> levelsEmptied{0};
  std::atomic<uint64_t> levelZeroMerges{0};
  std::atomic<uint64_t> maxLevelZeroTables{0};
  std::atomic<uint64_t> deepestBaseLevel{0};
  std::atomic<uint64_t> shallowestBaseLevel{UINT64_MAX};
};

// A write's earlier hi and absentGen, to restore when it surely failed.
struct WriteTicket {
  uint64_t hi = 0;
  uint64_t absentGen = 0;
};

// What a key is judged by: the state, and the doubt around it.
struct Expectation {
  KeyState base;
  uint64_t hi = 0;
  uint64_t absentGen = 0;

  bool exact() const { return hi <= base.gen && absentGen <= base.gen; }
};

// Which state a key is judged by: acked while the database runs, floor
// after a crash.
enum class Basis { kAcked, kFloor };

class ExpectedState {
 public:
  // A new state file at path (replacing any) for numKeys keys, every key
  // absent; expiry times are kept relative to epoch (Unix seconds, at most
  // now).
  static StatusOr<std::unique_ptr<ExpectedState>> Create(const std::string& path, int numKeys,
                                                         int64_t epoch);
  ~ExpectedState();
  ExpectedState(const ExpectedState&) = delete;
  ExpectedState& operator=(const ExpectedState&) = delete;

  int numKeys() const { return numKeys_; }
  Counters& counters();

  // A generation no write has had.
  uint64_t NewGen();

  // A write of key to next: before it starts, after it was acknowledged
  // (durable: it must survive a crash from now on), or when it surely did
  // not happen. REQUIRES: the key's lock, from Begin to the end.
  WriteTicket Begin(int key, const KeyState& next);
  void Acknowledge(int key, const KeyState& next, bool durable);
  void Abandon(int key, const WriteTicket& t);

  // With SyncWrites off: what was acked before a successful Sync() must
  // now survive. REQUIRES: the key's lock.
  void RaiseFloor(int key, const KeyState& synced);
  // After a verification: the key holds found, no doubt remains.
  // REQUIRES: the key's lock (or no workload running).
  void Resolve(int key, const KeyState& found);

  KeyState Acked(int key) const;
  Expectation Expect(int key, Basis basis) const;

 private:
  struct Header;
  struct Slot;
  ExpectedState(char* base, size_t size, int numKeys);
  uint64_t Pack(const KeyState& s) const;
  KeyState Unpack(uint64_t w) const;
  Slot& slot(int key) const;

  char* base_;
  size_t size_;
  int numKeys_;
  int64_t epoch_;
};

}  // namespace fendra::stress
