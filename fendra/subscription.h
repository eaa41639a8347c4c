// Subscription: the pairs a database stores from the moment of subscribing
// on, as the writer stores them.
//
// The writer publishes each batch it wrote after marking its commits done
// and before it wakes their committers, so a committer that learns its
// commit succeeded knows every subscriber has it. Published are the
// entries of every request the batch wrote successfully: versioned pairs,
// deletion markers and expiring pairs alike, in the order of their
// versions (commit timestamps are taken in the order requests queue).
// Never published: value-log collection's copies of values (old versions,
// already published once) and transactions' finish markers.
//
// The writer never waits for a subscriber: it copies into the
// subscriber's buffer, bounded in bytes. A subscriber that falls behind by
// more than its buffer is ended with ErrSubscriptionOverflow (what was
// buffered is dropped; a consumer resumes from the last `through` it saw).
// Closing the database ends every subscription with ErrSubscriptionClosed,
// after the pairs buffered before it.
//
// Thread safety: a Subscription is used by one consumer thread at a time
// (Next and Close); the writer publishes concurrently. It may outlive the
// database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fendra/y/status.h"

namespace fendra {

// A subscriber fell behind by more than its buffer.
inline const Status ErrSubscriptionOverflow =
    Status::Sentinel("subscription fell behind by more than its buffer");
// The database closed, or the subscription did.
inline const Status ErrSubscriptionClosed = Status::Sentinel("subscription closed");

// One stored pair as published.
struct PublishedKV {
  std::string Key;    // the user key
  std::string Value;  // the value as written (empty for a deletion)
  uint64_t Version = 0;
  uint64_t ExpiresAt = 0;  // Unix seconds; 0 = never
  uint8_t UserMeta = 0;
  bool Deleted = false;  // a deletion marker
};

// What one Next takes: the pairs published since the last Next, and how
// far publishing got. Every pair this subscription matches with a version
// at or below `through` has been handed out, by this Next or an earlier
// one (pairs written outside transactions, which carry no commit
// timestamp, are the exception: the engine's own copies are never
// published, and the engine writes no others).
struct Published {
  std::vector<PublishedKV> kvs;
  uint64_t through = 0;
};

class publisher;
struct subscriberState;

class Subscription {
 public:
  Subscription(std::shared_ptr<publisher> pub, std::shared_ptr<subscriberState> state);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Waits until pairs were published, the subscription ended or deadline
  // passed, and takes what there is (possibly nothing, at the deadline).
  // ErrSubscriptionOverflow or ErrSubscriptionClosed once it ended (after
  // a close, the pairs buffered before it come first).
  StatusOr<Published> Next(std::chrono::steady_clock::time_point deadline);
  // Ends the subscription; the writer forgets it. Idempotent.
  void Close();

 private:
  std::shared_ptr<publisher> pub_;
  std::shared_ptr<subscriberState> state_;
};

}  // namespace fendra
