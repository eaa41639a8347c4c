// The collector server: the daemon's start-up sequence, serving, and its
// orderly stop.
//
// Serve makes the listener (a Unix socket named after the parent's and the
// daemon's pids, or the loopback TCP fallback), writes the port file,
// builds the gRPC server with the health service ("" SERVING from the
// start) and server reflection, opens the record store over "./db" with
// the acknowledgement level, registers the Collector and Reader services
// over it, marks "collector" SERVING and "reader" SERVING on the Unix
// socket (NOT_SERVING on TCP, where the Reader refuses every call),
// announces "server listening at" and serves. Every start-up failure is reported as a collector ERROR
// line and ends Serve; nothing is returned, and the daemon then exits with
// status 0.
//
// Stop: the first SIGTERM or SIGINT (see stop_signals.h) ends accepting;
// then every health status becomes NOT_SERVING, the Reader ends its Scans
// (follow streams end with UNAVAILABLE), the RPC server shuts down
// (calls in flight get kStopGrace, health watches end), the socket file is
// removed and the store is closed: every pair answered "ok" is written and
// the engine is closed. Serve then returns. A failure of serving takes the
// same path after its "failed to serve" line, but cancels calls in flight
// at once. A second signal during the stop ends the process by the
// signal's default action.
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

#include <chrono>
#include <cstdint>
#include <string>

#include "server/pkg/db/store.h"
#include "server/pkg/logging/logger.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace trelvin::server {

inline constexpr int kMaxReceiveMessageSize = 4 * 1024 * 1024;
inline constexpr int kMaxSendMessageSize = 2147483647;
// The engine directory, under the working directory.
inline constexpr const char* kDBDir = "./db";
// The health status name of the Collector service.
inline constexpr const char* kCollectorService = "collector";
// The health status name of the Reader service.
inline constexpr const char* kReaderService = "reader";
// How long calls in flight may run on after a stop signal.
inline constexpr std::chrono::seconds kStopGrace{3};

// The daemon's RPC server settings (message limits), for every server
// built like the daemon's.
void ConfigureBuilder(grpc::ServerBuilder& builder);

class Server {
 public:
  explicit Server(int64_t parentPID, db::Ack ack = db::Ack::kQueued)
      : parentPID(parentPID), ack(ack) {}

  // Runs start-up and then serves; returns when start-up or serving fails,
  // or after the orderly stop. REQUIRES: the process is still
  // single-threaded (the listener sets the file-creation mask around its
  // bind), and BlockStopSignals ran first.
  void Serve(const std::string& portFile);

 private:
  // Process id of the parent; used only to name the Unix socket.
  const int64_t parentPID;
  // When Upload answers "ok".
  const db::Ack ack;
};

// Makes sure the record messages (trelvin.proto.record.v1) are linked into
// the program, so that their full names resolve in the generated
// descriptor pool even though no operation uses them.
void registerRecordTypes();

}  // namespace trelvin::server
