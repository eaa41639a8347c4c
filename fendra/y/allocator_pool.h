// Allocator and AllocatorPool: arenas for the table builders' block buffers.
//
// An Allocator hands out buffers that all die together: a table builder
// takes every block buffer (raw, compressed, encrypted) from one allocator
// and gives the allocator back when the table image has been written, so no
// block is ever freed or copied on its own.
//
// Allocator: thread-safe. Allocate may be called from any number of threads
// at once (the builder's block tasks allocate while the producer fills the
// next block); a mutex guards the chunk list, which is cheap because callers
// allocate whole blocks, not entries. Buffers stay valid until Reset or the
// allocator's destruction; neither may run while a buffer is still in use.
//
// AllocatorPool: thread-safe. It keeps up to `numAllocators` idle
// allocators so that the next builder reuses warm memory, and a reaper task
// frees allocators that stayed idle for a whole reaper period, so a burst of
// large builders does not pin their memory forever. Release stops the reaper
// and frees everything idle; allocators returned afterwards are freed at once.
// The pool must outlive every Get/Return call; allocators it handed out may
// outlive it (they are then simply destroyed by their owner).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "fendra/y/mutex.h"

namespace fendra::y {

class Allocator {
 public:
  // Reserves a first chunk of initialSize bytes (at least 64). The chunk's
  // pages are only touched as buffers are used.
  explicit Allocator(size_t initialSize);
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // A buffer of n bytes, 8-byte aligned, valid until Reset. Never null.
  char* Allocate(size_t n) FENDRA_EXCLUDES(mu_);

  // Forgets every buffer handed out and keeps only the first chunk, ready
  // for reuse. REQUIRES: no buffer of this allocator is in use.
  void Reset() FENDRA_EXCLUDES(mu_);

  // Bytes handed out since construction or the last Reset (alignment included).
  size_t Allocated() const FENDRA_EXCLUDES(mu_);
  // Bytes reserved in chunks.
  size_t Capacity() const FENDRA_EXCLUDES(mu_);

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  // Largest chunk the allocator grows to by doubling; bigger requests get a
  // chunk of exactly their size.
  static constexpr size_t kMaxChunk = size_t{1} << 30;

  mutable Mutex mu_;
  std::vector<Chunk> chunks_ FENDRA_GUARDED_BY(mu_);
  size_t used_ FENDRA_GUARDED_BY(mu_) = 0;       // bytes used in the last chunk
  size_t allocated_ FENDRA_GUARDED_BY(mu_) = 0;  // bytes handed out in total
};

class AllocatorPool {
 public:
  // Keeps up to numAllocators idle allocators; idle ones are freed after
  // between one and two reaper periods.
  explicit AllocatorPool(int numAllocators,
                         std::chrono::milliseconds reapPeriod = std::chrono::seconds(2));
  ~AllocatorPool();
  AllocatorPool(const AllocatorPool&) = delete;
  AllocatorPool& operator=(const AllocatorPool&) = delete;

  // An idle allocator, reset, or a new one with a first chunk of initialSize.
  std::unique_ptr<Allocator> Get(size_t initialSize) FENDRA_EXCLUDES(mu_);

  // Takes the allocator back; it is kept when there is room and the pool is
  // not released, otherwise freed. REQUIRES: none of its buffers is in use.
  void Return(std::unique_ptr<Allocator> a) FENDRA_EXCLUDES(mu_);

  // Stops the reaper, waits for it and frees every idle allocator. Idempotent.
  void Release() FENDRA_EXCLUDES(mu_);

  // Idle allocators held right now.
  size_t NumIdle() const FENDRA_EXCLUDES(mu_);

 private:
  struct Idle {
    std::unique_ptr<Allocator> alloc;
    bool seenByReaper = false;  // idle for at least one whole reaper pass
  };
  void reap();

  const size_t numAllocators_;
  const std::chrono::milliseconds reapPeriod_;
  mutable Mutex mu_;
  CondVar cv_;  // released_, for the reaper
  std::vector<Idle> idle_ FENDRA_GUARDED_BY(mu_);
  bool released_ FENDRA_GUARDED_BY(mu_) = false;
  std::thread reaper_;
};

}  // namespace fendra::y
