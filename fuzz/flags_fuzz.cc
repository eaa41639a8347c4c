// The daemon's flag parser over any argument list: the input split at NUL
// bytes into arguments.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "server/cmd/core/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!all.empty() && args.size() < 64) {
    size_t nul = all.find('\0');
    args.push_back(all.substr(0, nul));
    if (nul == std::string_view::npos) break;
    all.remove_prefix(nul + 1);
  }
  trelvin::cmd::ParseResult r = trelvin::cmd::ParseFlags(args);
  using Outcome = trelvin::cmd::ParseResult::Outcome;
  if (r.outcome == Outcome::kError && r.message.empty()) std::abort();
  if (r.outcome != Outcome::kError && !r.message.empty()) std::abort();
  // Parsing is a pure function of the arguments.
  trelvin::cmd::ParseResult again = trelvin::cmd::ParseFlags(args);
  if (again.outcome != r.outcome || again.flags.pid != r.flags.pid ||
      again.flags.portFile != r.flags.portFile || again.message != r.message) {
    std::abort();
  }
  return 0;
}
