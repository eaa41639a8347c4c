// Reader: the daemon's read service, beside Collector. Get and Scan read
// the stored pairs from one engine snapshot each while the daemon runs;
// Scan can go on following the pairs stored after its snapshot; Stats
// reports the store's counters and the engine's shape.
//
// Access: the daemon's data is read by its owner only. On the owner-only
// Unix socket every method answers; when the daemon fell back to loopback
// TCP (which every local user can reach), every method answers
// PERMISSION_DENIED "reads are served on the Unix socket only".
//
// Get: one result per requested key, in request order: the newest version
// at or below the snapshot, never a deleted or expired one. A key the
// engine could never store (empty, reserved "!fendra!" prefix, too long)
// is INVALID_ARGUMENT; a response beyond maxGetResponseBytes is
// RESOURCE_EXHAUSTED (ask for fewer keys, or Scan).
//
// Scan: see scan_reactor.h for the stream. Refused before any message:
// INVALID_ARGUMENT for `limit` with `follow`, start_key at or after a
// non-empty end_key, and a prefix outside [start_key, end_key) (no key can
// match); RESOURCE_EXHAUSTED when maxScans streams are open; UNAVAILABLE
// once the daemon stops.
//
// Stats: counters of the record store, the engine's highest version, its
// bytes on disk (tables, memtable logs and value-log files, as allocated
// on the disk), its levels, and the time since the service was made.
//
// Thread safety: the RPC layer calls the methods concurrently; each Scan
// runs its own task (a thread), registered here. mu guards the registry.
// Stop may be called from any thread, once serving should end; the
// destructor calls it. The store must outlive the service, and the
// service must be stopped before the store is closed: a Scan's task holds
// engine transactions and subscriptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "core/reader/v1/reader_service.grpc.pb.h"
#include "fendra/y/mutex.h"
#include "server/pkg/db/store.h"

namespace trelvin::service {

inline constexpr const char* kUnixOnly = "reads are served on the Unix socket only";

struct ReaderOptions {
  // True when the daemon serves on its Unix socket; false on the TCP
  // fallback, where every call is refused.
  bool onUnixSocket = true;
  // How far a follower may fall behind the writer, in bytes of keys and
  // values, before it is ended with RESOURCE_EXHAUSTED. The writer never
  // waits for a follower.
  int64_t followBufferBytes = 64 << 20;
  // A Scan whose client takes no message for this long is ended (it holds
  // a snapshot, which keeps old versions and value-log files alive).
  std::chrono::steady_clock::duration stallTimeout = std::chrono::minutes(1);
  // At the daemon's stop, a message in flight is waited for this long, so
  // that a client that reads on receives the final status (UNAVAILABLE and
  // where to resume) rather than a cancelled call; one that stopped reading
  // holds the stop no longer than this.
  std::chrono::steady_clock::duration stopGrace = std::chrono::milliseconds(500);
  // An idle follow stream sends its advancing read_version this often.
  std::chrono::steady_clock::duration idleInterval = std::chrono::seconds(1);
  // Scans open at once, each with a thread of its own.
  int maxScans = 64;
  // A Get response larger than this is refused: a client's default
  // receive limit is 4 MiB.
  size_t maxGetResponseBytes = 4 << 20;
  // A Scan message holds at most chunkPairs pairs, and is sent once it
  // holds chunkBytes or more.
  size_t chunkPairs = 1000;
  size_t chunkBytes = 1 << 20;
};

class ScanReactor;

class Reader final : public trelvin::proto::core::reader::v1::Reader::CallbackService {
 public:
  explicit Reader(db::Store& store, ReaderOptions opt = {});
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext* ctx,
                                const trelvin::proto::core::reader::v1::ReaderGetRequest* req,
                                trelvin::proto::core::reader::v1::ReaderGetResponse* resp) override;
  grpc::ServerWriteReactor<trelvin::proto::core::reader::v1::ReaderScanResponse>* Scan(
      grpc::CallbackServerContext* ctx,
      const trelvin::proto::core::reader::v1::ReaderScanRequest* req) override;
  grpc::ServerUnaryReactor* Stats(
      grpc::CallbackServerContext* ctx,
      const trelvin::proto::core::reader::v1::ReaderStatsRequest* req,
      trelvin::proto::core::reader::v1::ReaderStatsResponse* resp) override;

  // The whole of Get and Stats but the RPC plumbing.
  grpc::Status get(const trelvin::proto::core::reader::v1::ReaderGetRequest& req,
                   trelvin::proto::core::reader::v1::ReaderGetResponse* resp);
  grpc::Status stats(trelvin::proto::core::reader::v1::ReaderStatsResponse* resp);

  // Ends every Scan (follow streams with UNAVAILABLE), refuses new ones,
  // and waits until every Scan's task has returned. Idempotent.
  void Stop() FENDRA_EXCLUDES(mu);

  // Scans whose task still runs.
  int OpenScans() FENDRA_EXCLUDES(mu);

 private:
  friend class ScanReactor;

  // Called by a Scan's task as its last act.
  void scanEnded(ScanReactor* r) FENDRA_EXCLUDES(mu);
  // Joins the threads of ended Scans.
  void joinEnded() FENDRA_EXCLUDES(mu);

  db::Store& store;
  const ReaderOptions opt;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  fendra::Mutex mu;
  fendra::CondVar scansCv;  // signalled when a Scan ends
  bool stopping FENDRA_GUARDED_BY(mu) = false;
  // Running Scans and their threads; a thread moves to `ended` when its
  // task returns, to be joined by the next Scan or by Stop.
  std::map<ScanReactor*, std::thread> scans FENDRA_GUARDED_BY(mu);
  std::vector<std::thread> ended FENDRA_GUARDED_BY(mu);
};

}  // namespace trelvin::service
