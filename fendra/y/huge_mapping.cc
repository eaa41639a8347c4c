/*
 * Maps anonymous memory at construction and unmaps it at destruction, keeping the address mmap
 * returned beside the aligned one handed out, because munmap needs the first.
 */
#include "fendra/y/huge_mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fendra/y/assert.h"

namespace fendra::y {

HugeMapping::HugeMapping(size_t size) {
  const bool huge = size >= kHugePageSize;
  // One huge page more than asked, so that an aligned start fits.
  mapSize_ = size + (huge ? kHugePageSize : 0);
  map_ = ::mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  AssertTruef(map_ != MAP_FAILED, "cannot map {} bytes: {}", size, std::strerror(errno));
  uintptr_t start = reinterpret_cast<uintptr_t>(map_);
  if (huge) {
    // Rounds up to a multiple of 2 MiB: 0x201000 becomes 0x400000, while 0x400000 stays.
    start = (start + kHugePageSize - 1) & ~uintptr_t{kHugePageSize - 1};
    ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  }
  data_ = reinterpret_cast<char*>(start);
}

HugeMapping::~HugeMapping() { ::munmap(map_, mapSize_); }

}  // namespace fendra::y
