#include "fendra/skl/arena.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "fendra/y/assert.h"

namespace fendra::skl {

namespace {

constexpr size_t kHugePage = 2 << 20;

uint32_t checkedSize(int64_t size) {
  AssertTruef(size > 0 && size <= static_cast<int64_t>(UINT32_MAX),
              "Arena size {} outside (0, 2^32)", size);
  return static_cast<uint32_t>(size);
}

}  // namespace

Arena::Block::Block(uint32_t size) {
  // Large blocks start at a huge-page boundary so that all of them can be
  // backed by huge pages.
  bool huge = size >= kHugePage;
  mapSize_ = size + (huge ? kHugePage : 0);
  map_ = ::mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  AssertTruef(map_ != MAP_FAILED, "Arena: cannot allocate {} bytes: {}", size,
              std::strerror(errno));
  uintptr_t start = reinterpret_cast<uintptr_t>(map_);
  if (huge) {
    start = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    // Only advice: without huge pages the block works the same, slower.
    ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  }
  data_ = reinterpret_cast<char*>(start);
}

Arena::Block::~Block() { ::munmap(map_, mapSize_); }

Arena::Arena(int64_t size) : cap_(checkedSize(size)), buf_(cap_) {}

uint64_t Arena::allocate(uint32_t sz) {
  // Relaxed: claiming space orders nothing; the node is published later by
  // the release store that links it.
  uint64_t end = n_.fetch_add(sz, std::memory_order_relaxed) + sz;
  AssertTruef(end <= cap_, "Arena too small, toWrite:{} newTotal:{} limit:{}", sz, end, cap_);
  return end - sz;
}

uint32_t Arena::putNode(int height) {
  uint32_t unused = static_cast<uint32_t>(maxHeight - height) * offsetSize;
  uint32_t l = MaxNodeSize - unused + nodeAlign;
  uint64_t start = allocate(l);
  return static_cast<uint32_t>((start + nodeAlign) & ~static_cast<uint64_t>(nodeAlign));
}

uint32_t Arena::putKey(std::string_view key) {
  uint64_t start = allocate(static_cast<uint32_t>(key.size()));
  if (!key.empty()) std::memcpy(buf_.get() + start, key.data(), key.size());
  return static_cast<uint32_t>(start);
}

uint32_t Arena::putVal(const y::ValueStruct& v) {
  uint32_t l = v.EncodedSize();
  uint64_t start = allocate(l);
  v.Encode(buf_.get() + start);
  return static_cast<uint32_t>(start);
}

y::ValueStruct Arena::getVal(uint32_t offset, uint32_t size) const {
  y::ValueStruct v;
  v.Decode(std::string_view(buf_.get() + offset, size));
  return v;
}

}  // namespace fendra::skl
