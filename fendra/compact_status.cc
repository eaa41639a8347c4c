#include "fendra/compact_status.h"

#include <fmt/format.h>

#include "fendra/table/table.h"
#include "fendra/y/keys.h"

namespace fendra {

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
  if (left.empty() || y::CompareKeys(kr.left, left) < 0) left = kr.left;
  if (right.empty() || y::CompareKeys(kr.right, right) > 0) right = kr.right;
  if (kr.inf) inf = true;
}

std::string keyRange::String() const {
  std::string l, r;
  for (unsigned char c : left) l += fmt::format("{:02x}", c);
  for (unsigned char c : right) r += fmt::format("{:02x}", c);
  return fmt::format("[left={}, right={}, inf={}]", l, r, inf);
}

keyRange getKeyRange(const std::vector<table::Table*>& tables) {
  if (tables.empty()) return {};
  std::string_view smallest = tables[0]->Smallest();
  std::string_view biggest = tables[0]->Biggest();
  for (size_t i = 1; i < tables.size(); ++i) {
    if (y::CompareKeys(tables[i]->Smallest(), smallest) < 0) smallest = tables[i]->Smallest();
    if (y::CompareKeys(tables[i]->Biggest(), biggest) > 0) biggest = tables[i]->Biggest();
  }
  return keyRange{.left = y::KeyWithTs(y::ParseKey(smallest), UINT64_MAX),
                  .right = y::KeyWithTs(y::ParseKey(biggest), 0),
                  .inf = false};
}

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

}  // namespace fendra
