#include "fendra/build_table_options.h"

#include "fendra/y/assert.h"

namespace fendra {

StatusOr<table::Options> buildTableOptions(const Options& opt, KeyRegistry* registry,
                                           std::shared_ptr<table::BlockCache> blockCache,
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
  if (registry != nullptr) {
    auto dk = registry->LatestDataKey();
    if (!dk.ok()) return Wrap(dk.status(), "cannot get the data key for a table");
    t.DataKey = std::move(*dk);
  } else {
    AssertTruef(opt.EncryptionKey.empty(), "buildTableOptions: encryption without a key registry");
  }
  t.BlockCache = std::move(blockCache);
  t.IndexCache = std::move(indexCache);
  t.AllocPool = std::move(allocPool);
  return t;
}

}  // namespace fendra
