#include "stress/fendra_stress/scan.h"

#include <fmt/format.h>

#include "fendra/iterator.h"

namespace fendra::stress {

namespace {

// Past the range, keys are not locked and cannot be judged; but every
// value the iterator returns (it read them ahead) must still be readable
// and be one that some write made for its key.
void CheckBeyond(Iterator& it, const KeySpace& keys, int64_t threshold, int n, ScanResult* r) {
  for (; it.Valid() && n > 0; it.Next(), --n) {
    Item* item = it.Item();
    std::optional<int> k = keys.KeyIndex(item->Key());
    if (!k) return;  // the range's own checks find strays
    StatusOr<Observation> o = Observe(*item, threshold);
    if (!o.ok()) {
      r->status = Wrapf(o.status(), "value of {} (beyond the scanned range)", keys.Key(*k));
      return;
    }
    if (!o->value.valid || o->value.key != *k) {
      r->stray =
          fmt::format("beyond the scanned range, key {} with {}", keys.Key(*k), Describe(*o));
      return;
    }
  }
}

}  // namespace

ScanResult Scan(Txn& txn, const KeySpace& keys, int64_t threshold, const ScanSpec& spec) {
  ScanResult r;
  IteratorOptions o;
  o.Reverse = spec.reverse;
  o.PrefetchValues = spec.prefetch;
  o.PrefetchSize = spec.prefetchSize;
  if (spec.prefixOption) o.Prefix = spec.prefix;
  std::unique_ptr<Iterator> it = txn.NewIterator(o);
  // A reverse scan seeks past the prefix's last key even with the prefix
  // option: Rewind there seeks to the prefix itself, which in reverse
  // lands before every key of it.
  if (spec.prefix.empty() || (spec.prefixOption && !spec.reverse)) {
    it->Rewind();
  } else if (!spec.reverse) {
    it->Seek(spec.prefix);
  } else {
    it->Seek(spec.prefix + "\xff");
  }
  int last = -1;
  for (; it->Valid(); it->Next()) {
    Item* item = it->Item();
    std::string_view key = item->Key();
    if (!key.starts_with(spec.prefix)) {
      if (!spec.prefixOption) {
        CheckBeyond(*it, keys, threshold, spec.prefetchSize, &r);
        break;
      }
      r.stray = fmt::format("key {:?} outside the prefix {:?}", std::string(key), spec.prefix);
      break;
    }
    std::optional<int> k = keys.KeyIndex(key);
    if (!k || *k < spec.begin || *k >= spec.end) {
      r.stray = fmt::format("key {:?} that no one wrote", std::string(key));
      break;
    }
    if (last >= 0 && (spec.reverse ? *k >= last : *k <= last)) {
      r.stray = fmt::format("key {} after key {} in a {} scan", keys.Key(*k), keys.Key(last),
                            spec.reverse ? "reverse" : "forward");
      break;
    }
    last = *k;
    StatusOr<Observation> obs = Observe(*item, threshold);
    if (!obs.ok()) {
      r.status = Wrapf(obs.status(), "value of {}", keys.Key(*k));
      break;
    }
    r.items.emplace_back(*k, std::move(*obs));
  }
  it->Close();
  if (r.status.ok() && !it->Error().ok()) r.status = it->Error();
  return r;
}

std::vector<ScanProblem> CompareScan(const KeySpace& keys, const ScanSpec& spec,
                                     const ScanResult& r,
                                     const std::function<Expectation(int)>& expect, int64_t t0,
                                     int64_t t1, size_t max) {
  std::vector<ScanProblem> problems;
  size_t pos = 0;
  const Observation absent;
  const int n = spec.end - spec.begin;
  for (int i = 0; i < n && problems.size() < max; ++i) {
    const int k = spec.reverse ? spec.end - 1 - i : spec.begin + i;
    const Observation* o = &absent;
    if (pos < r.items.size() && r.items[pos].first == k) o = &r.items[pos++].second;
    const Expectation e = expect(k);
    if (std::optional<std::string> why = Judge(k, e, *o, t0, t1)) {
      problems.push_back(ScanProblem{k, fmt::format("key {}: {}: expected {}, found {}",
                                                    keys.Key(k), *why, Describe(e), Describe(*o))});
    }
  }
  return problems;
}

}  // namespace fendra::stress
