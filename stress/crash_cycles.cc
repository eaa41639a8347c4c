// Kill cycles: a child process writes requests to the engine as fast as it
// can and reports each acknowledged request on a pipe; the parent kills it
// with SIGKILL at a random moment, reopens the directory and checks that
// every acknowledged entry is there (read straight from the replayed
// memtables and the tables of every level). Prints a summary.
//
//   crash_cycles [--cycles=200] [--fresh_every=0] [--dir=/tmp/crash_cycles] [--seed=N]
//
// Memtables, tables and level targets are small, so that the compactors
// run all the time and kills land inside flushes and compactions. The
// directory grows over the cycles (--fresh_every=N starts afresh every N
// cycles); the summary says how deep the tree grew.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fendra/db_impl.h"
#include "fendra/levels_controller.h"
#include "fendra/testing/read_all.h"
#include "fendra/y/keys.h"

namespace {

namespace fs = std::filesystem;

fendra::Options CrashOptions(const std::string& dir) {
  return fendra::DefaultOptions(dir)
      .WithLogger(nullptr)
      .WithMemTableSize(1 << 20)
      .WithBaseTableSize(256 << 10)
      .WithBaseLevelSize(1 << 20)
      .WithNumLevelZeroTables(2)
      .WithNumLevelZeroTablesStall(6)
      .WithValueThreshold(1 << 10)
      .WithValueLogFileSize(1 << 20);
}

// Request r of a cycle: 10 entries; every seventh request carries values
// large enough for the value log.
std::vector<fendra::Entry> Request(int cycle, int r) {
  std::vector<fendra::Entry> out;
  size_t valueSize = r % 7 == 0 ? 3000 : 50;
  for (int i = 0; i < 10; ++i) {
    std::string key =
        "c" + std::to_string(cycle) + "-r" + std::to_string(r) + "-" + std::to_string(i);
    out.push_back(fendra::NewEntry(fendra::y::KeyWithTs(key, static_cast<uint64_t>(cycle) + 1),
                                   std::string(valueSize, static_cast<char>('a' + (r + i) % 26))));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 200, freshEvery = 0;
  std::string dir = "/tmp/crash_cycles";
  uint64_t seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--cycles=", 0) == 0)
      cycles = std::atoi(a.c_str() + 9);
    else if (a.rfind("--fresh_every=", 0) == 0)
      freshEvery = std::atoi(a.c_str() + 14);
    else if (a.rfind("--dir=", 0) == 0)
      dir = a.substr(6);
    else if (a.rfind("--seed=", 0) == 0)
      seed = std::strtoull(a.c_str() + 7, nullptr, 10);
    else {
      std::fprintf(stderr, "crash_cycles [--cycles=N] [--fresh_every=N] [--dir=PATH] [--seed=N]\n");
      return 2;
    }
  }
  std::mt19937_64 rng(seed);
  int64_t totalAcked = 0, lost = 0, failedOpens = 0, maxL0 = 0, deepest = 0, invalid = 0;
  int passed = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (cycle == 0 || (freshEvery > 0 && cycle % freshEvery == 0)) fs::remove_all(dir);
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      auto db = fendra::DB::Open(CrashOptions(dir));
      if (!db.ok()) ::_exit(3);
      for (int r = 0;; ++r) {
        if (!internals(db->get())->batchSet(Request(cycle, r)).ok()) ::_exit(4);
        if (::write(fds[1], &r, sizeof r) != sizeof r) ::_exit(5);
      }
    }
    ::close(fds[1]);
    int acked = -1, r;
    if (::read(fds[0], &r, sizeof r) == sizeof r) acked = r;  // the first write, after the open
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    while (::read(fds[0], &r, sizeof r) == sizeof r) acked = r;
    ::close(fds[0]);
    if (!WIFSIGNALED(status)) {
      std::printf("cycle %d: the writer ended on its own with status %d\n", cycle,
                  WEXITSTATUS(status));
      ++failedOpens;
      continue;
    }
    totalAcked += acked + 1;

    auto db = fendra::DB::Open(CrashOptions(dir));
    if (!db.ok()) {
      std::printf("cycle %d: reopen failed: %s\n", cycle, db.status().message().c_str());
      ++failedOpens;
      continue;
    }
    std::map<std::string, std::string> all;
    bool readOk = fendra::testutil::ReadAllVersions(**db, &all).ok();
    int64_t missing = 0;
    for (int req = 0; req <= acked; ++req) {
      for (const fendra::Entry& e : Request(cycle, req)) {
        auto it = all.find(e.Key);
        missing += it == all.end() || it->second != e.Value;
      }
    }
    maxL0 = std::max<int64_t>(maxL0, internals(db->get())->levels()->level(0).numTables());
    for (const fendra::LevelInfo& l : (*db)->Levels()) {
      if (l.NumTables > 0) deepest = std::max<int64_t>(deepest, l.Level);
    }
    if (!internals(db->get())->levels()->validate().ok()) ++invalid;
    (void)(*db)->Close();
    lost += missing;
    if (missing == 0 && readOk) {
      ++passed;
    } else {
      std::printf("cycle %d: %lld of %d acknowledged requests' entries missing%s\n", cycle,
                  static_cast<long long>(missing), acked + 1, readOk ? "" : " (read errors)");
    }
  }
  fs::remove_all(dir);
  std::printf(
      "crash_cycles: %d cycles (seed %llu), %d clean, %lld acknowledged requests checked, %lld "
      "entries lost, %lld failed opens, at most %lld level-0 tables, deepest level %lld, %lld "
      "invalid trees\n",
      cycles, static_cast<unsigned long long>(seed), passed, static_cast<long long>(totalAcked),
      static_cast<long long>(lost), static_cast<long long>(failedOpens),
      static_cast<long long>(maxL0), static_cast<long long>(deepest),
      static_cast<long long>(invalid));
  return passed == cycles && invalid == 0 ? 0 : 1;
}
