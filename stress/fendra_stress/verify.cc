/*
 * Checks the whole key space of an open database and, on request, adopts what it found. VerifyAll
 * reads the keys one by one into a table, judges that table against the expected state, then
 * compares two scans with both the expected state and the table. Times taken around each pass tell
 * an expiry from a loss. Mismatches are gathered up to a reporting limit, whereas a failed read or
 * scan ends the verification at once.
 */
#include "stress/fendra_stress/verify.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "stress/fendra_stress/diagnose.h"
#include "stress/fendra_stress/judge.h"
#include "stress/fendra_stress/operations.h"
#include "stress/fendra_stress/scan.h"

namespace fendra::stress {

namespace {

// Limits the reports of one VerifyAll call; CompareScan gets the same limit for its list.
constexpr int kMaxReported = 10;

// Whether a and b (of one key, read at t0..t1 apart) differ only by an
// expiry that came between them.
bool SameOrExpired(const Observation& a, const Observation& b, int64_t t1) {
  // Two present values match by generation alone. With one missing, the other needs an expiry no
  // later than t1: for t1 = 100, an expiry of 100 is accepted, while 101 or 0 (no expiry) is not.
  // Both missing counts as the same.
  if (a.present && b.present) return a.value.gen == b.value.gen;
  const Observation& p = a.present ? a : b;
  return !p.present || (p.expiresAt != 0 && static_cast<int64_t>(p.expiresAt) <= t1);
}

}  // namespace

bool VerifyAll(Context& ctx, DB& db, Basis basis, bool resolve, const std::string& when) {
  Watchdog::Scope scope(ctx.watchdog, "verification");
  const int n = ctx.keys.numKeys();
  int reported = 0;
  // The first failure's report shows what the database holds of its key.
  auto fail = [&](const std::string& what, int key = -1) {
    // Counting goes on past the limit, as the final result depends on this count and not on what
    // was printed.
    if (reported++ >= kMaxReported) return;
    std::function<std::string()> versions;
    if (key >= 0) versions = [&] { return DescribeVersions(db, ctx.keys, ctx.threshold(), key); };
    ctx.report.Fail(fmt::format("verification {}: {}", when, what), versions);
  };
  auto expect = [&](int k) { return ctx.state.Expect(k, basis); };

  std::vector<Observation> found(static_cast<size_t>(n));
  const int64_t t0 = UnixNow();
  {
    std::unique_ptr<Txn> txn = db.NewTransaction(false);
    for (int k = 0; k < n; ++k) {
      StatusOr<Observation> o = ReadKey(*txn, ctx.keys, ctx.threshold(), k);
      if (!o.ok()) {
        fail(fmt::format("read of key {} failed: {}", ctx.keys.Key(k), o.status()), k);
        return false;
      }
      found[static_cast<size_t>(k)] = std::move(*o);
    }
  }
  const int64_t t1 = UnixNow();
  for (int k = 0; k < n; ++k) {
    const Expectation e = expect(k);
    const Observation& o = found[static_cast<size_t>(k)];
    if (std::optional<std::string> why = Judge(k, e, o, t0, t1)) {
      std::string expected = Describe(e);
      if (e.base.written())
        expected += fmt::format(" ({} bytes)", ValueSize(k, e.base.gen, ctx.threshold()));
      fail(fmt::format("key {}: {}: expected {}, found {}", ctx.keys.Key(k), *why, expected,
                       Describe(o)),
           k);
    }
  }

  for (bool reverse : {false, true}) {
    // The forward scan prefetches and the reverse one does not, so both settings are exercised.
    ScanSpec spec{0, n, "", false, reverse, !reverse, 100};
    const char* how = reverse ? "reverse scan" : "forward scan";
    const int64_t s0 = UnixNow();
    std::unique_ptr<Txn> txn = db.NewTransaction(false);
    ScanResult r = Scan(*txn, ctx.keys, ctx.threshold(), spec);
    const int64_t s1 = UnixNow();
    if (!r.status.ok()) {
      fail(fmt::format("{} failed: {}", how, r.status));
      return false;
    }
    if (!r.stray.empty()) fail(fmt::format("{} returned {}", how, r.stray));
    for (const ScanProblem& p : CompareScan(ctx.keys, spec, r, expect, s0, s1, kMaxReported))
      fail(fmt::format("{}: {}", how, p.text), p.key);
    // Points into r.items, which must stay unchanged while the map is in use.
    std::map<int, const Observation*> scanned;
    for (const auto& [k, o] : r.items) scanned[k] = &o;
    const Observation absent;
    for (int k = 0; k < n; ++k) {
      auto it = scanned.find(k);
      const Observation& s = it == scanned.end() ? absent : *it->second;
      const Observation& p = found[static_cast<size_t>(k)];
      if (!SameOrExpired(p, s, s1)) {
        fail(fmt::format("key {}: the point read found {}, the {} {}", ctx.keys.Key(k), Describe(p),
                         how, Describe(s)),
             k);
      }
    }
  }
  ctx.counters().verifiedKeys.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  if (reported > 0) return false;
  // Reached only without a mismatch, so a value judged wrong cannot become the expectation of
  // later checks.
  if (resolve) {
    for (int k = 0; k < n; ++k) {
      ctx.state.Resolve(k, found[static_cast<size_t>(k)].AsState(expect(k).hi));
    }
  }
  return true;
}

}  // namespace fendra::stress
