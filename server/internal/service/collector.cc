/*
 * Turns an upload request into one batch of key and JSON pairs, offers it to the store and fills
 * in the response. The RPC entry point and the synchronous overload both go through the
 * three-argument upload and differ in what their finish callback does. Each path ends in a single
 * call of finish, either here or in the callback handed to the store, after the response is filled
 * in.
 */
#include "server/internal/service/collector.h"

#include <cassert>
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
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  upload(*req, resp, [reactor] { reactor->Finish(grpc::Status::OK); });
  return reactor;
}

// The callback refers to a local, so it has to run before this function returns.
void Collector::upload(const CollectorUploadRequest& req, CollectorUploadResponse* resp) {
  bool answered = false;
  upload(req, resp, [&answered] { answered = true; });
  // REQUIRES: the queued level, which answers before returning.
  assert(answered);
  (void)answered;
}

void Collector::upload(const CollectorUploadRequest& req, CollectorUploadResponse* resp,
                       std::function<void()> finish) {
  log.Info("collector: Upload: started",
           {{"data", RenderKeyValueList(req.has_data() ? &req.data() : nullptr)}});

  // Holds finish by reference, which is enough because refuse runs only within this call; done
  // below outlives it and therefore takes a copy.
  auto refuse = [resp, &finish](const fendra::Status& err) {
    resp->set_success(false);
    resp->set_message(err.message());
    finish();
  };
  std::vector<db::KV> kvs;
  if (req.has_data()) {
    kvs.reserve(static_cast<size_t>(req.data().values_size()));
    for (const auto& kv : req.data().values()) {
      // Skipped before conversion, so a value under an empty key cannot refuse the request.
      if (kv.key().empty()) continue;
      db::KV pair{kv.key(), {}};
      // An absent value is an AnyValue with nothing set: "{}".
      if (fendra::Status err = AppendAnyValueJSON(kv.value(), &pair.Value); !err.ok()) {
        return refuse(err);
      }
      // Added before Check, so the check sees the exact bytes that would be stored.
      pair.Value.push_back('\n');
      if (fendra::Status err = store.Check(pair.Key, pair.Value); !err.ok()) return refuse(err);
      kvs.push_back(std::move(pair));
    }
  }

  // Stays empty at the queued level and for an empty batch, which are answered below.
  db::WriteDone done;
  if (store.AckLevel() != db::Ack::kQueued && !kvs.empty()) {
    // Answered by the flush that writes the batch; the response and the
    // reactor stay alive until the call is finished.
    done = [resp, finish](const fendra::Status& err) {
      resp->set_success(err.ok());
      resp->set_message(err.ok() ? "ok" : err.message());
      finish();
    };
  }
  // Read before done is moved from.
  const bool waits = static_cast<bool>(done);
  fendra::Status err = store.Enqueue(std::move(kvs), std::move(done));
  // This branch and the next call finish themselves, so they rely on Enqueue not running done when
  // it returns an error.
  if (fendra::Is(err, db::ErrQueueFull)) {
    log.Error("collector: Upload: queue full");
    resp->set_success(false);
    resp->set_message("queue full");
    finish();
    return;
  }
  if (!err.ok()) return refuse(err);
  // From here the response belongs to the flush callback, which may already have run; it must not
  // be touched.
  if (waits) return;
  resp->set_success(true);
  resp->set_message("ok");
  finish();
}

}  // namespace trelvin::service
