// trelvin: the collector daemon's client, one command per use.
//
//   trelvin upload PORTFILE KEY=VALUE...
//   trelvin get PORTFILE KEY...
//   trelvin scan PORTFILE [--prefix P] [--start K] [--end K] [--since V] [--limit N]
//                         [--keys-only] [--follow]
//   trelvin stats PORTFILE [--json | --prometheus]
//   trelvin health PORTFILE [SERVICE]
//
// Every command reads the daemon's address from its port file
// ("unix:///tmp/...sock" or "tcp://:18830").
//
// upload sends one Collector.Upload with the pairs in order and prints the
// answer's message ("ok", or why the request was refused). Each value is
// typed by its form: an integer becomes int_value, a decimal number
// double_value, true or false bool_value, anything else string_value; a
// pair written without "=" has no value at all.
//
// get and scan print one JSON object per line: the key as `key` (or, when
// it is not UTF-8, base64 under `key_base64`, as `fendra dump` writes
// keys), the stored value as `value` (the value's JSON form itself, not a
// string; left out with --keys-only) and `version`. get prints every
// requested key in order, `"found":false` for one without a value. scan
// ends by writing "read_version N" to standard error: a later
// `scan --since N` prints what changed after it (unless --limit cut the
// scan short: resume that with --start). --follow goes on printing pairs
// as they are stored, until interrupted.
//
// stats prints the daemon's counters, one "name value" per line; --json as
// one JSON object; --prometheus in the text exposition format with
// trelvin_-prefixed names (for a node exporter's textfile collector).
//
// health prints the serving status of SERVICE ("" when omitted).
//
// Exit status: 0 on success (health: SERVING only), 1 for a refused upload
// or a failed call (the error names the address and the gRPC status), 2 for
// a bad command line.
#include "server/pkg/listen/listen.h"

#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/collector/v1/collector_service.grpc.pb.h"
#include "core/reader/v1/reader_service.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "tools/fendra/json.h"

namespace {

namespace cpb = trelvin::proto::core::collector::v1;
namespace rpb = trelvin::proto::core::reader::v1;
using fendra::tool::jsonWriter;

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage:\n"
    "  trelvin upload PORTFILE KEY=VALUE...\n"
    "  trelvin get PORTFILE KEY...\n"
    "  trelvin scan PORTFILE [--prefix P] [--start K] [--end K] [--since V] [--limit N]\n"
    "                        [--keys-only] [--follow]\n"
    "  trelvin stats PORTFILE [--json | --prometheus]\n"
    "  trelvin health PORTFILE [SERVICE]\n";

int usageError(std::string_view msg) {
  std::fprintf(stderr, "trelvin: %.*s\n%s", static_cast<int>(msg.size()), msg.data(), kUsage);
  return kExitUsage;
}

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

const char* codeName(grpc::StatusCode code) {
  static const char* const kCodes[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  const int c = static_cast<int>(code);
  return c >= 0 && c <= 16 ? kCodes[c] : "ERROR";
}

// "trelvin: METHOD ADDRESS: CODE: message" on standard error; kExitFailed.
int callFailed(std::string_view method, const std::string& target, const grpc::Status& st) {
  std::fprintf(stderr, "trelvin: %.*s %s: %s: %s\n", static_cast<int>(method.size()),
               method.data(), target.c_str(), codeName(st.error_code()),
               st.error_message().c_str());
  return kExitFailed;
}

// The command line after the command name: flags (one or two dashes,
// "--name=V" or "--name V") and positional arguments; "--" ends flags.
struct Args {
  std::map<std::string, std::string, std::less<>> flags;
  std::vector<std::string> positional;
};

// The names of flags that take a value and of those that do not.
std::optional<Args> parseArgs(int argc, char** argv, const std::vector<std::string>& valued,
                              const std::vector<std::string>& bare, std::string* err) {
  Args a;
  bool flagsDone = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (flagsDone || arg.size() < 2 || arg[0] != '-') {
      a.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsDone = true;
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const std::string n(name);
    if (std::find(valued.begin(), valued.end(), n) != valued.end()) {
      if (!value) {
        if (i + 1 == argc) {
          *err = "flag needs a value: --" + n;
          return std::nullopt;
        }
        value = argv[++i];
      }
      a.flags[n] = *value;
    } else if (std::find(bare.begin(), bare.end(), n) != bare.end() && !value) {
      a.flags[n] = "";
    } else {
      *err = "unknown flag: " + std::string(arg);
      return std::nullopt;
    }
  }
  return a;
}

bool parseUint(std::string_view s, uint64_t* v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The target of the port file at path, or an error message.
std::optional<std::string> targetOf(const std::string& path, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot read the port file " + path;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return trelvin::listen::TargetFromPortFile(ss.str());
}

std::shared_ptr<grpc::Channel> channelTo(const std::string& target) {
  grpc::ChannelArguments args;
  // A Scan message holds about a mebibyte, or one larger pair.
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

void setTyped(const std::string& text, trelvin::proto::common::v1::AnyValue* v) {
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

// One stored pair as a JSON line. The value is the daemon's JSON form and
// a line feed: it goes in as JSON (base64 under value_base64 should it
// ever not be UTF-8).
std::string pairLine(std::string_view key, std::optional<std::string_view> value,
                     std::optional<uint64_t> version, std::optional<bool> found) {
  jsonWriter w;
  w.BeginObject();
  w.BytesField("key", key);
  if (found) w.BoolField("found", *found);
  if (value) {
    std::string_view v = *value;
    if (v.ends_with('\n')) v.remove_suffix(1);
    if (!v.empty() && fendra::tool::IsUTF8(v)) {
      w.Key("value");
      w.Raw(v);
    } else {
      w.BytesField("value", v);
    }
  }
  if (version) w.UintField("version", *version);
  w.EndObject();
  return w.str() + "\n";
}

int upload(const std::string& target, const std::vector<std::string>& pairs) {
  cpb::CollectorUploadRequest req;
  for (const std::string& arg : pairs) {
    auto* kv = req.mutable_data()->add_values();
    const size_t eq = arg.find('=');
    kv->set_key(arg.substr(0, eq));
    if (eq != std::string::npos) setTyped(arg.substr(eq + 1), kv->mutable_value());
  }
  auto stub = cpb::Collector::NewStub(channelTo(target));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  cpb::CollectorUploadResponse resp;
  grpc::Status st = stub->Upload(&ctx, req, &resp);
  if (!st.ok()) return callFailed("upload", target, st);
  out(resp.message() + "\n");
  return resp.success() ? kExitOK : kExitFailed;
}

int get(const std::string& target, const std::vector<std::string>& keys) {
  rpb::ReaderGetRequest req;
  for (const std::string& k : keys) req.add_keys(k);
  auto stub = rpb::Reader::NewStub(channelTo(target));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  rpb::ReaderGetResponse resp;
  grpc::Status st = stub->Get(&ctx, req, &resp);
  if (!st.ok()) return callFailed("get", target, st);
  for (const auto& r : resp.results()) {
    if (r.found()) {
      out(pairLine(r.key(), r.pair().value(), r.pair().version(), std::nullopt));
    } else {
      out(pairLine(r.key(), std::nullopt, std::nullopt, false));
    }
  }
  return kExitOK;
}

int scan(const std::string& target, const Args& a) {
  rpb::ReaderScanRequest req;
  if (auto it = a.flags.find("prefix"); it != a.flags.end()) req.set_prefix(it->second);
  if (auto it = a.flags.find("start"); it != a.flags.end()) req.set_start_key(it->second);
  if (auto it = a.flags.find("end"); it != a.flags.end()) req.set_end_key(it->second);
  if (auto it = a.flags.find("since"); it != a.flags.end()) {
    uint64_t v;
    if (!parseUint(it->second, &v)) return usageError("--since needs a version number");
    req.set_since_version(v);
  }
  if (auto it = a.flags.find("limit"); it != a.flags.end()) {
    uint64_t v;
    if (!parseUint(it->second, &v) || v > UINT32_MAX) return usageError("--limit needs a count");
    req.set_limit(static_cast<uint32_t>(v));
  }
  req.set_keys_only(a.flags.contains("keys-only"));
  req.set_follow(a.flags.contains("follow"));
  auto stub = rpb::Reader::NewStub(channelTo(target));
  grpc::ClientContext ctx;
  auto stream = stub->Scan(&ctx, req);
  rpb::ReaderScanResponse m;
  uint64_t readVersion = 0;
  bool any = false;
  std::string buf;
  while (stream->Read(&m)) {
    buf.clear();
    for (const auto& p : m.pairs()) {
      buf += pairLine(p.key(), req.keys_only() ? std::nullopt : std::optional<std::string_view>(p.value()),
                      p.version(), std::nullopt);
    }
    out(buf);
    // A follower sees pairs as they come.
    if (req.follow()) std::fflush(stdout);
    readVersion = m.read_version();
    any = true;
  }
  grpc::Status st = stream->Finish();
  std::fflush(stdout);
  if (any) std::fprintf(stderr, "read_version %llu\n", static_cast<unsigned long long>(readVersion));
  if (!st.ok()) return callFailed("scan", target, st);
  return kExitOK;
}

// One counter for the three output forms.
struct metric {
  std::string name;  // snake_case, without the trelvin_ prefix
  uint64_t value;
  const char* type;  // "counter" or "gauge"
  const char* help;
};

int stats(const std::string& target, const Args& a) {
  if (a.flags.contains("json") && a.flags.contains("prometheus")) {
    return usageError("--json and --prometheus exclude each other");
  }
  auto stub = rpb::Reader::NewStub(channelTo(target));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  rpb::ReaderStatsResponse s;
  grpc::Status st = stub->Stats(&ctx, rpb::ReaderStatsRequest(), &s);
  if (!st.ok()) return callFailed("stats", target, st);
  const std::vector<metric> metrics = {
      {"uploads_accepted", s.uploads_accepted(), "counter", "Upload requests accepted."},
      {"uploads_refused", s.uploads_refused(), "counter",
       "Upload requests answered \"queue full\"."},
      {"pairs_accepted", s.pairs_accepted(), "counter", "Pairs accepted."},
      {"pairs_stored", s.pairs_stored(), "counter", "Pairs written into the engine."},
      {"pairs_pending", s.pairs_pending(), "gauge", "Pairs accepted and not yet written."},
      {"store_flushes", s.store_flushes(), "counter", "Writes of queued pairs into the engine."},
      {"store_flush_errors", s.store_flush_errors(), "counter", "Failed writes."},
      {"max_version", s.max_version(), "gauge", "The engine's highest version."},
      {"disk_bytes", s.disk_bytes(), "gauge",
       "Bytes on disk of the engine's tables, logs and value logs."},
      {"uptime_seconds", s.uptime_seconds(), "gauge", "Seconds since the daemon started serving."},
  };
  std::string text;
  if (a.flags.contains("json")) {
    jsonWriter w;
    w.BeginObject();
    for (const metric& m : metrics) w.UintField(m.name, m.value);
    w.StringField("last_flush_error", s.last_flush_error());
    w.Key("levels");
    w.BeginArray();
    for (const auto& l : s.levels()) {
      w.BeginObject();
      w.UintField("level", l.level());
      w.UintField("tables", l.tables());
      w.UintField("bytes", l.bytes());
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    text = w.str() + "\n";
  } else if (a.flags.contains("prometheus")) {
    for (const metric& m : metrics) {
      // Counters carry the conventional _total suffix.
      const std::string name =
          "trelvin_" + m.name + (std::string_view(m.type) == "counter" ? "_total" : "");
      text += "# HELP " + name + " " + m.help + "\n# TYPE " + name + " " + m.type + "\n" + name +
              " " + std::to_string(m.value) + "\n";
    }
    text += "# HELP trelvin_level_tables Tables in each level of the engine.\n"
            "# TYPE trelvin_level_tables gauge\n";
    for (const auto& l : s.levels()) {
      text += "trelvin_level_tables{level=\"" + std::to_string(l.level()) + "\"} " +
              std::to_string(l.tables()) + "\n";
    }
    text += "# HELP trelvin_level_bytes Bytes in each level of the engine.\n"
            "# TYPE trelvin_level_bytes gauge\n";
    for (const auto& l : s.levels()) {
      text += "trelvin_level_bytes{level=\"" + std::to_string(l.level()) + "\"} " +
              std::to_string(l.bytes()) + "\n";
    }
  } else {
    for (const metric& m : metrics) text += m.name + " " + std::to_string(m.value) + "\n";
    text += "last_flush_error " + fendra::tool::JSONString(s.last_flush_error()) + "\n";
    for (const auto& l : s.levels()) {
      text += "level " + std::to_string(l.level()) + " tables " + std::to_string(l.tables()) +
              " bytes " + std::to_string(l.bytes()) + "\n";
    }
  }
  out(text);
  return kExitOK;
}

int health(const std::string& target, const std::string& service) {
  auto stub = grpc::health::v1::Health::NewStub(channelTo(target));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status st = stub->Check(&ctx, req, &resp);
  if (!st.ok()) return callFailed("health", target, st);
  out(grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()) + "\n");
  return resp.status() == grpc::health::v1::HealthCheckResponse::SERVING ? kExitOK : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("no command");
  const std::string_view cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    out(kUsage);
    return kExitOK;
  }
  std::vector<std::string> valued, bare;
  size_t minPos = 1, maxPos = SIZE_MAX;
  if (cmd == "upload" || cmd == "get") {
    minPos = 2;
  } else if (cmd == "scan") {
    valued = {"prefix", "start", "end", "since", "limit"};
    bare = {"keys-only", "follow"};
    maxPos = 1;
  } else if (cmd == "stats") {
    bare = {"json", "prometheus"};
    maxPos = 1;
  } else if (cmd == "health") {
    maxPos = 2;
  } else {
    return usageError("unknown command: " + std::string(cmd));
  }
  std::string err;
  // upload and get take keys that may begin with a dash: no flags there.
  std::optional<Args> a;
  if (cmd == "upload" || cmd == "get") {
    a.emplace();
    for (int i = 2; i < argc; ++i) a->positional.emplace_back(argv[i]);
  } else {
    a = parseArgs(argc - 2, argv + 2, valued, bare, &err);
    if (!a) return usageError(err);
  }
  if (a->positional.size() < minPos || a->positional.size() > maxPos) {
    return usageError(std::string(cmd) + ": wrong number of arguments");
  }
  std::optional<std::string> target = targetOf(a->positional[0], &err);
  if (!target) {
    std::fprintf(stderr, "trelvin: %s\n", err.c_str());
    return kExitFailed;
  }
  const std::vector<std::string> rest(a->positional.begin() + 1, a->positional.end());
  if (cmd == "upload") return upload(*target, rest);
  if (cmd == "get") return get(*target, rest);
  if (cmd == "scan") return scan(*target, *a);
  if (cmd == "stats") return stats(*target, *a);
  return health(*target, rest.empty() ? "" : rest[0]);
}
