// ScanReactor: one Reader.Scan stream and the task that fills it.
//
// The snapshot part: a read transaction taken when the task starts; its
// pairs (the newest visible version of each key of the filter, in key
// order) go out in messages of up to chunkPairs pairs or about chunkBytes,
// each carrying the snapshot's read_version. A stream that finds no pair
// still sends one empty message, so that the client learns read_version.
//
// The followed part (`follow`): the task subscribes to the engine's
// published pairs BEFORE it takes the snapshot, and after the snapshot
// forwards only the published pairs above the snapshot's read version:
// every pair stored after the snapshot is sent once, none is skipped.
// They come in the order of their versions; each message's read_version
// promises that every matching pair at or below it has been sent. While
// nothing matching is stored, an empty message with the advancing
// read_version goes out every idleInterval. A follower that fell behind by
// more than its buffer ends with RESOURCE_EXHAUSTED (resume with
// since_version = the last read_version); the daemon's stop ends the
// stream with UNAVAILABLE (the same advice).
//
// Flow control: at most one message is in flight and one more is being
// filled, so a slow client holds about two messages of memory. A client
// that takes no message for stallTimeout has its call cancelled.
//
// Lifetime: made by Reader::Scan, which starts its task. It deletes itself
// once both the RPC layer is done with it (OnDone) and its task has
// returned; Reader::Stop waits for the task.
//
// Thread safety: the task thread fills and starts writes; the RPC layer
// calls OnWriteDone, OnCancel and OnDone on its threads; Reader::Stop
// calls stop. mu guards the state they share. Writes are started and the
// call finished without mu held: the RPC library may run OnWriteDone on the
// calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/reader/v1/reader_service.grpc.pb.h"
#include "fendra/db.h"
#include "fendra/y/mutex.h"
#include "server/internal/service/reader.h"

namespace trelvin::service {

class ScanReactor final
    : public grpc::ServerWriteReactor<trelvin::proto::core::reader::v1::ReaderScanResponse> {
 public:
  ScanReactor(Reader* reader, grpc::CallbackServerContext* ctx,
              trelvin::proto::core::reader::v1::ReaderScanRequest req);

  // The task's body; ends by finishing the call and telling the reader.
  void Run();
  // Asks the task to end (the daemon stops).
  void Stop() FENDRA_EXCLUDES(mu);

  void OnWriteDone(bool ok) override FENDRA_EXCLUDES(mu);
  void OnCancel() override FENDRA_EXCLUDES(mu);
  void OnDone() override;

 private:
  using Response = trelvin::proto::core::reader::v1::ReaderScanResponse;

  // Snapshot, then (with follow) the followed pairs; the call's status.
  grpc::Status produce();
  grpc::Status follow(fendra::Subscription& sub, uint64_t readTs);
  // Sends msg (swapped out: msg is left empty) once the previous message
  // is written; false when the stream ends first (client gone, stalled,
  // daemon stopping), with the reason in *why.
  bool send(Response& msg, grpc::Status* why) FENDRA_EXCLUDES(mu);
  // Waits while a message is in flight and the call is not cancelled: up
  // to stallTimeout, and from the daemon's stop on up to stopGrace. False
  // when the stall timeout passed (the client takes nothing).
  bool awaitWriteLocked() FENDRA_REQUIRES(mu);
  // Waits for the write in flight, then finishes the call.
  void finish(const grpc::Status& st) FENDRA_EXCLUDES(mu);
  // Whether key lies in the request's [start_key, end_key).
  bool inRange(std::string_view key) const;
  // Drops one of the two references (OnDone's and the task's).
  void unref();

  Reader* const reader;
  grpc::CallbackServerContext* const ctx;
  const trelvin::proto::core::reader::v1::ReaderScanRequest req;

  fendra::Mutex mu;
  fendra::CondVar cv;
  bool writing FENDRA_GUARDED_BY(mu) = false;
  bool cancelled FENDRA_GUARDED_BY(mu) = false;  // the call is over for the client
  bool stopping FENDRA_GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point stoppingSince FENDRA_GUARDED_BY(mu);
  // The message being written; touched only while no write is in flight.
  Response inFlight;
  // In the followed part: the read_version of the last message handed to
  // the RPC layer, where a client resumes. The task's own.
  std::optional<uint64_t> resumeFrom;
  // OnDone and the task each hold one; acq_rel: the last one sees every
  // write of the other before deleting.
  std::atomic<int> refs{2};
};

}  // namespace trelvin::service
