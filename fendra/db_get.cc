// Point reads: the newest version of a user key at or below a read
// timestamp, from the memtables (newest first) and then the levels.
#include "fendra/db_impl.h"
#include "fendra/table/bloom.h"
#include "fendra/value_pointer.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {

StatusOr<foundValue> dbImpl::get(std::string_view key) {
  if (isClosed()) return ErrDBClosed;
  // The references keep each memtable's arena, which the answers alias,
  // alive until the answer is copied out.
  memTables tables = getMemTables();
  const uint64_t version = y::ParseTs(key);
  const uint32_t hash = table::Hash(y::ParseKey(key));
  const bool countMetrics = opt.MetricsEnabled;
  if (countMetrics) metrics::NumGets.Add(1);

  foundValue best;
  for (const memTableRef& m : tables) {
    y::ValueStruct vs = m->get(key, hash);
    if (countMetrics) metrics::NumGetsMemtable.Add(1);
    // The skiplist answers "nothing" with the zero value, whose bytes
    // point nowhere; a stored empty value points into the arena.
    if (vs.Meta == 0 && vs.Value.data() == nullptr) continue;
    // A collected value's moved copy is written after its original, so a
    // memtable never holds the original of a copy in an older memtable or
    // a table: among memtables the copies' rule decides, and an exact
    // version found here ends the search.
    const bool exact = vs.Version == version;
    if (!best.found || vs.Version > best.Version ||
        (vs.Version == best.Version && preferSecondCopy(best.valueStruct(), vs))) {
      best.set(vs, vs.Version);
    }
    if (exact) {
      if (countMetrics) metrics::NumGetsWithResults.Add(1);
      return best;
    }
  }
  tables.clear();
  // The levels refuse a closed database too: its tables may be closing.
  if (isClosed()) return ErrDBClosed;
  return lc->get(key, std::move(best), 0);
}

}  // namespace fendra
