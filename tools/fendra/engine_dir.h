// engineDir: an engine directory read at the file level, without opening
// the database: the key registry, the manifest walked record by record, the
// tables named by it, the memtable logs and the value-log files. It serves
// the commands that must also read what a killed process left behind (a
// read-only open refuses a log with an unfinished tail), and it never
// writes: every file is opened and mapped read-only, nothing is created,
// cut or removed.
//
// The directory's lock is taken shared, as a read-only open takes it, so a
// running daemon (which holds it exclusively) is refused rather than read
// while it writes.
//
// The options are the engine's defaults (what the collector daemon runs
// with), read-only, with the given master key; level targets and scores are
// computed against them.
//
// Not thread-safe: one command's thread. Tables and log files handed out
// must be released before the engineDir goes (they use its registry).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fendra/db.h"
#include "fendra/dir_lock.h"
#include "fendra/entry.h"
#include "fendra/key_registry.h"
#include "fendra/log_file.h"
#include "fendra/manifest.h"
#include "fendra/options.h"
#include "fendra/table/table.h"
#include "fendra/value_pointer.h"
#include "fendra/y/status.h"

namespace fendra::tool {

// The manifest as read: its records up to the first that fails, and the
// state they build.
struct manifestImage {
  struct record {
    int64_t offset = 0;
    fendrapb4::ManifestChangeSet changes;
  };
  int64_t size = 0;  // of the file
  std::vector<record> records;
  Manifest state;  // after every record that applied
  // Where the whole records end; size - validLength bytes are a torn tail
  // when err is OK.
  int64_t validLength = 0;
  // A record that does not verify, decode or apply (at errOffset); nothing
  // after it is read.
  Status err;
  int64_t errOffset = 0;
  // Table id -> offset of the record that created it.
  std::map<uint64_t, int64_t> createdAt;
};

// A table the tool opened: the only owner of the table's first reference,
// which closes the table before dropping it. (A table's last release
// otherwise deletes its file, as the engine does for tables compaction
// replaced; the tool must never.) Iterators and blocks taken from it must
// be closed first.
class openedTable {
 public:
  explicit openedTable(table::TableRef t) : t_(std::move(t)) {}
  ~openedTable() {
    if (t_) t_->Close().IgnoreError();
  }
  openedTable(const openedTable&) = delete;
  openedTable& operator=(const openedTable&) = delete;
  table::Table* operator->() const { return t_.get(); }
  table::Table& operator*() const { return *t_; }
  // A further reference (for an iterator), valid while this object lives.
  table::TableRef Share() const { return t_; }

 private:
  table::TableRef t_;
};

// A memtable log or value-log file of the directory.
struct logFileRef {
  uint32_t fid = 0;
  std::string path;
  std::string name;  // the file name alone
  int64_t size = 0;
};

// What walking a log file found. After the last record a writer leaves at
// least maxHeaderSize zero bytes (or the end of the file): anything else
// there is the start of a record that never finished, or damage.
struct logWalk {
  uint32_t validEnd = 0;  // just past the last accepted record
  // Bytes from validEnd up to the first long run of zeros (or the end):
  // 0 when the data ends cleanly.
  uint32_t tornBytes = 0;
};

class engineDir {
 public:
  // Takes the directory's lock shared and, with withRegistry, opens its key
  // registry read-only under masterKey ("" for none). A registry that needs
  // a key it was not given, or another one, is an error that says so;
  // another registry error is returned as it is, prefixed "KEYREGISTRY:".
  // Without the registry, only plain files (the manifest) can be read.
  // *registryDamaged (when given) tells a registry that cannot be read from
  // the other failures (a missing or wrong key, the lock, the directory).
  static StatusOr<std::unique_ptr<engineDir>> Open(const std::string& dir,
                                                   const std::string& masterKey,
                                                   bool withRegistry = true,
                                                   bool* registryDamaged = nullptr);
  ~engineDir();
  engineDir(const engineDir&) = delete;
  engineDir& operator=(const engineDir&) = delete;

  const std::string& dir() const { return opt_.Dir; }
  const Options& options() const { return opt_; }
  // REQUIRES: opened withRegistry.
  KeyRegistry& registry() { return *registry_; }
  std::string Path(std::string_view name) const;

  // Reads and walks MANIFEST; an error only when it cannot be read at all.
  StatusOr<manifestImage> ReadManifest() const;
  // Ids of the table files in the directory, ascending.
  std::vector<uint64_t> TableFiles() const;
  // Opens the table file at path with what the manifest records of it
  // (compression, data key); blocks are not verified here. The table is
  // closed when the last reference goes, never deleted.
  StatusOr<std::unique_ptr<openedTable>> OpenTable(const std::string& path,
                                                   const TableManifest& tm);
  // The DISCARD file's counts by value-log id, every slot up to the first
  // empty one (a count of 0 is a file whose count was reset, as collection
  // does when it removes the file); empty without the file.
  StatusOr<std::map<uint32_t, uint64_t>> ReadDiscard() const;
  // The memtable logs and value-log files, by id.
  std::vector<logFileRef> MemLogs() const;
  std::vector<logFileRef> ValueLogs() const;
  // Maps a log file read-only and reads its header. REQUIRES: opened
  // withRegistry.
  StatusOr<std::unique_ptr<logFile>> OpenLog(const logFileRef& f);

 private:
  engineDir() = default;
  std::vector<logFileRef> logFiles(std::string_view ext) const;
  // The whole of the directory's file name.
  StatusOr<std::string> readFile(std::string_view name) const;

  Options opt_;
  std::unique_ptr<directoryLockGuard> lock_;
  std::unique_ptr<KeyRegistry> registry_;
};

// Reads lf's records from the start, calling fn (when set) for each
// accepted one, and finds where its data ends.
StatusOr<logWalk> WalkLog(const logFile& lf,
                          const std::function<void(const Entry&, const valuePointer&)>& fn);

// The engine's default options for dir, read-only, silent, under masterKey,
// checked.
StatusOr<Options> ReadOnlyOptions(const std::string& dir, const std::string& masterKey);

// Opens dir read-only as a database (for reads through transactions). A
// refusal says what to do about it: stop the daemon, or, for a directory a
// killed process left, start and stop the daemon once. With quiet, the
// engine logs nothing (reads of every version meet values collection
// removed, which the engine logs as failed reads).
StatusOr<std::unique_ptr<DB>> OpenReadOnlyDB(const std::string& dir, const std::string& masterKey,
                                             bool quiet = false);

}  // namespace fendra::tool
