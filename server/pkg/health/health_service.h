// The standard gRPC health-checking service, grpc.health.v1.Health, with
// Check, Watch and List.
//
// A status table maps service names to serving statuses; it starts with the
// empty name "" set to SERVING. Check answers a known name's status and
// NOT_FOUND for any other name. Watch writes the current status at once
// (SERVICE_UNKNOWN for a name the table does not hold) and then one message
// each time the name's status changes, until the client cancels or the
// server shuts down; a burst of changes while a write is in flight collapses
// into the latest status. List answers the whole table.
//
// Uses the RPC library's callback API, so a waiting Watch holds no thread.
//
// Thread-safe. Lock order: the service's mu_ before a watch's mu_. The
// service must outlive the grpc::Server it is registered on (declare it
// first, or shut the server down before destroying it).
#pragma once

#include <map>
#include <set>
#include <string>

#include "fendra/y/mutex.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace trelvin::health {

class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthService();
  HealthService(const HealthService&) = delete;
  HealthService& operator=(const HealthService&) = delete;

  // Sets a name's status and tells every watcher of that name.
  void SetServingStatus(const std::string& service, ServingStatus status) FENDRA_EXCLUDES(mu_);

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx,
                                  const grpc::health::v1::HealthCheckRequest* req,
                                  grpc::health::v1::HealthCheckResponse* resp) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req) override;
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* ctx,
                                 const grpc::health::v1::HealthListRequest* req,
                                 grpc::health::v1::HealthListResponse* resp) override;

 private:
  class WatchReactor;

  // Registers w and sends it the name's current status.
  void AddWatcher(WatchReactor* w) FENDRA_EXCLUDES(mu_);
  // Called from w's OnDone, before w is deleted.
  void RemoveWatcher(WatchReactor* w) FENDRA_EXCLUDES(mu_);

  fendra::Mutex mu_;
  std::map<std::string, ServingStatus> statuses_ FENDRA_GUARDED_BY(mu_);
  // Live watches by name. A watch is in here from AddWatcher until its
  // OnDone, so the service never touches a deleted watch.
  std::map<std::string, std::set<WatchReactor*>> watchers_ FENDRA_GUARDED_BY(mu_);
};

}  // namespace trelvin::health
