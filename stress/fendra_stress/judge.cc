/*
 * Turns a read item into an Observation and decides whether the expected state allows it. Observe
 * decodes the value, Judge sets the result against the expectation's base state and its range of
 * writes in doubt, and the two Describe functions word both sides for a report. No state is kept
 * between calls; the caller supplies the clock readings taken around the read.
 */
#include "stress/fendra_stress/judge.h"

#include <ctime>

#include <fmt/format.h>

namespace fendra::stress {

// Absence carries no generation, so the caller supplies one; a present value brings its own.
KeyState Observation::AsState(uint64_t absentGen) const {
  if (!present) return KeyState{absentGen, true, 0};
  return KeyState{value.gen, false, expiresAt};
}

StatusOr<Observation> Observe(Item& item, int64_t threshold) {
  Observation o;
  o.present = true;
  o.expiresAt = item.ExpiresAt();
  o.version = item.Version();
  StatusOr<std::string> v = item.ValueCopy();
  if (!v.ok()) return v.status();
  o.size = v->size();
  o.value = DecodeValue(*v, threshold);
  if (!o.value.valid) {
    for (size_t i = 0; i < v->size() && i < 16; ++i)
      o.head += fmt::format("{:02x}", static_cast<unsigned char>((*v)[i]));
  }
  return o;
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::optional<std::string> Judge(int key, const Expectation& e, const Observation& o, int64_t t0,
                                 int64_t t1) {
  const KeyState& b = e.base;
  // Example: a value expires at 100. With t0 99 and t1 100 it is not surely expired but may be, so
  // finding it and missing it both pass; with t0 100 it has to be gone.
  const bool expiredSure = b.expiresAt != 0 && static_cast<int64_t>(b.expiresAt) <= t0;
  const bool mayBeExpired = b.expiresAt != 0 && static_cast<int64_t>(b.expiresAt) <= t1;
  if (!o.present) {
    // A delete in doubt that is newer than the base, shown by absentGen above its gen, also
    // explains absence.
    if (!b.written() || mayBeExpired || e.absentGen > b.gen) return std::nullopt;
    return std::string("an acknowledged value is missing");
  }
  if (!o.value.valid) return std::string("the value's bytes are no write's");
  if (o.value.key != key) return fmt::format("the value belongs to key number {}", o.value.key);
  const uint64_t g = o.value.gen;
  // With a written base of gen 5 and hi 9, gens 6 to 9 pass whatever their expiry, 10 is too new
  // and 4 is stale.
  if (g > b.gen && g <= e.hi) return std::nullopt;  // a write in doubt
  if (g == b.gen && b.written()) {
    if (expiredSure) return std::string("an expired value is still visible");
    if (o.expiresAt != b.expiresAt) return std::string("the expiry time differs");
    return std::nullopt;
  }
  if (g > e.hi) return std::string("a value from a write not made yet");
  if (!b.written()) {
    return std::string(b.gen == 0 ? "a value of a key never written" : "a deleted key came back");
  }
  return std::string("an older value came back");
}

std::string Describe(const Expectation& e) {
  const KeyState& b = e.base;
  std::string out;
  if (b.gen == 0) {
    out = "absent (never written)";
  } else if (b.deleted) {
    out = fmt::format("absent (deleted at gen {})", b.gen);
  } else {
    out = fmt::format("gen {}", b.gen);
    if (b.expiresAt != 0) out += fmt::format(" expiring at {}", b.expiresAt);
  }
  if (!e.exact()) {
    out += fmt::format(", or a value of gen {}..{} (writes in doubt)", b.gen + 1, e.hi);
    if (e.absentGen > b.gen) out += ", or absent";
  }
  return out;
}

std::string Describe(const Observation& o) {
  if (!o.present) return "absent";
  std::string out;
  if (o.value.valid) {
    out = fmt::format("gen {} ({} bytes)", o.value.gen, o.size);
  } else {
    out = fmt::format("{} bytes written by no one (first bytes {})", o.size, o.head);
  }
  if (o.expiresAt != 0) out += fmt::format(" expiring at {}", o.expiresAt);
  out += fmt::format(" at version {}", o.version);
  return out;
}

}  // namespace fendra::stress
