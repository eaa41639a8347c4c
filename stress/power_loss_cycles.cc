// Power-loss cycles: the engine runs over the fault-injecting file system,
// which remembers what was made durable; after a random number of writes
// the "machine loses power" (every file is cut back to its synced bytes,
// unsynced writes dropped or torn at a random point, unsynced directory
// entries gone), the handle is dropped, and the directory is reopened and
// checked:
//   - SyncWrites on: every acknowledged write is there;
//   - SyncWrites off: every write acknowledged before the last successful
//     Sync() is there.
// Writes mix inline and value-log values; memtables are small so that
// flushes (and with them manifest appends and directory syncs) happen
// inside the cycles. Prints counts.
//
//   power_loss_cycles [--cycles=300] [--fresh_every=25] [--dir=/tmp/power_loss_cycles]
//                     [--seed=N]
//
// Every check reads all that was promised so far, and a cut rereads the
// directory: --fresh_every=N starts from an empty directory every N cycles
// so that a run stays linear in its cycles.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "fendra/db_impl.h"
#include "fendra/testing/faulty_fs.h"
#include "fendra/txn.h"

namespace {

namespace fs = std::filesystem;
using fendra::testutil::FaultyFileSystem;

struct Flags {
  int cycles = 300;
  int freshEvery = 25;
  std::string dir = "/tmp/power_loss_cycles";
  uint64_t seed = std::random_device{}();
};

bool ParseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      return a.starts_with(name) ? argv[i] + name.size() : nullptr;
    };
    if (const char* v = value("--cycles=")) {
      f->cycles = std::atoi(v);
    } else if (const char* v = value("--fresh_every=")) {
      f->freshEvery = std::atoi(v);
    } else if (const char* v = value("--dir=")) {
      f->dir = v;
    } else if (const char* v = value("--seed=")) {
      f->seed = std::strtoull(v, nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return false;
    }
  }
  return f->cycles > 0 && f->freshEvery > 0;
}

struct Counts {
  int cycles = 0;
  int64_t writes = 0;        // acknowledged
  int64_t checked = 0;       // promised after a cut, and checked
  int64_t missing = 0;       // promised, not found: a failure
  int64_t openFailures = 0;  // a reopen that failed: a failure
  int64_t torn = 0;          // cycles cut with torn unsynced bytes
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) {
    std::fprintf(stderr, "usage: power_loss_cycles [--cycles=N] [--dir=D] [--seed=N]\n");
    return 2;
  }
  std::mt19937_64 rnd(flags.seed);
  Counts syncOn, syncOff;

  for (bool syncWrites : {true, false}) {
    Counts& c = syncWrites ? syncOn : syncOff;
    const std::string dir = flags.dir + (syncWrites ? "/sync" : "/nosync");
    auto faulty = std::make_shared<FaultyFileSystem>();
    const fendra::Options opt = fendra::DefaultOptions(dir)
                                    .WithLogger(nullptr)
                                    .WithFileSystem(faulty)
                                    .WithSyncWrites(syncWrites)
                                    .WithBypassLockGuard(true)
                                    .WithMemTableSize(256 << 10)
                                    .WithValueThreshold(1 << 10)
                                    .WithValueLogFileSize(1 << 20)
                                    .WithNumLevelZeroTables(4)
                                    .WithNumLevelZeroTablesStall(40);
    std::map<std::string, std::string> promised;  // what must survive the next cut
    int next = 0;
    for (int cycle = 0; cycle < flags.cycles; ++cycle) {
      if (cycle % flags.freshEvery == 0) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        faulty->StartTracking({dir});
        promised.clear();
      }
      auto db = fendra::DB::Open(opt);
      if (!db.ok()) {
        std::fprintf(stderr, "cycle %d: open failed: %s\n", cycle,
                     std::string(db.status().message()).c_str());
        ++c.openFailures;
        break;
      }
      for (const auto& [k, v] : promised) {
        ++c.checked;
        std::string got;
        fendra::Status s = (*db)->View([&](fendra::Txn* txn) {
          auto item = txn->Get(k);
          if (!item.ok()) return item.status();
          auto val = (*item)->ValueCopy();
          if (!val.ok()) return val.status();
          got = std::move(*val);
          return fendra::OkStatus();
        });
        if (!s.ok() || got != v) {
          if (c.missing < 10) std::fprintf(stderr, "cycle %d: %s lost\n", cycle, k.c_str());
          ++c.missing;
        }
      }
      std::map<std::string, std::string> acked = promised;
      const int n = 1 + static_cast<int>(rnd() % 200);
      for (int i = 0; i < n; ++i) {
        std::string key = "key" + std::to_string(next++);
        std::string value(rnd() % 4 == 0 ? 1500 : 40, static_cast<char>('a' + next % 26));
        fendra::Status s = (*db)->Update([&](fendra::Txn* txn) { return txn->Set(key, value); });
        if (!s.ok()) continue;
        ++c.writes;
        acked[key] = value;
        if (syncWrites) {
          promised[key] = value;
        } else if (rnd() % 20 == 0 && (*db)->Sync().ok()) {
          promised = acked;
        }
      }
      const bool tear = rnd() % 2 == 0;
      c.torn += tear;
      faulty->Crash(tear ? FaultyFileSystem::CrashMode::kTearUnsynced
                         : FaultyFileSystem::CrashMode::kDropUnsynced,
                    rnd());
      db->reset();  // every call fails now: nothing more reaches the disk
      faulty->Restart();
      ++c.cycles;
    }
  }

  auto print = [](const char* name, const Counts& c) {
    std::printf(
        "%-14s cycles=%d acknowledged=%lld checked=%lld missing=%lld open_failures=%lld "
        "torn_cuts=%lld\n",
        name, c.cycles, static_cast<long long>(c.writes), static_cast<long long>(c.checked),
        static_cast<long long>(c.missing), static_cast<long long>(c.openFailures),
        static_cast<long long>(c.torn));
  };
  std::printf("seed=%llu\n", static_cast<unsigned long long>(flags.seed));
  print("SyncWrites on", syncOn);
  print("SyncWrites off", syncOff);
  fs::remove_all(flags.dir);
  const bool ok =
      syncOn.missing + syncOff.missing + syncOn.openFailures + syncOff.openFailures == 0;
  return ok ? 0 : 1;
}
