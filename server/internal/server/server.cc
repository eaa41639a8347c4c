#include "server/internal/server/server.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include <chrono>
#include <memory>

#include "record/v1/record.pb.h"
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

  // 4-5. The gRPC server and the health service. The health service is
  // declared before the server so that it outlives it.
  health::HealthService healthService;
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  builder.SetMaxSendMessageSize(kMaxSendMessageSize);
  builder.RegisterService(&healthService);
  std::unique_ptr<grpc::Server> rpc = builder.BuildAndStart();
  if (rpc == nullptr) {
    log.Error("failed to serve", {{"error", "the RPC server could not be started"}});
    lis->RemoveSocketFile();
    return;
  }

  log.Info("server listening at", {{"address", lis->Address()}});

  // Serve: every accepted connection becomes a channel of the server.
  Status err = lis->Serve([&](int fd) { grpc::AddInsecureChannelFromFd(rpc.get(), fd); });
  log.Error("failed to serve", {{"error", err}});
  // Calls in flight are cancelled at once; the daemon exits next.
  rpc->Shutdown(std::chrono::system_clock::now());
  lis->RemoveSocketFile();
}

}  // namespace trelvin::server
