/*
 * Builds versioned keys by growing the string once and writing both parts in place.
 */
#include "fendra/y/keys.h"

namespace fendra::y {

std::string KeyWithTs(std::string_view key, uint64_t ts) {
  std::string out;
  AppendKeyWithTs(&out, key, ts);
  return out;
}

void AppendKeyWithTs(std::string* dst, std::string_view key, uint64_t ts) {
  size_t n = dst->size();
  // May move dst's bytes, so key must not point into dst.
  dst->resize(n + key.size() + kTsSize);
  std::memcpy(dst->data() + n, key.data(), key.size());
  PutUint64BE(dst->data() + n + key.size(), ~ts);
}

}  // namespace fendra::y
