/*
 * Runs a stress mode in forked children and turns the way they end into one exit status. Supervise
 * clears the old database, creates the expected state and builds the Run that Launch passes on.
 * Kill mode loops in RunKillCycles, killing children at drawn moments until a final one may
 * finish; the other modes use RunSingleChild, one child under one time limit. Supervisor and
 * children count into the same Counters, so a failure a child reported can be told from a silent
 * crash. A launched child has to be collected and its pidfd closed, by KillAndReap or by WaitFor
 * and a close.
 */
#include "stress/fendra_stress/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "stress/fendra_stress/context.h"
#include "stress/fendra_stress/judge.h"
#include "stress/fendra_stress/modes.h"

namespace fendra::stress {

namespace {

constexpr int kGroupSize = 16;
// Kill mode: the last cycle runs at least this long and ends cleanly.
constexpr auto kFinalCycle = std::chrono::milliseconds(3000);

// What every child needs from the supervisor.
struct Run {
  const Flags& flags;
  const Profile profile;
  const KeySpace keys;
  // Owned by the StatusOr in Supervise, which has to outlive this Run. Its counters are what the
  // supervisor reads after a child has died.
  ExpectedState& state;
  const std::string seedLine;
  const std::string repeat;
  // Given to the supervisor's Reporter and to the children's alike, so all of them work from one
  // start and not from their own fork.
  const Clock::time_point start;
};

// A child process: its id and a descriptor that polls readable when it ends.
struct Child {
  pid_t pid = -1;
  // Stays -1 when the fork failed; otherwise the holder of the Child closes it once the process is
  // collected.
  int pidfd = -1;
};

// Turns a raw waitpid status into text for a report: a child ended by SIGKILL gives "signal 9
// (Killed)", one that returned 2 gives "exit status 2".
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return fmt::format("signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  }
  return fmt::format("wait status {}", status);
}

// Runs body in a new process set up for a mode: its own logger, reporter,
// watchdog and key locks over the shared expected state. The child ends
// with _exit: nothing of the supervisor's (its buffers, its exit handlers)
// runs twice.
Child Launch(Run& run, const std::function<int(Context&)>& body) {
  Child c;
  c.pid = ::fork();
  // The watchdog's thread starts here, after the fork, because fork carries over only the calling
  // thread: one started earlier would not exist in the child.
  if (c.pid == 0) {
    auto log = std::make_shared<RingLogger>(run.flags.verbose);
    Reporter report(run.state.counters(), run.seedLine, run.repeat, log, run.start);
    Watchdog watchdog(std::chrono::seconds(run.flags.watchdogSeconds), report);
    watchdog.Start();
    int status;
    {
      // The inner block destroys the Context while the watchdog still runs; the _exit below would
      // skip its destructor altogether.
      Context ctx(run.flags, run.profile, run.keys, run.state, report, watchdog, log);
      // The body's status counts only if the Reporter has seen no failure: a body returning 0
      // after a failed check still ends the child with 1.
      status = body(ctx);
    }
    watchdog.Stop();
    ::_exit(report.failed() ? 1 : status);
  }
  // A failed fork leaves pid at -1, which the callers test before they wait for anything.
  if (c.pid > 0) c.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
  return c;
}

// Waits up to d for one of fds to be readable (or hung up); the index of
// the first, or -1 when d passed.
int PollFor(std::initializer_list<int> fds, std::chrono::milliseconds d) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
  const auto end = Clock::now() + d;
  for (;;) {
    // The time left is worked out anew on each pass, so a signal that interrupts poll does not
    // stretch the wait beyond d.
    const int r = ::poll(p.data(), p.size(), static_cast<int>(Remaining(end).count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    // The lowest index wins when several are ready, so the order of the arguments is a priority:
    // RunKillCycles lists the pipe ahead of the pidfd, and a child that wrote its byte and then
    // ended is still seen as ready. A hang-up sets revents too, though only POLLIN was asked for.
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i].revents != 0) return static_cast<int>(i);
    }
  }
}

// Waits up to d for the child to end: its wait status, or nullopt.
std::optional<int> WaitFor(const Child& c, std::chrono::milliseconds d) {
  // After nullopt the child is still running or uncollected, and the caller has to go on to
  // KillAndReap.
  if (PollFor({c.pidfd}, d) < 0) return std::nullopt;
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Kills the child and collects it: its wait status.
int KillAndReap(Child& c) {
  ::kill(c.pid, SIGKILL);
  // A child that ended by itself just before the signal stays a zombie until this waitpid, so its
  // pid cannot have passed to another process.
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(c.pidfd);
  // Both members go back to -1, so the closed descriptor and the collected pid cannot be used
  // again through c.
  c = Child{};
  return status;
}

// The verdict on a child that ended on its own with status: true when
// that was its success.
bool JudgeExit(Run& run, Reporter& report, int status, const std::string& who) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // Status 1 with a nonzero shared failure count means that the failure is already on record.
  // Status 1 with a count of 0, a higher status or a signal is still unexplained and gets reported
  // here.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && run.state.counters().failures.load() > 0)
    return false;  // reported by the child
  report.Failf("{} ended with {} (a crash: see its standard error)", who, DescribeStatus(status));
  return false;
}

std::chrono::milliseconds WatchdogBound(const Flags& f) {
  return std::chrono::seconds(f.watchdogSeconds);
}

void RunSingleChild(Run& run, Reporter& report, Clock::time_point end) {
  Child c = Launch(run, [&](Context& ctx) {
    switch (run.flags.mode) {
      case Mode::kInProcess:
        return RunInProcess(ctx, end);
      case Mode::kPowerLoss:
        return RunPowerLoss(ctx, end);
      case Mode::kIoError:
        return RunIoError(ctx, end);
      case Mode::kKill:
        break;
    }
    // Not reached through Supervise, which sends kKill to RunKillCycles; JudgeExit would report a
    // status of 2 as a failure.
    return 2;
  });
  if (c.pid < 0) return report.Failf("fork failed: {}", std::strerror(errno));
  // The child's own watchdog bounds each step; this bounds the whole.
  const auto bound = Remaining(end) + 3 * WatchdogBound(run.flags) + std::chrono::seconds(60);
  // With 100 s left and a watchdog of 30 s, the bound is 100 + 90 + 60 = 250 s.
  std::optional<int> status = WaitFor(c, bound);
  if (!status) {
    KillAndReap(c);
    return report.Failf("hang: the run did not end within {} s of its time",
                        std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  }
  ::close(c.pidfd);
  JudgeExit(run, report, *status, "the child process");
}

// Runs one child after another on the same directory and expected state. A byte on the pipe is
// taken as the child's word that it is ready, and its time until the kill is counted from there.
// The loop ends after the final cycle or at the first failure.
void RunKillCycles(Run& run, Reporter& report, Clock::time_point end) {
  // The same seed yields the same sequence of draws, but which draw serves which cycle also
  // depends on timing.
  std::mt19937_64 rng(Mix(run.flags.seed, 0x6b696c6cULL));
  Counters& counters = run.state.counters();
  for (int cycle = 0;; ++cycle) {
    // Decided before the fork, since the child is told whether it is the last: a cycle begun with
    // 3 s or less to go is left to end by itself.
    const bool final = Remaining(end) <= kFinalCycle;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return report.Failf("pipe: {}", std::strerror(errno));
    Child c = Launch(run, [&](Context& ctx) {
      ::close(fds[0]);
      // The child is the sole holder of the write end once the supervisor closes its copy below,
      // so its death hangs up fds[0] and a read there meets end of file.
      return RunKillCycle(ctx, cycle, final, end, fds[1]);
    });
    ::close(fds[1]);
    if (c.pid < 0) {
      ::close(fds[0]);
      return report.Failf("fork failed: {}", std::strerror(errno));
    }
    const std::string who = fmt::format("the child of cycle {}", cycle);
    bool ok = true;
    // The first cycle is exempt, and so is the final one, which has to end by itself. The wait is
    // 0 to 299 ms from the fork and ignores the pipe, so the child may not be ready yet.
    if (!final && cycle > 0 && rng() % 8 == 0) {
      // Now and then the kill lands in the open or the verification.
      if (std::optional<int> s = WaitFor(c, std::chrono::milliseconds(rng() % 300))) {
        ::close(c.pidfd);
        ok = false;
        JudgeExit(run, report, *s, who);
        if (report.failed() || counters.failures.load() == 0)
          report.Failf("{} ended on its own with {}", who, DescribeStatus(*s));
      } else {
        KillAndReap(c);
        counters.kills.fetch_add(1);
      }
    } else {
      const int which = PollFor({fds[0], c.pidfd}, WatchdogBound(run.flags));
      char byte = 0;
      // A read of 0 bytes is the hang-up of a child that wrote nothing; it goes to the last
      // branch, as does a pidfd that became ready first.
      if (which == 0 && ::read(fds[0], &byte, 1) == 1) {
        if (final) {
          std::optional<int> s = WaitFor(c, Remaining(end) + 3 * WatchdogBound(run.flags));
          if (!s) {
            KillAndReap(c);
            report.Failf("hang: {} did not end", who);
            ok = false;
          } else {
            ::close(c.pidfd);
            ok = JudgeExit(run, report, *s, who);
          }
        } else {
          // Leaves room for the final cycle: with 2000 ms to go, the child gets at most 2000 -
          // 1500 = 500 ms, whatever the draw from 200 to 2999 ms says. Opening and verifying may
          // have used up the time and made this negative, hence the minimum of 1 ms below.
          const auto life = std::min(Remaining(end) - kFinalCycle / 2,
                                     std::chrono::milliseconds(200 + rng() % 2800));
          if (std::optional<int> s = WaitFor(c, std::max(life, std::chrono::milliseconds(1)))) {
            ::close(c.pidfd);
            // Ending before the kill is a failure even with status 0. JudgeExit is silent on that
            // status, so the report below covers it.
            ok = false;
            if (JudgeExit(run, report, *s, who))
              report.Failf("{} ended on its own before its kill", who);
          } else {
            KillAndReap(c);
            counters.kills.fetch_add(1);
          }
        }
      } else if (which < 0) {
        KillAndReap(c);
        report.Failf("hang: {} did not open and verify the database within {} s", who,
                     run.flags.watchdogSeconds);
        ok = false;
      } else {
        // Ended (or closed its end of the pipe) before it was ready.
        std::optional<int> s = WaitFor(c, WatchdogBound(run.flags));
        if (!s) {
          KillAndReap(c);
          report.Failf("hang: {} closed its pipe but did not end", who);
        } else {
          ::close(c.pidfd);
          if (JudgeExit(run, report, *s, who))
            report.Failf("{} ended on its own before it was ready", who);
        }
        ok = false;
      }
    }
    ::close(fds[0]);
    // A child may fail just before its kill: the run ends there too.
    if (!ok || final || counters.failures.load() > 0) return;
  }
}

}  // namespace

int Supervise(const Flags& flags) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(flags.dir, ec);
  const std::string statePath = flags.dir + "/expected_state";
  fs::remove_all(DatabaseDir(flags), ec);
  StatusOr<std::unique_ptr<ExpectedState>> state =
      ExpectedState::Create(statePath, flags.keys, UnixNow() - 1);
  if (!state.ok()) {
    Outf("fendra_stress: cannot make the expected state: {}", state.status());
    return 1;
  }
  Run run{flags,
          DrawProfile(flags.seed),
          KeySpace(flags.keys, kGroupSize),
          **state,
          fmt::format("seed: {}", flags.seed),
          RepeatCommand(flags),
          Clock::now()};
  Outf(
      "fendra_stress: mode {}{}, {} s, seed {}, {} threads, {} keys, in {}", ModeName(flags.mode),
      flags.mode == Mode::kPowerLoss ? (flags.sync ? " (SyncWrites on)" : " (SyncWrites off)") : "",
      flags.seconds, flags.seed, flags.threads, flags.keys, flags.dir);
  Outf("  options: {}", Describe(run.profile));

  // Has no logger, but shares the counters with the children's Reporters.
  Reporter report(run.state.counters(), run.seedLine, run.repeat, nullptr, run.start);
  const auto start = run.start;
  const auto end = start + std::chrono::seconds(flags.seconds);
  if (flags.mode == Mode::kKill) {
    RunKillCycles(run, report, end);
  } else {
    RunSingleChild(run, report, end);
  }

  const Counters& c = run.state.counters();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // UINT64_MAX stands for a minimum that no sample has lowered; it is printed as 0.
  const uint64_t shallowest = c.shallowestBaseLevel.load();
  Outf(
      "  {} reads, {} writes acknowledged, {} transactions, {} conflicts as owed, {} write "
      "batches, {} snapshots, {} scans, {} purges, {} refused as too big, {} writes in doubt",
      c.reads.load(), c.writes.load(), c.txns.load(), c.conflicts.load(), c.batches.load(),
      c.snapshots.load(), c.scans.load(), c.purges.load(), c.tooBig.load(), c.uncertain.load());
  Outf(
      "  {} value-log files rewritten, {} syncs, {} keys verified; base level {}..{} moved {} "
      "times, {} levels emptied, {} level-0 tables from merging level 0, at most {} level-0 "
      "tables; {} faults injected in {} rounds; {:.1f} s",
      c.gcRewrites.load(), c.syncs.load(), c.verifiedKeys.load(),
      shallowest == UINT64_MAX ? 0 : shallowest, c.deepestBaseLevel.load(), c.baseLevelMoves.load(),
      c.levelsEmptied.load(), c.levelZeroMerges.load(), c.maxLevelZeroTables.load(),
      c.faultsInjected.load(), c.faultRounds.load(), took);
  // Read once, so that keeping the files, the summary line and the exit status agree.
  const uint64_t failures = c.failures.load();
  if (failures > 0) {
    Outf("  the database and the expected state are kept in {}", flags.dir);
  } else {
    fs::remove_all(DatabaseDir(flags), ec);
    fs::remove(statePath, ec);
  }
  Outf(
      "fendra_stress {}: {} operations, {} keys, {} reopens, {} kills, {} power cuts, {} "
      "failures (seed {})",
      ModeName(flags.mode), c.ops.load(), flags.keys, c.reopens.load(), c.kills.load(),
      c.powerCuts.load(), failures, flags.seed);
  return failures == 0 ? 0 : 1;
}

}  // namespace fendra::stress
