// fendra check: verifies an engine directory file by file, without opening
// the database, so that it also serves a directory a killed process left.
//
// What it verifies, in this order:
//   - MANIFEST: every change set's checksum, decoding and consistency with
//     the sets before it; bytes after the last whole set (a torn tail).
//   - value-log files: the header, then every record to the valid end of
//     the data; bytes after it that are not the writer's zeros (a torn
//     tail, or damage). Their record offsets are kept for the pointers.
//   - every table the manifest names: present, the index (its checksum is
//     verified when the table opens) and the block positions it records,
//     every block's checksum, the base key of each block, strict key order,
//     the bloom filter answering "may contain" for every key, the smallest
//     and biggest keys and the entry count the index records, and every
//     value pointer; then that the tables of each level from 1 down do not
//     overlap.
//   - memtable logs: every record to the valid end, with the same tail
//     check, and their value pointers.
// A value pointer must name an existing value-log file and a whole record
// in it. A pointer into a missing file that has a DISCARD slot (slots are
// never removed) points into a file collection removed after moving its
// live values: an older copy that compaction has not dropped yet. It is
// counted, not reported.
//
// Each problem is one line on standard output, "FILE:OFFSET: what" (or
// "FILE: what" when no offset applies). A table file in the directory that
// the manifest does not name is a note (an interrupted flush or compaction
// leaves one; a read-write open removes it), not a problem.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "fendra/meta.h"
#include "fendra/table/block_iterator.h"
#include "fendra/table/bloom.h"
#include "fendra/table/table_format.h"
#include "fendra/table/table_iterator.h"
#include "fendra/y/keys.h"
#include "fendra/y/quote.h"
#include "tools/fendra/commands.h"
#include "tools/fendra/common.h"
#include "tools/fendra/engine_dir.h"

namespace fendra::tool {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: fendra check DIR [--master-key-file F]\n"
    "Verifies every file of the directory: the manifest, every table (blocks,\n"
    "index, bloom filter, key order, level overlaps), the memtable logs and the\n"
    "value-log files (to their valid end) and every value pointer. Each problem\n"
    "is a line FILE:OFFSET: what. Exit status 0 when clean, 1 with problems.\n";

constexpr flagSpec kFlags[] = {{"master-key-file", true}};

// A progress line on standard error, rewritten in place: files and bytes
// done, the rate and the time left. Silent unless enabled (a terminal).
class progressLine {
 public:
  progressLine(bool enabled, int files, int64_t bytes)
      : enabled_(enabled), files_(files), bytes_(bytes), start_(clock::now()) {}

  void Advance(int64_t bytes) {
    doneBytes_ += bytes;
    show(false);
  }
  void FileDone() {
    ++doneFiles_;
    show(false);
  }
  // Clears the line.
  void Finish() {
    if (enabled_ && shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  using clock = std::chrono::steady_clock;

  void show(bool force) {
    if (!enabled_) return;
    const auto now = clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double rate = secs > 0 ? static_cast<double>(doneBytes_) / secs : 0;
    std::string left = "?";
    if (rate > 0) {
      left = fmt::format("{:.0f} s", static_cast<double>(bytes_ - doneBytes_) / rate);
    }
    std::fprintf(stderr, "\r\033[Kchecking: %d/%d files, %.1f/%.1f MiB, %.1f MiB/s, %s left",
                 doneFiles_, files_, static_cast<double>(doneBytes_) / (1 << 20),
                 static_cast<double>(bytes_) / (1 << 20), rate / (1 << 20), left.c_str());
  }

  const bool enabled_;
  const int files_;
  const int64_t bytes_;
  const clock::time_point start_;
  clock::time_point last_;
  int doneFiles_ = 0;
  int64_t doneBytes_ = 0;
  bool shown_ = false;
};

// The records of one value-log file, for checking pointers into it.
struct vlogRecords {
  bool readable = false;  // walked; else pointers into it are not judged
  uint32_t validEnd = 0;
  // (offset, length) of each record, by offset.
  std::vector<std::pair<uint32_t, uint32_t>> records;
};

// The offset of a table's index from the file's tail, or 0 when the tail
// does not locate one.
int64_t indexOffsetOf(const std::string& path) {
  std::error_code ec;
  const auto size = static_cast<int64_t>(fs::file_size(path, ec));
  if (ec || size < 8) return 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  char buf[4];
  int64_t at = 0;
  if (std::fseek(f, static_cast<long>(size - 4), SEEK_SET) == 0 && std::fread(buf, 1, 4, f) == 4) {
    const int64_t chk = y::GetUint32BE(buf);
    const int64_t lenAt = size - 4 - chk - 4;
    if (lenAt >= 0 && std::fseek(f, static_cast<long>(lenAt), SEEK_SET) == 0 &&
        std::fread(buf, 1, 4, f) == 4) {
      const int64_t start = lenAt - y::GetUint32BE(buf);
      if (start >= 0) at = start;
    }
  }
  std::fclose(f);
  return at;
}

class checker {
 public:
  explicit checker(engineDir& d) : d_(d) {}

  // Runs every check; returns the number of problems.
  int Run(bool progress) {
    auto m = d_.ReadManifest();
    const std::vector<logFileRef> vlogs = d_.ValueLogs();
    const std::vector<logFileRef> mems = d_.MemLogs();
    int files = static_cast<int>(vlogs.size() + mems.size());
    int64_t bytes = 0;
    for (const auto& f : vlogs) bytes += f.size;
    for (const auto& f : mems) bytes += f.size;
    if (m.ok()) {
      for (const auto& [id, tm] : m->state.Tables) {
        std::error_code ec;
        const auto size = fs::file_size(table::NewFilename(id, d_.dir()), ec);
        bytes += ec ? 0 : static_cast<int64_t>(size);
        ++files;
      }
    }
    progress_ = std::make_unique<progressLine>(progress, files, bytes);

    if (!m.ok()) {
      problem("MANIFEST", -1, m.status().message());
    } else {
      checkManifest(*m);
    }
    auto discard = d_.ReadDiscard();
    if (!discard.ok()) {
      problem("DISCARD", -1, discard.status().message());
    } else {
      // Every file collection removes had a slot (it was picked for its
      // count); compaction may count more for it afterwards, as it drops
      // the older copies that still point into it.
      for (const auto& [fid, count] : *discard) collected_.insert(fid);
    }
    for (const logFileRef& f : vlogs) checkValueLog(f);
    if (m.ok()) checkTables(*m);
    for (const logFileRef& f : mems) checkMemLog(f);
    resolveGonePointers(m.ok() ? &*m : nullptr, mems);
    progress_->Finish();

    std::string summary = fmt::format(
        "checked {} tables ({} blocks, {} entries), {} memtable logs, {} value-log files: ",
        tables_, blocks_, entries_, mems.size(), vlogs.size());
    summary += problems_ == 0 ? "no problems" : fmt::format("{} problems", problems_);
    if (const int64_t older = gonePointers_ - static_cast<int64_t>(goneNewest_); older > 0) {
      summary += fmt::format(" ({} pointers into value-log files collection removed: older copies)",
                             older);
    }
    Out(summary + "\n");
    return problems_;
  }

 private:
  void problem(std::string_view file, int64_t offset, std::string_view what) {
    ++problems_;
    report(file, offset, what);
  }
  void report(std::string_view file, int64_t offset, std::string_view what) {
    Out(offset >= 0 ? fmt::format("{}:{}: {}\n", file, offset, what)
                    : fmt::format("{}: {}\n", file, what));
  }

  void checkManifest(const manifestImage& m) {
    if (!m.err.ok()) problem("MANIFEST", m.errOffset, m.err.message());
    if (m.err.ok() && m.validLength < m.size) {
      problem("MANIFEST", m.validLength,
              fmt::format("torn tail: {} bytes after the last whole change set",
                          m.size - m.validLength));
    }
  }

  // A torn or damaged tail after a log's valid end.
  void checkTail(const logFileRef& f, const logWalk& w) {
    if (w.tornBytes == 0) return;
    problem(f.name, w.validEnd,
            fmt::format("torn tail: {} bytes after the last whole record (an interrupted write, "
                        "or damage from here on)",
                        w.tornBytes));
  }

  void checkValueLog(const logFileRef& f) {
    vlogRecords& rec = vlogs_[f.fid];
    auto lf = d_.OpenLog(f);
    if (!lf.ok()) {
      problem(f.name, 0, lf.status().message());
    } else {
      auto w = WalkLog(**lf, [&](const Entry&, const valuePointer& vp) {
        rec.records.emplace_back(vp.Offset, vp.Len);
      });
      if (!w.ok()) {
        problem(f.name, -1, w.status().message());
      } else {
        rec.readable = true;
        rec.validEnd = w->validEnd;
        checkTail(f, *w);
      }
      (*lf)->close().IgnoreError();
    }
    progress_->Advance(f.size);
    progress_->FileDone();
  }

  void checkMemLog(const logFileRef& f) {
    auto lf = d_.OpenLog(f);
    if (!lf.ok()) {
      problem(f.name, 0, lf.status().message());
    } else {
      auto w = WalkLog(**lf, [&](const Entry& e, const valuePointer& vp) {
        if (e.meta & bitValuePointer) checkPointer(f.name, vp.Offset, e.Key, e.Value);
      });
      if (!w.ok()) {
        problem(f.name, -1, w.status().message());
      } else {
        checkTail(f, *w);
      }
      (*lf)->close().IgnoreError();
    }
    progress_->Advance(f.size);
    progress_->FileDone();
  }

  // The stored bytes of a value-log value, found in file at offset.
  void checkPointer(std::string_view file, int64_t offset, std::string_view key,
                    std::string_view stored) {
    if (stored.size() != vptrSize) {
      problem(file, offset,
              fmt::format("{}: a value pointer of {} bytes (12 expected)", KeyText(key),
                          stored.size()));
      return;
    }
    valuePointer vp;
    vp.Decode(stored);
    const std::string where =
        fmt::format("{}: value pointer {}.vlog:{}+{}", KeyText(key), vp.Fid, vp.Offset, vp.Len);
    auto it = vlogs_.find(vp.Fid);
    if (it == vlogs_.end()) {
      if (collected_.contains(vp.Fid)) {
        // An older copy collection left behind, if a newer version of
        // the key exists somewhere (resolveGonePointers decides).
        const uint64_t version = y::ParseTs(key);
        auto [g, fresh] = gone_.try_emplace(std::string(y::ParseKey(key)));
        if (fresh || version > g->second.version) {
          g->second = gonePointer{version, std::string(file), offset, where};
        }
        ++gonePointers_;
        return;
      }
      problem(file, offset, where + ": no such value-log file");
      return;
    }
    const vlogRecords& rec = it->second;
    if (!rec.readable) return;  // reported with the file
    if (static_cast<uint64_t>(vp.Offset) + vp.Len > rec.validEnd) {
      problem(file, offset,
              fmt::format("{}: past the end of the file's records at {}", where, rec.validEnd));
      return;
    }
    auto r = std::lower_bound(rec.records.begin(), rec.records.end(),
                              std::make_pair(vp.Offset, uint32_t{0}));
    if (r == rec.records.end() || r->first != vp.Offset || r->second != vp.Len) {
      problem(file, offset, where + ": not a record of the file");
    }
  }

  // A pointer into a value-log file that is gone but had a DISCARD slot is
  // a copy collection left behind only when its key has another copy at
  // least as new: a newer version, or the same version that collection
  // moved (inline now, or into a file that exists). Otherwise it is lost
  // data. The newest such pointer of each key is checked against the
  // tables (a seek each) and the memtable logs once the walk is over.
  void resolveGonePointers(const manifestImage* m, const std::vector<logFileRef>& mems) {
    if (gone_.empty()) return;
    std::set<std::string> covered;  // keys with such a copy
    auto saw = [&](std::string_view versionedKey, uint8_t meta, std::string_view stored) {
      auto g = gone_.find(std::string(y::ParseKey(versionedKey)));
      if (g == gone_.end() || y::ParseTs(versionedKey) < g->second.version) return;
      if (meta & bitValuePointer) {
        valuePointer vp;
        if (stored.size() != vptrSize) return;
        vp.Decode(stored);
        if (!vlogs_.contains(vp.Fid)) return;  // gone too
      }
      covered.insert(g->first);
    };
    if (m != nullptr) {
      for (const auto& [id, tm] : m->state.Tables) {
        auto opened = d_.OpenTable(table::NewFilename(id, d_.dir()), tm);
        if (!opened.ok()) continue;  // reported by the walk
        std::unique_ptr<table::Iterator> it = (**opened)->NewIterator(table::NOCACHE);
        for (const auto& [key, g] : gone_) {
          for (it->Seek(y::KeyWithTs(key, std::numeric_limits<uint64_t>::max()));
               it->Valid() && y::ParseKey(it->Key()) == key && y::ParseTs(it->Key()) >= g.version;
               it->Next()) {
            const y::ValueStruct v = it->Value();
            saw(it->Key(), v.Meta, v.Value);
          }
        }
        it->Close().IgnoreError();
      }
    }
    for (const logFileRef& f : mems) {
      auto lf = d_.OpenLog(f);
      if (!lf.ok()) continue;  // reported by the walk
      // A log the walk could not read is reported by the walk.
      (void)WalkLog(**lf,
                    [&](const Entry& e, const valuePointer&) { saw(e.Key, e.meta, e.Value); });
      (*lf)->close().IgnoreError();
    }
    for (const auto& [key, g] : gone_) {
      if (covered.contains(key)) continue;
      ++goneNewest_;
      problem(g.file, g.offset, g.what + ": no such value-log file (the key's newest copy)");
    }
  }

  struct tableRange {
    uint64_t id = 0;
    std::string smallest, biggest;
  };

  void checkTables(const manifestImage& m) {
    std::set<uint64_t> onDisk;
    for (uint64_t id : d_.TableFiles()) onDisk.insert(id);
    std::vector<std::vector<tableRange>> levels(static_cast<size_t>(d_.options().MaxLevels));
    for (const auto& [id, tm] : m.state.Tables) {
      const std::string name = fs::path(table::NewFilename(id, d_.dir())).filename().string();
      if (!onDisk.contains(id)) {
        const auto at = m.createdAt.find(id);
        problem("MANIFEST", at == m.createdAt.end() ? -1 : at->second,
                fmt::format("table {} is missing ({})", id, name));
        continue;
      }
      if (auto r = checkTable(id, name, tm); r && tm.Level < levels.size()) {
        levels[tm.Level].push_back(std::move(*r));
      }
      progress_->FileDone();
    }
    for (uint64_t id : onDisk) {
      if (m.state.Tables.contains(id)) continue;
      report(fs::path(table::NewFilename(id, d_.dir())).filename().string(), -1,
             "note: not named by MANIFEST (left by an interrupted flush or compaction; a "
             "read-write open removes it)");
    }
    for (size_t l = 1; l < levels.size(); ++l) {
      auto& ts = levels[l];
      std::sort(ts.begin(), ts.end(), [](const tableRange& a, const tableRange& b) {
        return y::CompareKeys(a.smallest, b.smallest) < 0;
      });
      for (size_t i = 1; i < ts.size(); ++i) {
        if (y::CompareKeys(ts[i - 1].biggest, ts[i].smallest) < 0) continue;
        problem(fs::path(table::NewFilename(ts[i].id, d_.dir())).filename().string(), -1,
                fmt::format("level {}: overlaps table {} ({} .. {} against {} .. {})", l,
                            ts[i - 1].id, KeyText(ts[i].smallest), KeyText(ts[i].biggest),
                            KeyText(ts[i - 1].smallest), KeyText(ts[i - 1].biggest)));
      }
    }
  }

  // Checks one table; its key range when it could be read whole.
  std::optional<tableRange> checkTable(uint64_t id, const std::string& name,
                                       const TableManifest& tm) {
    const std::string path = table::NewFilename(id, d_.dir());
    auto opened = d_.OpenTable(path, tm);
    std::error_code ec;
    const auto size = static_cast<int64_t>(fs::file_size(path, ec));
    if (!opened.ok()) {
      problem(name, indexOffsetOf(path), opened.status().message());
      progress_->Advance(ec ? 0 : size);
      return std::nullopt;
    }
    ++tables_;
    table::Table& t = ***opened;
    const uint32_t indexAt = static_cast<uint32_t>(indexOffsetOf(path));
    const int problemsBefore = problems_;
    std::string prev;  // the previous key, across blocks
    uint64_t count = 0;
    uint32_t expectAt = 0;
    bool whole = true;  // every block was read
    for (int i = 0; i < t.OffsetsLength(); ++i) {
      ++blocks_;
      const table::BlockHandle h = t.BlockAt(i);
      progress_->Advance(h.Len);
      if (h.Offset != expectAt || static_cast<uint64_t>(h.Offset) + h.Len > indexAt) {
        problem(name, h.Offset,
                fmt::format("block {}: the index places it at {}+{}, expected at {} and before "
                            "the index at {}",
                            i, h.Offset, h.Len, expectAt, indexAt));
        whole = false;
        break;
      }
      expectAt = h.Offset + h.Len;
      if (Status s = t.VerifyBlock(i, /*useCache=*/false); !s.ok()) {
        problem(name, h.Offset, fmt::format("block {}: {}", i, s.message()));
        whole = false;
        continue;
      }
      auto b = t.block(i, /*useCache=*/false);
      if (!b.ok()) {
        problem(name, h.Offset, fmt::format("block {}: {}", i, b.status().message()));
        whole = false;
        continue;
      }
      table::blockIterator bi;
      bi.tableID = id;
      bi.blockID = i;
      bi.setBlock(std::move(*b));
      bool first = true;
      for (bi.seekToFirst(); bi.valid(); bi.next()) {
        const std::string_view key = bi.key();
        ++count;
        ++entries_;
        if (first && key != h.BaseKey) {
          problem(name, h.Offset,
                  fmt::format("block {}: first key {} but the index records {}", i, KeyText(key),
                              KeyText(h.BaseKey)));
        }
        first = false;
        if (!prev.empty() && y::CompareKeys(prev, key) >= 0) {
          problem(name, h.Offset,
                  fmt::format("block {}: key {} is not after {}", i, KeyText(key), KeyText(prev)));
        }
        if (t.DoesNotHave(table::Hash(y::ParseKey(key)))) {
          problem(name, indexAt,
                  fmt::format("bloom filter rules out {}, which block {} holds", KeyText(key), i));
        }
        y::ValueStruct v;
        if (!v.Decode(bi.value())) {
          problem(name, h.Offset, fmt::format("block {}: {}: value cut short", i, KeyText(key)));
        } else if (v.Meta & bitValuePointer) {
          checkPointer(name, h.Offset, key, v.Value);
        }
        prev.assign(key);
        if (problems_ - problemsBefore > kMaxProblemsPerTable) break;
      }
      bi.close();
      if (problems_ - problemsBefore > kMaxProblemsPerTable) {
        report(name, -1, "too many problems: the rest of the table is skipped");
        return std::nullopt;
      }
    }
    if (!whole) return std::nullopt;
    if (count != t.KeyCount()) {
      problem(name, indexAt,
              fmt::format("the index counts {} entries, the blocks hold {}", t.KeyCount(), count));
    }
    if (count > 0 && prev != t.Biggest()) {
      problem(name, indexAt,
              fmt::format("the last key is {}, the table reports {}", KeyText(prev),
                          KeyText(t.Biggest())));
    }
    if (t.OffsetsLength() > 0 && t.BlockAt(0).BaseKey != t.Smallest()) {
      problem(name, indexAt,
              fmt::format("the first key is {}, the table reports {}",
                          KeyText(t.BlockAt(0).BaseKey), KeyText(t.Smallest())));
    }
    return tableRange{.id = id, .smallest = t.Smallest(), .biggest = t.Biggest()};
  }

  // Past this many, a table's further problems are not listed (a table
  // damaged early may otherwise report every key).
  static constexpr int kMaxProblemsPerTable = 20;

  engineDir& d_;
  std::unique_ptr<progressLine> progress_;
  std::map<uint32_t, vlogRecords> vlogs_;
  std::set<uint32_t> collected_;  // value-log ids with a DISCARD slot
  int problems_ = 0;
  int tables_ = 0;
  int64_t blocks_ = 0;
  int64_t entries_ = 0;
  struct gonePointer {
    uint64_t version = 0;
    std::string file;
    int64_t offset = 0;
    std::string what;
  };
  // Per user key, its newest pointer into a value-log file that is gone
  // but had a DISCARD slot.
  std::map<std::string, gonePointer> gone_;
  int64_t gonePointers_ = 0;  // all such pointers
  size_t goneNewest_ = 0;     // those that are a key's newest version
};

}  // namespace

int RunCheck(std::span<char* const> argv) {
  int exit = kExitOK;
  auto args = ParseCommand(kUsage, argv, kFlags, 1, 1, &exit);
  if (!args) return exit;
  StatusOr<std::string> key = MasterKeyOf(*args);
  if (!key.ok()) return Fail(key.status().message(), kExitUsage);
  bool registryDamaged = false;
  auto d = engineDir::Open(args->positional[0], *key, /*withRegistry=*/true, &registryDamaged);
  if (!d.ok()) {
    if (registryDamaged) {
      Out(d.status().message() + "\n");
      return kExitProblems;
    }
    return Fail(d.status().message(), kExitUsage);
  }
  checker c(**d);
  return c.Run(::isatty(STDERR_FILENO) == 1) == 0 ? kExitOK : kExitProblems;
}

}  // namespace fendra::tool
