/*
 * Each put claims a range from one shared atomic counter and then works inside it, so concurrent
 * callers get disjoint bytes without a lock. putNode only claims space and leaves the node's
 * fields to its caller.
 */
#include "fendra/skl/arena.h"

#include <cstring>

#include "fendra/y/assert.h"

namespace fendra::skl {

namespace {

uint32_t checkedSize(int64_t size) {
  // Checked before narrowing: a size of 2^32 would otherwise become 0.
  AssertTruef(size > 0 && size <= static_cast<int64_t>(UINT32_MAX),
              "Arena size {} outside (0, 2^32)", size);
  return static_cast<uint32_t>(size);
}

}  // namespace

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
  // Height 1 claims 96 - 76 + 7 = 27 bytes. From start 1 the node is placed at 8, and its 20 bytes
  // end exactly with the claim.
  uint32_t l = MaxNodeSize - unused + nodeAlign;
  uint64_t start = allocate(l);
  return static_cast<uint32_t>((start + nodeAlign) & ~static_cast<uint64_t>(nodeAlign));
}

uint32_t Arena::putKey(std::string_view key) {
  uint64_t start = allocate(static_cast<uint32_t>(key.size()));
  // An empty view may hold a null pointer, which memcpy must not get.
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
