/*
 * Turns the command line into a Flags value and turns a Flags value back into a command that
 * repeats the run. Parsing stops at the first bad argument with a message in *error and no result;
 * rules that span several flags wait until all arguments are read, so their order does not matter.
 * A seed drawn here is stored in the result, which lets the repeat command name it.
 */
#include "stress/fendra_stress/flags.h"

#include <charconv>
#include <random>
#include <string_view>

#include <fmt/format.h>

namespace fendra::stress {

namespace {

// Accepts text only if the whole of it is a number in range for T: "12" passes, while "12s", " 12"
// and the empty string fail, because from_chars must succeed and also stop exactly at the end.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && p == end;
}

}  // namespace

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kInProcess:
      return "inprocess";
    case Mode::kKill:
      return "kill";
    case Mode::kPowerLoss:
      return "powerloss";
    case Mode::kIoError:
      return "ioerror";
  }
  return "?";
}

std::optional<Flags> ParseFlags(int argc, char** argv, std::string* error) {
  Flags f;
  f.program = argc > 0 ? argv[0] : "fendra_stress";
  bool haveMode = false, haveSeconds = false, haveSeed = false, haveSync = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Splits at the first '=', so a value may itself hold one: "--dir=a=b" gives the value "a=b".
    // Without '=', eq is npos and name is the whole argument.
    const size_t eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : a.substr(eq + 1);
    bool ok = eq != std::string_view::npos;
    if (name == "--verbose" && eq == std::string_view::npos) {
      f.verbose = true;
      continue;
    }
    if (!ok) {
      *error = fmt::format("flag {} needs a value", a);
      return std::nullopt;
    }
    if (name == "--mode") {
      haveMode = true;
      if (value == "inprocess") {
        f.mode = Mode::kInProcess;
      } else if (value == "kill") {
        f.mode = Mode::kKill;
      } else if (value == "powerloss") {
        f.mode = Mode::kPowerLoss;
      } else if (value == "ioerror") {
        f.mode = Mode::kIoError;
      } else {
        ok = false;
      }
    } else if (name == "--seconds") {
      haveSeconds = true;
      ok = ParseNumber(value, &f.seconds) && f.seconds > 0;
    } else if (name == "--seed") {
      haveSeed = true;
      ok = ParseNumber(value, &f.seed);
    } else if (name == "--dir") {
      f.dir = std::string(value);
      ok = !f.dir.empty();
    } else if (name == "--sync") {
      haveSync = true;
      ok = value == "on" || value == "off";
      f.sync = value == "on";
    } else if (name == "--threads") {
      ok = ParseNumber(value, &f.threads) && f.threads >= 1 && f.threads <= 32;
    } else if (name == "--keys") {
      // Room for a few groups; at most what a value's header can name.
      ok = ParseNumber(value, &f.keys) && f.keys >= 64 && f.keys <= 100000;
    } else if (name == "--watchdog") {
      ok = ParseNumber(value, &f.watchdogSeconds) && f.watchdogSeconds >= 5;
    } else {
      *error = fmt::format("unknown flag {}", a);
      return std::nullopt;
    }
    if (!ok) {
      *error = fmt::format("bad value in {}", a);
      return std::nullopt;
    }
  }
  if (!haveMode || !haveSeconds) {
    *error = "--mode and --seconds are required";
    return std::nullopt;
  }
  if (haveSync && f.mode != Mode::kPowerLoss) {
    *error = "--sync is for --mode=powerloss only";
    return std::nullopt;
  }
  // Two draws are combined, one in the low half and one shifted up by 32, to fill a 64-bit seed.
  if (!haveSeed) f.seed = std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32);
  return f;
}

std::string RepeatCommand(const Flags& f) {
  std::string cmd = fmt::format("{} --mode={} --seconds={} --seed={} --dir={}", f.program,
                                ModeName(f.mode), f.seconds, f.seed, f.dir);
  // Written only for power loss, since ParseFlags rejects --sync in the other modes.
  if (f.mode == Mode::kPowerLoss) cmd += f.sync ? " --sync=on" : " --sync=off";
  // A default-built Flags is the reference: thread, key and watchdog settings equal to it are left
  // out, as parsing would restore them anyway.
  const Flags defaults;
  if (f.threads != defaults.threads) cmd += fmt::format(" --threads={}", f.threads);
  if (f.keys != defaults.keys) cmd += fmt::format(" --keys={}", f.keys);
  if (f.watchdogSeconds != defaults.watchdogSeconds)
    cmd += fmt::format(" --watchdog={}", f.watchdogSeconds);
  return cmd;
}

}  // namespace fendra::stress
