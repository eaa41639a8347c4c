// fendra info: what an engine directory holds, read at the file level (the
// manifest, the tables it names, the logs, DISCARD and the key registry),
// so that a directory a killed process left is shown as it is.
//
// Level targets and scores are computed as the engine computes them, for
// the engine's default options (the collector daemon's): a score of 1 or
// more is a level the compactors would pick.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "fendra/compaction.h"
#include "fendra/y/keys.h"
#include "tools/fendra/commands.h"
#include "tools/fendra/common.h"
#include "tools/fendra/engine_dir.h"
#include "tools/fendra/json.h"

namespace fendra::tool {

namespace {

// Gathers one summary per level by opening the tables that the manifest places there, then works
// out targets and scores from the byte totals of all levels together. Log files, discard counts
// and data keys are collected next, and only then does the code branch into JSON or text. Both
// forms are built in memory from the same summaries and written with a single call at the end, so
// a failure while gathering returns before any of the report is output.
constexpr std::string_view kUsage =
    "usage: fendra info DIR [--json] [--master-key-file F]\n"
    "Levels (tables, sizes, key ranges, stale bytes, targets and scores), memtable\n"
    "logs, value-log files with their discarded bytes, the key registry's keys\n"
    "(ids and creation times) and the manifest's size and change sets; --json for\n"
    "the same as one JSON object.\n";

// The second member says whether the flag takes a value: --json stands alone, --master-key-file is
// followed by a file name.
constexpr flagSpec kFlags[] = {{"json", false}, {"master-key-file", true}};

// What is kept of one table after it is closed. If error is set, the other fields except id stay
// at their zero defaults and mean unknown, not empty.
struct tableSummary {
  uint64_t id = 0;
  std::string error;  // the table could not be opened
  uint64_t size = 0;
  uint32_t keys = 0;
  uint32_t stale = 0;
  uint64_t maxVersion = 0;
  std::string smallest, biggest;  // versioned keys
};

// One level's row. The first pass fills tables, size and stale; the remaining fields need the
// sizes of all levels, so they are set in a second pass.
struct levelSummary {
  int level = 0;
  std::vector<tableSummary> tables;
  int64_t size = 0;
  int64_t stale = 0;
  int64_t target = 0;
  int64_t fileTarget = 0;
  bool base = false;
  double score = 0;
  double adjusted = 0;
};

// Divides by 1024 until the value is below 1024 or the unit is TiB, so larger amounts stay in TiB.
// Plain bytes are printed from the integer without a fraction: 1023 gives "1023 B", 1536 gives
// "1.5 KiB".
std::string bytesText(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, kUnits[u]);
}

// Formats in UTC, and the whole-second time point keeps %S free of a fraction: 0 gives
// 1970-01-01T00:00:00Z.
std::string timeText(int64_t unixSeconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::sys_seconds(std::chrono::seconds(unixSeconds)));
}

// A versioned key as JSON members: name (or name_base64) and name_version.
void keyField(jsonWriter& w, std::string_view name, std::string_view versionedKey) {
  w.BytesField(name, y::ParseKey(versionedKey));
  // Built from the plain name, so the version member is called the same whether or not the key
  // itself had to be written in base64.
  w.UintField(std::string(name) + "_version", y::ParseTs(versionedKey));
}

}  // namespace

// Failures that prevent a report return early with kExitUsage. Damage confined to one table, or a
// manifest that could be read only in part, is put in the report instead and the command still
// returns kExitOK.
int RunInfo(std::span<char* const> argv) {
  int exit = kExitOK;
  auto args = ParseCommand(kUsage, argv, kFlags, 1, 1, &exit);
  if (!args) return exit;
  StatusOr<std::string> key = MasterKeyOf(*args);
  if (!key.ok()) return Fail(key.status().message(), kExitUsage);
  auto opened = engineDir::Open(args->positional[0], *key);
  if (!opened.ok()) return Fail(opened.status().message(), kExitUsage);
  engineDir& d = **opened;
  auto m = d.ReadManifest();
  // This covers only a manifest that yields nothing to show. One that stops making sense partway
  // arrives here as ok, with m->err and m->errOffset set, and is reported along with the state
  // read up to then.
  if (!m.ok()) return Fail(fmt::format("MANIFEST: {}", m.status().message()), kExitUsage);

  const Options& opt = d.options();
  // Indexed by level number and including empty levels, because sizes, targets and scores below
  // use the same index.
  std::vector<levelSummary> levels(static_cast<size_t>(opt.MaxLevels));
  for (size_t i = 0; i < levels.size(); ++i) levels[i].level = static_cast<int>(i);
  for (const auto& [id, tm] : m->state.Tables) {
    if (tm.Level >= levels.size()) continue;  // the manifest refuses such a change
    levelSummary& l = levels[tm.Level];
    tableSummary ts;
    ts.id = id;
    auto t = d.OpenTable(table::NewFilename(id, d.dir()), tm);
    // A table that fails to open stays in the list, so it counts towards its level's number of
    // tables but adds no bytes to size or stale.
    if (!t.ok()) {
      ts.error = t.status().message();
    } else {
      const table::Table& tb = ***t;
      ts.size = tb.Size();
      ts.keys = tb.KeyCount();
      ts.stale = tb.StaleDataSize();
      ts.maxVersion = tb.MaxVersion();
      // The summary's strings hold their own copy of the key bytes, which they need because the
      // table is released at the end of this iteration.
      ts.smallest = tb.Smallest();
      ts.biggest = tb.Biggest();
    }
    l.size += static_cast<int64_t>(ts.size);
    l.stale += ts.stale;
    l.tables.push_back(std::move(ts));
  }
  std::vector<int64_t> sizes;
  for (const levelSummary& l : levels) sizes.push_back(l.size);
  const targets t = levelTargetsFor(opt, sizes);
  for (levelSummary& l : levels) {
    const auto i = static_cast<size_t>(l.level);
    l.target = t.targetSz[i];
    l.fileTarget = t.fileSz[i];
    l.base = t.baseLevel == l.level;
    // Level 0 is scored by number of tables, the others by bytes against their target: 15 MiB on a
    // level with a 10 MiB target scores 1.5.
    l.score = i == 0 ? static_cast<double>(l.tables.size()) / opt.NumLevelZeroTables
                     : static_cast<double>(l.size) / static_cast<double>(l.target);
    l.adjusted = l.score;
  }
  // Replaces the adjusted score just for the levels that scoreLevels returns; a level it leaves
  // out keeps the raw score set above.
  for (const compactionPriority& p :
       scoreLevels(opt, t, static_cast<int>(levels[0].tables.size()), sizes)) {
    levels[static_cast<size_t>(p.level)].adjusted = p.adjusted;
  }
  const std::vector<logFileRef> mems = d.MemLogs();
  const std::vector<logFileRef> vlogs = d.ValueLogs();
  auto discard = d.ReadDiscard();
  if (!discard.ok())
    return Fail(fmt::format("DISCARD: {}", discard.status().message()), kExitUsage);
  const std::vector<DataKeyInfo> keys = d.registry().KeyInfos();
  // A value-log file with no entry in DISCARD is reported as having 0 bytes discarded.
  auto discarded = [&](uint32_t fid) -> uint64_t {
    auto it = discard->find(fid);
    return it == discard->end() ? 0 : it->second;
  };

  if (args->Has("json")) {
    jsonWriter w;
    w.BeginObject();
    w.BytesField("dir", d.dir());
    w.Key("manifest");
    w.BeginObject();
    w.IntField("size", m->size);
    w.UintField("change_sets", m->records.size());
    w.IntField("valid_length", m->validLength);
    w.IntField("creations", m->state.Creations);
    w.IntField("deletions", m->state.Deletions);
    // The error member is present only if reading stopped at bad data. A torn tail has no member
    // of its own here: it shows as valid_length being smaller than size.
    if (!m->err.ok()) {
      w.BytesField("error", fmt::format("at {}: {}", m->errOffset, m->err.message()));
    }
    w.EndObject();
    w.Key("levels");
    w.BeginArray();
    for (const levelSummary& l : levels) {
      w.BeginObject();
      w.IntField("level", l.level);
      w.UintField("num_tables", l.tables.size());
      w.IntField("size", l.size);
      w.IntField("stale_size", l.stale);
      w.IntField("target_size", l.target);
      w.IntField("target_file_size", l.fileTarget);
      w.BoolField("is_base_level", l.base);
      w.DoubleField("score", l.score);
      w.DoubleField("adjusted_score", l.adjusted);
      w.Key("tables");
      w.BeginArray();
      for (const tableSummary& ts : l.tables) {
        w.BeginObject();
        w.UintField("id", ts.id);
        // A table has either an error or its measurements, so a reader of the JSON never takes the
        // zero defaults for real sizes.
        if (!ts.error.empty()) {
          w.BytesField("error", ts.error);
        } else {
          w.UintField("size", ts.size);
          w.UintField("keys", ts.keys);
          w.UintField("stale_size", ts.stale);
          w.UintField("max_version", ts.maxVersion);
          keyField(w, "smallest", ts.smallest);
          keyField(w, "biggest", ts.biggest);
        }
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    // Writes both log arrays. The more callback adds members inside each file's object before it
    // is closed; memtable logs pass nullptr, which makes an empty function and is skipped.
    auto logs = [&w](std::string_view name, const std::vector<logFileRef>& files,
                     const std::function<void(const logFileRef&)>& more) {
      w.Key(name);
      w.BeginArray();
      for (const logFileRef& f : files) {
        w.BeginObject();
        w.UintField("fid", f.fid);
        w.StringField("name", f.name);
        w.IntField("size", f.size);
        if (more) more(f);
        w.EndObject();
      }
      w.EndArray();
    };
    logs("memtable_logs", mems, nullptr);
    logs("value_logs", vlogs,
         [&](const logFileRef& f) { w.UintField("discarded", discarded(f.fid)); });
    w.Key("data_keys");
    w.BeginArray();
    for (const DataKeyInfo& k : keys) {
      w.BeginObject();
      w.UintField("id", k.ID);
      w.IntField("created_at", k.CreatedAt);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    Out(w.str() + "\n");
    return kExitOK;
  }

  std::string out = fmt::format("directory {}\n", d.dir());
  out += fmt::format("manifest: {} bytes, {} change sets, {} tables (created {}, deleted {})",
                     m->size, m->records.size(), m->state.Tables.size(), m->state.Creations,
                     m->state.Deletions);
  if (!m->err.ok()) {
    out += fmt::format("; unreadable from offset {}: {}", m->errOffset, m->err.message());
  } else if (m->validLength < m->size) {
    out += fmt::format("; a torn tail of {} bytes", m->size - m->validLength);
  }
  out += "\n";
  for (const levelSummary& l : levels) {
    // The text leaves out empty levels, except level 0 and the base level; the JSON form lists
    // them all.
    if (l.tables.empty() && l.level > 0 && !l.base) continue;
    // Level 0 shows "-" for its target because its score comes from the table count, not from
    // bytes.
    out += fmt::format(
        "level {}{}: {} tables, {} (stale {}), target {}, table target {}, score {:.2f} "
        "(adjusted {:.2f})\n",
        l.level, l.base ? " (base)" : "", l.tables.size(), bytesText(l.size), bytesText(l.stale),
        l.level == 0 ? "-" : bytesText(l.target), bytesText(l.fileTarget), l.score, l.adjusted);
    for (const tableSummary& ts : l.tables) {
      if (!ts.error.empty()) {
        out += fmt::format("  table {}: {}\n", ts.id, ts.error);
        continue;
      }
      out += fmt::format("  table {}: {}, {} keys, stale {}, versions to {}, {} .. {}\n", ts.id,
                         bytesText(static_cast<int64_t>(ts.size)), ts.keys, bytesText(ts.stale),
                         ts.maxVersion, KeyText(ts.smallest), KeyText(ts.biggest));
    }
  }
  out += fmt::format("memtable logs: {}\n", mems.size());
  for (const logFileRef& f : mems) out += fmt::format("  {}: {}\n", f.name, bytesText(f.size));
  out += fmt::format("value-log files: {}\n", vlogs.size());
  for (const logFileRef& f : vlogs) {
    out += fmt::format("  {}: {}, discarded {}\n", f.name, bytesText(f.size),
                       bytesText(static_cast<int64_t>(discarded(f.fid))));
  }
  out += fmt::format("data keys: {}\n", keys.size());
  for (const DataKeyInfo& k : keys) {
    out += fmt::format("  key {}: created {}\n", k.ID, timeText(k.CreatedAt));
  }
  Out(out);
  return kExitOK;
}

}  // namespace fendra::tool
