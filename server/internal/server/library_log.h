// Routes the RPC library's and the protocol-buffer library's own log lines
// into the collector's diagnostic format, so that standard error carries
// only collector lines and engine lines.
//
// Lines below error level are dropped. Errors become one collector ERROR
// line each: "grpc library error" or "protobuf library error" with the
// library's text as `error`. The protocol-buffer library's complaint about
// a string that is not valid UTF-8 is dropped too: it comes with every
// request refused for that reason, and the RPC status already tells the
// client.
//
// Threads: call InstallLibraryLogHooks once at the top of main, before any
// thread starts (the protocol-buffer hook is not thread-safe to install).
#pragma once

#include <string_view>

namespace trelvin::server {

void InstallLibraryLogHooks();

// What the hooks do with one library error message; exposed for tests.
// Returns false when the message is dropped.
bool ReportLibraryError(std::string_view library, std::string_view message);

}  // namespace trelvin::server
