/*
 * Reads a database directory file by file under a shared lock, and can also open it as a database
 * for reads through transactions. engineDir::Open builds the options, takes the lock and then, if
 * asked, opens the key registry, which OpenTable and OpenLog need; the manifest, the discard
 * counts and the directory listings work without it. WalkLog takes a log from OpenLog and measures
 * what lies beyond its last record. OpenReadOnlyDB stands apart from engineDir: it shares only the
 * options and turns engine errors into advice.
 */
#include "tools/fendra/engine_dir.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "fendra/build_table_options.h"
#include "fendra/discard_stats.h"
#include "fendra/errors.h"
#include "fendra/log_header.h"
#include "fendra/memtable.h"
#include "fendra/value_log.h"
#include "fendra/y/errors.h"
#include "fendra/y/file.h"
#include "fendra/y/mmap_file.h"
#include "fendra/y/quote.h"

namespace fendra::tool {

namespace fs = std::filesystem;

namespace {

// A run of zeros this long after the last record ends a torn tail's count.
constexpr size_t kZeroRun = 4096;

Status lockAdvice(const Status& s, const std::string& dir) {
  return Status::Errorf(
      "{}\nthe directory is in use: stop the daemon (or the process holding {}) first", s.message(),
      dir);
}

}  // namespace

StatusOr<Options> ReadOnlyOptions(const std::string& dir, const std::string& masterKey) {
  Options o = DefaultOptions(dir)
                  .WithReadOnly(true)
                  .WithLogger(nullptr)
                  .WithEncryptionKey(masterKey)
                  .WithMetricsEnabled(false);
  // Encrypted tables are read through an index cache.
  if (!masterKey.empty()) o = o.WithIndexCacheSize(16 << 20);
  // Runs last so that it checks the options as they will be used, index cache included (16 << 20
  // is 16 MiB).
  RETURN_IF_ERROR(checkAndSetOptions(o));
  return o;
}

engineDir::~engineDir() {
  // The registry closes while the lock is still held. Either pointer may be null, since Open
  // destroys a half-built object when it fails and a caller may have asked for no registry.
  if (registry_) registry_->Close().IgnoreError();
  if (lock_) lock_->release().IgnoreError();
}

StatusOr<std::unique_ptr<engineDir>> engineDir::Open(const std::string& dir,
                                                     const std::string& masterKey,
                                                     bool withRegistry, bool* registryDamaged) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Status::Errorf("{} is not a directory", y::Quote(dir));
  StatusOr<Options> o = ReadOnlyOptions(dir, masterKey);
  if (!o.ok()) return o.status();
  // make_unique cannot reach the private constructor. From here on, an early return releases
  // through the destructor whatever d already holds.
  std::unique_ptr<engineDir> d(new engineDir());
  d->opt_ = std::move(*o);
  auto lock = acquireDirectoryLock(d->opt_.fs(), dir, lockFile, /*readOnly=*/true);
  if (!lock.ok()) return lockAdvice(lock.status(), dir);
  d->lock_ = std::move(*lock);
  if (!withRegistry) return d;

  KeyRegistryOptions ko;
  ko.Dir = dir;
  ko.ReadOnly = true;
  ko.EncryptionKey = masterKey;
  auto reg = OpenKeyRegistry(ko);
  if (!reg.ok()) {
    // A key problem leaves *registryDamaged as the caller set it, and no path writes false, so the
    // caller must initialize it.
    if (Is(reg.status(), ErrEncryptionKeyMismatch)) {
      return Status::Error(
          masterKey.empty()
              ? "the directory is encrypted: give its master key with --master-key-file FILE"
              : "the master key does not open this directory (Encryption key mismatch)");
    }
    if (registryDamaged != nullptr) *registryDamaged = true;
    return Status::Errorf("KEYREGISTRY: {}", reg.status().message());
  }
  d->registry_ = std::move(*reg);
  return d;
}

std::string engineDir::Path(std::string_view name) const {
  return (fs::path(dir()) / name).string();
}

StatusOr<std::string> engineDir::readFile(std::string_view name) const {
  auto fp = y::OpenExistingFile(opt_.fs(), Path(name), y::kReadOnly);
  if (!fp.ok()) return fp.status();
  auto data = fp->ReadAll();
  // Closed before either result is looked at, so a failed read does not leave the file open. The
  // read's error then outranks the close's.
  Status closed = fp->Close();
  if (!data.ok()) return data.status();
  RETURN_IF_ERROR(closed);
  return data;
}

StatusOr<manifestImage> engineDir::ReadManifest() const {
  StatusOr<std::string> data = readFile(manifestFilename);
  if (!data.ok()) return data.status();
  manifestImage m;
  m.size = static_cast<int64_t>(data->size());
  int64_t at = 0;
  // A bad record ends up in m.err inside an OK result, so a caller has to look at both.
  m.err = WalkManifest(
      *data, opt_.ExternalMagicVersion,
      [&m](int64_t offset, const fendrapb4::ManifestChangeSet& set) {
        // Applied to a copy: a set that fails leaves the state as it was.
        Manifest next = m.state;
        for (const auto& c : set.changes()) {
          RETURN_IF_ERROR(applyManifestChange(next, c));
          if (c.op() == fendrapb4::ManifestChange::CREATE) m.createdAt[c.id()] = offset;
        }
        // Both updates wait until the whole set has applied, so state is the result of exactly the
        // sets in records.
        m.state = std::move(next);
        m.records.push_back({offset, set});
        return OkStatus();
      },
      &at);
  if (m.err.ok()) {
    // For a 1000-byte file whose whole records end at 960, err is OK, validLength is 960 and the
    // last 40 bytes are the torn tail.
    m.validLength = at;
  } else {
    m.errOffset = at;
    m.validLength = at;
  }
  return m;
}

std::vector<uint64_t> engineDir::TableFiles() const {
  std::vector<uint64_t> ids;
  // With ec given, a directory that cannot be opened yields an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir(), ec)) {
    if (e.is_directory()) continue;
    if (auto id = table::ParseFileID(e.path().filename().string())) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

StatusOr<std::unique_ptr<openedTable>> engineDir::OpenTable(const std::string& path,
                                                            const TableManifest& tm) {
  table::Options t = buildTableOptions(opt_, nullptr, nullptr, nullptr);
  // Blocks are verified when the command asks (check does each one).
  t.ChkMode = options::ChecksumVerificationMode::NoVerification;
  // Compression and data key come from this table's manifest entry, because tables of one
  // directory can differ in both. The key lookup dereferences registry_, so the engineDir must
  // have been opened withRegistry.
  t.Compression = tm.Compression;
  auto dk = registry_->DataKey(tm.KeyID);
  if (!dk.ok()) return dk.status();
  t.DataKey = *dk;
  auto mf = y::MmapFile::Open(opt_.fs(), path, O_RDONLY, 0);
  if (!mf.ok()) return mf.status();
  auto opened = table::Table::OpenTable(std::move(*mf), t);
  if (!opened.ok()) return opened.status();
  return std::make_unique<openedTable>(std::move(*opened));
}

StatusOr<std::map<uint32_t, uint64_t>> engineDir::ReadDiscard() const {
  std::map<uint32_t, uint64_t> out;
  std::error_code ec;
  if (!fs::exists(Path(discardFname), ec)) return out;
  StatusOr<std::string> data = readFile(discardFname);
  if (!data.ok()) return data.status();
  // A slot starts with two big-endian 64-bit numbers, id then count: 5 followed by 100 gives
  // out[5] = 100. The bound leaves out a partial slot at the end of the file.
  for (size_t at = 0; at + discardSlotSize <= data->size(); at += discardSlotSize) {
    const uint64_t fid = y::GetUint64BE(data->data() + at);
    if (fid == 0) break;
    out[static_cast<uint32_t>(fid)] = y::GetUint64BE(data->data() + at + 8);
  }
  return out;
}

std::vector<logFileRef> engineDir::logFiles(std::string_view ext) const {
  std::vector<logFileRef> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() || !name.ends_with(ext)) continue;
    uint32_t fid = 0;
    if (!parseLogFid(std::string_view(name).substr(0, name.size() - ext.size()), &fid)) continue;
    std::error_code sec;
    const auto size = fs::file_size(e.path(), sec);
    // A file whose size cannot be read is still listed, with size 0.
    out.push_back({.fid = fid,
                   .path = e.path().string(),
                   .name = name,
                   .size = sec ? 0 : static_cast<int64_t>(size)});
  }
  std::sort(out.begin(), out.end(),
            [](const logFileRef& a, const logFileRef& b) { return a.fid < b.fid; });
  return out;
}

std::vector<logFileRef> engineDir::MemLogs() const { return logFiles(memFileExt); }

std::vector<logFileRef> engineDir::ValueLogs() const { return logFiles(vlogFileExt); }

StatusOr<std::unique_ptr<logFile>> engineDir::OpenLog(const logFileRef& f) {
  auto lf = std::make_unique<logFile>(f.fid, f.path, registry_.get(),
                                      logFileSettings{.SyncWrites = false, .ReadOnly = true});
  auto opened = lf->open(O_RDONLY, 0, 0);
  if (!opened.ok()) return opened.status();
  return lf;
}

StatusOr<logWalk> WalkLog(const logFile& lf,
                          const std::function<void(const Entry&, const valuePointer&)>& fn) {
  logWalk w;
  auto end = lf.iterate(0, [&](const Entry& e, const valuePointer& vp) {
    if (fn) fn(e, vp);
    return OkStatus();
  });
  if (!end.ok()) return end.status();
  w.validEnd = *end;
  // The const is cast away to reach the lock and the mapping; the bytes are only read. The lock is
  // held to the end because data points into the mapping.
  logFile& file = const_cast<logFile&>(lf);
  ReaderLock l(file.mappingLock());
  const std::string_view data =
      file.mapping().substr(0, std::min<size_t>(lf.size(), file.mapping().size()));
  if (w.validEnd >= data.size()) return w;
  // The writer zeroes maxHeaderSize bytes after every record.
  const std::string_view after = data.substr(w.validEnd, maxHeaderSize);
  // This window alone decides whether the log ends cleanly: when it is all zeros, bytes farther on
  // are not looked at.
  if (after.find_first_not_of('\0') == std::string_view::npos) return w;
  size_t last = w.validEnd;  // one past the last non-zero byte seen
  // Say validEnd is 100, bytes 100 to 149 are non-zero and a long run of zeros follows: last
  // becomes 150, the loop stops at 4246 and tornBytes is 50. A shorter gap of zeros inside the
  // tail is counted, because a later non-zero byte moves last past it.
  for (size_t i = w.validEnd; i < data.size() && i - last < kZeroRun; ++i) {
    if (data[i] != '\0') last = i + 1;
  }
  w.tornBytes = static_cast<uint32_t>(last - w.validEnd);
  return w;
}

StatusOr<std::unique_ptr<DB>> OpenReadOnlyDB(const std::string& dir, const std::string& masterKey,
                                             bool quiet) {
  StatusOr<Options> o = ReadOnlyOptions(dir, masterKey);
  if (!o.ok()) return o.status();
  // Warnings and errors only: the engine's start-up lines would bury the output.
  auto db = DB::Open(o->WithLogger(quiet ? nullptr : defaultLogger(loggingLevel::WARNING)));
  if (db.ok()) return db;
  const Status& s = db.status();
  std::string msg = fmt::format("open {}: {}", dir, s.message());
  if (Is(s, ErrTruncateNeeded)) {
    msg +=
        "\nthe directory was not closed in order (a killed daemon): its newest memtable log ends "
        "in an unfinished write that only a read-write open cuts off. Start the daemon on it once "
        "and stop it with SIGTERM (or open the directory read-write once), then read again; "
        "`fendra check` and `fendra info` read it as it is.";
  } else if (Is(s, ErrEncryptionKeyMismatch)) {
    msg += masterKey.empty()
               ? "\nthe directory is encrypted: give its master key with --master-key-file FILE"
               : "\nthe master key does not open this directory";
  } else if (s.message().find("directory lock") != std::string::npos) {
    // The lock failure is recognized by the wording of its message, so a change to that wording
    // loses this hint.
    msg += "\nthe directory is in use: stop the daemon first";
  }
  // The new status is built from text alone, so callers can show it but not match it against the
  // engine's errors with Is.
  return Status::Error(msg);
}

}  // namespace fendra::tool
