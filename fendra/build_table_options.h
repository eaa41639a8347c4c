// buildTableOptions: the table layer's options for an open database, filled
// from the engine options and the database's shared pieces (block and index
// caches, allocator pool), so that every builder and every table the
// database opens shares them. setLatestDataKey adds the key a new table is
// written under.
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
// DataKey stays null: a table opened for reading takes the key the manifest
// names for it, and a writer calls setLatestDataKey.
table::Options buildTableOptions(const Options& opt, std::shared_ptr<table::BlockCache> blockCache,
                                 std::shared_ptr<table::IndexCache> indexCache,
                                 std::shared_ptr<y::AllocatorPool> allocPool);

// Sets t.DataKey to the key a new table is written under: the registry's
// LatestDataKey, which rotates to a fresh key (appended to the registry
// file first) once the newest is due, and on a read-only registry is the
// newest existing key. Null without encryption; registry may be null only
// then. A failed rotation (a full disk) is returned, for the flush or
// compaction that needed the key to fail with it; it never ends the
// process.
Status setLatestDataKey(table::Options& t, KeyRegistry* registry);

}  // namespace fendra
