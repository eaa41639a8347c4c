#include "fendra/y/assert.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fendra {

[[noreturn]] void Fatal(std::string_view text) {
  // One write for the message so that it is not interleaved with other
  // threads' lines; the stack follows.
  std::string line(text);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // _Exit: other threads may still run; static destructors must not race them.
  std::_Exit(1);
}

}  // namespace fendra
