/*
 * Keeps the durable record of table files as a log of change sets, and rebuilds the in-memory
 * state from it. Opening replays the log through WalkManifest and applyManifestChange, or writes
 * an empty snapshot in a directory without tables. After that addChanges tries changes on a copy
 * of the state, then either appends one synced record or, when deletions dominate, replaces the
 * file through helpRewrite. The log position, the state and the sticky error failed are shared
 * under appendLock, and once failed is set, later changes and rewrites return it.
 */
#include "fendra/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fendra/y/assert.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/errors.h"
#include "fendra/y/keys.h"

namespace fendra {

namespace {

std::string JoinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// The checksum covers the payload and not the length, so WalkManifest has to bound the length
// before it uses it.
void AppendRecord(std::string* buf, const std::string& payload) {
  char head[manifestRecordHeadSize];
  y::PutUint32BE(head, static_cast<uint32_t>(payload.size()));
  y::PutUint32BE(head + 4, y::crc32c::Value(payload));
  buf->append(head, sizeof head);
  buf->append(payload);
}

// Both numbers go out high byte first: an external magic of 0x1234 becomes 0x12 0x34, and version
// 8 becomes 0 8.
std::string Header(uint16_t externalMagic) {
  std::string h(manifestMagic, 4);
  h.push_back(static_cast<char>(externalMagic >> 8));
  h.push_back(static_cast<char>(externalMagic & 0xff));
  h.push_back(static_cast<char>(manifestVersion >> 8));
  h.push_back(static_cast<char>(manifestVersion & 0xff));
  return h;
}

StatusOr<std::string> EncodeChangeSet(const std::vector<fendrapb4::ManifestChange>& changes) {
  fendrapb4::ManifestChangeSet set;
  for (const auto& c : changes) *set.add_changes() = c;
  std::string out;
  if (!set.SerializeToString(&out)) return Status::Error("cannot encode manifest change set");
  return out;
}

// Whether dir holds any table file. A manifest is only ever created in a
// directory without tables: creating one beside existing tables would let
// the levels controller delete them all as unreferenced.
StatusOr<bool> HasTableFiles(y::FileSystem* fs, const std::string& dir) {
  StatusOr<std::vector<std::string>> names = y::ListDir(fs, dir);
  if (!names.ok()) return names.status();
  for (const std::string& name : *names) {
    if (name.ends_with(".sst")) return true;
  }
  return false;
}

}  // namespace

// ---- Manifest ----

std::vector<fendrapb4::ManifestChange> Manifest::asChanges() const {
  std::vector<fendrapb4::ManifestChange> out;
  out.reserve(Tables.size());
  for (const auto& [id, tm] : Tables) {
    out.push_back(newCreateChange(id, tm.Level, tm.KeyID, tm.Compression));
  }
  return out;
}

// Rebuilding instead of copying resets the counters and drops empty levels above the highest one
// in use. The Check holds because map keys are unique and the changes are all CREATEs.
Manifest Manifest::clone() const {
  Manifest m;
  for (const auto& c : asChanges()) Check(applyManifestChange(m, c));
  return m;
}

fendrapb4::ManifestChange newCreateChange(uint64_t id, int level, uint64_t keyID,
                                          options::CompressionType compression) {
  fendrapb4::ManifestChange c;
  c.set_id(id);
  c.set_op(fendrapb4::ManifestChange::CREATE);
  c.set_level(static_cast<uint32_t>(level));
  c.set_key_id(keyID);
  // Set whatever keyID is; applyManifestChange does not read it back.
  c.set_encryption_algo(fendrapb4::aes);
  c.set_compression(static_cast<uint32_t>(compression));
  return c;
}

fendrapb4::ManifestChange newDeleteChange(uint64_t id) {
  fendrapb4::ManifestChange c;
  c.set_id(id);
  c.set_op(fendrapb4::ManifestChange::DELETE);
  return c;
}

// Both cases test for a conflict before they touch m, which is what keeps m unchanged on an error.
// Tables and Levels must be updated together, since each table id is held in both.
Status applyManifestChange(Manifest& m, const fendrapb4::ManifestChange& change) {
  switch (change.op()) {
    case fendrapb4::ManifestChange::CREATE: {
      if (m.Tables.contains(change.id())) {
        return Status::Errorf("MANIFEST invalid, table {} exists", change.id());
      }
      TableManifest tm;
      tm.Level = static_cast<uint8_t>(change.level());
      tm.KeyID = change.key_id();
      tm.Compression = static_cast<options::CompressionType>(change.compression());
      m.Tables.emplace(change.id(), tm);
      while (m.Levels.size() <= tm.Level) m.Levels.emplace_back();
      // Levels now reaches at least tm.Level + 1 entries: a first table at level 3 leaves four,
      // three of them empty.
      m.Levels[tm.Level].Tables.insert(change.id());
      ++m.Creations;
      return OkStatus();
    }
    case fendrapb4::ManifestChange::DELETE: {
      auto it = m.Tables.find(change.id());
      if (it == m.Tables.end()) {
        return Status::Errorf("MANIFEST removes non-existing table {}", change.id());
      }
      // The level comes from the Tables entry, so this has to run before that entry is erased.
      m.Levels[it->second.Level].Tables.erase(change.id());
      m.Tables.erase(it);
      ++m.Deletions;
      return OkStatus();
    }
    default:
      return Status::Error("MANIFEST file has invalid manifestChange op");
  }
}

// ---- replay ----

Status WalkManifest(std::string_view data, uint16_t externalMagic, const manifestRecordFn& fn,
                    int64_t* at) {
  *at = 0;
  const int64_t fileSize = static_cast<int64_t>(data.size());
  // The size test comes first, since the bytes up to index 7 are read below without another check.
  if (data.size() < manifestHeaderSize || data.substr(0, 4) != std::string_view(manifestMagic, 4)) {
    return Status::Error("manifest has bad magic");
  }
  // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended where char is
  // signed.
  uint16_t extMagic =
      static_cast<uint16_t>((static_cast<uint8_t>(data[4]) << 8) | static_cast<uint8_t>(data[5]));
  uint16_t version =
      static_cast<uint16_t>((static_cast<uint8_t>(data[6]) << 8) | static_cast<uint8_t>(data[7]));
  if (version != manifestVersion) {
    return Status::Errorf(
        "manifest has unsupported version: {} (we support {}).\n"
        "Please see the engine's documentation on upgrading a database written by another "
        "version.",
        version, manifestVersion);
  }
  if (extMagic != externalMagic) {
    return Status::Errorf(
        "Cannot open DB because the external magic number doesn't match. Expected: {}, version "
        "present in manifest: {}\n",
        externalMagic, extMagic);
  }

  size_t offset = manifestHeaderSize;
  while (true) {
    *at = static_cast<int64_t>(offset);
    // offset never passes data.size(), so the unsigned subtraction cannot wrap.
    if (data.size() - offset < manifestRecordHeadSize) break;  // torn head
    uint32_t length = y::GetUint32BE(data.data() + offset);
    uint32_t crc = y::GetUint32BE(data.data() + offset + 4);
    // A length beyond the whole file is treated as corruption, a smaller one that overruns the end
    // as a torn tail. In a 100-byte file with a record at 60, 32 bytes follow the head: length 50
    // ends the walk with *at = 60, while length 200 is an error.
    if (static_cast<int64_t>(length) > fileSize) {
      return Status::Errorf(
          "Buffer length: {} greater than file size: {}. Manifest file might be corrupted", length,
          fileSize);
    }
    if (data.size() - offset - manifestRecordHeadSize < length) break;  // torn body
    std::string_view payload = data.substr(offset + manifestRecordHeadSize, length);
    // The record is complete here, so a mismatch is an error even for the last one and is not cut
    // off as a torn tail.
    if (y::crc32c::Value(payload) != crc) return Status::Error("manifest has checksum mismatch");
    fendrapb4::ManifestChangeSet set;
    if (!set.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return Status::Error("manifest change set cannot be decoded");
    }
    // offset moves on after fn succeeds, so when fn fails *at still names this record.
    RETURN_IF_ERROR(fn(static_cast<int64_t>(offset), set));
    offset += manifestRecordHeadSize + length;
  }
  return OkStatus();
}

StatusOr<ReplayedManifest> ReplayManifestFile(const y::File& fp, uint16_t externalMagic) {
  StatusOr<std::string> contents = fp.ReadAll();
  if (!contents.ok()) return contents.status();
  ReplayedManifest out;
  // The walk writes its position straight into validLength. An error drops the partly built state.
  RETURN_IF_ERROR(WalkManifest(
      *contents, externalMagic,
      [&out](int64_t, const fendrapb4::ManifestChangeSet& set) {
        for (const auto& change : set.changes()) {
          RETURN_IF_ERROR(applyManifestChange(out.manifest, change));
        }
        return OkStatus();
      },
      &out.validLength));
  return out;
}

// ---- rewrite ----

Status helpRewrite(y::FileSystem* fs, const std::string& dir, const Manifest& m,
                   uint16_t externalMagic, RewrittenManifest* out) {
  // Cleared first, so that the caller can rely on it after any early return.
  out->renamed = false;
  const std::string rewritePath = JoinPath(dir, manifestRewriteFilename);
  const std::string manifestPath = JoinPath(dir, manifestFilename);
  {
    StatusOr<y::File> fp = y::OpenTruncFile(fs, rewritePath, false);
    if (!fp.ok()) return fp.status();
    StatusOr<std::string> payload = EncodeChangeSet(m.asChanges());
    if (!payload.ok()) return payload.status();
    std::string buf = Header(externalMagic);
    AppendRecord(&buf, *payload);
    RETURN_IF_ERROR(fp->Write(buf));
    // The contents must be on disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    RETURN_IF_ERROR(fp->Sync());
    RETURN_IF_ERROR(fp->Close());
  }
  RETURN_IF_ERROR(y::RenameFile(fs, rewritePath, manifestPath));
  // Set before the remaining steps, because rewriteLocked must know that the old log is gone even
  // if one of them fails.
  out->renamed = true;
  out->tables = static_cast<int64_t>(m.Tables.size());
  StatusOr<y::File> fp = y::OpenExistingFile(fs, manifestPath, 0);
  if (!fp.ok()) return fp.status();
  // Appends go to the current file position, so the reopened file has to stand at its end.
  StatusOr<off_t> end = fp->Seek(0, SEEK_END);
  if (!end.ok()) return end.status();
  // Syncing the file does not cover its name; the directory sync makes the rename itself durable.
  RETURN_IF_ERROR(y::SyncDir(fs, dir));
  out->file = std::move(*fp);
  return OkStatus();
}

// ---- open ----

StatusOr<OpenedManifest> helpOpenOrCreateManifestFile(y::FileSystem* fs, const std::string& dir,
                                                      bool readOnly, uint16_t externalMagic,
                                                      int deletionsThreshold) {
  const std::string path = JoinPath(dir, manifestFilename);
  auto mf = std::unique_ptr<manifestFile>(new manifestFile());
  mf->fs = fs;
  mf->directory = dir;
  mf->externalMagic = externalMagic;
  mf->deletionsRewriteThreshold = deletionsThreshold;

  StatusOr<y::File> fp = y::OpenExistingFile(fs, path, readOnly ? y::kReadOnly : 0);
  if (!fp.ok()) {
    // A missing file is the one failure that leads to creation. On others, such as denied
    // permission, a new manifest could replace one that exists.
    if (!Is(fp.status(), y::ErrNotExist)) return fp.status();
    if (readOnly) return Status::Error("no manifest found, required for read-only db");
    StatusOr<bool> hasTables = HasTableFiles(fs, dir);
    if (!hasTables.ok()) return hasTables.status();
    if (*hasTables) {
      return Status::Errorf(
          "no manifest found in {}, which holds table files: refusing to create a new manifest "
          "that would discard them",
          dir);
    }
    Manifest empty;
    RewrittenManifest rewritten;
    RETURN_IF_ERROR(helpRewrite(fs, dir, empty, externalMagic, &rewritten));
    // No other thread can see mf yet; the lock satisfies the guard declared on fp and manifest.
    LockGuard lock(mf->appendLock);
    mf->fp = std::move(rewritten.file);
    mf->manifest = empty.clone();
    return OpenedManifest{std::move(mf), std::move(empty)};
  }

  StatusOr<ReplayedManifest> replayed = ReplayManifestFile(*fp, externalMagic);
  if (!replayed.ok()) return replayed.status();
  if (!readOnly) {
    // Without the cut, the next record would land behind the torn bytes, and a later replay would
    // take them for part of a record. A read-only open leaves the tail in place.
    RETURN_IF_ERROR(fp->Truncate(replayed->validLength));
  }
  StatusOr<off_t> end = fp->Seek(0, SEEK_END);
  if (!end.ok()) return end.status();
  LockGuard lock(mf->appendLock);
  mf->fp = std::move(*fp);
  // The clone starts with Deletions at 0, so the rewrite threshold counts deletions since this
  // open. The caller's manifest keeps the replayed counters.
  mf->manifest = replayed->manifest.clone();
  return OpenedManifest{std::move(mf), std::move(replayed->manifest)};
}

StatusOr<OpenedManifest> openOrCreateManifestFile(const Options& opt) {
  if (opt.InMemory) {
    auto mf = std::unique_ptr<manifestFile>(new manifestFile());
    // fs stays null and fp is not opened in this mode, so addChanges and close return before using
    // them.
    mf->inMemory = true;
    mf->externalMagic = opt.ExternalMagicVersion;
    return OpenedManifest{std::move(mf), Manifest{}};
  }
  return helpOpenOrCreateManifestFile(opt.fs(), opt.Dir, opt.ReadOnly, opt.ExternalMagicVersion,
                                      manifestDeletionsRewriteThreshold);
}

// ---- manifestFile ----

manifestFile::~manifestFile() = default;

bool manifestFile::uncertain() const {
  MutexLock l(appendLock);
  return !failed.ok();
}

// In memory mode this stays empty, since addChanges returns before it applies anything.
Manifest manifestFile::state() const {
  LockGuard lock(appendLock);
  return manifest;
}

Status manifestFile::addChanges(const std::vector<fendrapb4::ManifestChange>& changes) {
  if (inMemory) return OkStatus();
  // Encoded before the lock is taken, so other callers do not wait for the serialisation.
  StatusOr<std::string> payload = EncodeChangeSet(changes);
  if (!payload.ok()) return payload.status();

  LockGuard lock(appendLock);
  if (!failed.ok()) return failed;
  // An inconsistent change returns from the loop below with both manifest and file untouched.
  // Changes apply in order, so a set may create a table and then delete it.
  Manifest next = manifest;
  for (const auto& change : changes) RETURN_IF_ERROR(applyManifestChange(next, change));

  // Both conditions must hold. With the default threshold, 11001 creations and 10001 deletions
  // leave 1000 live tables, and 10001 > 10 * 1000 rewrites; with 12000 creations 1999 are live,
  // and the record is appended. The snapshot already includes these changes, so nothing is
  // appended after it.
  if (next.Deletions > deletionsRewriteThreshold &&
      next.Deletions > manifestDeletionsRatio * (next.Creations - next.Deletions)) {
    return rewriteLocked(next);
  }

  // The position is the end of the last good record, and the point to cut back to if the append
  // fails.
  StatusOr<off_t> before = fp.Seek(0, SEEK_CUR);
  if (!before.ok()) return before.status();
  std::string record;
  AppendRecord(&record, *payload);
  Status s = fp.Write(record);
  if (s.ok()) s = fp.Sync();
  if (!s.ok()) {
    // Cut the partial record off so the file never holds a torn record
    // before later ones; if that fails too, refuse every later change.
    Status undo = fp.Truncate(*before);
    // Truncating does not move the file position; without the seek the next append would leave a
    // gap.
    if (undo.ok()) undo = fp.Seek(*before, SEEK_SET).status();
    if (undo.ok()) undo = fp.Sync();
    // The caller gets s either way; failed is set only when the undo did not complete.
    if (!undo.ok()) failed = Wrap(CombineErrors(s, undo), "manifest cannot be appended to");
    return s;
  }
  // Adopted after the sync, so memory does not run ahead of the disk.
  manifest = std::move(next);
  return OkStatus();
}

Status manifestFile::rewrite() {
  LockGuard lock(appendLock);
  if (!failed.ok()) return failed;
  return rewriteLocked(manifest);
}

// next is either the state with new changes or manifest itself, so its contents must not be needed
// after manifest is overwritten. Closing fp comes first, and from there each failure has to set
// failed, because no open log is left to append to.
Status manifestFile::rewriteLocked(const Manifest& next) {
  Status s = fp.Close();
  if (!s.ok()) {
    failed = Wrap(s, "manifest cannot be appended to");
    return s;
  }
  RewrittenManifest rewritten;
  s = helpRewrite(fs, directory, next, externalMagic, &rewritten);
  if (rewritten.renamed) {
    // The directory now holds the snapshot: memory follows it.
    manifest = next;
    // The new log holds one CREATE per table, and the counters restart to match it.
    manifest.Creations = rewritten.tables;
    manifest.Deletions = 0;
  }
  if (!s.ok()) {
    failed = Wrap(s, "manifest cannot be appended to");
    // After the rename the file already holds next, so this change counts as made, while failed
    // stops the following ones. Before it, the old log is still in place and the caller gets the
    // error.
    return rewritten.renamed ? OkStatus() : s;
  }
  fp = std::move(rewritten.file);
  return OkStatus();
}

Status manifestFile::close() {
  if (inMemory) return OkStatus();
  LockGuard lock(appendLock);
  return fp.Close();
}

}  // namespace fendra
