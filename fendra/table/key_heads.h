// keyHeads: a search aid over a sorted run of versioned keys (a table's
// block base keys): eight bytes of each user key, taken just past the
// prefix that every key of the run shares, as big-endian words in one
// contiguous array.
//
// A binary search over the run then compares words that sit next to each
// other in memory instead of following an index entry to its key for every
// probe; a key itself is read only when its word ties with the target's.
//
// Why the order holds: every user key of the run lies between the first
// and the last, so it starts with their common prefix; past it, the next
// eight bytes (zero-padded) as a big-endian word never decrease along the
// run, and a word below (above) the target's means a key before (after) it.
//
// Immutable after build; any number of threads search it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/y/keys.h"

namespace fendra::table {

class keyHeads {
 public:
  // Takes the words of n keys in CompareKeys order; keyAt(i) returns key i.
  template <typename KeyAt>
  void build(size_t n, KeyAt&& keyAt) {
    heads_.clear();
    prefix_.clear();
    if (n == 0) return;
    std::string_view first = y::ParseKey(keyAt(0)), last = y::ParseKey(keyAt(n - 1));
    size_t m = 0;
    while (m < first.size() && m < last.size() && first[m] == last[m]) ++m;
    prefix_.assign(first.substr(0, m));
    heads_.reserve(n);
    for (size_t i = 0; i < n; ++i) heads_.push_back(word(y::ParseKey(keyAt(i))));
  }

  // The first i whose key is after target (CompareKeys), or n; keyAt(i)
  // is called only where the words tie.
  template <typename KeyAt>
  size_t upperBound(std::string_view target, KeyAt&& keyAt) const {
    const std::string_view user = y::ParseKey(target);
    if (!user.starts_with(prefix_)) {
      // Outside the run's shared prefix the target is before or after all.
      return y::CompareBytes(user, prefix_) < 0 ? 0 : heads_.size();
    }
    const uint64_t w = word(user);
    size_t lo = 0, hi = heads_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const uint64_t h = heads_[mid];
      const bool after = h > w || (h == w && y::CompareKeys(keyAt(mid), target) > 0);
      if (after) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

 private:
  // Bytes [prefix length, +8) of a user key that starts with the prefix,
  // zero-padded, big-endian.
  uint64_t word(std::string_view user) const {
    uint64_t w = 0;
    const size_t m = prefix_.size();
    for (size_t i = 0; i < 8; ++i) {
      w <<= 8;
      if (m + i < user.size()) w |= static_cast<uint8_t>(user[m + i]);
    }
    return w;
  }

  std::string prefix_;
  std::vector<uint64_t> heads_;
};

}  // namespace fendra::table
