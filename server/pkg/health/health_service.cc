#include "server/pkg/health/health_service.h"

#include <optional>

namespace trelvin::health {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using grpc::health::v1::HealthListRequest;
using grpc::health::v1::HealthListResponse;

// One Watch call. Writes are never started, nor the call finished, while
// mu_ is held: the RPC library may run OnWriteDone on the calling thread
// when a write completes at once. Instead, writing_ makes sure at most one
// write is in flight, and Finish is called only when none is, exactly once.
class HealthService::WatchReactor final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  WatchReactor(HealthService* service, std::string name)
      : service_(service), name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // The name's status is now s. Called with the service's mu_ held.
  void Update(ServingStatus s) FENDRA_EXCLUDES(mu_) {
    bool write = false;
    {
      fendra::MutexLock lock(mu_);
      wanted_ = s;
      write = NextWriteLocked();
    }
    if (write) StartWrite(&resp_);
  }

  void OnWriteDone(bool ok) override {
    bool write = false;
    bool finish = false;
    {
      fendra::MutexLock lock(mu_);
      writing_ = false;
      if (!ok) cancelled_ = true;  // the stream is broken: nothing more can be sent
      if (cancelled_) {
        finish = TakeFinishLocked();
      } else {
        write = NextWriteLocked();
      }
    }
    if (write) StartWrite(&resp_);
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnCancel() override {
    bool finish = false;
    {
      fendra::MutexLock lock(mu_);
      cancelled_ = true;
      if (!writing_) finish = TakeFinishLocked();
    }
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    service_->RemoveWatcher(this);
    delete this;
  }

 private:
  // Claims the next write when one is due; resp_ then holds it.
  bool NextWriteLocked() FENDRA_REQUIRES(mu_) {
    if (writing_ || cancelled_ || !wanted_ || wanted_ == sent_) return false;
    writing_ = true;
    sent_ = wanted_;
    resp_.set_status(*wanted_);
    return true;
  }

  bool TakeFinishLocked() FENDRA_REQUIRES(mu_) {
    if (finishCalled_) return false;
    finishCalled_ = true;
    return true;
  }

  HealthService* const service_;
  const std::string name_;

  fendra::Mutex mu_;
  std::optional<ServingStatus> wanted_ FENDRA_GUARDED_BY(mu_);  // the latest status of name_
  std::optional<ServingStatus> sent_ FENDRA_GUARDED_BY(mu_);    // the last one written or in flight
  bool writing_ FENDRA_GUARDED_BY(mu_) = false;
  bool cancelled_ FENDRA_GUARDED_BY(mu_) = false;
  bool finishCalled_ FENDRA_GUARDED_BY(mu_) = false;
  // The message of the write in flight; changed only while no write is.
  HealthCheckResponse resp_;
};

HealthService::HealthService() {
  fendra::MutexLock lock(mu_);
  statuses_[""] = HealthCheckResponse::SERVING;
}

void HealthService::SetServingStatus(const std::string& service, ServingStatus status) {
  fendra::MutexLock lock(mu_);
  statuses_[service] = status;
  auto it = watchers_.find(service);
  if (it == watchers_.end()) return;
  for (WatchReactor* w : it->second) w->Update(status);
}

void HealthService::AddWatcher(WatchReactor* w) {
  fendra::MutexLock lock(mu_);
  watchers_[w->name()].insert(w);
  auto it = statuses_.find(w->name());
  w->Update(it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second);
}

void HealthService::RemoveWatcher(WatchReactor* w) {
  fendra::MutexLock lock(mu_);
  auto it = watchers_.find(w->name());
  if (it == watchers_.end()) return;
  it->second.erase(w);
  if (it->second.empty()) watchers_.erase(it);
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* ctx,
                                               const HealthCheckRequest* req,
                                               HealthCheckResponse* resp) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  std::optional<ServingStatus> status;
  {
    fendra::MutexLock lock(mu_);
    auto it = statuses_.find(req->service());
    if (it != statuses_.end()) status = it->second;
  }
  if (!status) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
    return reactor;
  }
  resp->set_status(*status);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext* /*ctx*/, const HealthCheckRequest* req) {
  auto* w = new WatchReactor(this, req->service());  // deletes itself in OnDone
  AddWatcher(w);
  return w;
}

grpc::ServerUnaryReactor* HealthService::List(grpc::CallbackServerContext* ctx,
                                              const HealthListRequest* /*req*/,
                                              HealthListResponse* resp) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  {
    fendra::MutexLock lock(mu_);
    auto* statuses = resp->mutable_statuses();
    for (const auto& [name, status] : statuses_) (*statuses)[name].set_status(status);
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace trelvin::health
