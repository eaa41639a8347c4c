/*
 * Prepares table options in two steps: buildTableOptions copies settings and takes over the shared
 * caches and pool, which has no failure to report, and setLatestDataKey then fills in the
 * encryption key, which can fail. The first leaves DataKey alone, so new encrypted tables need
 * both.
 */
#include "fendra/build_table_options.h"

namespace fendra {

table::Options buildTableOptions(const Options& opt, std::shared_ptr<table::BlockCache> blockCache,
                                 std::shared_ptr<table::IndexCache> indexCache,
                                 std::shared_ptr<y::AllocatorPool> allocPool) {
  table::Options t;
  t.ReadOnly = opt.ReadOnly;
  t.MetricsEnabled = opt.MetricsEnabled;
  t.TableSize = static_cast<uint64_t>(opt.BaseTableSize);
  t.tableCapacity = 0;
  t.ChkMode = opt.ChecksumVerificationMode;
  t.BloomFalsePositive = opt.BloomFalsePositive;
  t.BlockSize = opt.BlockSize;
  t.Compression = opt.Compression;
  t.ZSTDCompressionLevel = opt.ZSTDCompressionLevel;
  t.fs = opt.fs();
  t.BlockCache = std::move(blockCache);
  t.IndexCache = std::move(indexCache);
  t.AllocPool = std::move(allocPool);
  return t;
}

Status setLatestDataKey(table::Options& t, KeyRegistry* registry) {
  // Cleared first, so that neither a null registry nor a failed lookup leaves an earlier key in t.
  t.DataKey = nullptr;
  if (registry == nullptr) return OkStatus();
  StatusOr<DataKeyPtr> dk = registry->LatestDataKey();
  if (!dk.ok()) return Wrapf(dk.status(), "cannot get the data key for a new table");
  t.DataKey = std::move(*dk);
  return OkStatus();
}

}  // namespace fendra
