/*
 * Keeps the books on compactions in flight, so that two of them do not take overlapping key ranges
 * on a level or the same level 0 table. Work is registered through compareAndAdd, which tests
 * ranges, or pickLevel0Run, which tests table IDs; remove later takes a registration out again and
 * must be given the same ranges, size and IDs. Ranges, sizes and IDs are shared state under mu_,
 * and each check is made under the same writer lock as the insertion it permits.
 */
#include "fendra/compact_status.h"

#include <fmt/format.h>

#include <cstdio>

#include "fendra/table/table.h"
#include "fendra/y/assert.h"
#include "fendra/y/keys.h"

namespace fendra {

// Not symmetric: an empty receiver overlaps everything, while an empty dst overlaps only an empty
// receiver. Callers here put the registered range on the left. Bounds are inclusive, so ranges
// that merely touch at one key overlap.
bool keyRange::overlapsWith(const keyRange& dst) const {
  if (isEmpty()) return true;
  if (dst.isEmpty()) return false;
  if (inf || dst.inf) return true;
  if (y::CompareKeys(left, dst.right) > 0) return false;
  if (y::CompareKeys(right, dst.left) < 0) return false;
  return true;
}

void keyRange::extend(const keyRange& kr) {
  if (kr.isEmpty()) return;
  if (isEmpty()) {
    *this = kr;
    return;
  }
  // An unset bound is replaced outright instead of being compared, as an empty string is no key.
  if (left.empty() || y::CompareKeys(kr.left, left) < 0) left = kr.left;
  if (right.empty() || y::CompareKeys(kr.right, right) > 0) right = kr.right;
  if (kr.inf) inf = true;
}

std::string keyRange::String() const {
  std::string l, r;
  // Unsigned, so that bytes from 0x80 up print as two hex digits and not as negative numbers.
  for (unsigned char c : left) l += fmt::format("{:02x}", c);
  for (unsigned char c : right) r += fmt::format("{:02x}", c);
  return fmt::format("[left={}, right={}, inf={}]", l, r, inf);
}

keyRange getKeyRange(const std::vector<table::TableRef>& tables) {
  if (tables.empty()) return {};
  std::string_view smallest = tables[0]->Smallest();
  std::string_view biggest = tables[0]->Biggest();
  for (size_t i = 1; i < tables.size(); ++i) {
    if (y::CompareKeys(tables[i]->Smallest(), smallest) < 0) smallest = tables[i]->Smallest();
    if (y::CompareKeys(tables[i]->Biggest(), biggest) > 0) biggest = tables[i]->Biggest();
  }
  // Newer versions sort first, so the highest timestamp on the left and 0 on the right take in
  // every version of both end keys. Tables spanning a@5 to m@3 give a@max to m@0, which also
  // overlaps another table's a@9.
  return keyRange{.left = y::KeyWithTs(y::ParseKey(smallest), UINT64_MAX),
                  .right = y::KeyWithTs(y::ParseKey(biggest), 0),
                  .inf = false};
}

// The answer can be outdated once the lock is released; to claim a range, use compareAndAdd.
bool compactStatus::overlapsWith(int level, const keyRange& r) const {
  ReaderLock lock(mu_);
  for (const auto& registered : levels_[static_cast<size_t>(level)].ranges) {
    if (registered.overlapsWith(r)) return true;
  }
  return false;
}

int64_t compactStatus::delSize(int level) const {
  ReaderLock lock(mu_);
  return levels_[static_cast<size_t>(level)].delSize;
}

bool compactStatus::inFlight(uint64_t tableID) const {
  ReaderLock lock(mu_);
  return tables_.contains(tableID);
}

bool compactStatus::compareAndAdd(const compactRegistration& c) {
  WriterLock lock(mu_);
  AssertTruef(c.thisLevel < static_cast<int>(levels_.size()), "Got level {}. Max levels: {}",
              c.thisLevel, levels_.size());
  levelCompactStatus& thisLevel = levels_[static_cast<size_t>(c.thisLevel)];
  levelCompactStatus& nextLevel = levels_[static_cast<size_t>(c.nextLevel)];
  // Both levels are checked before anything is added, so a refusal changes nothing. It also means
  // that thisRange and nextRange of one compaction are not tested against each other, and they may
  // overlap on the same level.
  for (const keyRange& r : thisLevel.ranges) {
    if (r.overlapsWith(c.thisRange)) return false;
  }
  for (const keyRange& r : nextLevel.ranges) {
    if (r.overlapsWith(c.nextRange)) return false;
  }
  thisLevel.ranges.push_back(c.thisRange);
  nextLevel.ranges.push_back(c.nextRange);
  thisLevel.delSize += c.thisSize;
  for (uint64_t id : c.tableIDs) tables_.insert(id);
  return true;
}

namespace {

// Removes every range equal to r; whether there was one.
bool removeRange(std::vector<keyRange>& ranges, const keyRange& r) {
  size_t before = ranges.size();
  std::erase(ranges, r);
  return ranges.size() != before;
}

std::string rangesText(const std::vector<keyRange>& ranges) {
  std::string out;
  for (const keyRange& r : ranges) out += r.String();
  return out;
}

}  // namespace

void compactStatus::remove(const compactRegistration& c) {
  WriterLock lock(mu_);
  AssertTruef(c.thisLevel < static_cast<int>(levels_.size()), "Got level {}. Max levels: {}",
              c.thisLevel, levels_.size());
  levelCompactStatus& thisLevel = levels_[static_cast<size_t>(c.thisLevel)];
  levelCompactStatus& nextLevel = levels_[static_cast<size_t>(c.nextLevel)];
  thisLevel.delSize -= c.thisSize;
  bool found = removeRange(thisLevel.ranges, c.thisRange);
  // A compaction within one level (the last level collecting neighbours)
  // registered its larger nextRange on that level too: it goes as well.
  if (!c.nextRange.isEmpty() &&
      (c.thisLevel != c.nextLevel || !(c.nextRange == c.thisRange))) {
    // removeRange stands before && so that it runs even when the first range was missing.
    found = removeRange(nextLevel.ranges, c.nextRange) && found;
  }
  if (!found) {
    std::printf("Looking for: %s in this level %d.\n", c.thisRange.String().c_str(), c.thisLevel);
    std::printf("This Level:\n%s\n", rangesText(thisLevel.ranges).c_str());
    std::printf("\n");
    std::printf("Looking for: %s in next level %d.\n", c.nextRange.String().c_str(), c.nextLevel);
    std::printf("Next Level:\n%s\n", rangesText(nextLevel.ranges).c_str());
    // Flushed before Fatal, or the dump could be lost in the stdout buffer.
    std::fflush(stdout);
    Fatal("keyRange not found");
  }
  for (uint64_t id : c.tableIDs) {
    // The erase inside the check is what releases the table, so it must stay if the check is ever
    // changed.
    AssertTruef(tables_.erase(id) == 1, "table {} is not in a compaction in flight", id);
  }
}

std::vector<table::TableRef> compactStatus::pickLevel0Run(
    const std::vector<table::TableRef>& l0,
    const std::function<bool(const table::Table&)>& qualifies, size_t minTables) {
  // Held while qualifies runs, so that callback must not call back into this object's locking
  // methods.
  WriterLock lock(mu_);
  std::vector<table::TableRef> run;
  for (const table::TableRef& t : l0) {
    const bool ok = !tables_.contains(t->ID()) && qualifies(*t);
    if (ok) {
      run.push_back(t);
    } else if (!run.empty()) {
      // Leading misfits are skipped, but a gap ends the run: no, yes, yes, no, yes picks the
      // second and third tables. With minTables 3 that is too short, and nothing is registered.
      break;  // the run ends at the first table that does not qualify
    }
  }
  if (run.size() < minTables) return {};
  // The unbounded range makes compareAndAdd refuse any non-empty range on level 0 until it is
  // removed. Further calls of this method are held back only by the table IDs.
  levels_[0].ranges.push_back(infRange());
  for (const table::TableRef& t : run) tables_.insert(t->ID());
  return run;
}

}  // namespace fendra
