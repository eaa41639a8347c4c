// What every command of the fendra tool shares: exit statuses, the command
// line, the master key file and the text forms of keys and sizes.
//
// Not thread-safe: the tool runs its commands on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/y/status.h"

namespace fendra::tool {

// Exit statuses: done (and, for check, clean); problems found (check) or
// keys without a value (get); a bad command line or nothing to read.
inline constexpr int kExitOK = 0;
inline constexpr int kExitProblems = 1;
inline constexpr int kExitUsage = 2;

// A flag a command accepts: "--name" alone, or with a value ("--name V" or
// "--name=V"). One leading dash works as well as two.
struct flagSpec {
  std::string_view name;
  bool takesValue = false;
};

struct parsedArgs {
  std::map<std::string, std::string, std::less<>>
      flags;  // given flags; "" for those without a value
  std::vector<std::string> positional;
  bool help = false;  // -h or --help

  bool Has(std::string_view name) const { return flags.contains(name); }
  std::string Get(std::string_view name) const;
};

// Parses args against spec; "--" ends the flags. An unknown flag or a
// missing value is an error naming it.
StatusOr<parsedArgs> ParseArgs(std::span<char* const> args, std::span<const flagSpec> spec);

// Parses a command's arguments against spec, with between minPositional
// and maxPositional positional ones. On --help it prints usage to standard
// output; on a bad command line the error and usage to standard error;
// then it returns nullopt with the exit status in *exit.
std::optional<parsedArgs> ParseCommand(std::string_view usage, std::span<char* const> args,
                                       std::span<const flagSpec> spec, size_t minPositional,
                                       size_t maxPositional, int* exit);

// Writes "fendra: " and msg, then usage, to standard error; returns
// kExitUsage.
int UsageError(std::string_view usage, std::string_view msg);

// Writes "fendra: " and msg (a line feed added) to standard error and
// returns code.
int Fail(std::string_view msg, int code);

// The master key in path: 16, 24 or 32 bytes, one trailing line feed
// dropped. Errors never show the file's bytes.
StatusOr<std::string> ReadMasterKeyFile(const std::string& path);

// The master key of --master-key-file, or "" without the flag.
StatusOr<std::string> MasterKeyOf(const parsedArgs& args);

// A versioned key as text: the user key quoted, then " @" and the version
// (a key too short to carry a version is quoted whole).
std::string KeyText(std::string_view versionedKey);

// Writes s to standard output as it is (bytes, not a C string).
void Out(std::string_view s);

}  // namespace fendra::tool
