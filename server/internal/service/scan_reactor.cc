/*
 * Run is the task's single path: produce walks a snapshot, follow may carry on with newly
 * published pairs, and both pass filled messages to send, which lets one write be under way at a
 * time. OnWriteDone, OnCancel and Stop change flags under mu and notify cv; the task acts on them
 * when it next waits or looks. The status that produce returns goes to finish, which holds the
 * call open until the last write has completed.
 */
#include "server/internal/service/scan_reactor.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "fendra/item.h"
#include "fendra/iterator.h"
#include "fendra/txn.h"

namespace trelvin::service {

using trelvin::proto::core::reader::v1::ReaderScanRequest;
using Clock = std::chrono::steady_clock;

namespace {

// What a pair adds to a message, about: its bytes and the framing.
size_t pairBytes(size_t key, size_t value) { return key + value + 16; }

// The resume point is exclusive: follow skips versions at or below since_version, so advice naming
// 45 continues with 46 and later.
std::string resumeAdvice(uint64_t readVersion) {
  return fmt::format("resume with since_version={}", readVersion);
}

}  // namespace

ScanReactor::ScanReactor(Reader* reader, grpc::CallbackServerContext* ctx, ReaderScanRequest req)
    : reader(reader), ctx(ctx), req(std::move(req)) {}

// The order matters: after finish, OnDone may run at once and drop its reference, so the task's
// own reference keeps the object alive for scanEnded. No member may be touched after unref.
void ScanReactor::Run() {
  grpc::Status st = produce();
  finish(st);
  reader->scanEnded(this);
  unref();
}

void ScanReactor::Stop() {
  {
    fendra::MutexLock l(mu);
    // Only the first Stop records the time, so a repeated call cannot lengthen the grace period
    // counted from it.
    if (!stopping) stoppingSince = Clock::now();
    stopping = true;
  }
  cv.NotifyAll();
}

void ScanReactor::OnWriteDone(bool ok) {
  {
    fendra::MutexLock l(mu);
    // Gives inFlight back to the task, which may refill it once it sees writing false.
    writing = false;
    if (!ok) cancelled = true;  // the stream is broken: nothing more can be sent
  }
  cv.NotifyAll();
}

void ScanReactor::OnCancel() {
  {
    fendra::MutexLock l(mu);
    // Leaves writing as it is: a write under way still uses inFlight until OnWriteDone, and finish
    // waits for that.
    cancelled = true;
  }
  cv.NotifyAll();
}

void ScanReactor::OnDone() { unref(); }

void ScanReactor::unref() {
  // fetch_sub returns the count before the subtraction: the first caller gets 2 and leaves, the
  // second gets 1 and deletes.
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Tests the prefix as well as the two bounds. An empty bound is open and an empty prefix matches
// any key. With start "b" and end "d", "b" and "cz" pass but "d" does not.
bool ScanReactor::inRange(std::string_view key) const {
  if (!req.start_key().empty() && key < req.start_key()) return false;
  if (!req.end_key().empty() && key >= req.end_key()) return false;
  return key.starts_with(req.prefix());
}

bool ScanReactor::send(Response& msg, grpc::Status* why) {
  bool cancel = false;
  {
    fendra::MutexLock l(mu);
    // A true result does not prove that the write finished, as a stop or a cancel also ends the
    // wait; hence the tests of writing and cancelled that follow.
    const bool stalled = !awaitWriteLocked();
    if (writing && !cancelled) {
      // The client takes nothing (or the daemon stops): end the call. The
      // write in flight then completes, not ok, and finish waits for it.
      cancel = true;
      *why = grpc::Status(
          grpc::StatusCode::CANCELLED,
          stalled ? "the client took no message for too long" : "the daemon is stopping");
    } else if (cancelled) {
      *why = grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled");
      return false;
    } else if (stopping) {
      *why = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          resumeFrom ? "the daemon is stopping; " + resumeAdvice(*resumeFrom)
                                     : "the daemon is stopping");
      return false;
    } else {
      // Set before StartWrite, because OnWriteDone may run before StartWrite returns and its reset
      // would otherwise be overwritten.
      writing = true;
      inFlight.Clear();
      inFlight.Swap(&msg);
      // Empty during the snapshot, whose pairs go out in key order: a half-sent snapshot has no
      // version to resume from.
      if (resumeFrom) resumeFrom = inFlight.read_version();
    }
  }
  // Outside mu: the RPC library may run OnCancel or OnWriteDone on this
  // thread.
  if (cancel) {
    ctx->TryCancel();
    return false;
  }
  StartWrite(&inFlight);
  return true;
}

bool ScanReactor::awaitWriteLocked() {
  const ReaderOptions& opt = reader->opt;
  const auto stallDeadline = Clock::now() + opt.stallTimeout;
  while (writing && !cancelled) {
    auto deadline = stallDeadline;
    if (stopping) deadline = std::min(deadline, stoppingSince + opt.stopGrace);
    // With a stallTimeout of 30 s, a stop at 10 s and a stopGrace of 5 s, the notify wakes the
    // loop, the deadline drops to 15 s, and the timeout there returns true because 15 is below 30.
    // send then blames the stop, not the client.
    if (!cv.WaitUntil(mu, deadline)) return Clock::now() < stallDeadline;
  }
  return true;
}

void ScanReactor::finish(const grpc::Status& st) {
  bool cancel = false;
  {
    // A message still in flight: wait for it, but not for ever (the client
    // may have stopped reading).
    fendra::MutexLock l(mu);
    // The result is not needed: writing alone tells whether the call must be cancelled to get the
    // message back.
    awaitWriteLocked();
    cancel = writing;
  }
  if (cancel) {
    ctx->TryCancel();
    // This wait has no deadline. It relies on the cancelled call completing its write, since
    // inFlight must not be destroyed before that.
    fendra::MutexLock l(mu);
    while (writing) cv.Wait(mu);
  }
  Finish(st);
}

grpc::Status ScanReactor::produce() {
  fendra::DB& db = reader->store.Engine();
  const ReaderOptions& opt = reader->opt;
  // A follower subscribes first and takes its snapshot after: every pair
  // its subscription misses is in the snapshot.
  std::unique_ptr<fendra::Subscription> sub;
  if (req.follow()) {
    std::vector<std::string> prefixes;
    if (!req.prefix().empty()) prefixes.push_back(req.prefix());
    auto s = db.Subscribe(std::move(prefixes), opt.followBufferBytes);
    if (!s.ok()) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot follow: " + s.status().message());
    }
    sub = std::move(s).value();
  }

  uint64_t readTs = 0;
  {
    // The block ends the transaction before follow starts, so a long-lived follower does not hold
    // the snapshot open.
    std::unique_ptr<fendra::Txn> txn = db.NewTransaction(false);
    readTs = txn->ReadTs();
    fendra::IteratorOptions io;
    io.Prefix = req.prefix();
    io.SinceTs = req.since_version();
    io.PrefetchValues = !req.keys_only();
    std::unique_ptr<fendra::Iterator> it = txn->NewIterator(io);
    // The later of the two is the first key that can match: prefix "a/" with start "a/m" seeks
    // "a/m", with an empty start it seeks "a/".
    const std::string& first = req.start_key() > req.prefix() ? req.start_key() : req.prefix();
    it->Seek(first);

    Response msg;
    msg.set_read_version(readTs);
    size_t bytes = 0;
    uint64_t count = 0;
    bool sentAny = false;
    grpc::Status why;
    for (; it->Valid(); it->Next()) {
      // Zero means no limit. Testing before the pair is added makes a limit of 3 send exactly
      // three.
      if (req.limit() != 0 && count == req.limit()) break;
      fendra::Item* item = it->Item();
      const std::string_view key = item->Key();
      if (!req.end_key().empty() && key >= req.end_key()) break;
      auto* pair = msg.add_pairs();
      pair->set_key(key.data(), key.size());
      pair->set_version(item->Version());
      if (!req.keys_only()) {
        fendra::Status err = item->Value([&](std::string_view v) {
          pair->set_value(v.data(), v.size());
          return fendra::OkStatus();
        });
        if (!err.ok()) {
          it->Close();
          return grpc::Status(grpc::StatusCode::INTERNAL, "reading a value: " + err.message());
        }
      }
      ++count;
      bytes += pairBytes(key.size(), pair->value().size());
      // The pair that crosses a bound is still included. With chunkBytes at 100, pairs of 10 key
      // and 50 value bytes count 76 each, so the message leaves with two, at 152.
      if (static_cast<size_t>(msg.pairs_size()) >= opt.chunkPairs || bytes >= opt.chunkBytes) {
        if (!send(msg, &why)) {
          it->Close();
          return why;
        }
        sentAny = true;
        // send swapped the message for an empty one, so the version must be set again.
        msg.set_read_version(readTs);
        bytes = 0;
      }
    }
    fendra::Status err = it->Error();
    it->Close();
    if (!err.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "scan: " + err.message());
    // Ten pairs with chunkPairs at 5 make two messages and no empty third; only a scan that sent
    // nothing gets an empty one.
    if (msg.pairs_size() > 0 || !sentAny) {
      if (!send(msg, &why)) return why;
    }
  }
  if (!req.follow()) return grpc::Status::OK;
  return follow(*sub, readTs);
}

grpc::Status ScanReactor::follow(fendra::Subscription& sub, uint64_t readTs) {
  const ReaderOptions& opt = reader->opt;
  // Every matching pair at or below `through` has been sent (the snapshot
  // covers readTs).
  uint64_t through = readTs;
  // From here on send keeps this current and adds resume advice when the daemon stops.
  resumeFrom = readTs;
  auto lastSent = Clock::now();
  grpc::Status why;
  Response msg;
  for (;;) {
    {
      fendra::MutexLock l(mu);
      if (stopping) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                            "the daemon is stopping; " + resumeAdvice(through));
      }
      if (cancelled) return grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled");
    }
    // Next does not wait on cv, so the deadline also bounds how long a stop or cancel can go
    // unnoticed.
    fendra::StatusOr<fendra::Published> p = sub.Next(Clock::now() + opt.idleInterval);
    if (!p.ok()) {
      if (fendra::Is(p.status(), fendra::ErrSubscriptionOverflow)) {
        return grpc::Status(
            grpc::StatusCode::RESOURCE_EXHAUSTED,
            fmt::format("the follower fell behind the stored pairs by more than its buffer of {} "
                        "bytes; {}",
                        opt.followBufferBytes, resumeAdvice(through)));
      }
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          "the daemon is stopping; " + resumeAdvice(through));
    }
    // The maximum keeps the promised version from moving backwards.
    const uint64_t newThrough = std::max(through, p->through);
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    size_t bytes = 0;
    bool sent = false;
    msg.Clear();
    for (fendra::PublishedKV& kv : p->kvs) {
      // The snapshot has every version up to readTs.
      if (kv.Version <= readTs || kv.Version <= req.since_version()) continue;
      // Deleted and expired pairs are dropped without a trace, yet the promised version still
      // moves past them.
      if (kv.Deleted || (kv.ExpiresAt != 0 && kv.ExpiresAt <= now)) continue;
      if (!inRange(kv.Key)) continue;
      bytes += pairBytes(kv.Key.size(), req.keys_only() ? 0 : kv.Value.size());
      auto* pair = msg.add_pairs();
      // The range test and the size come first because the move takes the key's contents away.
      pair->set_key(std::move(kv.Key));
      if (!req.keys_only()) pair->set_value(std::move(kv.Value));
      pair->set_version(kv.Version);
      if (static_cast<size_t>(msg.pairs_size()) >= opt.chunkPairs || bytes >= opt.chunkBytes) {
        // A message cut inside one Next keeps the last promise: pairs of
        // this version may follow in the next message.
        msg.set_read_version(through);
        if (!send(msg, &why)) return why;
        sent = true;
        bytes = 0;
      }
    }
    through = newThrough;
    if (msg.pairs_size() > 0 || !sent) {
      const bool idle = msg.pairs_size() == 0;
      // If the published pairs were all filtered out, an empty message waits until idleInterval
      // has passed since the last one, so traffic on other keys does not flood the client.
      if (!idle || p->kvs.empty() || Clock::now() - lastSent >= opt.idleInterval) {
        msg.set_read_version(through);
        if (!send(msg, &why)) return why;
        sent = true;
      }
    }
    if (sent) lastSent = Clock::now();
  }
}

}  // namespace trelvin::service
