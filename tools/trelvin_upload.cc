// trelvin-upload: an example client of Collector.Upload.
//
//   trelvin-upload <port file> key=value...
//
// Reads the daemon's address from its port file ("unix:///tmp/...sock" or
// "tcp://:18830"), sends one Upload with the pairs in order and prints the
// answer's message ("ok", or why the request was refused). Each value is
// typed by its form: an integer becomes int_value, a decimal number
// double_value, true or false bool_value, anything else string_value; a
// pair written without "=" has no value at all.
//
// Exit status: 0 when the daemon answered success, 1 when it refused or
// could not be reached, 2 for a bad command line.
#include "server/pkg/listen/listen.h"

#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/collector/v1/collector_service.grpc.pb.h"

namespace {

using trelvin::proto::common::v1::AnyValue;

void SetTyped(const std::string& text, AnyValue* v) {
  if (text == "true" || text == "false") {
    v->set_bool_value(text == "true");
    return;
  }
  if (!text.empty()) {
    char* end = nullptr;
    errno = 0;
    long long i = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') {
      v->set_int_value(i);
      return;
    }
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    if (errno == 0 && *end == '\0' && text.find_first_of("0123456789") != std::string::npos) {
      v->set_double_value(d);
      return;
    }
  }
  v->set_string_value(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <port file> key=value...\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string target = trelvin::listen::TargetFromPortFile(ss.str());

  trelvin::proto::core::collector::v1::CollectorUploadRequest req;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto* kv = req.mutable_data()->add_values();
    const size_t eq = arg.find('=');
    kv->set_key(arg.substr(0, eq));
    if (eq != std::string::npos) SetTyped(arg.substr(eq + 1), kv->mutable_value());
  }

  auto stub = trelvin::proto::core::collector::v1::Collector::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  trelvin::proto::core::collector::v1::CollectorUploadResponse resp;
  grpc::Status s = stub->Upload(&ctx, req, &resp);
  if (!s.ok()) {
    std::cerr << "Upload: " << s.error_message() << " (" << target << ")\n";
    return 1;
  }
  std::cout << resp.message() << "\n";
  return resp.success() ? 0 : 1;
}
