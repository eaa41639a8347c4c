// The collector daemon: `core -pid <parent pid> -port-file <path> -ack <level>`.
//
// Exit status: 2 for a bad command line, 0 after -h, after the orderly stop
// that SIGTERM or SIGINT begins, and whenever start-up or serving ends
// (failures included: they are reported on standard error). A second
// SIGTERM or SIGINT during the stop ends the process by that signal.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/cmd/core/flags.h"
#include "server/internal/server/library_log.h"
#include "server/internal/server/server.h"
#include "server/internal/server/stop_signals.h"

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w <= 0) return;
    text.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can start a thread: every thread inherits the mask, and
  // the stop signals are taken by one thread of the server's.
  trelvin::server::BlockStopSignals();
  // Before anything can start a thread or log.
  trelvin::server::InstallLibraryLogHooks();

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view program = argc > 0 ? argv[0] : "core";
  trelvin::cmd::ParseResult parsed = trelvin::cmd::ParseFlags(args);
  switch (parsed.outcome) {
    case trelvin::cmd::ParseResult::Outcome::kHelp:
      WriteAll(STDERR_FILENO, trelvin::cmd::Usage(program));
      return 0;
    case trelvin::cmd::ParseResult::Outcome::kError:
      WriteAll(STDERR_FILENO, parsed.message + "\n" + trelvin::cmd::Usage(program));
      return 2;
    case trelvin::cmd::ParseResult::Outcome::kRun:
      break;
  }

  trelvin::db::Ack ack = trelvin::db::Ack::kQueued;
  switch (parsed.flags.ack) {
    case trelvin::cmd::AckLevel::kQueued:
      break;
    case trelvin::cmd::AckLevel::kStored:
      ack = trelvin::db::Ack::kStored;
      break;
    case trelvin::cmd::AckLevel::kSynced:
      ack = trelvin::db::Ack::kSynced;
      break;
  }
  trelvin::server::Server server(parsed.flags.pid, ack);
  server.Serve(parsed.flags.portFile);
  return 0;
}
