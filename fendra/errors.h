// Well-known errors of the engine core, compared by identity with Is().
// (The shared layer's own are in fendra/y/errors.h.)
#pragma once

#include "fendra/y/status.h"

namespace fendra {

// A write-ahead log has a damaged or unfinished tail that only a read-write
// open may cut off.
inline const Status ErrTruncateNeeded =
    Status::Sentinel("Log truncate required to run DB. This might result in data loss");

}  // namespace fendra
