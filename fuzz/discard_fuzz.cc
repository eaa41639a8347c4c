// Discard statistics over any "DISCARD" file: InitDiscardStats, then a few
// updates and queries whose file ids come from the input.
//   mode bit 0: read-only (the file is copied into memory).
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "fendra/discard_stats.h"
#include "fendra/y/keys.h"
#include "fuzz/fuzz_util.h"

using namespace fendra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ModedInput in = fuzz::SplitMode(data, size);
  const std::string dir = fuzz::ScratchDir() + "/discard";
  std::filesystem::create_directories(dir);
  fuzz::WriteWholeFile(dir + "/" + std::string(discardFname), in.rest);

  discardStatsSettings settings;
  settings.ValueDir = dir;
  settings.ReadOnly = in.mode & 1;
  auto ds = discardStats::InitDiscardStats(settings);
  if (!ds.ok()) return 0;
  discardStats& d = **ds;
  if (d.size() % discardSlotSize != 0 || d.nextEmptySlot() >= d.size() / discardSlotSize) {
    std::abort();  // the invariants the open restores
  }
  d.MaxDiscard();
  uint32_t fid = in.rest.size() >= 4 ? y::GetUint32BE(in.rest.data()) : 3;
  for (uint32_t f : {fid, fid + 1, 1u, 2u}) {
    int64_t before = d.Update(f, 0);
    int64_t after = d.Update(f, 100);
    if (f != 0 && static_cast<uint64_t>(after) != static_cast<uint64_t>(before) + 100) {
      std::abort();
    }
  }
  d.Update(fid, -1);
  if (fid != 0 && d.Update(fid, 0) != 0) std::abort();
  d.MaxDiscard();
  d.Close().IgnoreError();
  return 0;
}
