// DBFixture: a database in a TempDir, with short ways to write and read.
//
// Open/Reopen/Close manage db_; Write goes through the write pipeline
// (batchSet: versioned keys, no transaction), Put and GetValue through
// transactions; ReadAll lists every stored version straight from the
// memtables and the tables. The directory is not created beforehand: the
// first open creates it.
//
// Thread safety: the test's thread, except that db_ may be used from
// threads the test starts and joins.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fendra/db_impl.h"
#include "fendra/entry.h"
#include "fendra/testing/temp_dir.h"

namespace fendra::testutil {

// ReadAllVersions (read_all.h) of db, a read failure a test failure:
// versioned key -> value, with value-log values resolved.
std::map<std::string, std::string> ReadAll(DB& db);

// o with small memtables, tables and level targets (and two compactors),
// so that a few megabytes make several levels.
Options WithSmallLevels(Options o);

// Waits until no level of db wants a compaction any more (a test failure
// after two minutes). The compactors run every 50 ms; this only waits for
// them.
void WaitForCompactions(DB& db);

class DBFixture : public testing::Test, public TempDir {
 protected:
  DBFixture() : TempDir(/*create=*/false) {}
  void TearDown() override;

  Options Opts() const { return DefaultOptions(Dir()).WithLogger(nullptr); }
  // Small memtables and value-log files, a low value threshold, and room
  // in level 0 for every table a test makes.
  Options SmallOpts() const {
    return Opts()
        .WithMemTableSize(1 << 20)
        .WithValueThreshold(1 << 10)
        .WithValueLogFileSize(1 << 20)
        .WithNumLevelZeroTables(40)
        .WithNumLevelZeroTablesStall(50);
  }

  // Opens db_ with o (closing any open one first, unchecked).
  void Open(const Options& o);
  // Closes db_ (which flushes the memtable into a level-0 table) and opens
  // it again with the options of the last Open, or with o.
  void Reopen();
  void Reopen(const Options& o);
  // Closes db_, checking the result, and drops the handle.
  void Close();

  // One request of versioned entries through the write pipeline.
  Status Write(std::vector<Entry> entries);
  // key = value in a transaction of its own.
  Status Put(const std::string& key, const std::string& value);
  // The value at the current snapshot; nullopt when not found.
  std::optional<std::string> GetValue(const std::string& key);
  // testutil::ReadAll of db_, or of a handle of the test's own.
  std::map<std::string, std::string> ReadAll() { return testutil::ReadAll(*db_); }
  std::map<std::string, std::string> ReadAll(DB& db) { return testutil::ReadAll(db); }

  std::unique_ptr<DB> db_;
  Options lastOpts_;
};

}  // namespace fendra::testutil
