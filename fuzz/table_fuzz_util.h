// What the table and block fuzz targets share: options from the mode byte
// and a pass that reads everything an open table holds.
#pragma once

#include <cstdint>

#include "fendra/table/table.h"
#include "fendra/table/table_options.h"

namespace fendra::fuzz {

// Options from mode bits 0-1 (compression), 2 (encryption with a fixed
// data key), 3-4 (checksum verification mode) and 7 (no block cache).
table::Options FuzzTableOptions(uint8_t mode);

// Iterates t forwards and backwards, seeks to every key met (and just
// past it), asks the bloom filter, splits the keys and verifies the
// checksums. Aborts on an inconsistency between the passes.
void ReadWholeTable(table::TableRef& t);

}  // namespace fendra::fuzz
