#include "server/internal/server/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include <chrono>
#include <memory>

#include "record/v1/record.pb.h"
#include "server/internal/server/stop_signals.h"
#include "server/internal/service/collector.h"
#include "server/internal/service/reader.h"
#include "server/pkg/db/store.h"
#include "server/pkg/health/health_service.h"
#include "server/pkg/listen/listen.h"

namespace trelvin::server {

using fendra::Status;

void registerRecordTypes() {
  namespace record = trelvin::proto::record::v1;
  // Taking each descriptor forces the generated file (and with it every
  // message of the package) into the link and into the pool.
  (void)record::Record::descriptor();
  (void)record::SetupRecord::descriptor();
  (void)record::TeardownRecord::descriptor();
  (void)record::RuntimeRecord::descriptor();
  (void)record::Range::descriptor();
  (void)record::ColumnRecord::descriptor();
  (void)record::MediaRecord::descriptor();
  (void)record::ScalarRecord::descriptor();
  (void)record::LogRecord::descriptor();
}

namespace {

// Closes the store: its last flush, then the engine.
void closeStore(db::Store& store, logging::Logger& log) {
  Status err = store.Close();
  if (!err.ok()) log.Error("db: close failed", {{"error", err}});
}

}  // namespace

void ConfigureBuilder(grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  builder.SetMaxSendMessageSize(kMaxSendMessageSize);
}

void Server::Serve(const std::string& portFile) {
  logging::Logger& log = logging::StandardError();
  registerRecordTypes();

  // 1. The listener.
  listen::MadeListeners made = listen::MakeListeners(parentPID, log);
  if (!made.err.ok()) {
    log.Error("failed to make listeners", {{"error", made.err}});
    return;
  }
  // 2. The port file; its failures are logged inside and do not stop us.
  made.info.WriteToFile(portFile, log);
  // 3. The one listener.
  std::unique_ptr<listen::Listener> lis = std::move(made.listeners.front());

  // From here on the process may have threads: take the stop signals. A
  // signal that came earlier is pending and is taken now.
  StopSignals& stop = StopSignals::Process();
  stop.Start();

  // 4-5. The gRPC server and the health service. Everything a service
  // uses is declared before the server, so that it outlives it.
  health::HealthService healthService;
  // Reflection lets generic tools list and call the services without the
  // schema files.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  ConfigureBuilder(builder);
  builder.RegisterService(&healthService);

  // 6. The record store over ./db.
  db::StoreOptions storeOptions;
  storeOptions.ack = ack;
  fendra::StatusOr<std::unique_ptr<db::Store>> opened = db::Store::NewStore(kDBDir, storeOptions);
  if (!opened.ok()) {
    log.Error("failed to open db", {{"error", opened.status()}});
    lis->RemoveSocketFile();
    return;
  }
  std::unique_ptr<db::Store> store = std::move(opened).value();

  // 7. The Collector and Reader services over the store. The Reader
  // answers on the owner-only Unix socket only.
  const bool onUnixSocket = made.info.TCPPort == 0;
  service::Collector collector(*store, log);
  builder.RegisterService(&collector);
  service::ReaderOptions readerOptions;
  readerOptions.onUnixSocket = onUnixSocket;
  service::Reader reader(*store, readerOptions);
  builder.RegisterService(&reader);
  std::unique_ptr<grpc::Server> rpc = builder.BuildAndStart();
  if (rpc == nullptr) {
    log.Error("failed to serve", {{"error", "the RPC server could not be started"}});
    lis->RemoveSocketFile();
    reader.Stop();
    closeStore(*store, log);
    return;
  }

  // 8. The collector is served, and the reader where it answers.
  healthService.SetServingStatus(kCollectorService, grpc::health::v1::HealthCheckResponse::SERVING);
  healthService.SetServingStatus(kReaderService,
                                 onUnixSocket ? grpc::health::v1::HealthCheckResponse::SERVING
                                              : grpc::health::v1::HealthCheckResponse::NOT_SERVING);

  log.Info("server listening at", {{"address", lis->Address()}});

  // Serve: every accepted connection becomes a channel of the server. The
  // first stop signal ends accepting; the stop itself runs here.
  stop.SetStopAction([&lis] { lis->Shutdown(); });
  Status err = lis->Serve([&](int fd) { grpc::AddInsecureChannelFromFd(rpc.get(), fd); });
  stop.SetStopAction(nullptr);
  const bool orderly = stop.Requested();
  if (!orderly) log.Error("failed to serve", {{"error", err}});

  // Stop: clients watching the health service learn first; then calls in
  // flight get a few seconds to finish (on a failure they are cancelled at
  // once), and every pair the store accepted is written before the engine
  // closes.
  healthService.SetServingStatus("", grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  healthService.SetServingStatus(kCollectorService,
                                 grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  healthService.SetServingStatus(kReaderService, grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  // Scans hold engine snapshots and subscriptions: they end before the
  // store closes, and follow streams would never end on their own.
  reader.Stop();
  const auto now = std::chrono::system_clock::now();
  rpc->Shutdown(orderly ? now + kStopGrace : now);
  lis->RemoveSocketFile();
  closeStore(*store, log);
}

}  // namespace trelvin::server
