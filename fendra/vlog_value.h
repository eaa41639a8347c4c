// vlogValue: a value read from the value log, holding what keeps its bytes
// valid.
#pragma once

#include <string>
#include <string_view>

#include "fendra/y/mutex.h"

namespace fendra {

// A value read from the value log. Unless the file is encrypted, the bytes
// alias the file's mapping and the value holds the file's lock shared until
// release() (or destruction), so that no rotation, deletion or close can
// unmap them meanwhile. Release it on the thread that read it, and soon:
// a held value delays rotation and deletion of its file. A decrypted value
// owns its bytes and holds nothing. Movable, not copyable.
class vlogValue {
 public:
  vlogValue() = default;
  ~vlogValue() { release(); }
  vlogValue(vlogValue&& o) noexcept { *this = std::move(o); }
  vlogValue& operator=(vlogValue&& o) noexcept;
  vlogValue(const vlogValue&) = delete;
  vlogValue& operator=(const vlogValue&) = delete;

  // Valid until release() for a value that aliases the mapping.
  std::string_view value() const { return owned_ ? std::string_view(plain_) : view_; }
  // Releases the file's lock (idempotent).
  void release() FENDRA_NO_THREAD_SAFETY_ANALYSIS;

 private:
  friend class valueLog;
  std::string_view view_;
  std::string plain_;
  bool owned_ = false;
  SharedMutex* lock_ = nullptr;  // held shared while set
};

}  // namespace fendra
