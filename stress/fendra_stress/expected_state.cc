#include "stress/fendra_stress/expected_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace fendra::stress {

// The file: a header, then one slot per key. Lives only as long as a run,
// on one machine: no byte-order or version concerns beyond the magic.
struct ExpectedState::Header {
  uint64_t magic;
  int64_t numKeys;
  int64_t epoch;
  std::atomic<uint64_t> nextGen;
  Counters counters;
};

struct ExpectedState::Slot {
  std::atomic<uint64_t> acked;
  std::atomic<uint64_t> floor;
  std::atomic<uint64_t> hi;
  std::atomic<uint64_t> absentGen;
};

namespace {

// A packed KeyState: generation in the low 34 bits, the deleted bit, then
// the expiry in seconds after the epoch (29 bits, 0 = none).
constexpr int kGenBits = 34;
constexpr uint64_t kGenMask = (uint64_t{1} << kGenBits) - 1;
constexpr uint64_t kDeletedBit = uint64_t{1} << kGenBits;
constexpr int kExpiryShift = kGenBits + 1;
constexpr uint64_t kExpiryMax = (uint64_t{1} << (64 - kExpiryShift)) - 1;
constexpr uint64_t kMagic = 0x5354524553530001ULL;  // "STRESS", layout 1

// Shared between processes: the atomics must not hide a lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

}  // namespace

StatusOr<std::unique_ptr<ExpectedState>> ExpectedState::Create(const std::string& path, int numKeys,
                                                               int64_t epoch) {
  const size_t size = sizeof(Header) + sizeof(Slot) * static_cast<size_t>(numKeys);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Errorf("open {}: {}", path, std::strerror(errno));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    Status s = Status::Errorf("truncate {}: {}", path, std::strerror(errno));
    ::close(fd);
    return s;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return Status::Errorf("mmap {}: {}", path, std::strerror(errno));
  char* base = static_cast<char*>(p);
  Header* h = new (base) Header{};
  h->magic = kMagic;
  h->numKeys = numKeys;
  h->epoch = epoch;
  h->nextGen.store(1);
  const uint64_t absent = kDeletedBit;
  for (int k = 0; k < numKeys; ++k) {
    Slot* s = new (base + sizeof(Header) + sizeof(Slot) * static_cast<size_t>(k)) Slot{};
    s->acked.store(absent);
    s->floor.store(absent);
  }
  return std::unique_ptr<ExpectedState>(new ExpectedState(base, size, numKeys));
}

ExpectedState::ExpectedState(char* base, size_t size, int numKeys)
    : base_(base), size_(size), numKeys_(numKeys) {
  epoch_ = reinterpret_cast<Header*>(base_)->epoch;
}

ExpectedState::~ExpectedState() { ::munmap(base_, size_); }

Counters& ExpectedState::counters() { return reinterpret_cast<Header*>(base_)->counters; }

ExpectedState::Slot& ExpectedState::slot(int key) const {
  return *reinterpret_cast<Slot*>(base_ + sizeof(Header) + sizeof(Slot) * static_cast<size_t>(key));
}

uint64_t ExpectedState::Pack(const KeyState& s) const {
  uint64_t w = s.gen & kGenMask;
  if (s.deleted) w |= kDeletedBit;
  if (s.expiresAt != 0) {
    const int64_t rel = static_cast<int64_t>(s.expiresAt) - epoch_;
    w |= std::clamp<uint64_t>(rel > 0 ? static_cast<uint64_t>(rel) : 1, 1, kExpiryMax)
         << kExpiryShift;
  }
  return w;
}

KeyState ExpectedState::Unpack(uint64_t w) const {
  KeyState s;
  s.gen = w & kGenMask;
  s.deleted = (w & kDeletedBit) != 0;
  const uint64_t rel = w >> kExpiryShift;
  s.expiresAt = rel == 0 ? 0 : static_cast<uint64_t>(epoch_) + rel;
  return s;
}

uint64_t ExpectedState::NewGen() {
  // Relaxed: uniqueness is all that is asked of it.
  return reinterpret_cast<Header*>(base_)->nextGen.fetch_add(1, std::memory_order_relaxed);
}

// The stores below are sequentially consistent: they publish to another
// process, which reads them after this one died, and their order is what
// keeps a half-done update readable (see the header).

WriteTicket ExpectedState::Begin(int key, const KeyState& next) {
  Slot& s = slot(key);
  WriteTicket t{s.hi.load(), s.absentGen.load()};
  if (next.deleted || next.expiresAt != 0) s.absentGen.store(next.gen);
  s.hi.store(std::max(t.hi, next.gen));
  return t;
}

void ExpectedState::Acknowledge(int key, const KeyState& next, bool durable) {
  Slot& s = slot(key);
  s.acked.store(Pack(next));
  if (durable) s.floor.store(Pack(next));
}

void ExpectedState::Abandon(int key, const WriteTicket& t) {
  Slot& s = slot(key);
  s.hi.store(t.hi);
  s.absentGen.store(t.absentGen);
}

void ExpectedState::RaiseFloor(int key, const KeyState& synced) {
  Slot& s = slot(key);
  if (Unpack(s.floor.load()).gen < synced.gen) s.floor.store(Pack(synced));
}

void ExpectedState::Resolve(int key, const KeyState& found) {
  Slot& s = slot(key);
  // Floor first: until hi comes down, the doubt still covers found.
  s.floor.store(Pack(found));
  s.acked.store(Pack(found));
  s.absentGen.store(0);
  s.hi.store(found.gen);
}

KeyState ExpectedState::Acked(int key) const { return Unpack(slot(key).acked.load()); }

Expectation ExpectedState::Expect(int key, Basis basis) const {
  const Slot& s = slot(key);
  Expectation e;
  e.base = Unpack(basis == Basis::kAcked ? s.acked.load() : s.floor.load());
  e.hi = std::max(s.hi.load(), e.base.gen);
  e.absentGen = s.absentGen.load();
  return e;
}

}  // namespace fendra::stress
