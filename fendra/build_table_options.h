// buildTableOptions: the table layer's options for an open database, filled
// from the engine options and the database's shared pieces (key registry,
// block and index caches, allocator pool), so that every builder and every
// table the database opens shares them.
//
// Thread-safe as far as its arguments are: the key registry, the caches and
// the pool are thread-safe; the options are read only.
#pragma once

#include <memory>

#include "fendra/key_registry.h"
#include "fendra/options.h"
#include "fendra/table/table_options.h"
#include "fendra/y/allocator_pool.h"

namespace fendra {

// ReadOnly, MetricsEnabled, BloomFalsePositive, BlockSize, Compression and
// ZSTDCompressionLevel are copied; TableSize is BaseTableSize; ChkMode is
// ChecksumVerificationMode; tableCapacity stays 0 (the builder sets it);
// DataKey is the registry's LatestDataKey (null without encryption). A
// failure to get the data key (a rotation that could not reach the key
// registry, on a full disk say) is an error for whatever needed the
// options: no table could be written safely without it. registry may be
// null only when encryption is off.
StatusOr<table::Options> buildTableOptions(const Options& opt, KeyRegistry* registry,
                                           std::shared_ptr<table::BlockCache> blockCache,
                                           std::shared_ptr<table::IndexCache> indexCache,
                                           std::shared_ptr<y::AllocatorPool> allocPool);

}  // namespace fendra
