// Scans: reading a run of keys through an iterator, and judging what it
// returned against the expected state, key by key, in scan order.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fendra/txn.h"
#include "fendra/y/status.h"
#include "stress/fendra_stress/judge.h"
#include "stress/fendra_stress/key_space.h"

namespace fendra::stress {

struct ScanSpec {
  // Keys [begin, end); prefix is what they share ("" for the whole space).
  int begin = 0;
  int end = 0;
  std::string prefix;
  // Through IteratorOptions.Prefix, or by seeking to the first (last) key
  // and stopping at the first key outside the prefix.
  bool prefixOption = false;
  bool reverse = false;
  bool prefetch = true;
  int prefetchSize = 100;
};

struct ScanResult {
  // A read error (the iterator's, or a value's).
  Status status;
  // What the scan returned, in its order.
  std::vector<std::pair<int, Observation>> items;
  // A key out of place: outside the range, out of order, repeated, or
  // not of the key space. Empty when none.
  std::string stray;
};

ScanResult Scan(Txn& txn, const KeySpace& keys, int64_t threshold, const ScanSpec& spec);

// A key a scan got wrong: which, and what was allowed and found.
struct ScanProblem {
  int key = -1;
  std::string text;
};

// Judges r (a scan by spec, read between t0 and t1) against expect(key)
// for every key of the range; returns at most max problems.
std::vector<ScanProblem> CompareScan(const KeySpace& keys, const ScanSpec& spec,
                                     const ScanResult& r,
                                     const std::function<Expectation(int)>& expect, int64_t t0,
                                     int64_t t1, size_t max = 5);

}  // namespace fendra::stress
