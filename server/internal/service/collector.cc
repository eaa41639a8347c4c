#include "server/internal/service/collector.h"

#include <string>
#include <utility>
#include <vector>

#include "server/internal/service/any_value_json.h"
#include "server/internal/service/kvlist_text.h"

namespace trelvin::service {

using trelvin::proto::core::collector::v1::CollectorUploadRequest;
using trelvin::proto::core::collector::v1::CollectorUploadResponse;

grpc::ServerUnaryReactor* Collector::Upload(grpc::CallbackServerContext* ctx,
                                            const CollectorUploadRequest* req,
                                            CollectorUploadResponse* resp) {
  upload(*req, resp);
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

void Collector::upload(const CollectorUploadRequest& req, CollectorUploadResponse* resp) {
  log.Info("collector: Upload: started",
           {{"data", RenderKeyValueList(req.has_data() ? &req.data() : nullptr)}});

  auto refuse = [resp](const fendra::Status& err) {
    resp->set_success(false);
    resp->set_message(err.message());
  };
  std::vector<db::KV> kvs;
  if (req.has_data()) {
    kvs.reserve(static_cast<size_t>(req.data().values_size()));
    for (const auto& kv : req.data().values()) {
      if (kv.key().empty()) continue;
      db::KV pair{kv.key(), {}};
      // An absent value is an AnyValue with nothing set: "{}".
      if (fendra::Status err = AppendAnyValueJSON(kv.value(), &pair.Value); !err.ok()) {
        return refuse(err);
      }
      pair.Value.push_back('\n');
      if (fendra::Status err = store.Check(pair.Key, pair.Value); !err.ok()) return refuse(err);
      kvs.push_back(std::move(pair));
    }
  }

  fendra::Status err = store.Enqueue(std::move(kvs));
  if (fendra::Is(err, db::ErrQueueFull)) {
    log.Error("collector: Upload: queue full");
    resp->set_success(false);
    resp->set_message("queue full");
    return;
  }
  if (!err.ok()) return refuse(err);
  resp->set_success(true);
  resp->set_message("ok");
}

}  // namespace trelvin::service
