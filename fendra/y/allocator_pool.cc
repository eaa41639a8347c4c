/*
 * Bump allocation over growing chunks, and a pool that recycles whole allocators. Allocate carves
 * from the last chunk only, and Reset rewinds to the first. Return and Get use the back of idle_
 * as a stack, while a thread started by the constructor ages what stays there until Release stops
 * it.
 */
#include "fendra/y/allocator_pool.h"

#include <algorithm>

namespace fendra::y {

namespace {
constexpr size_t kAlign = 8;
// The mask works because kAlign is a power of two: 100 becomes 107, then 104.
size_t AlignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

Allocator::Allocator(size_t initialSize) {
  size_t sz = std::max<size_t>(AlignUp(initialSize), 64);
  chunks_.push_back(Chunk{std::unique_ptr<char[]>(new char[sz]), sz});
}

char* Allocator::Allocate(size_t n) {
  size_t need = AlignUp(std::max<size_t>(n, 1));
  MutexLock lock(mu_);
  Chunk* cur = &chunks_.back();
  if (cur->size - used_ < need) {
    // With a full 104-byte chunk, a need of 64 opens one of 208 and a need of 1000 opens one of
    // 1000. The old chunk's tail stays unused, and earlier buffers don't move, since growing
    // chunks_ moves only the owning pointers.
    size_t next = std::max(need, std::min(cur->size * 2, kMaxChunk));
    chunks_.push_back(Chunk{std::unique_ptr<char[]>(new char[next]), next});
    cur = &chunks_.back();
    used_ = 0;
  }
  char* p = cur->data.get() + used_;
  used_ += need;
  allocated_ += need;
  return p;
}

void Allocator::Reset() {
  MutexLock lock(mu_);
  // The constructor's chunk always remains, which Allocate relies on when it calls back().
  chunks_.resize(1);
  used_ = 0;
  allocated_ = 0;
}

size_t Allocator::Allocated() const {
  MutexLock lock(mu_);
  return allocated_;
}

size_t Allocator::Capacity() const {
  MutexLock lock(mu_);
  size_t total = 0;
  for (const Chunk& c : chunks_) total += c.size;
  return total;
}

AllocatorPool::AllocatorPool(int numAllocators, std::chrono::milliseconds reapPeriod)
    : numAllocators_(static_cast<size_t>(std::max(numAllocators, 0))), reapPeriod_(reapPeriod) {
  reaper_ = std::thread([this] { reap(); });
}

AllocatorPool::~AllocatorPool() { Release(); }

std::unique_ptr<Allocator> AllocatorPool::Get(size_t initialSize) {
  std::unique_ptr<Allocator> a;
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      a = std::move(idle_.back().alloc);
      idle_.pop_back();
    }
  }
  if (a == nullptr) return std::make_unique<Allocator>(initialSize);
  // Already out of idle_, so its extra chunks can be freed without holding the pool's lock. A
  // recycled allocator keeps its own first chunk, whatever initialSize says.
  a->Reset();
  return a;
}

void AllocatorPool::Return(std::unique_ptr<Allocator> a) {
  if (a == nullptr) return;
  MutexLock lock(mu_);
  if (released_ || idle_.size() >= numAllocators_) return;  // freed as `a` goes out of scope
  idle_.push_back(Idle{std::move(a), false});
}

void AllocatorPool::Release() {
  std::vector<Idle> drop;
  {
    MutexLock lock(mu_);
    if (released_) return;
    released_ = true;
    drop.swap(idle_);
  }
  cv_.NotifyAll();
  if (reaper_.joinable()) reaper_.join();
}

size_t AllocatorPool::NumIdle() const {
  MutexLock lock(mu_);
  return idle_.size();
}

// Every period, frees the allocators that were already idle at the previous
// pass; the others are marked and freed at the next pass unless taken.
void AllocatorPool::reap() {
  for (;;) {
    // Declared before the lock because locals are destroyed in reverse order.
    std::vector<Idle> drop;  // freed outside the lock, at the end of the pass
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + reapPeriod_;
    while (!released_ && cv_.WaitUntil(mu_, deadline)) {
    }
    if (released_) return;
    // With a 2 s period, an allocator returned 0.5 s after a pass is marked 1.5 s later and freed
    // at the pass after that, 3.5 s idle. Return stores a fresh false mark, so being taken in
    // between restarts the count.
    auto stale = std::stable_partition(idle_.begin(), idle_.end(),
                                       [](const Idle& i) { return !i.seenByReaper; });
    for (auto it = stale; it != idle_.end(); ++it) drop.push_back(std::move(*it));
    idle_.erase(stale, idle_.end());
    for (Idle& i : idle_) i.seenByReaper = true;
  }
}

}  // namespace fendra::y
