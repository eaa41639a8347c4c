/*
 * Two adapters give the gRPC and protobuf log callbacks one sink: each filters by severity, then
 * passes the library's name and text to ReportLibraryError, which drops or trims the message and
 * hands it to the standard-error logger. The adapters take effect once InstallLibraryLogHooks has
 * run.
 */
#include "server/internal/server/library_log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <string>

#include "server/pkg/logging/logger.h"

namespace trelvin::server {

namespace {

void GrpcLog(gpr_log_func_args* args) {
  if (args->severity < GPR_LOG_SEVERITY_ERROR) return;
  // A null message becomes "", since a string_view must not be built from a null pointer.
  ReportLibraryError("grpc", args->message == nullptr ? "" : args->message);
}

void ProtobufLog(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                 const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_ERROR) return;
  ReportLibraryError("protobuf", message);
}

}  // namespace

bool ReportLibraryError(std::string_view library, std::string_view message) {
  // Both conditions must hold: the same words coming from grpc are still reported.
  if (library == "protobuf" && message.find("invalid UTF-8") != std::string_view::npos) {
    return false;
  }
  // Library messages may end in a line feed; the line supplies its own.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  const std::string what = std::string(library) + " library error";
  logging::StandardError().Error(what, {{"error", message}});
  return true;
}

void InstallLibraryLogHooks() {
  gpr_set_log_function(GrpcLog);
  google::protobuf::SetLogHandler(ProtobufLog);
}

}  // namespace trelvin::server
