/*
 * Lets a test watch and pause a store's flushes, then read back what reached the disk. Each flush
 * records its size under mu_, waits there while held, writes through PutBatch, and then counts as
 * finished; the Wait calls sleep on the same condition variable. ReadPairs opens the engine
 * directory itself, after the store has closed it.
 */
#include "server/pkg/db/store_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>

#include "fendra/item.h"
#include "fendra/options.h"
#include "fendra/txn.h"

namespace trelvin::db {

StoreOptions FlushRecorder::Options(StoreOptions opt) {
  opt.flushWith = [this](Store& s, std::span<std::vector<KV>> buffer) {
    size_t pairs = 0;
    for (const std::vector<KV>& batch : buffer) pairs += batch.size();
    std::unique_lock l(mu_);
    sizes_.push_back(pairs);
    cv_.notify_all();
    // The size is already recorded, so after Hold, WaitForFlushes(1) returning means the first
    // flush has begun but cannot write before Release.
    cv_.wait(l, [this] { return !hold_; });
    // Unlocked for the engine write, so Sizes or Hold need not wait for it.
    l.unlock();
    fendra::Status err = s.PutBatch(buffer);
    l.lock();
    // Failed writes count too, and the count rises before the store receives err.
    ++finished_;
    cv_.notify_all();
    return err;
  };
  return opt;
}

void FlushRecorder::Hold() {
  std::lock_guard l(mu_);
  hold_ = true;
}

void FlushRecorder::Release() {
  {
    std::lock_guard l(mu_);
    hold_ = false;
  }
  cv_.notify_all();
}

void FlushRecorder::WaitForFlushes(size_t n) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return sizes_.size() >= n; });
}

void FlushRecorder::WaitForFinishedFlushes(size_t n) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return finished_ >= n; });
}

std::vector<size_t> FlushRecorder::Sizes() {
  std::lock_guard l(mu_);
  return sizes_;
}

size_t FlushRecorder::Flushed() {
  std::lock_guard l(mu_);
  return std::accumulate(sizes_.begin(), sizes_.end(), size_t{0});
}

std::map<std::string, std::string> ReadPairs(const std::string& dir,
                                             const std::vector<std::string>& keys, bool readOnly,
                                             fendra::Status* openErr) {
  fendra::Options opt = fendra::DefaultOptions(dir).WithReadOnly(readOnly).WithLogger(nullptr);
  auto db = fendra::DB::Open(opt);
  std::map<std::string, std::string> got;
  if (openErr != nullptr) *openErr = db.status();
  if (!db.ok()) {
    if (openErr == nullptr) ADD_FAILURE() << "open " << dir << ": " << db.status().message();
    return got;
  }
  fendra::Status err = (*db)->View([&](fendra::Txn* txn) {
    for (const std::string& k : keys) {
      auto item = txn->Get(k);
      if (!item.ok()) {
        // A missing key becomes an entry in the result, not a test failure.
        got[k] = "error: " + item.status().message();
        continue;
      }
      auto v = (*item)->ValueCopy();
      got[k] = v.ok() ? *v : "error: " + v.status().message();
    }
    return fendra::OkStatus();
  });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE((*db)->Close().ok());
  return got;
}

std::string ReadAllOf(int fd) {
  std::string s;
  char buf[4096];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    // Ends at end of file or on a read error, keeping the bytes read so far.
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return s;
}

}  // namespace trelvin::db
