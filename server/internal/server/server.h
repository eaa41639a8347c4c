// The collector server: the daemon's start-up sequence and serving.
//
// Serve makes the listener (a Unix socket named after the parent's and the
// daemon's pids, or the loopback TCP fallback), writes the port file,
// builds the gRPC server with the health service ("" SERVING from the
// start), announces "server listening at" and serves until accepting fails
// for good. Every failure is reported as a collector ERROR line and ends
// Serve; nothing is returned, and the daemon then exits with status 0.
//
// RPC limits: received messages up to 4 MiB (larger ones are refused with
// RESOURCE_EXHAUSTED by the RPC layer), sent messages up to 2147483647
// bytes. Plaintext HTTP/2, no interceptors. The RPC library never binds a
// socket itself: every connection the listener accepts is handed to the
// server, and a method the server does not have answers UNIMPLEMENTED.
//
// Threads: Serve runs on the main thread, which it keeps until serving
// ends; the RPC layer runs each call on a thread of its own.
#pragma once

#include <cstdint>
#include <string>

#include "server/pkg/logging/logger.h"

namespace trelvin::server {

inline constexpr int kMaxReceiveMessageSize = 4 * 1024 * 1024;
inline constexpr int kMaxSendMessageSize = 2147483647;

class Server {
 public:
  explicit Server(int64_t parentPID) : parentPID(parentPID) {}

  // Runs start-up and then serves; returns only when start-up or serving
  // fails. REQUIRES: the process is still single-threaded (the listener
  // sets the file-creation mask around its bind).
  void Serve(const std::string& portFile);

 private:
  // Process id of the parent; used only to name the Unix socket.
  const int64_t parentPID;
};

// Makes sure the record messages (trelvin.proto.record.v1) are linked into
// the program, so that their full names resolve in the generated
// descriptor pool even though no operation uses them.
void registerRecordTypes();

}  // namespace trelvin::server
