// HugeMapping: a private anonymous mapping for memory that is large,
// long-lived and touched all over (a skiplist's arena, the decoded blocks
// of the block cache).
//
// Mappings of 2 MiB and more start at a 2 MiB boundary and are advised to
// the kernel for transparent huge pages: one page fault then backs 2 MiB
// instead of 4 KiB, and one TLB entry covers it. The advice is only advice:
// without huge pages the memory works the same, slower. Pages are zeroed
// and backed lazily: untouched ones cost nothing.
//
// Thread safety: the bytes belong to the owner; the object itself is
// immutable after construction.
#pragma once

#include <cstddef>

namespace fendra::y {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

class HugeMapping {
 public:
  // Fatal when the mapping cannot be made (out of address space).
  explicit HugeMapping(size_t size);
  ~HugeMapping();
  HugeMapping(const HugeMapping&) = delete;
  HugeMapping& operator=(const HugeMapping&) = delete;

  char* get() const { return data_; }

 private:
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  char* data_ = nullptr;
};

}  // namespace fendra::y
