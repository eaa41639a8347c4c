/*
 * Parses the daemon's command line into flags, a help request or an error message, and builds the
 * usage text. ParseFlags walks the arguments once from left to right and stops at the first error,
 * help flag, non-flag or double dash. Values are checked as they are met, so a bad value before
 * -help is reported as an error, while anything after it is not looked at. If a flag is repeated,
 * the last value stays.
 */
#include "server/cmd/core/flags.h"

#include <fmt/format.h>

#include <charconv>

namespace trelvin::cmd {

namespace {

ParseResult Error(std::string message) {
  ParseResult r;
  r.outcome = ParseResult::Outcome::kError;
  r.message = std::move(message);
  return r;
}

// Decimal, with an optional sign; false when empty, malformed or out of range.
bool ParseInt64(std::string_view s, int64_t* out, bool* outOfRange) {
  *outOfRange = false;
  std::string_view digits = s;
  // At most one sign is removed, so "+-5" leaves "-5" and fails the digit check below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // from_chars takes a leading minus but not a plus.
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  // When the number does not fit, from_chars leaves the output unchanged and reports
  // result_out_of_range, which lets the caller tell "value out of range" from "parse error".
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (ec == std::errc::result_out_of_range) {
    *outOfRange = true;
    return false;
  }
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

ParseResult ParseFlags(std::span<const std::string_view> args) {
  ParseResult r;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A single dash is shorter than two characters and so counts as a non-flag.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends parsing
    }
    std::string_view name = arg.substr(dashes);
    // Rejects forms such as "---pid" and "-=5", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error(fmt::format("bad flag syntax: {}", arg));
    }
    // From here i points at the argument after the flag, which is where a separate value is taken
    // from.
    ++i;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first equals sign: "-port-file=a=b" gives the value "a=b". With "-pid=" the
    // value is present but empty, so the next argument is not taken and the number parser rejects
    // it.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "pid" || name == "port-file" || name == "ack") {
      if (!hasValue) {
        if (i == args.size()) return Error(fmt::format("flag needs an argument: -{}", name));
        // The next argument is taken whatever it looks like, so "-pid -7" gives -7, and
        // "-port-file -pid" names a file "-pid".
        value = args[i++];
      }
      if (name == "port-file") {
        r.flags.portFile = std::string(value);
        continue;
      }
      if (name == "ack") {
        if (value == "queued") {
          r.flags.ack = AckLevel::kQueued;
        } else if (value == "stored") {
          r.flags.ack = AckLevel::kStored;
        } else if (value == "synced") {
          r.flags.ack = AckLevel::kSynced;
        } else {
          return Error(fmt::format(
              "invalid value \"{}\" for flag -ack: must be queued, stored or synced", value));
        }
        continue;
      }
      bool outOfRange = false;
      if (!ParseInt64(value, &r.flags.pid, &outOfRange)) {
        return Error(fmt::format("invalid value \"{}\" for flag -pid: {}", value,
                                 outOfRange ? "value out of range" : "parse error"));
      }
      continue;
    }
    if (name == "h" || name == "help") {
      r.outcome = ParseResult::Outcome::kHelp;
      return r;
    }
    // By now the dashes and any value are cut off, so "--nope=1" is reported as "-nope".
    return Error(fmt::format("flag provided but not defined: -{}", name));
  }
  return r;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -ack string\n"
      "    \twhen Upload answers \"ok\": queued (pairs queued, written within 5 s), stored\n"
      "    \t(written into the engine: survives a kill of the daemon) or synced (also synced\n"
      "    \tto disk: survives a power cut) (default \"queued\")\n"
      "  -pid int\n"
      "    \tThe parent pid\n"
      "  -port-file string\n"
      "    \tfile to write resolved address (default \"port.txt\")\n",
      program);
}

}  // namespace trelvin::cmd
