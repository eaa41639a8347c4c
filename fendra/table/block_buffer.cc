#include "fendra/table/block_buffer.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "fendra/y/huge_mapping.h"

namespace fendra::table {

namespace {

constexpr size_t kClasses = kMaxPooledBlock / kBlockClassBytes;  // class c holds (c+1) * 256 bytes

// A zero-byte buffer still gets bytes: callers may hand data() to APIs that
// refuse a null pointer.
size_t classOf(size_t size) { return size == 0 ? 0 : (size - 1) / kBlockClassBytes; }
size_t classBytes(size_t c) { return (c + 1) * kBlockClassBytes; }

class pool {
 public:
  char* take(size_t c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (freeNode* n = free_[c]) {
      free_[c] = n->next;
      return reinterpret_cast<char*>(n);
    }
    const size_t bytes = classBytes(c);
    if (static_cast<size_t>(end_ - next_) < bytes) {
      // The old chunk's tail (less than one buffer) stays unused.
      chunks_.push_back(std::make_unique<y::HugeMapping>(y::kHugePageSize));
      next_ = chunks_.back()->get();
      end_ = next_ + y::kHugePageSize;
    }
    char* p = next_;
    next_ += bytes;
    return p;
  }

  void give(char* p, size_t c) {
    std::lock_guard<std::mutex> lock(mu_);
    free_[c] = new (p) freeNode{free_[c]};
  }

 private:
  // A free buffer's first bytes link it into its class's list.
  struct freeNode {
    freeNode* next;
  };

  std::mutex mu_;
  std::array<freeNode*, kClasses> free_{};
  std::vector<std::unique_ptr<y::HugeMapping>> chunks_;
  char* next_ = nullptr;  // the unused rest of the newest chunk: [next_, end_)
  char* end_ = nullptr;
};

pool& blockPool() {
  static auto* p = new pool;  // never destroyed: blocks may outlive static destruction order
  return *p;
}

}  // namespace

blockBuffer::blockBuffer(size_t size) : size_(size) {
  if (kPoolsBlockBuffers && size <= kMaxPooledBlock) {
    data_ = blockPool().take(classOf(size));
    pooled_ = true;
  } else {
    data_ = new char[size == 0 ? 1 : size];
  }
}

void blockBuffer::release() {
  if (data_ == nullptr) return;
  if (pooled_) {
    blockPool().give(data_, classOf(size_));
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  pooled_ = false;
}

}  // namespace fendra::table
