// Flags of fendra_stress: what a run does, for how long, from which seed.
//
//   fendra_stress --mode=inprocess|kill|powerloss|ioerror --seconds=N [--seed=S] [--dir=D]
//                 [--sync=on|off] [--threads=N] [--keys=N] [--watchdog=SECONDS] [--verbose]
//
// --sync is for powerloss only (SyncWrites; on when not given). A bad
// argument is exit status 2 with the usage line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fendra::stress {

enum class Mode { kInProcess, kKill, kPowerLoss, kIoError };

const char* ModeName(Mode m);

struct Flags {
  Mode mode = Mode::kInProcess;
  int seconds = 0;
  uint64_t seed = 0;
  std::string dir = "/tmp/fendra_stress";
  // SyncWrites in powerloss mode.
  bool sync = true;
  // Worker threads running the operation mix, beside the background ones.
  int threads = 8;
  // Keys in the key space: few, so that the workers' keys collide.
  int keys = 4000;
  // An operation, open or close that takes longer fails the run.
  int watchdogSeconds = 90;
  // The engine's log lines go to standard error as well.
  bool verbose = false;
  // The program as it was started, for the command that repeats a run.
  std::string program;
};

inline constexpr const char* kUsage =
    "usage: fendra_stress --mode=inprocess|kill|powerloss|ioerror --seconds=N [--seed=S] "
    "[--dir=D] [--sync=on|off] [--threads=N] [--keys=N] [--watchdog=SECONDS] [--verbose]";

// The flags of argv, or an error text for the usage message. A seed not
// given is drawn at random.
std::optional<Flags> ParseFlags(int argc, char** argv, std::string* error);

// The command that repeats this run: every flag spelled out, the seed too.
std::string RepeatCommand(const Flags& f);

}  // namespace fendra::stress
