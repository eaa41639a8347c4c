// The manifest: the durable record of which table files exist and at which
// level each lives.
//
// "MANIFEST" in Options.Dir is an append-only log of change sets:
//
//   header (8 bytes, big-endian):
//   +--------+----------------+-----------------+
//   | "Fndr" | external magic | version (8)     |
//   | 4      | 2              | 2               |
//   +--------+----------------+-----------------+
//   records, back to back:
//   +----------------+----------------+-------------------------------+
//   | length L (BE4) | CRC-32C (BE4)  | ManifestChangeSet (L bytes)   |
//   +----------------+----------------+-------------------------------+
//
// A new manifest is 16 bytes: the header and one record with an empty
// change set. When deletions dominate, the log is replaced by a snapshot
// written to "MANIFEST-REWRITE" and renamed over "MANIFEST".
//
// Durability and atomicity: addChanges applies a change set to a copy of the
// state and adopts the copy only once the record is appended and synced; a
// failed append is cut back off the file. If even that fails (or a rewrite
// fails half-way) the manifest refuses every later change, so that no
// caller acts on a change the file may not hold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/options.h"
#include "fendra/pb/fendrapb.pb.h"
#include "fendra/y/file.h"
#include "fendra/y/mutex.h"
#include "fendra/y/status.h"

namespace fendra {

inline constexpr char manifestFilename[] = "MANIFEST";
inline constexpr char manifestRewriteFilename[] = "MANIFEST-REWRITE";
inline constexpr char manifestMagic[4] = {'F', 'n', 'd', 'r'};
inline constexpr uint16_t manifestVersion = 8;
inline constexpr size_t manifestHeaderSize = 8;
inline constexpr size_t manifestRecordHeadSize = 8;
inline constexpr int manifestDeletionsRewriteThreshold = 10000;
inline constexpr int manifestDeletionsRatio = 10;

struct TableManifest {
  uint8_t Level = 0;
  uint64_t KeyID = 0;
  options::CompressionType Compression = options::CompressionType::None;
};

struct levelManifest {
  std::set<uint64_t> Tables;
};

// The replayed state. A plain value: copy it freely.
struct Manifest {
  std::vector<levelManifest> Levels;
  std::map<uint64_t, TableManifest> Tables;
  int64_t Creations = 0;
  int64_t Deletions = 0;

  // CREATE changes for every table.
  std::vector<fendrapb4::ManifestChange> asChanges() const;
  // A copy built by applying asChanges to an empty manifest: Creations is
  // the table count and Deletions 0.
  Manifest clone() const;
};

fendrapb4::ManifestChange newCreateChange(uint64_t id, int level, uint64_t keyID,
                                          options::CompressionType compression);
fendrapb4::ManifestChange newDeleteChange(uint64_t id);

// Applies one change; an inconsistent change is an error and leaves m as it was.
Status applyManifestChange(Manifest& m, const fendrapb4::ManifestChange& change);

struct OpenedManifest;

// The open log.
//
// Thread-safe: addChanges and rewrite serialise on appendLock, so records
// appear in the file in the order their changes were applied.
class manifestFile {
 public:
  ~manifestFile();
  manifestFile(const manifestFile&) = delete;
  manifestFile& operator=(const manifestFile&) = delete;

  // Applies changes and makes them durable; all or nothing.
  Status addChanges(const std::vector<fendrapb4::ManifestChange>& changes)
      FENDRA_EXCLUDES(appendLock);
  // Replaces the file by a snapshot of the current state.
  Status rewrite() FENDRA_EXCLUDES(appendLock);
  // Closes the file; nothing in memory mode.
  Status close() FENDRA_EXCLUDES(appendLock);

  // A copy of the log's own state (tests and diagnostics).
  Manifest state() const FENDRA_EXCLUDES(appendLock);
  // True once a failed change could not be cut back off the file (or a
  // rewrite failed half-way): the file may hold changes that memory does
  // not, and every later change fails. A caller whose change failed then
  // keeps the files that change named, since the file may name them.
  bool uncertain() const FENDRA_EXCLUDES(appendLock);

 private:
  friend StatusOr<OpenedManifest> helpOpenOrCreateManifestFile(y::FileSystem*, const std::string&,
                                                               bool, uint16_t, int);
  friend StatusOr<OpenedManifest> openOrCreateManifestFile(const Options& opt);
  manifestFile() = default;

  Status rewriteLocked(const Manifest& next) FENDRA_REQUIRES(appendLock);

  mutable Mutex appendLock;
  y::File fp FENDRA_GUARDED_BY(appendLock);
  y::FileSystem* fs = nullptr;  // outlives the manifest
  std::string directory;
  uint16_t externalMagic = 0;
  int deletionsRewriteThreshold = manifestDeletionsRewriteThreshold;
  Manifest manifest FENDRA_GUARDED_BY(appendLock);
  bool inMemory = false;
  // Set when the file may disagree with memory; every later change fails.
  Status failed FENDRA_GUARDED_BY(appendLock);
};

struct OpenedManifest {
  std::unique_ptr<manifestFile> file;
  Manifest manifest;  // the caller's copy
};

// Opens "MANIFEST" in Options.Dir, creating it in a fresh read-write
// directory; in memory mode touches nothing.
StatusOr<OpenedManifest> openOrCreateManifestFile(const Options& opt);
StatusOr<OpenedManifest> helpOpenOrCreateManifestFile(y::FileSystem* fs, const std::string& dir,
                                                      bool readOnly, uint16_t externalMagic,
                                                      int deletionsThreshold);

// Called by WalkManifest with each record's offset and change set.
using manifestRecordFn =
    std::function<Status(int64_t offset, const fendrapb4::ManifestChangeSet& changes)>;

// Checks the header of a whole manifest image, then calls fn for each whole
// record that verifies, in file order; stops without an error at a record
// cut short (a torn tail, which a read-write open cuts off). *at is the
// offset of the record being read: on success where the whole records end
// (the valid length), on an error the record it concerns (0: the header).
// fn's error ends the walk and is returned.
Status WalkManifest(std::string_view data, uint16_t externalMagic, const manifestRecordFn& fn,
                    int64_t* at);

struct ReplayedManifest {
  Manifest manifest;
  int64_t validLength = 0;  // offset of the first record not read whole
};
StatusOr<ReplayedManifest> ReplayManifestFile(const y::File& fp, uint16_t externalMagic);

struct RewrittenManifest {
  y::File file;  // "MANIFEST", open read-write at its end (on success)
  int64_t tables = 0;
  // The rename happened: the directory holds the snapshot even when a later
  // step (reopen, directory sync) failed.
  bool renamed = false;
};
// Writes a snapshot of m to "MANIFEST-REWRITE", syncs it, renames it over
// "MANIFEST", reopens "MANIFEST" and syncs the directory.
Status helpRewrite(y::FileSystem* fs, const std::string& dir, const Manifest& m,
                   uint16_t externalMagic, RewrittenManifest* out);

}  // namespace fendra
