// fendra: looks inside an engine directory without changing it.
//
//   fendra info DIR [--json] [--master-key-file F]
//   fendra check DIR [--master-key-file F]
//   fendra dump DIR [--prefix P] [--all-versions] [--since-ts T] [--keys-only] [--master-key-file
//   F] fendra get DIR [--all-versions] [--master-key-file F] KEY... fendra manifest DIR fendra
//   table FILE [--entries] [--master-key-file F]
//
// Exit status: 0 done (check: no problem found), 1 problems found (check)
// or keys without a value (get), 2 a bad command line or nothing to read.
#include <cstdio>
#include <span>
#include <string_view>

#include "tools/fendra/commands.h"
#include "tools/fendra/common.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fendra COMMAND ARGS...\n"
    "\n"
    "Reads an engine directory (a stopped daemon's ./db, or any other) and never\n"
    "changes a byte of it.\n"
    "\n"
    "  info DIR [--json]           levels, tables, logs, value-log files, keys, manifest\n"
    "  check DIR                   verifies every file; exit 1 when a problem is found\n"
    "  dump DIR [--prefix P] [--all-versions] [--since-ts T] [--keys-only]\n"
    "                              the pairs as JSON lines, in key order\n"
    "  get DIR [--all-versions] KEY...\n"
    "                              the stored value of each key\n"
    "  manifest DIR                the manifest's change sets, one per line\n"
    "  table FILE [--entries]      one table's properties (and entries)\n"
    "\n"
    "An encrypted directory needs --master-key-file FILE (info, check, dump, get,\n"
    "table): the file holds the 16, 24 or 32 key bytes.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace fendra::tool;
  std::span<char* const> args(argv + 1, static_cast<size_t>(argc - 1));
  if (args.empty()) {
    std::fputs(kUsage.data(), stderr);
    return kExitUsage;
  }
  const std::string_view cmd = args[0];
  args = args.subspan(1);
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage.data(), stdout);
    return kExitOK;
  }
  struct entry {
    std::string_view name;
    int (*run)(std::span<char* const>);
  };
  static constexpr entry kCommands[] = {
      {"info", RunInfo}, {"check", RunCheck},       {"dump", RunDump},
      {"get", RunGet},   {"manifest", RunManifest}, {"table", RunTable},
  };
  for (const entry& e : kCommands) {
    if (e.name == cmd) return e.run(args);
  }
  std::fprintf(stderr, "fendra: unknown command %.*s\n\n", static_cast<int>(cmd.size()),
               cmd.data());
  std::fputs(kUsage.data(), stderr);
  return kExitUsage;
}
