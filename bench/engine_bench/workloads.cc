/*
 * Holds the constant table that ties each workload name to the function that runs it and to one
 * that computes its data size from the flags alone, so sizes can be printed before anything runs.
 * Callers take the whole table as a span or look up one entry by name. Order matters: sustained
 * has to come before sustained_read, which reads the directory it leaves. The last three entries
 * are outside the default set, and entries that omit the trailing fields start from a directory of
 * their own and suit every engine.
 */
#include "bench/engine_bench/workloads.h"

#include <array>

#include "bench/engine_bench/harness.h"
#include "bench/engine_bench/read_workloads.h"
#include "bench/engine_bench/write_workloads.h"

namespace engine_bench {
namespace {

// Read workloads use this as well, since they load the key set before timing: 1,000,000 entries of
// 116 bytes count as 116,000,000.
int64_t Entries(const Flags& f) { return f.entries * EntryBytes(f); }
// One pass to load the keys and a second, equally long, to overwrite them.
int64_t TwiceEntries(const Flags& f) { return 2 * Entries(f); }
// The writers split syncEntries between them, so fillsync and fillsync8 share this figure.
int64_t Synced(const Flags& f) { return f.syncEntries * EntryBytes(f); }
// Counts values only. The keys add little: 1024 MiB of 4 KiB values is 262,144 entries, whose
// 16-byte keys come to 4 MiB.
int64_t Large(const Flags& f) { return f.largeMiB << 20; }
// Collector pairs average about 30 + 30 bytes.
int64_t CollectorBytes(const Flags& f) { return f.collectorPairs * 60; }
// For sustained_read this is the data sustained already wrote, not a second load.
int64_t SustainedBytes(const Flags& f) { return f.sustainedEntries * EntryBytes(f); }
// Every value written, overwrites included.
int64_t GCBytes(const Flags& f) { return (f.gcMiB + f.gcMiB / 2) << 20; }

// The order of this table is the order of the default run and of the
// report.
constexpr std::array kWorkloads = {
    Workload{"fillseq", "keys in order, one entry per write (fendra: one Update each)", true,
             Entries, FillSeq},
    Workload{"fillrandom", "random keys, one entry per write (fendra: one Update each)", true,
             Entries, FillRandom},
    Workload{"fillrandom_batch",
             "random keys, atomic batches of 1000 (fendra: one txn of 1000 Sets, Commit)", true,
             Entries, FillRandomBatch},
    Workload{"overwrite", "fillrandom over a loaded key set", true, TwiceEntries, Overwrite},
    Workload{"fillsync", "synced single writes, 1 writer", true, Synced, FillSync},
    Workload{"fillsync8", "synced single writes, --sync_threads writers (group commit)", true,
             Synced, FillSyncThreads},
    Workload{"readrandom", "random reads of a loaded, reopened, warmed key set", true, Entries,
             ReadRandom},
    Workload{"readrandom_halfcache", "readrandom with the block cache at half the table bytes",
             true, Entries, ReadRandomHalfCache},
    Workload{"readmissing", "random reads of keys never written, among the loaded ones", true,
             Entries, ReadMissing},
    Workload{"readwhilewriting", "random reads beside one writer at --write_rate writes/s", true,
             Entries, ReadWhileWriting},
    Workload{"readseq", "full walk in key order", true, Entries, ReadSeq},
    Workload{"readreverse", "full walk in reverse order", true, Entries, ReadReverse},
    Workload{"seekrandom", "random seeks, each reading --seek_nexts entries after", true, Entries,
             SeekRandom},
    Workload{"prefixscan", "walks of the 100 keys of random prefixes", true, Entries, PrefixScan},
    Workload{"largevalue_4k", "4 KiB values, timed to a final sync (fendra: value log)", true,
             Large, LargeValue4K},
    Workload{"largevalue_64k", "64 KiB values, timed to a final sync (fendra: value log)", true,
             Large, LargeValue64K},
    Workload{"largevalue_1m", "1 MiB values, timed to a final sync (fendra: value log)", true,
             Large, LargeValue1M},
    Workload{"collector", "the daemon's batches of 4000 JSON pairs (fendra: WriteBatch)", true,
             CollectorBytes, Collector},
    Workload{"sustained", "fillrandom_batch of --sustained_entries, past memtables and cache",
             false, SustainedBytes, Sustained},
    Workload{"sustained_read", "random reads over what sustained left (run it first)", false,
             SustainedBytes, SustainedRead, "sustained"},
    Workload{"vlog_gc", "value-log collection of 1 MiB values, half overwritten (fendra only)",
             false, GCBytes, ValueLogGC, nullptr, "fendra"},
};

}  // namespace

// The table has static storage, so the span and pointers into it stay valid for the whole run.
std::span<const Workload> AllWorkloads() { return kWorkloads; }

// Needs the exact, case-sensitive name and returns null for an unknown one, which the caller must
// test for.
const Workload* FindWorkload(std::string_view name) {
  for (const Workload& w : kWorkloads) {
    // Compares characters, not pointers, over the full length: "fillsync" does not match
    // "fillsync8".
    if (name == w.name) return &w;
  }
  return nullptr;
}

}  // namespace engine_bench
