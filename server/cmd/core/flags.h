// The daemon's command line.
//
// Three flags: `pid` (signed 64-bit integer, default 0), `port-file`
// (string, default "port.txt") and `ack` (when an Upload is answered "ok":
// queued, stored or synced; default queued). A flag is written with one or two leading
// dashes; its value follows "=" (--port-file=/tmp/p.txt) or is the next
// argument (-pid 4242), whatever that argument looks like. Parsing stops at
// the first argument that is not a flag ("-" alone is not one) and after
// "--"; the remaining arguments are ignored. A flag given twice keeps its
// last value. -h, -help (or with two dashes) asks for the usage text.
//
// Errors: an unknown flag, bad flag syntax ("---x", "-=x"), a flag without
// its value at the end of the line, and a `pid` that is empty, not a
// decimal integer (an optional sign, then digits) or out of range, and an
// `ack` that is none of its three values.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace trelvin::cmd {

// When Upload answers "ok": once the pairs are queued, once they are in
// the engine (its log, visible to reads), or once they are also synced.
enum class AckLevel { kQueued, kStored, kSynced };

struct Flags {
  int64_t pid = 0;
  std::string portFile = "port.txt";
  AckLevel ack = AckLevel::kQueued;
};

struct ParseResult {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Flags flags;          // for kRun
  std::string message;  // for kError: what was wrong, one line
};

// Parses the arguments after the program name.
ParseResult ParseFlags(std::span<const std::string_view> args);

// The usage text: each flag with its type, help text and default.
std::string Usage(std::string_view program);

}  // namespace trelvin::cmd
