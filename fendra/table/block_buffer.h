// blockBuffer: the bytes of one decoded block (decompressed or decrypted).
//
// Decoded blocks are most of what the block cache holds, and a cache that
// fills (a first walk over a reopened database, a working set that moves)
// asks for fresh memory at every block. From the general heap that costs a
// page fault per 4 KiB page, each block's first touch; on a virtual machine
// a fault costs microseconds, more than decoding the block. So buffers up to
// kMaxPooledBlock bytes come from a process-wide pool of 2 MiB chunks on
// huge pages (y::HugeMapping): one fault backs 512 pages.
//
// The pool rounds sizes up to classes of kBlockClassBytes and keeps a free
// list per class: a buffer released by an evicted block is taken by the
// next block of its class. Chunks are never given back, so the pool holds
// the most decoded-block memory that was ever alive at once (a block cache
// stays near its budget, so that is about the budget); larger buffers, and
// every buffer under AddressSanitizer (so that it still sees reads past a
// block or after its release), come from the heap.
//
// Thread safety: the pool is guarded by its own mutex; a buffer belongs to
// its owner.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace fendra::table {

inline constexpr size_t kBlockClassBytes = 256;
inline constexpr size_t kMaxPooledBlock = size_t{64} << 10;

// Whether buffers come from the pool at all: not under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolsBlockBuffers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoolsBlockBuffers = false;
#else
inline constexpr bool kPoolsBlockBuffers = true;
#endif
#else
inline constexpr bool kPoolsBlockBuffers = true;
#endif

class blockBuffer {
 public:
  blockBuffer() = default;
  // size bytes, not initialised.
  explicit blockBuffer(size_t size);
  ~blockBuffer() { release(); }
  blockBuffer(blockBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        pooled_(std::exchange(o.pooled_, false)) {}
  blockBuffer& operator=(blockBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      pooled_ = std::exchange(o.pooled_, false);
    }
    return *this;
  }
  blockBuffer(const blockBuffer&) = delete;
  blockBuffer& operator=(const blockBuffer&) = delete;

  char* data() { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // Whether the bytes came from the huge-page pool (tests).
  bool pooled() const { return pooled_; }

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  bool pooled_ = false;
};

}  // namespace fendra::table
