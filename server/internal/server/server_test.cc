/*
 * Covers two parts that need no running server: registerRecordTypes must leave the record messages
 * and enums findable in the generated descriptor pool, and ReportLibraryError must write the
 * expected lines. The second test points the process's standard error at a temporary file while it
 * runs.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "server/internal/server/library_log.h"
#include "server/internal/server/server.h"

namespace trelvin::server {
namespace {

TEST(ServerTest, RecordMessagesResolveByFullName) {
  registerRecordTypes();
  // Looking names up as strings adds no link reference to the generated types, so the test does
  // not itself bring in what it looks for.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name :
       {"trelvin.proto.record.v1.Record", "trelvin.proto.record.v1.SetupRecord",
        "trelvin.proto.record.v1.TeardownRecord", "trelvin.proto.record.v1.RuntimeRecord",
        "trelvin.proto.record.v1.Range", "trelvin.proto.record.v1.ColumnRecord",
        "trelvin.proto.record.v1.MediaRecord", "trelvin.proto.record.v1.ScalarRecord",
        "trelvin.proto.record.v1.LogRecord", "google.protobuf.Struct", "google.protobuf.Any"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  for (const char* name :
       {"trelvin.proto.record.v1.Record.RecordType", "trelvin.proto.record.v1.LogRecord.LogType",
        "trelvin.proto.record.v1.ColumnRecord.ColumnClass"}) {
    EXPECT_NE(pool->FindEnumTypeByName(name), nullptr) << name;
  }
}

// Runs f with standard error sent to a file and returns what was written.
template <typename F>
std::string CaptureStderr(F&& f) {
  char path[] = "/tmp/server_test.XXXXXX";
  // mkstemp fills in the X's in place, so path must be a writable array; it then holds the real
  // name.
  int fd = ::mkstemp(path);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  // Reopened by name to read from the start, as fd's offset stands after the written text.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

TEST(ServerTest, LibraryErrorsBecomeCollectorLines) {
  std::string out = CaptureStderr([] {
    EXPECT_TRUE(ReportLibraryError("grpc", "Fork support is enabled\n"));
    // regex_match below must cover the whole output, so a line written for this dropped message
    // would fail the test.
    EXPECT_FALSE(ReportLibraryError(
        "protobuf",
        "String field 'grpc.health.v1.HealthCheckRequest.service' contains invalid UTF-8 data "
        "when parsing a protocol buffer."));
    EXPECT_TRUE(ReportLibraryError("protobuf", "something else"));
  });
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(
      out, std::regex(stamp + R"(ERROR grpc library error error="Fork support is enabled"\n)" +
                      stamp + R"(ERROR protobuf library error error="something else"\n)")))
      << out;
}

}  // namespace
}  // namespace trelvin::server
