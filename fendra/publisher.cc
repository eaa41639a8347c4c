/*
 * Copies each written entry into the buffer of every matching subscriber, for a consumer to
 * collect with Next. publish appends under the subscriber's mutex and then notifies its condition
 * variable, while Next takes the whole buffer in one swap. A subscription ends by overflow,
 * closeAll or Close, and whichever comes first stays in `ended`, since each checks it before
 * writing.
 */
#include "fendra/publisher.h"

#include <algorithm>

#include "fendra/meta.h"
#include "fendra/y/keys.h"

namespace fendra {

bool subscriberState::matches(std::string_view key) const {
  if (prefixes.empty()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return key.starts_with(p); });
}

StatusOr<std::shared_ptr<subscriberState>> publisher::subscribe(std::vector<std::string> prefixes,
                                                                int64_t maxBytes) {
  auto s = std::make_shared<subscriberState>();
  s->prefixes = std::move(prefixes);
  s->maxBytes = maxBytes;
  MutexLock l(mu_);
  // Tested under the same lock closeAll holds, so a new subscriber is either refused here or
  // already in the list closeAll ends.
  if (closed_) return ErrSubscriptionClosed;
  subs_.push_back(s);
  count_.store(subs_.size(), std::memory_order_relaxed);
  return s;
}

void publisher::unsubscribe(const subscriberState* s) {
  MutexLock l(mu_);
  std::erase_if(subs_, [&](const std::shared_ptr<subscriberState>& x) { return x.get() == s; });
  count_.store(subs_.size(), std::memory_order_relaxed);
}

void publisher::publish(const requests& batch) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  // Skipped requests count too, so `through` can advance for a subscriber that received no entry.
  uint64_t through = 0;
  for (const requestRef& r : batch) through = std::max(through, r->CommitTs);

  MutexLock l(mu_);
  for (const std::shared_ptr<subscriberState>& s : subs_) {
    {
      MutexLock sl(s->mu);
      if (!s->ended.ok()) continue;
      for (const requestRef& r : batch) {
        if (!r->Err.ok() || r->MovedCopies) continue;
        for (const Entry& e : r->Entries) {
          if (e.meta & bitFinTxn) continue;
          std::string_view key = y::ParseKey(e.Key);
          if (!s->matches(key)) continue;
          const int64_t bytes = static_cast<int64_t>(key.size() + e.Value.size());
          // A buffer may fill exactly: with maxBytes 100 and 90 pending, 10 more bytes fit and 11
          // end the subscription. An entry larger than maxBytes overflows even an empty buffer.
          if (s->pendingBytes + bytes > s->maxBytes) {
            // Behind by more than its buffer: the writer never waits.
            s->ended = ErrSubscriptionOverflow;
            s->pending.clear();
            s->pendingBytes = 0;
            break;
          }
          PublishedKV kv;
          kv.Key.assign(key);
          kv.Deleted = (e.meta & bitDelete) != 0;
          if (!kv.Deleted) kv.Value = e.Value;
          kv.Version = y::ParseTs(e.Key);
          kv.ExpiresAt = e.ExpiresAt;
          kv.UserMeta = e.UserMeta;
          s->pending.push_back(std::move(kv));
          s->pendingBytes += bytes;
        }
        // The break above leaves only the entry loop; this one skips the remaining requests.
        if (!s->ended.ok()) break;
      }
      s->through = std::max(s->through, through);
    }
    s->cv.NotifyAll();
  }
}

void publisher::closeAll() {
  MutexLock l(mu_);
  closed_ = true;
  for (const std::shared_ptr<subscriberState>& s : subs_) {
    {
      MutexLock sl(s->mu);
      if (s->ended.ok()) s->ended = ErrSubscriptionClosed;
    }
    s->cv.NotifyAll();
  }
  subs_.clear();
  count_.store(0, std::memory_order_relaxed);
}

Subscription::Subscription(std::shared_ptr<publisher> pub, std::shared_ptr<subscriberState> state)
    : pub_(std::move(pub)), state_(std::move(state)) {}

Subscription::~Subscription() { Close(); }

StatusOr<Published> Subscription::Next(std::chrono::steady_clock::time_point deadline) {
  subscriberState& s = *state_;
  MutexLock l(s.mu);
  while (s.pending.empty() && s.ended.ok()) {
    if (!s.cv.WaitUntil(s.mu, deadline)) break;
  }
  // Overflow is reported at once, but a closed subscription first hands out what is buffered. A
  // deadline that passes with nothing buffered gives an OK result with no entries and the current
  // `through`.
  if (Is(s.ended, ErrSubscriptionOverflow) || (!s.ended.ok() && s.pending.empty())) {
    return s.ended;
  }
  Published out;
  out.kvs.swap(s.pending);
  s.pendingBytes = 0;
  out.through = s.through;
  return out;
}

void Subscription::Close() {
  if (pub_ == nullptr) return;
  // Removal comes first: publish holds the list's lock throughout, so once this returns nothing
  // can refill the buffer cleared below. That lock is released before state_->mu is taken, which
  // keeps to publish's lock order.
  pub_->unsubscribe(state_.get());
  {
    MutexLock l(state_->mu);
    if (state_->ended.ok()) state_->ended = ErrSubscriptionClosed;
    state_->pending.clear();
    state_->pendingBytes = 0;
  }
  pub_.reset();
}

}  // namespace fendra
