// Collector: the daemon's one application service, a thin class over the
// record store.
//
// Upload turns each pair with a non-empty key into a stored pair (the key's
// bytes; the value's JSON form and a line feed), in request order, and
// offers the request's pairs to the store's queue as one batch. Under the
// store's default acknowledgement level (queued) it answers without
// waiting on storage; under stored and synced it answers once the store's
// flush that holds the batch is done, without holding a thread meanwhile
// (the call's reactor is finished from the store's flush task). The RPC
// status is always OK; the answer says:
//
//   success  message
//   true     "ok"            pairs queued (stored, synced: written, and
//                            synced), or no pair to queue
//   false    <error text>    a value's JSON conversion failed, or the
//                            engine would refuse a pair (its own text:
//                            reserved "!fendra!" prefix, key or value too
//                            long); the first offending pair counts
//   false    "queue full"    the store's queue is full (ERROR line
//                            "collector: Upload: queue full")
//   false    "store closed"  the daemon is stopping
//   false    <engine error>  stored, synced: the flush holding the batch
//                            failed (some of its pairs may be stored)
//
// A refused request queues nothing at all: a pair the engine would refuse
// is turned away here, with its reason, instead of being answered "ok" and
// failing the flush that holds it (which would drop every good pair
// flushed beside it). The check is the engine's own (Store::Check).
//
// Every call first writes INFO "collector: Upload: started" with `data`,
// the request's list in a capped one-line rendering.
//
// Thread-safe: the RPC layer runs calls concurrently; each builds its batch
// privately and meets the others only in the store's queue. The store and
// the logger must outlive the service.
#pragma once

#include <functional>

#include "fendra/y/mutex.h"

#include "core/collector/v1/collector_service.grpc.pb.h"
#include "server/pkg/db/store.h"
#include "server/pkg/logging/logger.h"

namespace trelvin::service {

class Collector final : public trelvin::proto::core::collector::v1::Collector::CallbackService {
 public:
  explicit Collector(db::Store& store, logging::Logger& log = logging::StandardError())
      : store(store), log(log) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  grpc::ServerUnaryReactor* Upload(
      grpc::CallbackServerContext* ctx,
      const trelvin::proto::core::collector::v1::CollectorUploadRequest* req,
      trelvin::proto::core::collector::v1::CollectorUploadResponse* resp) override;

  // The whole of Upload but the RPC plumbing; never blocks on storage.
  // finish is called once resp holds the answer: at once, or (stored,
  // synced) from the store's flush task.
  void upload(const trelvin::proto::core::collector::v1::CollectorUploadRequest& req,
              trelvin::proto::core::collector::v1::CollectorUploadResponse* resp,
              std::function<void()> finish);
  // upload for the queued level, whose answer is final on return.
  void upload(const trelvin::proto::core::collector::v1::CollectorUploadRequest& req,
              trelvin::proto::core::collector::v1::CollectorUploadResponse* resp);

 private:
  db::Store& store;
  logging::Logger& log;
};

}  // namespace trelvin::service
