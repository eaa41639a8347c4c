// Test support for the record store and what is built on it: a seam on the
// store's flushes, and the engine's view of a closed directory.
//
// Thread safety: FlushRecorder is thread-safe (the flush task calls into
// it while the test waits on it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fendra/y/status.h"
#include "server/pkg/db/store.h"

namespace trelvin::db {

// The flush seam: records the size of every flush (its pairs), writes it through the
// store's own PutBatch, and holds the flush task while held.
class FlushRecorder {
 public:
  // opt with its flush going through this recorder; the recorder must
  // outlive the store.
  StoreOptions Options(StoreOptions opt = {});
  void Hold();
  void Release();
  // Waits until n flushes have begun.
  void WaitForFlushes(size_t n);
  // Waits until n flushes have written their pairs.
  void WaitForFinishedFlushes(size_t n);
  std::vector<size_t> Sizes();
  // The pairs of every flush so far.
  size_t Flushed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> sizes_;  // guarded by mu_
  size_t finished_ = 0;        // guarded by mu_
  bool hold_ = false;          // guarded by mu_
};

// Opens the engine directory dir (read-only or read-write) and reads each
// key: its stored value, or "error: <text>". The open's result goes to
// *openErr when given; otherwise a failed open is a test failure.
std::map<std::string, std::string> ReadPairs(const std::string& dir,
                                             const std::vector<std::string>& keys, bool readOnly,
                                             fendra::Status* openErr = nullptr);

// Everything written to fd so far (read with pread from offset 0).
std::string ReadAllOf(int fd);

}  // namespace trelvin::db
