// Diagnostics for a failure's report: what the database holds of a key now.
#pragma once

#include <cstdint>
#include <string>

#include "fendra/db.h"
#include "stress/fendra_stress/key_space.h"

namespace fendra::stress {

// Every version of key the database holds now, newest first: version,
// meta bits (a value that value-log collection moved lacks the
// transaction bit 0x40), and the generation of its value; then the
// engine's level report. Indented lines for a failure's text.
std::string DescribeVersions(DB& db, const KeySpace& keys, int64_t threshold, int key);

}  // namespace fendra::stress
