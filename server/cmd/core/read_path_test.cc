// The read path as a user meets it: the real daemon, its Reader and
// reflection services over the Unix socket, and the trelvin client's
// commands with their output and exit statuses.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/reader/v1/reader_service.grpc.pb.h"
#include "fendra/testing/run_program.h"
#include "server/cmd/core/daemon_testing.h"

namespace trelvin::daemon_testing {
namespace {

namespace rpb = trelvin::proto::core::reader::v1;

// Gives each test its own directory and daemon. A test calls Start first, since target_ and
// reader_ are empty until then, and TearDown kills whatever daemon was started.
class ReadPathTest : public ::testing::Test {
 protected:
  // The default level is stored because the tests read right after uploading: under queued, "ok"
  // may come before the pairs are visible to reads. The fatal assertion below returns only from
  // this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Start(std::vector<std::string> args = {"-ack", "stored"}) {
    args.insert(args.end(), {"-pid", "4242"});
    daemon_ = std::make_unique<Daemon>(dir_, args);
    // The port file is read only after this line has appeared, so the address in it is the one the
    // daemon listens on.
    ASSERT_TRUE(daemon_->WaitForStderr("server listening at")) << daemon_->Stderr();
    target_ = TargetFromPortFile(ReadFile(PortFile()));
    reader_ = rpb::Reader::NewStub(grpc::CreateChannel(target_, grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // The pointer is null when a test fails before Start creates the daemon.
    if (daemon_) {
      daemon_->Kill();
      EXPECT_EQ(FirstForeignLine(daemon_->Stderr()), "");
    }
  }
  std::string PortFile() const { return dir_.work() + "/port.txt"; }

  // trelvin with args, the port file put in after the command.
  fendra::testutil::programResult Trelvin(std::vector<std::string> args) {
    // The client expects the port file right after the command: {"get", "app/a"} becomes {"get",
    // <port file>, "app/a"}. An empty list is left alone, as begin() + 1 would be past its end.
    if (!args.empty()) args.insert(args.begin() + 1, PortFile());
    return fendra::testutil::RunProgram(TRELVIN_BINARY, args);
  }

  // Members are destroyed in reverse order, so the directory outlives the daemon that works in it.
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string target_;
  std::unique_ptr<rpb::Reader::Stub> reader_;
};

// The runs share one daemon and depend on their order: reads expect what the earlier uploads
// stored, and the counters add up over the whole table.
TEST_F(ReadPathTest, TheClientUploadsReadsAndCounts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Run {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or a regular expression when it starts with "re:"
  };
  // The first upload brings 5 pairs and the second 1, hence 2 uploads and 6 pairs; the reserved
  // key's upload shows in neither the accepted nor the refused count. The second upload replaces
  // app/a, so reads give 6. Keys sort as app/a, app/b, app/c, novalue, other: a limit of 2 from
  // app/c stops before other, and --end app/b leaves app/b itself out.
  const Run runs[] = {
      {{"upload", "app/a=5", "app/b=x y", "app/c=true", "other=0.5", "novalue"}, 0, "ok\n"},
      {{"upload", "app/a=6"}, 0, "ok\n"},
      {{"upload", "!fendra!k=1"}, 1, "Key is using a reserved !fendra! prefix\n"},
      {{"get", "app/a", "missing", "app/b"},
       0,
       R"(re:\{"key":"app/a","value":\{"intValue":"6"\},"version":\d+\}
\{"key":"missing","found":false\}
\{"key":"app/b","value":\{"stringValue":"x y"\},"version":\d+\}
)"},
      {{"scan", "--prefix", "app/"},
       0,
       R"(re:\{"key":"app/a","value":\{"intValue":"6"\},"version":\d+\}
\{"key":"app/b","value":\{"stringValue":"x y"\},"version":\d+\}
\{"key":"app/c","value":\{"boolValue":true\},"version":\d+\}
)"},
      {{"scan", "--keys-only", "--start=app/c", "--limit", "2"},
       0,
       R"(re:\{"key":"app/c","version":\d+\}
\{"key":"novalue","version":\d+\}
)"},
      {{"scan", "--end", "app/b", "--since", "1"},
       0,
       R"(re:\{"key":"app/a","value":\{"intValue":"6"\},"version":\d+\}
)"},
      {{"stats"},
       0,
       R"(re:uploads_accepted 2
uploads_refused 0
pairs_accepted 6
pairs_stored 6
pairs_pending 0
store_flushes 2
store_flush_errors 0
max_version \d+
disk_bytes \d+
uptime_seconds \d+
last_flush_error ""
(level \d tables \d+ bytes \d+
){7})"},
      {{"stats", "--json"},
       0,
       R"(re:\{"uploads_accepted":2,"uploads_refused":0,"pairs_accepted":6,"pairs_stored":6,"pairs_pending":0,"store_flushes":2,"store_flush_errors":0,"max_version":\d+,"disk_bytes":\d+,"uptime_seconds":\d+,"last_flush_error":"","levels":\[(\{"level":\d,"tables":\d+,"bytes":\d+\},?){7}\]\}
)"},
      {{"health", "reader"}, 0, "SERVING\n"},
      {{"health"}, 0, "SERVING\n"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
    auto got = Trelvin(r.args);
    EXPECT_EQ(got.status, r.status) << got.err;
    // regex_match must cover the entire output, so an extra or missing line fails the row. The
    // substr drops the three characters of "re:".
    if (r.out.starts_with("re:")) {
      EXPECT_TRUE(std::regex_match(got.out, std::regex(r.out.substr(3)))) << got.out;
    } else {
      EXPECT_EQ(got.out, r.out);
    }
  }
  // scan says where to resume; the prometheus form has trelvin_ names.
  auto scan = Trelvin({"scan", "--prefix", "app/"});
  // The version goes to standard error, which keeps standard output pure JSON lines.
  EXPECT_TRUE(std::regex_match(scan.err, std::regex(R"(read_version \d+\n)"))) << scan.err;
  auto prom = Trelvin({"stats", "--prometheus"});
  EXPECT_EQ(prom.status, 0);
  // Only fragments are searched for. The last one stops before its value, because the number of
  // tables in level 0 is not fixed.
  for (const char* line :
       {"# TYPE trelvin_uploads_accepted_total counter\ntrelvin_uploads_accepted_total 2\n",
        "# TYPE trelvin_pairs_pending gauge\ntrelvin_pairs_pending 0\n",
        "trelvin_level_tables{level=\"0\"} "}) {
    EXPECT_NE(prom.out.find(line), std::string::npos) << line << "\n" << prom.out;
  }
}

// Status 1 means that the daemon refused the request or its port file could not be read; status 2
// means that the command line itself was wrong.
TEST_F(ReadPathTest, TheClientsErrorsAndExitStatuses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Run {
    std::vector<std::string> args;
    int status;
    std::string err;  // a prefix of standard error; "{target}" stands for the address
  };
  const Run runs[] = {
      {{"get", ""}, 1, "trelvin: get {target}: INVALID_ARGUMENT: keys[0]: Key cannot be empty\n"},
      {{"scan", "--start", "b", "--end", "a"},
       1,
       "trelvin: scan {target}: INVALID_ARGUMENT: start_key is after end_key\n"},
      {{"scan", "--follow", "--limit", "3"},
       1,
       "trelvin: scan {target}: INVALID_ARGUMENT: limit cannot be used with follow"},
      {{"health", "nothing"}, 1, "trelvin: health {target}: NOT_FOUND: unknown service\n"},
      {{"scan", "--since", "x"}, 2, "trelvin: --since needs a version number\nusage:"},
      {{"scan", "--nope"}, 2, "trelvin: unknown flag: --nope\nusage:"},
      {{"stats", "--json", "--prometheus"}, 2, "trelvin: --json and --prometheus exclude"},
      {{"get"}, 2, "trelvin: get: wrong number of arguments\nusage:"},
      {{"fly"}, 2, "trelvin: unknown command: fly\nusage:"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.args[0]);
    // An unknown command is run without the port file that Trelvin would insert.
    auto got = r.args[0] == "fly" ? fendra::testutil::RunProgram(TRELVIN_BINARY, r.args)
                                  : Trelvin(r.args);
    EXPECT_EQ(got.status, r.status) << got.err;
    // The address differs from run to run, so it is filled in only now. The braces are escaped
    // because they are repetition marks in a regular expression.
    const std::string want = std::regex_replace(r.err, std::regex(R"(\{target\})"), target_);
    EXPECT_TRUE(got.err.starts_with(want)) << got.err;
  }
  // Trelvin would insert the real port file, so this run passes its own path to a file that does
  // not exist.
  auto missing = fendra::testutil::RunProgram(TRELVIN_BINARY, {"stats", dir_.work() + "/none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "trelvin: cannot read the port file " + dir_.work() + "/none\n");
}

// Generic tools find the services through reflection, without the schema.
TEST_F(ReadPathTest, ReflectionListsTheServices) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto channel = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  // The generic stub sends and receives raw bytes, so the test needs no generated reflection code.
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  auto call = stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                               &cq);
  // Waits for the next finished operation and returns whether it succeeded. Only one operation is
  // pending at a time, so the event must carry the tag just started; starting two before a step
  // would break that check.
  auto step = [&](int tag) {
    void* got;
    bool ok;
    EXPECT_TRUE(cq.Next(&got, &ok));
    EXPECT_EQ(got, reinterpret_cast<void*>(static_cast<intptr_t>(tag)));
    return ok;
  };
  auto tag = [](int t) { return reinterpret_cast<void*>(static_cast<intptr_t>(t)); };
  call->StartCall(tag(1));
  ASSERT_TRUE(step(1));
  // ServerReflectionRequest{list_services: ""}: field 7, length 0.
  const char request[] = {0x3a, 0x00};
  // The first byte is the field number times 8 plus the wire type: 7 * 8 + 2 = 58 = 0x3a, where
  // type 2 means length-delimited.
  grpc::Slice slice(request, sizeof request);
  grpc::ByteBuffer req(&slice, 1);
  call->Write(req, tag(2));
  ASSERT_TRUE(step(2));
  grpc::ByteBuffer resp;
  call->Read(&resp, tag(3));
  ASSERT_TRUE(step(3));
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(resp.Dump(&slices).ok());
  std::string bytes;
  // A reply may arrive in several slices, and a name could be split between two, so they are
  // joined before the search.
  for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // Protobuf stores strings as plain bytes, so the names can be found without decoding the reply.
  for (const char* name : {"trelvin.proto.core.reader.v1.Reader",
                           "trelvin.proto.core.collector.v1.Collector", "grpc.health.v1.Health"}) {
    EXPECT_NE(bytes.find(name), std::string::npos) << name;
  }
  // The client never closed its side of the stream, so without the cancel Finish could wait on a
  // server that is itself waiting for more requests.
  ctx.TryCancel();
  grpc::Status st;
  call->Finish(&st, tag(4));
  // The wait matters, not the result: st and the queue must outlive the pending Finish.
  step(4);
}

TEST_F(ReadPathTest, ARequestOverTheMessageLimitIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  rpb::ReaderGetRequest req;
  // 70 keys of 60000 bytes make 4,200,000 bytes, just over the 4 MiB (4,194,304) that gRPC accepts
  // in a message by default.
  for (int i = 0; i < 70; ++i) req.add_keys(std::string(60000, 'k'));
  grpc::ClientContext ctx;
  rpb::ReaderGetResponse resp;
  EXPECT_EQ(reader_->Get(&ctx, req, &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // A ClientContext serves a single call, so the second request needs a new one.
  grpc::ClientContext again;
  rpb::ReaderGetRequest small;
  small.add_keys("k");
  // The key was never stored, but a missing key is a normal answer and not an error status.
  EXPECT_TRUE(reader_->Get(&again, small, &resp).ok()) << "the daemon serves on";
}

// A follow stream never ends on its own: the stop ends it (and the daemon
// still exits 0), with where to resume.
TEST_F(ReadPathTest, TheStopEndsFollowStreams) {
  ASSERT_NO_FATAL_FAILURE(Start());
  grpc::ClientContext ctx;
  rpb::ReaderScanRequest req;
  req.set_follow(true);
  auto stream = reader_->Scan(&ctx, req);
  rpb::ReaderScanResponse m;
  // The first message proves that the stream is running in the daemon before the signal is sent.
  // It comes even though nothing has been uploaded.
  ASSERT_TRUE(stream->Read(&m));
  daemon_->Signal(SIGTERM);
  // Messages already on their way are read off until Read returns false; only then does Finish
  // give the final status.
  while (stream->Read(&m)) {
  }
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(std::regex_match(st.error_message(),
                               std::regex(R"(the daemon is stopping; resume with since_version=\d+)")))
      << st.error_message();
  // The fixture's channel is still open here, so an open client connection must not keep the
  // daemon from exiting with 0.
  EXPECT_EQ(daemon_->Wait(), 0);
}

}  // namespace
}  // namespace trelvin::daemon_testing
