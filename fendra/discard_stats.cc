#include "fendra/discard_stats.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fendra/y/errors.h"
#include "fendra/y/keys.h"

namespace fendra {

namespace {

// The first slot whose file id is 0, or the number of slots when none is.
int64_t firstEmptySlot(const y::MmapFile& mf) {
  int64_t slots = static_cast<int64_t>(mf.Size()) / discardSlotSize;
  for (int64_t i = 0; i < slots; ++i) {
    if (y::GetUint64BE(mf.Data() + i * discardSlotSize) == 0) return i;
  }
  return slots;
}

// The statistics of a read-only open: a copy of the file in memory, or
// empty statistics when there is no file. Nothing on disk changes.
StatusOr<y::MmapFile> readOnlyImage(y::FileSystem* fs, const std::string& fname) {
  StatusOr<y::MmapFile> m = y::MmapFile::Open(fs, fname, O_RDONLY, 0);
  if (!m.ok()) {
    if (Is(m.status(), y::ErrNotExist)) {
      return y::MmapFile::FromImage(std::string(discardFileInitialSize, '\0'));
    }
    return m.status();
  }
  std::string image(m->View());
  RETURN_IF_ERROR(m->Close());
  return y::MmapFile::FromImage(std::move(image));
}

}  // namespace

StatusOr<std::unique_ptr<discardStats>> discardStats::InitDiscardStats(
    const discardStatsSettings& settings) {
  std::string fname = settings.ValueDir + "/" + std::string(discardFname);
  StatusOr<y::MmapFile> m = settings.ReadOnly
                                ? readOnlyImage(settings.fs, fname)
                                // Slots are written through the mapping: every block is allocated.
                                : y::MmapFile::Open(settings.fs, fname, O_CREAT | O_RDWR,
                                                    discardFileInitialSize, discardFileInitialSize);
  if (!m.ok()) return Wrapf(m.status(), "while opening file: {}\n", fname);
  std::unique_ptr<discardStats> lf(new discardStats(settings.log, std::move(*m)));

  MutexLock l(lf->mu_);
  if (lf->mf_.NewFile()) lf->zeroOut();
  lf->nextEmptySlot_ = firstEmptySlot(lf->mf_);
  // A damaged file (a torn length, or no slot left free) is extended until
  // a whole free slot follows the used ones, so that no access can reach
  // past the mapping.
  while (lf->mf_.Size() % discardSlotSize != 0 || lf->nextEmptySlot_ >= lf->maxSlot()) {
    int64_t len = static_cast<int64_t>(lf->mf_.Size());
    int64_t want = std::max<int64_t>(
        discardFileInitialSize, (len + discardSlotSize - 1) / discardSlotSize * discardSlotSize);
    if (want <= len) want = 2 * len;
    Status s = lf->mf_.Truncate(want, /*allocate=*/true);
    if (!s.ok()) return Wrapf(s, "while opening file: {}\n", fname);
    lf->nextEmptySlot_ = firstEmptySlot(lf->mf_);
  }
  lf->sortSlots();
  settings.log.Infof("Discard stats nextEmptySlot: {}\n", lf->nextEmptySlot_);
  return lf;
}

uint64_t discardStats::get(int64_t offset) const { return y::GetUint64BE(mf_.Data() + offset); }

void discardStats::set(int64_t offset, uint64_t v) { y::PutUint64BE(mf_.Data() + offset, v); }

void discardStats::zeroOut() {
  set(nextEmptySlot_ * discardSlotSize, 0);
  set(nextEmptySlot_ * discardSlotSize + 8, 0);
}

void discardStats::sortSlots() {
  std::vector<std::pair<uint64_t, uint64_t>> slots(static_cast<size_t>(nextEmptySlot_));
  for (int64_t i = 0; i < nextEmptySlot_; ++i) {
    slots[i] = {get(i * discardSlotSize), get(i * discardSlotSize + 8)};
  }
  std::sort(slots.begin(), slots.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (int64_t i = 0; i < nextEmptySlot_; ++i) {
    set(i * discardSlotSize, slots[i].first);
    set(i * discardSlotSize + 8, slots[i].second);
  }
}

bool discardStats::ensureRoom() {
  // After the new entry, the slot at nextEmptySlot + 1 must exist.
  while (nextEmptySlot_ + 1 >= maxSlot()) {
    int64_t len = static_cast<int64_t>(mf_.Size());
    Status s = mf_.Truncate(2 * len, /*allocate=*/true);
    if (!s.ok()) {
      log_.Errorf("while growing discard stats file {} to {} bytes: {}", mf_.Path(), 2 * len, s);
      return false;
    }
  }
  return true;
}

int64_t discardStats::Update(uint32_t fid, int64_t discard) {
  MutexLock l(mu_);
  // Id 0 ends the list and never names a value-log file; a mapping lost to
  // a failed remap leaves nothing to update.
  if (fid == 0 || mf_.Data() == nullptr || nextEmptySlot_ >= maxSlot()) return 0;

  int64_t lo = 0, hi = nextEmptySlot_;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (get(mid * discardSlotSize) < fid) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  int64_t idx = lo;
  if (idx < nextEmptySlot_ && get(idx * discardSlotSize) == fid) {
    int64_t off = idx * discardSlotSize + 8;
    int64_t cur = static_cast<int64_t>(get(off));
    if (discard == 0) return cur;
    if (discard < 0) {
      set(off, 0);
      return 0;
    }
    set(off, static_cast<uint64_t>(cur + discard));
    return cur + discard;
  }
  if (discard <= 0) return 0;

  // Growing first keeps the invariants if it fails: the count of this file
  // is then not kept, which only makes it a later candidate for collection.
  if (!ensureRoom()) return 0;
  // Inserting at the sorted position gives the same slots as appending and
  // sorting, at the cost of one move instead of a sort.
  char* base = mf_.Data();
  std::memmove(base + (idx + 1) * discardSlotSize, base + idx * discardSlotSize,
               static_cast<size_t>((nextEmptySlot_ - idx) * discardSlotSize));
  set(idx * discardSlotSize, fid);
  set(idx * discardSlotSize + 8, static_cast<uint64_t>(discard));
  ++nextEmptySlot_;
  zeroOut();
  return discard;
}

std::pair<uint32_t, int64_t> discardStats::MaxDiscard(const std::vector<uint32_t>& skip) {
  MutexLock l(mu_);
  uint32_t maxFid = 0;
  uint64_t maxVal = 0;
  if (mf_.Data() == nullptr) return {0, 0};
  for (int64_t i = 0; i < nextEmptySlot_; ++i) {
    uint64_t v = get(i * discardSlotSize + 8);
    if (v <= maxVal) continue;
    const auto fid = static_cast<uint32_t>(get(i * discardSlotSize));
    if (std::find(skip.begin(), skip.end(), fid) != skip.end()) continue;
    maxVal = v;
    maxFid = fid;
  }
  return {maxFid, static_cast<int64_t>(maxVal)};
}

Status discardStats::Close() {
  MutexLock l(mu_);
  return mf_.Close();
}

int64_t discardStats::nextEmptySlot() {
  MutexLock l(mu_);
  return nextEmptySlot_;
}

int64_t discardStats::size() {
  MutexLock l(mu_);
  return static_cast<int64_t>(mf_.Size());
}

}  // namespace fendra
