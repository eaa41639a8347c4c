// The modes over the fault-injecting file system: power loss and I/O errors.
#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "fendra/testing/faulty_fs.h"
#include "stress/fendra_stress/modes.h"
#include "stress/fendra_stress/verify.h"
#include "stress/fendra_stress/workload.h"

namespace fendra::stress {

namespace {

using testutil::FaultRule;
using testutil::FaultyFileSystem;
using testutil::FsOp;

const char* OpName(FsOp op) {
  switch (op) {
    case FsOp::kOpen:
      return "open";
    case FsOp::kWrite:
      return "write";
    case FsOp::kRead:
      return "read";
    case FsOp::kSync:
      return "sync";
    case FsOp::kWriteback:
      return "writeback";
    case FsOp::kTruncate:
      return "truncate";
    case FsOp::kFallocate:
      return "fallocate";
    case FsOp::kMmap:
      return "mmap";
    case FsOp::kMunmap:
      return "munmap";
    case FsOp::kRename:
      return "rename";
    case FsOp::kUnlink:
      return "unlink";
    case FsOp::kListDir:
      return "listdir";
    case FsOp::kSyncDir:
      return "syncdir";
    case FsOp::kStat:
      return "stat";
    case FsOp::kClose:
      return "close";
  }
  return "?";
}

// A fault of a random kind: mostly writes and syncs, on one kind of file
// or any, after a few calls pass, once, a few times or for good.
FaultRule RandomFault(std::mt19937_64& rng) {
  static constexpr FsOp kOps[] = {
      FsOp::kWrite,  FsOp::kWrite,   FsOp::kWrite,    FsOp::kSync,      FsOp::kSync,
      FsOp::kOpen,   FsOp::kRename,  FsOp::kTruncate, FsOp::kFallocate, FsOp::kMmap,
      FsOp::kUnlink, FsOp::kSyncDir, FsOp::kRead,     FsOp::kWriteback, FsOp::kStat};
  static constexpr const char* kPaths[] = {"", "", ".vlog", ".mem", ".sst", "MANIFEST", "DISCARD"};
  FaultRule r;
  r.op = kOps[rng() % std::size(kOps)];
  r.path = kPaths[rng() % std::size(kPaths)];
  // Only the manifest and the key registry are ever renamed: a rename
  // fault on any other kind of file would never fire.
  static constexpr const char* kRenamed[] = {"", "MANIFEST", "KEYREGISTRY"};
  if (r.op == FsOp::kRename) r.path = kRenamed[rng() % std::size(kRenamed)];
  r.skip = static_cast<int>(rng() % 20);
  r.times = rng() % 5 == 0 ? -1 : 1 + static_cast<int>(rng() % 3);
  r.err = rng() % 3 == 0 ? ENOSPC : EIO;
  r.shortWrite = r.op == FsOp::kWrite && rng() % 4 == 0;
  return r;
}

std::string Describe(const FaultRule& r) {
  return fmt::format("{}{} on {:?} after {} calls, {} with {}", OpName(r.op),
                     r.shortWrite ? " (short)" : "", r.path, r.skip,
                     r.times < 0 ? std::string("for good") : fmt::format("{} times", r.times),
                     r.err == ENOSPC ? "ENOSPC" : "EIO");
}

// The clean end shared by both modes: close, reopen, verify, close.
int CleanEnd(Context& ctx, std::unique_ptr<DB>& db, const Options& o) {
  if (!CloseDatabase(ctx, db, true, "at the end")) return 1;
  ctx.counters().reopens.fetch_add(1);
  db = OpenDatabase(ctx, o, "after the last close");
  if (!db) return 1;
  if (!VerifyAll(ctx, *db, Basis::kFloor, /*resolve=*/true, "after the last close")) return 1;
  return CloseDatabase(ctx, db, true, "at the end") ? 0 : 1;
}

}  // namespace

int RunPowerLoss(Context& ctx, Clock::time_point end) {
  const std::string dir = DatabaseDir(ctx.flags);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto faulty = std::make_shared<FaultyFileSystem>();
  // Before anything maps a file: every mapping is then the file system's.
  faulty->StartTracking({dir});
  const Options o = OptionsFor(ctx.profile, dir, ctx.log)
                        .WithFileSystem(faulty)
                        .WithSyncWrites(ctx.flags.sync)
                        .WithBypassLockGuard(true);
  ctx.durableAcks = ctx.flags.sync;
  std::mt19937_64 rng(Mix(ctx.flags.seed, 0x706f776572ULL));
  std::unique_ptr<DB> db;
  for (int cut = 0;; ++cut) {
    const std::string when =
        cut == 0 ? std::string("of a new database") : fmt::format("after power cut {}", cut);
    db = OpenDatabase(ctx, o, when);
    if (!db) return 1;
    if (!VerifyAll(ctx, *db, Basis::kFloor, /*resolve=*/true, when)) return 1;
    if (Remaining(end).count() == 0) break;
    const auto d = std::min(Remaining(end), std::chrono::milliseconds(300 + rng() % 2700));
    const auto mode = rng() % 2 == 0 ? FaultyFileSystem::CrashMode::kDropUnsynced
                                     : FaultyFileSystem::CrashMode::kTearUnsynced;
    // The cut comes while the workload runs: writes in flight meet it.
    RunWorkload(ctx, *db, Mix(ctx.flags.seed, static_cast<uint64_t>(cut)), d, [&] {
      ctx.errorsExpected.store(true);
      ctx.powerCut.store(true);
      faulty->Crash(mode, rng());
    });
    if (ctx.report.failed()) return 1;
    {
      // Every call fails now; destroying the handle must still end.
      Watchdog::Scope scope(ctx.watchdog, "dropping the database after a power cut");
      db.reset();
    }
    faulty->Restart();
    ctx.counters().powerCuts.fetch_add(1);
    ctx.errorsExpected.store(false);
    ctx.powerCut.store(false);
  }
  return CleanEnd(ctx, db, o);
}

int RunIoError(Context& ctx, Clock::time_point end) {
  const std::string dir = DatabaseDir(ctx.flags);
  auto faulty = std::make_shared<FaultyFileSystem>();
  // A close that failed may leave the directory's lock behind.
  const Options o =
      OptionsFor(ctx.profile, dir, ctx.log).WithFileSystem(faulty).WithBypassLockGuard(true);
  std::mt19937_64 rng(Mix(ctx.flags.seed, 0x696f6572726fULL));
  std::unique_ptr<DB> db;
  std::string lastFaults;  // the faults of the last round, for a failure's report
  for (int round = 0;; ++round) {
    const std::string when = round == 0 ? std::string("of a new database")
                                        : fmt::format("without faults after fault round {}", round);
    db = OpenDatabase(ctx, o, when);
    if (!db || !VerifyAll(ctx, *db, Basis::kFloor, /*resolve=*/true, when)) {
      if (!lastFaults.empty()) Out(lastFaults);
      return 1;
    }
    if (Remaining(end).count() == 0) break;
    const auto calm = std::chrono::milliseconds(200 + rng() % 1000);
    const auto faulty_ms = std::chrono::milliseconds(300 + rng() % 1700);
    std::vector<FaultRule> rules;
    for (uint64_t i = 1 + rng() % 3; i > 0; --i) rules.push_back(RandomFault(rng));
    const int64_t injectedBefore = faulty->Injected();
    {
      Workload w(ctx, *db, Mix(ctx.flags.seed, static_cast<uint64_t>(round)));
      w.Start();
      ctx.report.WaitFailedFor(calm);
      ctx.errorsExpected.store(true);
      for (const FaultRule& r : rules) faulty->AddFault(r);
      ctx.report.WaitFailedFor(faulty_ms);
      Watchdog::Scope scope(ctx.watchdog, "stopping the workload");
      w.Stop();
    }
    // Its result may be an error: the faults are still there.
    CloseDatabase(ctx, db, /*mustSucceed=*/false, "with faults");
    faulty->ClearFaults();
    ctx.errorsExpected.store(false);
    ctx.counters().faultRounds.fetch_add(1);
    ctx.counters().faultsInjected.fetch_add(
        static_cast<uint64_t>(faulty->Injected() - injectedBefore));
    lastFaults = fmt::format("  faults of round {}:", round + 1);
    for (const FaultRule& r : rules) lastFaults += "\n    " + Describe(r);
    if (ctx.report.failed() || ctx.flags.verbose) Out(lastFaults);
    if (ctx.report.failed()) return 1;
    ctx.counters().reopens.fetch_add(1);
  }
  return CleanEnd(ctx, db, o);
}

}  // namespace fendra::stress
