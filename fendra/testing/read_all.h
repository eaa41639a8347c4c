// ReadAllVersions: every stored version of every key, read straight from
// the memtables and the tables of every level, for tools and tests that
// check what a database holds below its read path (after a kill or a power
// cut, where a read through a transaction could hide a lost version behind
// a newer one).
//
// Thread safety: any thread, beside the database's own work: the walk
// holds references to the memtables and tables it reads, so flushes and
// compactions meanwhile neither free them nor make it miss a version.
#pragma once

#include <map>
#include <string>

#include "fendra/db.h"
#include "fendra/y/status.h"

namespace fendra::testutil {

// Fills *out with versioned key -> value, value-log values resolved; a
// version both in a memtable and in a table is listed once. Reads on past
// a failure (a table that fails to iterate, a value-log read that fails,
// listed with an empty value) and returns the first one.
Status ReadAllVersions(DB& db, std::map<std::string, std::string>* out);

}  // namespace fendra::testutil
