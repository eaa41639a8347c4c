/*
 * Serves point reads, range scans and statistics from one store's engine, and keeps track of the
 * thread behind each running scan. Point reads and statistics are computed inside the RPC call
 * itself, while an accepted scan is handed to a ScanReactor on its own thread. That thread's
 * handle sits in `scans` while the task runs, moves to `ended` through scanEnded, and is joined by
 * joinEnded, from the next accepted request or from Stop. `mu` guards both containers and the
 * `stopping` flag, so a scan is either registered before a stop or refused.
 */
#include "server/internal/service/reader.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>

#include "fendra/item.h"
#include "fendra/txn.h"
#include "server/internal/service/scan_reactor.h"

namespace trelvin::service {

using trelvin::proto::core::reader::v1::ReaderGetRequest;
using trelvin::proto::core::reader::v1::ReaderGetResponse;
using trelvin::proto::core::reader::v1::ReaderScanRequest;
using trelvin::proto::core::reader::v1::ReaderScanResponse;
using trelvin::proto::core::reader::v1::ReaderStatsRequest;
using trelvin::proto::core::reader::v1::ReaderStatsResponse;

namespace {

// A Scan refused before its first message.
class RefusedScan final : public grpc::ServerWriteReactor<ReaderScanResponse> {
 public:
  // gRPC holds this status until Scan has returned the reactor, then calls OnDone, which frees it;
  // so it must be made with new.
  explicit RefusedScan(const grpc::Status& st) { Finish(st); }
  void OnDone() override { delete this; }
};

grpc::Status invalid(std::string msg) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(msg));
}

// The request's refusal, or OK.
grpc::Status checkScan(const ReaderScanRequest& req) {
  if (req.follow() && req.limit() != 0) {
    return invalid("limit cannot be used with follow: a followed stream has no end");
  }
  const std::string& start = req.start_key();
  const std::string& end = req.end_key();
  const std::string& prefix = req.prefix();
  // An empty end_key means no upper bound, so only a non-empty one is compared.
  if (!end.empty() && start >= end) {
    return invalid(start == end ? "start_key equals end_key: the range is empty"
                                : "start_key is after end_key");
  }
  // The keys with the prefix lie in [prefix, the first key after all of
  // them): the range must meet that.
  if (!prefix.empty()) {
    // The prefix is itself the smallest key that has it, and end_key is exclusive: with prefix
    // "m", end "m" matches nothing but "m1" can.
    if (!end.empty() && end <= prefix) {
      return invalid("no key with this prefix can lie before end_key");
    }
    // A start above the prefix that does not begin with it sorts after every prefixed key: for
    // "m", start "n" is refused, while "m5" and "a" pass.
    if (start > prefix && !std::string_view(start).starts_with(prefix)) {
      return invalid("no key with this prefix can lie at or after start_key");
    }
  }
  return grpc::Status::OK;
}

// Bytes allocated on the disk for the engine's tables, memtable logs and
// value-log files under dir.
uint64_t engineDiskBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  // With `ec`, a directory that cannot be opened yields no entries, and the total is 0.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".sst" && ext != ".mem" && ext != ".vlog") continue;
    struct stat st;
    // st_blocks counts 512-byte units whatever the filesystem's block size, so 8 blocks are 4096
    // bytes. A file deleted since it was listed fails stat and is left out.
    if (::stat(e.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

}  // namespace

Reader::Reader(db::Store& store, ReaderOptions opt) : store(store), opt(std::move(opt)) {}

Reader::~Reader() { Stop(); }

grpc::ServerUnaryReactor* Reader::Get(grpc::CallbackServerContext* ctx, const ReaderGetRequest* req,
                                      ReaderGetResponse* resp) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(get(*req, resp));
  return reactor;
}

grpc::ServerUnaryReactor* Reader::Stats(grpc::CallbackServerContext* ctx,
                                        const ReaderStatsRequest* /*req*/,
                                        ReaderStatsResponse* resp) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(stats(resp));
  return reactor;
}

grpc::Status Reader::get(const ReaderGetRequest& req, ReaderGetResponse* resp) {
  if (!opt.onUnixSocket) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kUnixOnly);
  fendra::DB& db = store.Engine();
  for (int i = 0; i < req.keys_size(); ++i) {
    // A key the engine could never have stored is the caller's mistake.
    if (fendra::Status err = db.CheckEntry(req.keys(i), ""); !err.ok()) {
      return invalid(fmt::format("keys[{}]: {}", i, err.message().substr(0, 200)));
    }
  }
  // One transaction reads all the keys, which is what makes read_version true of every result.
  std::unique_ptr<fendra::Txn> txn = db.NewTransaction(false);
  resp->set_read_version(txn->ReadTs());
  size_t bytes = 0;
  for (int i = 0; i < req.keys_size(); ++i) {
    const std::string& key = req.keys(i);
    auto* result = resp->add_results();
    result->set_key(key);
    bytes += key.size() + 8;
    fendra::StatusOr<std::unique_ptr<fendra::Item>> item = txn->Get(key);
    // The result added above stays, with found unset, so results keep matching the requested keys
    // by position.
    if (fendra::Is(item.status(), fendra::ErrKeyNotFound)) continue;
    if (!item.ok()) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          fmt::format("keys[{}]: {}", i, item.status().message()));
    }
    auto* pair = result->mutable_pair();
    // The value is copied into the pair within the callback, so nothing refers to the view after
    // Value returns.
    fendra::Status err = (*item)->Value([&](std::string_view v) {
      pair->set_value(v.data(), v.size());
      return fendra::OkStatus();
    });
    if (!err.ok()) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          fmt::format("keys[{}]: reading the value: {}", i, err.message()));
    }
    result->set_found(true);
    pair->set_key(key);
    pair->set_version((*item)->Version());
    // An estimate, not the encoded size: a 5-byte key with a 40000-byte value adds 13 above and 10
    // + 40000 + 24 here, 40047 in all, so a cap of 65536 admits one such pair but not two.
    bytes += 2 * key.size() + pair->value().size() + 24;
    if (bytes > opt.maxGetResponseBytes) {
      resp->Clear();
      return grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          fmt::format("the response would exceed {} bytes at keys[{}]: ask for fewer keys per "
                      "call, or use Scan",
                      opt.maxGetResponseBytes, i));
    }
  }
  return grpc::Status::OK;
}

grpc::Status Reader::stats(ReaderStatsResponse* resp) {
  if (!opt.onUnixSocket) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kUnixOnly);
  const db::StoreCounters c = store.Counters();
  resp->set_uploads_accepted(c.uploadsAccepted);
  resp->set_uploads_refused(c.uploadsRefused);
  resp->set_pairs_accepted(c.pairsAccepted);
  resp->set_pairs_stored(c.pairsStored);
  resp->set_pairs_pending(c.pairsPending);
  resp->set_store_flushes(c.flushes);
  resp->set_store_flush_errors(c.flushErrors);
  resp->set_last_flush_error(c.lastFlushError);
  fendra::DB& db = store.Engine();
  resp->set_max_version(db.MaxVersion());
  const fendra::Options o = db.Opts();
  uint64_t disk = engineDiskBytes(o.Dir);
  // When both settings name one directory, the first pass has already counted its value-log files.
  if (!o.ValueDir.empty() && o.ValueDir != o.Dir) disk += engineDiskBytes(o.ValueDir);
  resp->set_disk_bytes(disk);
  for (const fendra::LevelInfo& l : db.Levels()) {
    auto* ls = resp->add_levels();
    ls->set_level(static_cast<uint32_t>(l.Level));
    ls->set_tables(static_cast<uint32_t>(l.NumTables));
    ls->set_bytes(static_cast<uint64_t>(l.Size));
  }
  resp->set_uptime_seconds(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count()));
  return grpc::Status::OK;
}

grpc::ServerWriteReactor<ReaderScanResponse>* Reader::Scan(grpc::CallbackServerContext* ctx,
                                                           const ReaderScanRequest* req) {
  if (!opt.onUnixSocket) {
    return new RefusedScan(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kUnixOnly));
  }
  if (grpc::Status st = checkScan(*req); !st.ok()) return new RefusedScan(st);
  // Joining here keeps finished threads from piling up between scans. It must come before the lock
  // below, since joinEnded takes mu itself.
  joinEnded();
  auto* r = new ScanReactor(this, ctx, *req);
  {
    fendra::MutexLock l(mu);
    // Tested under the same lock as the registration: either Stop finds this scan in the map, or
    // this test sees the flag.
    if (stopping) {
      delete r;
      return new RefusedScan(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the daemon is stopping"));
    }
    // Only running tasks count; threads waiting in `ended` do not. With a limit of 64, the 65th
    // concurrent scan is refused.
    if (static_cast<int>(scans.size()) >= opt.maxScans) {
      delete r;
      return new RefusedScan(grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          fmt::format("{} scans are open, the most the daemon serves at once", opt.maxScans)));
    }
    // Registered before its thread runs, so that its end finds it here.
    scans.emplace(r, std::thread([r] { r->Run(); }));
  }
  return r;
}

void Reader::scanEnded(ScanReactor* r) {
  {
    fendra::MutexLock l(mu);
    auto it = scans.find(r);
    if (it != scans.end()) {
      // This runs on the scan's own thread, which cannot join itself, so the handle is passed on.
      // Moving it also leaves the map entry empty, as destroying a joinable std::thread would
      // terminate the process.
      ended.push_back(std::move(it->second));
      scans.erase(it);
    }
  }
  scansCv.NotifyAll();
}

void Reader::joinEnded() {
  std::vector<std::thread> done;
  {
    fendra::MutexLock l(mu);
    // The swap gives each handle to one caller, so none is joined twice, and lets the joins run
    // without holding mu.
    done.swap(ended);
  }
  for (std::thread& t : done) t.join();
}

void Reader::Stop() {
  {
    fendra::MutexLock l(mu);
    stopping = true;
    // Called with mu held, so no reactor can leave the map during the loop, and ScanReactor::Stop
    // must not take mu. The wait below releases mu, which lets scanEnded remove the entries.
    for (auto& [r, t] : scans) r->Stop();
    while (!scans.empty()) scansCv.Wait(mu);
  }
  // An empty map only means the tasks have reached scanEnded; the join waits for their threads to
  // finish.
  joinEnded();
}

int Reader::OpenScans() {
  fendra::MutexLock l(mu);
  // Zero does not mean that every thread has been joined: some may still be in `ended`.
  return static_cast<int>(scans.size());
}

}  // namespace trelvin::service
