// Compaction execution: splitting a compaction into sub-compactions, merging
// each range into new tables while dropping the versions no reader can see,
// the manifest change set, and the swap of tables in the levels.
//
// Order of durability: the new tables are written and synced, their
// directory entries synced, then one change set is appended to the
// manifest and synced, and only then do the levels change. The old files
// are deleted when their last reference goes; a crash before that leaves
// files the manifest no longer names, which the next open removes.
#include <algorithm>
#include <map>
#include <thread>

#include "fendra/build_table_options.h"
#include "fendra/compaction.h"
#include "fendra/levels_controller.h"
#include "fendra/meta.h"
#include "fendra/table/bloom.h"
#include "fendra/table/builder.h"
#include "fendra/table/concat_iterator.h"
#include "fendra/table/merge_iterator.h"
#include "fendra/table/table_iterator.h"
#include "fendra/value_pointer.h"
#include "fendra/y/assert.h"
#include "fendra/y/chan.h"
#include "fendra/y/duration.h"
#include "fendra/y/file.h"
#include "fendra/y/hex_dump.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"
#include "fendra/y/throttle.h"

namespace fendra {

namespace {

using Clock = std::chrono::steady_clock;

// Output tables stop early when their range would overlap this many tables
// of the level after next, tested every this many new user keys.
constexpr int kMaxOverlapTables = 10;
constexpr int kOverlapCheckEvery = 5000;
// Finished tables wait for the collector in a queue this long.
constexpr size_t kOutputQueue = 3;
// Sub-compaction and table-writing tasks at once, besides one per split.
constexpr int kBaseTasks = 8;
// A compaction taking longer is logged at info level.
constexpr auto kSlowCompaction = std::chrono::seconds(2);

std::chrono::milliseconds roundToMs(Clock::duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

bool hasPrefix(std::string_view key, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

// "%05d" ids followed by ".", joined by spaces.
std::string tablesText(const std::vector<table::TableRef>& tables) {
  std::string out;
  for (const table::TableRef& t : tables) out += fmt::format("{:05d} ", t->ID());
  return out + ".";
}

int64_t totalSize(const std::vector<table::TableRef>& tables) {
  int64_t n = 0;
  for (const table::TableRef& t : tables) n += static_cast<int64_t>(t->Size());
  return n;
}

}  // namespace

std::vector<keyRange> splitsFor(const keyRange& thisRange, const keyRange& nextRange,
                                const std::vector<table::TableRef>& bot) {
  std::vector<keyRange> splits;
  if (bot.empty()) return splits;
  const size_t width = std::max<size_t>((bot.size() + 4) / 5, 3);
  keyRange r = thisRange;
  r.extend(nextRange);
  for (size_t i = 0; i < bot.size(); ++i) {
    if (i == bot.size() - 1) {
      r.right.clear();
      splits.push_back(r);
      break;
    }
    if (i % width == width - 1) {
      // The last position of the table's biggest user key: every version
      // of it stays in this split.
      r.right = y::KeyWithTs(y::ParseKey(bot[i]->Biggest()), 0);
      splits.push_back(r);
      r.left = r.right;
    }
  }
  return splits;
}

bool containsPrefix(table::Table& t, std::string_view prefix) {
  std::string_view smallest = t.Smallest(), biggest = t.Biggest();
  if (smallest.starts_with(prefix) || biggest.starts_with(prefix)) return true;
  if (prefix <= smallest || prefix >= biggest) return false;
  std::unique_ptr<table::Iterator> it = t.NewIterator(0);
  it->Seek(y::KeyWithTs(prefix, UINT64_MAX));
  const bool found = it->Valid() && it->Key().starts_with(prefix);
  it->Close().IgnoreError();
  return found;
}

bool levelsController::checkOverlap(const std::vector<table::TableRef>& tables, int level,
                                    int except) const {
  const keyRange kr = getKeyRange(tables);
  for (int i = level; i < maxLevels(); ++i) {
    if (i == except) continue;
    const levelHandler& l = *levels[static_cast<size_t>(i)];
    ReaderLock lock(l.lock());
    auto [left, right] = l.overlappingTables(kr);
    if (right > left) return true;
  }
  return false;
}

bool levelsController::olderVersionAbove(std::string_view key, const compactDef& cd) const {
  const uint64_t version = y::ParseTs(key);
  if (version == 0) return false;
  const std::string_view user = y::ParseKey(key);
  const std::string older = y::KeyWithTs(user, version - 1);
  const uint32_t hash = table::Hash(user);
  auto merged = [&](const table::TableRef& t) {
    for (const auto* list : {&cd.top, &cd.bot}) {
      for (const table::TableRef& m : *list) {
        if (m->ID() == t->ID()) return true;
      }
    }
    return false;
  };
  // From the top down: a table moving down meanwhile is added below before
  // it leaves its level, so the walk meets it on one level or the other.
  for (int l = 1; l <= cd.thisLevel->level(); ++l) {
    std::vector<table::TableRef> ts = levels[static_cast<size_t>(l)]->getTableForKey(older, hash);
    bool found = false;
    for (table::TableRef& t : ts) {
      if (found || merged(t)) continue;
      if (t->FilterNeedsIndex() && t->DoesNotHave(hash)) continue;
      table::Iterator it(std::move(t), table::NOCACHE);
      it.Seek(older);
      // A block that cannot be read may hold one.
      found = (it.Valid() && y::SameKey(older, it.Key())) || !it.status().ok();
      it.Close().IgnoreError();
    }
    y::releaseAll(ts).IgnoreError();
    if (found) return true;
  }
  return false;
}

std::vector<fendrapb4::ManifestChange> levelsController::buildChangeSet(
    const compactDef& cd, const std::vector<table::TableRef>& newTables) const {
  std::vector<fendrapb4::ManifestChange> changes;
  for (const table::TableRef& t : newTables) {
    if (t->IsInmemory()) continue;
    changes.push_back(
        newCreateChange(t->ID(), cd.nextLevel->level(), t->KeyID(), t->CompressionType()));
  }
  for (const auto* list : {&cd.top, &cd.bot}) {
    for (const table::TableRef& t : *list) {
      if (!t->IsInmemory()) changes.push_back(newDeleteChange(t->ID()));
    }
  }
  return changes;
}

// What the sub-compactions of one compaction share: the throttle bounding
// their tasks (and keeping the first failure), the queue of finished
// tables, and the table-writing tasks to join.
struct levelsController::subcompactOutput {
  explicit subcompactOutput(int splits) : throttle(kBaseTasks + splits), tables(kOutputQueue) {}

  // Runs fn on a task of its own. REQUIRES: a throttle slot taken for it;
  // fn gives it back.
  void go(std::function<void()> fn) FENDRA_EXCLUDES(mu) {
    MutexLock l(mu);
    tasks.emplace_back(std::move(fn));
  }
  // Joins every task. REQUIRES: the throttle finished (no task starts more).
  void join() FENDRA_EXCLUDES(mu) {
    MutexLock l(mu);
    for (std::thread& t : tasks) t.join();
    tasks.clear();
  }

  // Adds one sub-compaction's discard statistics to the compaction's.
  void addDiscardStats(const std::map<uint32_t, int64_t>& stats) FENDRA_EXCLUDES(mu) {
    MutexLock l(mu);
    for (const auto& [fid, n] : stats) discardStats[fid] += n;
  }

  y::Throttle throttle;
  y::Chan<table::TableRef> tables;
  Mutex mu;
  std::vector<std::thread> tasks FENDRA_GUARDED_BY(mu);
  // Value-log bytes the dropped entries pointed to, per file: handed to the
  // value log only once the compaction took effect.
  std::map<uint32_t, int64_t> discardStats FENDRA_GUARDED_BY(mu);
};

Status levelsController::subcompact(y::Iterator& it, const keyRange& kr, const compactDef& cd,
                                    subcompactOutput& out) {
  const int nextLevel = cd.nextLevel->level();
  // Whether a level that may hold older versions of this compaction's keys
  // overlaps it: a deletion marker must then stay to hide what it deleted.
  // That is every level below this compaction's own except the next level,
  // whose overlapping tables are merged in: the base level can lie below
  // levels that still hold data (it moves down over empty levels, and
  // further down when the last level shrinks), and level 0 then writes
  // under older data. Level 0 into level 0 also asks level 0 itself, older
  // tables first (they move down afterwards, so the order of the two checks
  // cannot miss one).
  //
  // A marker level 0 wrote under older data that way keeps lying below it:
  // a later compaction that holds the marker (out of its level, or out of
  // the level above into it, taking the marker's table for the range of a
  // table beside the older version) must not drop it either. Levels above
  // normally hold only newer versions, so they are asked key by key
  // (olderVersionAbove), for each marker about to go.
  std::vector<table::TableRef> all = cd.top;
  all.insert(all.end(), cd.bot.begin(), cd.bot.end());
  bool hasOverlap = false;
  if (cd.thisLevel->level() == 0 && nextLevel == 0) {
    const keyRange kr0 = getKeyRange(all);
    ReaderLock lock(cd.thisLevel->lock());
    for (const table::TableRef& t : cd.thisLevel->tablesLocked()) {
      if (t->ID() == cd.top.front()->ID()) break;
      if (kr0.overlapsWith(getKeyRange({t}))) {
        hasOverlap = true;
        break;
      }
    }
  }
  hasOverlap = hasOverlap || checkOverlap(all, cd.thisLevel->level() + 1,
                                          cd.nextLevel == cd.thisLevel ? -1 : nextLevel);
  const uint64_t discard = discardTs();

  std::map<uint32_t, int64_t> discardStats;
  auto updateStats = [&](const y::ValueStruct& vs) {
    if (opt_.InMemory || !(vs.Meta & bitValuePointer) || vs.Value.size() < vptrSize) return;
    valuePointer vp;
    vp.Decode(vs.Value);
    discardStats[vp.Fid] += vp.Len;
  };
  auto exceedsAllowedOverlap = [&](const keyRange& r) {
    const int n = nextLevel + 1;
    if (n <= 1 || n >= maxLevels()) return false;
    const levelHandler& l = *levels[static_cast<size_t>(n)];
    ReaderLock lock(l.lock());
    auto [left, right] = l.overlappingTables(r);
    return static_cast<int>(right - left) >= kMaxOverlapTables;
  };

  table::Options topt = kv.tableOptions();
  RETURN_IF_ERROR(setLatestDataKey(topt, kv.registry));
  topt.TableSize = static_cast<uint64_t>(cd.t.fileSz[static_cast<size_t>(nextLevel)]);

  // Carried from one output table to the next within this range, so that
  // version dropping sees every version of a user key.
  std::string lastKey, skipKey;
  int numVersions = 0;
  bool firstKeyHasDiscardSet = false;

  // Fills builder from the iterator; stops before the entry that belongs
  // to the next table.
  auto addKeys = [&](table::Builder& builder) {
    const auto start = Clock::now();
    int64_t numKeys = 0, numSkips = 0, newUserKeys = 0;
    keyRange tableKr;
    for (; it.Valid(); it.Next()) {
      std::string_view key = it.Key();
      y::ValueStruct vs = it.Value();
      if (!cd.dropPrefixes.empty() && hasPrefix(y::ParseKey(key), cd.dropPrefixes)) {
        ++numSkips;
        updateStats(vs);
        continue;
      }
      if (!skipKey.empty()) {
        if (y::SameKey(key, skipKey)) {
          ++numSkips;
          updateStats(vs);
          continue;
        }
        skipKey.clear();
      }
      if (!y::SameKey(key, lastKey)) {
        firstKeyHasDiscardSet = false;
        // A table ends only at a new user key, so all versions of a key
        // stay in one table of the level.
        if (!kr.right.empty() && y::CompareKeys(key, kr.right) >= 0) break;
        if (builder.ReachedCapacity()) break;
        lastKey.assign(key);
        numVersions = 0;
        firstKeyHasDiscardSet = (vs.Meta & bitDiscardEarlierVersions) != 0;
        if (tableKr.left.empty()) tableKr.left = y::KeyWithTs(y::ParseKey(key), UINT64_MAX);
        tableKr.right = y::KeyWithTs(y::ParseKey(key), 0);
        if (++newUserKeys % kOverlapCheckEvery == 0 && exceedsAllowedOverlap(tableKr)) break;
      }

      const uint64_t version = y::ParseTs(key);
      const bool expired = isDeletedOrExpired(vs.Meta, vs.ExpiresAt);
      if (version <= discard && !(vs.Meta & bitMergeEntry)) {
        ++numVersions;
        const bool lastValid =
            (vs.Meta & bitDiscardEarlierVersions) != 0 || numVersions == opt_.NumVersionsToKeep;
        if (expired || lastValid) {
          skipKey.assign(key);  // every older version of the key goes
          if (expired && !hasOverlap && !olderVersionAbove(key, cd)) {
            ++numSkips;
            updateStats(vs);
            continue;
          }
        }
      }
      ++numKeys;
      uint32_t vlogLen = 0;
      if ((vs.Meta & bitValuePointer) && vs.Value.size() >= vptrSize) {
        valuePointer vp;
        vp.Decode(vs.Value);
        vlogLen = vp.Len;
      }
      if (firstKeyHasDiscardSet || expired) {
        builder.AddStaleKey(key, vs, vlogLen);
      } else {
        builder.Add(key, vs, vlogLen);
      }
    }
    opt_.Debugf("[{}] LOG Compact. Added {} keys. Skipped {} keys. Iteration took: {}",
                cd.compactorId, numKeys, numSkips,
                y::FormatDuration(roundToMs(Clock::now() - start)));
  };

  // A failure another task recorded, taken from the throttle here: it is
  // this sub-compaction's result, so that the compaction still fails.
  Status stopped;
  if (!kr.left.empty()) {
    it.Seek(kr.left);
  } else {
    it.Rewind();
  }
  while (it.Valid()) {
    if (!kr.right.empty() && y::CompareKeys(it.Key(), kr.right) >= 0) break;
    std::shared_ptr<table::Builder> builder = table::NewTableBuilder(topt);
    addKeys(*builder);
    if (builder->Empty()) {
      builder->Finish();
      builder->Close();
      continue;
    }
    if (Status s = out.throttle.Do(); !s.ok()) {
      // An earlier task failed: the compaction fails; write nothing more.
      builder->Close();
      stopped = s;
      break;
    }
    const uint64_t fileID = reserveFileID();
    out.go([this, builder, fileID, topt, &out] {
      StatusOr<table::TableRef> t =
          opt_.InMemory ? table::Table::OpenInMemoryTable(builder->Finish(), fileID, topt)
                        : table::Table::CreateTable(table::NewFilename(fileID, opt_.Dir), *builder);
      builder->Close();
      Status s = t.status();
      if (t.ok()) out.tables.Send(std::move(*t));
      out.throttle.Done(s);
    });
  }
  out.addDiscardStats(discardStats);
  std::string text;
  for (const auto& [fid, n] : discardStats) {
    text += fmt::format("{}{}:{}", text.empty() ? "" : " ", fid, n);
  }
  opt_.Debugf("Discard stats: map[{}]", text);
  return stopped;
}

StatusOr<std::vector<table::TableRef>> levelsController::compactBuildTables(int level,
                                                                            compactDef& cd) {
  const int64_t inFlight = static_cast<int64_t>(cd.top.size() + cd.bot.size());
  if (opt_.MetricsEnabled) metrics::NumCompactionTables.Add(inFlight);

  // Bottom tables that lie wholly inside a dropped prefix are not read:
  // every key they hold goes. They still leave the level with the rest.
  std::vector<table::TableRef> valid;
  for (const table::TableRef& t : cd.bot) {
    if (!cd.dropPrefixes.empty() && hasPrefix(t->Smallest(), cd.dropPrefixes) &&
        hasPrefix(t->Biggest(), cd.dropPrefixes)) {
      continue;
    }
    valid.push_back(t);
  }
  // Each sub-compaction reads through iterators of its own, newest source
  // first, without filling the block cache. Every block read is verified,
  // whatever the tables' verification mode: a damaged block must fail the
  // compaction rather than be written on under a fresh, valid checksum.
  constexpr int readOpts = table::NOCACHE | table::VERIFY;
  auto newIterator = [&]() -> std::unique_ptr<y::Iterator> {
    std::vector<std::unique_ptr<y::Iterator>> iters;
    if (level == 0) {
      for (auto t = cd.top.rbegin(); t != cd.top.rend(); ++t) {
        iters.push_back((*t)->NewIterator(readOpts));
      }
    } else if (!cd.top.empty()) {
      AssertTruef(cd.top.size() == 1, "a compaction out of level {} takes one table, not {}", level,
                  cd.top.size());
      iters.push_back(cd.top[0]->NewIterator(readOpts));
    }
    if (!valid.empty()) iters.push_back(table::NewConcatIterator(valid, readOpts));
    return table::NewMergeIterator(std::move(iters), /*reverse=*/false, preferSecondCopy);
  };

  subcompactOutput out(static_cast<int>(cd.splits.size()));
  std::vector<table::TableRef> newTables;
  std::thread collector([&] {
    while (std::optional<table::TableRef> t = out.tables.Recv()) newTables.push_back(std::move(*t));
  });
  // A failure taken from the throttle while starting sub-compactions.
  Status startErr;
  for (const keyRange& kr : cd.splits) {
    if (Status s = out.throttle.Do(); !s.ok()) {
      opt_.Errorf("cannot start subcompaction: {}", s);
      startErr = s;
      break;
    }
    out.go([&, kr] {
      std::unique_ptr<y::Iterator> it = newIterator();
      Status s;
      if (it != nullptr) {
        s = subcompact(*it, kr, cd, out);
        // A source that failed must not pass for one that ended: nothing
        // it held is copied, so nothing may be deleted.
        s = CombineErrors(s, CombineErrors(it->status(), it->Close()));
      }
      out.throttle.Done(s);
    });
  }
  Status err = out.throttle.Finish();
  if (err.ok()) err = startErr;
  out.join();
  out.tables.Close();
  collector.join();
  {
    MutexLock l(out.mu);
    cd.discardStats = std::move(out.discardStats);
  }
  if (opt_.MetricsEnabled) metrics::NumCompactionTables.Add(-inFlight);

  if (err.ok() && !opt_.InMemory) err = y::SyncDir(opt_.fs(), opt_.Dir);
  if (!err.ok()) {
    y::releaseAll(newTables).IgnoreError();  // deletes their files
    return Wrapf(err, "while running compactions for: {}", cd.String());
  }
  std::sort(newTables.begin(), newTables.end(),
            [](const table::TableRef& a, const table::TableRef& b) {
              return y::CompareKeys(a->Biggest(), b->Biggest()) < 0;
            });
  return newTables;
}

Status levelsController::runCompactDef(int id, int level, compactDef& cd) {
  if (cd.t.fileSz.empty()) return Status::Error("Filesizes cannot be zero. Targets are not set");
  const auto start = Clock::now();
  AssertTrue(cd.splits.empty());
  if (cd.thisLevel != cd.nextLevel) cd.splits = splitsFor(cd.thisRange, cd.nextRange, cd.bot);
  if (cd.splits.empty()) cd.splits.push_back(keyRange{});

  StatusOr<std::vector<table::TableRef>> built = compactBuildTables(level, cd);
  if (!built.ok()) return built.status();
  std::vector<table::TableRef> newTables = std::move(*built);

  // The compaction's own handles on the new tables go on every exit: after
  // a failure that deletes them, after success the levels hold theirs.
  Status result;
  auto finish = [&]() {
    Status released = y::releaseAll(newTables);
    if (result.ok()) result = released;
    return result;
  };

  if (Status s = kv.manifest->addChanges(buildChangeSet(cd, newTables)); !s.ok()) {
    if (kv.manifest->uncertain()) {
      // The manifest may name the new tables after all: keep their files
      // (the next open removes them when it does not).
      for (const table::TableRef& t : newTables) t->Close().IgnoreError();
    }
    result = s;
    return finish();
  }

  const int nextLevel = cd.nextLevel->level();
  const int64_t newSize = totalSize(newTables);
  const int64_t oldSize = totalSize(cd.top) + totalSize(cd.bot);
  if (opt_.MetricsEnabled) {
    metrics::NumBytesCompactionWritten.Add(cd.nextLevel->strLevel(), newSize);
  }

  // Both lists change whatever fails: the manifest already says they did.
  // The next level first, so that a reader walking down from level 0 may
  // find an entry twice but never miss one.
  Status swapped;
  if (cd.thisLevel != cd.nextLevel) {
    swapped = cd.nextLevel->replaceTables(cd.bot, newTables);
    Status s = cd.thisLevel->deleteTables(cd.top);
    if (swapped.ok()) swapped = s;
  } else if (level == 0) {
    swapped = cd.thisLevel->replaceLevel0Run(cd.top, newTables);
  } else {
    // Within one level: one step, so that the level never holds two
    // overlapping tables.
    std::vector<table::TableRef> old = cd.top;
    old.insert(old.end(), cd.bot.begin(), cd.bot.end());
    swapped = cd.thisLevel->replaceTables(old, newTables);
  }
  result = swapped;
  // Only now do the dropped values count as garbage: the manifest and the
  // levels no longer name the versions that pointed to them.
  if (kv.updateDiscardStats && !cd.discardStats.empty()) kv.updateDiscardStats(cd.discardStats);

  const auto took = Clock::now() - start;
  if (took > kSlowCompaction) {
    opt_.Infof(
        "[{}]{} LOG Compact {}->{} ({}, {} -> {} tables with {} splits). [{} {}] -> [{}], "
        "took {}\n, deleted {} bytes",
        id, " [E]", level, nextLevel, cd.top.size(), cd.bot.size(), newTables.size(),
        cd.splits.size(), tablesText(cd.top), tablesText(cd.bot), tablesText(newTables),
        y::FormatDuration(roundToMs(took)), opt_.MetricsEnabled ? oldSize - newSize : 0);
  }
  if (level != 0 && static_cast<int>(newTables.size()) > 2 * opt_.LevelSizeMultiplier) {
    opt_.Infof("This Range (numTables: {})\nLeft:\n{}\nRight:\n{}\n", cd.top.size(),
               y::HexDump(cd.thisRange.left), y::HexDump(cd.thisRange.right));
    opt_.Infof("Next Range (numTables: {})\nLeft:\n{}\nRight:\n{}\n", cd.bot.size(),
               y::HexDump(cd.nextRange.left), y::HexDump(cd.nextRange.right));
  }
  return finish();
}

Status levelsController::dropPrefixes(const std::vector<std::string>& prefixes) {
  for (int level = maxLevels() - 1; level >= 1; --level) {
    levelHandler& l = *levels[static_cast<size_t>(level)];
    // Runs of consecutive tables (in key order) that hold a dropped key.
    std::vector<std::vector<table::TableRef>> groups;
    {
      ReaderLock lock(l.lock());
      std::vector<table::TableRef> group;
      for (const table::TableRef& t : l.tablesLocked()) {
        bool holds = false;
        for (const std::string& p : prefixes) holds = holds || containsPrefix(*t, p);
        if (holds) {
          group.push_back(t);
        } else if (!group.empty()) {
          groups.push_back(std::move(group));
          group.clear();
        }
      }
      if (!group.empty()) groups.push_back(std::move(group));
    }
    if (groups.empty()) continue;
    opt_.Infof("Dropping prefix at level {} ({} tableGroups)", level, groups.size());
    for (std::vector<table::TableRef>& group : groups) {
      compactDef cd;
      cd.compactorId = -1;
      cd.p.level = level;
      cd.t = levelTargets();
      cd.p.t = cd.t;
      cd.thisLevel = &l;
      cd.nextLevel = &l;
      cd.bot = std::move(group);
      cd.thisRange = getKeyRange(cd.bot);
      cd.nextRange = cd.thisRange;
      cd.dropPrefixes = prefixes;
      if (Status s = runCompactDef(-1, level, cd); !s.ok()) {
        opt_.Warningf("While running compact def: {}. Error: {}", cd.String(), s);
        return s;
      }
    }
  }
  if (levels[0]->numTables() > 0) {
    compactionPriority p;
    p.level = 0;
    p.score = 1.74;
    p.adjusted = 0;
    p.dropPrefixes = prefixes;
    if (Status s = doCompact(dropPrefixesL0ID, p); !s.ok()) {
      opt_.Warningf("While compacting level 0: {}", s);
    }
  }
  return OkStatus();
}

}  // namespace fendra
