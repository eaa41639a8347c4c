// Judging one key as read back against what the expected state allows.
//
// Expiry is judged by the wall clock around the read: the engine hides a
// value whose expiry time has come when it reads, so a value expiring at
// or before t0 (the time before the read) must be hidden, one expiring
// after t1 (the time after it) must be shown, and one in between may be
// either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fendra/item.h"
#include "fendra/y/status.h"
#include "stress/fendra_stress/expected_state.h"
#include "stress/fendra_stress/key_space.h"

namespace fendra::stress {

// A key as one read saw it.
struct Observation {
  bool present = false;
  DecodedValue value;      // when present
  size_t size = 0;         // the value's length
  uint64_t expiresAt = 0;  // as the item reports it
  uint64_t version = 0;    // the item's version, for the report
  std::string head;        // the value's first bytes in hex, when not valid

  // The state this observation puts the key in; gen stands for absent
  // (the highest generation the key may hold).
  KeyState AsState(uint64_t absentGen) const;
};

// The observation of a read item; a failed value read is returned.
StatusOr<Observation> Observe(Item& item, int64_t threshold);

// Unix seconds now, as the engine reads the clock for expiry.
int64_t UnixNow();

// nullopt when o is allowed for key under e, else what is wrong with it
// (a short phrase: "a deleted key came back", ...).
std::optional<std::string> Judge(int key, const Expectation& e, const Observation& o, int64_t t0,
                                 int64_t t1);

std::string Describe(const Expectation& e);
std::string Describe(const Observation& o);

}  // namespace fendra::stress
