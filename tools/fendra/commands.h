// The subcommands of the fendra tool. Each takes the arguments after its
// name, writes its output to standard output and its diagnostics to
// standard error, and returns the process's exit status (common.h).
//
// Every command is read-only: none opens a database read-write, creates,
// cuts or removes a file, or writes a byte into the directory.
#pragma once

#include <span>

namespace fendra::tool {

int RunInfo(std::span<char* const> args);
int RunCheck(std::span<char* const> args);
int RunDump(std::span<char* const> args);
int RunGet(std::span<char* const> args);
int RunManifest(std::span<char* const> args);
int RunTable(std::span<char* const> args);

}  // namespace fendra::tool
