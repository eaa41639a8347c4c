// publisher: hands what the writer stores to the database's subscriptions.
//
// The writer calls publish for every batch it wrote (after marking its
// commits done, before waking the committers); subscribe and unsubscribe
// come from consumer threads; closeAll from Close. With no subscription
// the writer pays one relaxed load per batch.
//
// Thread safety: every method may be called from any thread. mu_ guards
// the list of subscribers; each subscriber's own mutex guards its buffer.
// The writer holds mu_ and then one subscriber's mutex at a time, and never
// waits while holding them (fendra/lock_order.h, the leaf row).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fendra/request.h"
#include "fendra/subscription.h"
#include "fendra/y/mutex.h"

namespace fendra {

// One subscription's buffer, shared by the Subscription and the publisher.
struct subscriberState {
  std::vector<std::string> prefixes;  // empty: every key
  int64_t maxBytes = 0;

  Mutex mu;
  CondVar cv;
  std::vector<PublishedKV> pending FENDRA_GUARDED_BY(mu);
  int64_t pendingBytes FENDRA_GUARDED_BY(mu) = 0;
  uint64_t through FENDRA_GUARDED_BY(mu) = 0;
  // OK while it runs; ErrSubscriptionOverflow or ErrSubscriptionClosed once
  // it ended.
  Status ended FENDRA_GUARDED_BY(mu);

  bool matches(std::string_view key) const;
};

class publisher {
 public:
  publisher() = default;
  publisher(const publisher&) = delete;
  publisher& operator=(const publisher&) = delete;

  // A new subscriber to keys starting with one of prefixes (every key when
  // empty), with a buffer of at most maxBytes of keys and values. Every
  // batch published from now on reaches it. ErrSubscriptionClosed once the
  // database closed.
  StatusOr<std::shared_ptr<subscriberState>> subscribe(std::vector<std::string> prefixes,
                                                       int64_t maxBytes) FENDRA_EXCLUDES(mu_);
  void unsubscribe(const subscriberState* s) FENDRA_EXCLUDES(mu_);

  // The entries of every request of batch that was written (Err OK), except
  // collection's copies and finish markers, to every subscriber they
  // match; `through` moves to the batch's highest commit timestamp.
  // REQUIRES: the writing role; the batch's commits are marked done.
  void publish(const requests& batch) FENDRA_EXCLUDES(mu_);

  // Ends every subscription (ErrSubscriptionClosed after what is buffered)
  // and refuses new ones.
  void closeAll() FENDRA_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::shared_ptr<subscriberState>> subs_ FENDRA_GUARDED_BY(mu_);
  bool closed_ FENDRA_GUARDED_BY(mu_) = false;
  // The number of subscribers. Relaxed: a subscriber added while a batch is
  // published may miss that batch, which was written before it subscribed.
  std::atomic<size_t> count_{0};
};

}  // namespace fendra
