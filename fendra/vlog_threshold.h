// vlogThreshold: the value threshold, the length at or above which a value
// leaves the LSM tree for the value log.
//
// It starts at Options.ValueThreshold. With a VLogPercentile above 0 it
// follows the sizes of the values written: the value log hands each written
// request's value sizes to update(); the listener task adds them to a
// histogram whose buckets span [ValueThreshold, maxValueThreshold] and sets
// the threshold to the bound of the bucket that holds the percentile. With
// VLogPercentile 0 (the default) the threshold never moves.
//
// Thread safety: valueThreshold() may be read by any thread at any moment
// (entries capture it when they are measured). update() and Clear() may be
// called from any thread. The histogram belongs to the listener task alone.
// mu_ guards the queue of size lists, the pending clear and the stop flag;
// one condition variable over that state lets the task wait on all three
// sources at once.
//
// Lifecycle: Start() starts the listener, Stop() stops it and joins it (the
// destructor stops it too). Lists queued when it stops are dropped; after
// Stop, update() drops its list instead of blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "fendra/logger.h"
#include "fendra/options.h"
#include "fendra/y/mutex.h"

namespace fendra {

// Histogram of value sizes. Bucket i counts the sizes below Bounds[i] and
// at or above the bound before it; the extra last bucket counts the sizes
// at or above the last bound.
struct histogramData {
  std::vector<double> Bounds;           // ascending
  std::vector<int64_t> CountPerBucket;  // Bounds.size() + 1 counters
  int64_t Count = 0;
  int64_t Sum = 0;
  int64_t Min = std::numeric_limits<int64_t>::max();
  int64_t Max = 0;

  explicit histogramData(std::vector<double> bounds);
  void Update(int64_t value);
  void Clear();
  // The bound of the bucket holding the p-th fraction of the sizes seen
  // (the first bound when none were seen; the last one past the end).
  double Percentile(double p) const;
};

// What the value threshold uses of the options.
struct vlogThresholdSettings {
  int64_t ValueThreshold = 0;    // the starting threshold and the lowest bound
  double maxValueThreshold = 0;  // the highest bound (derived)
  double VLogPercentile = 0;     // 0: the threshold never moves
  logHandle log;

  // REQUIRES: checkAndSetOptions has run on opt.
  static vlogThresholdSettings From(const Options& opt) {
    return {.ValueThreshold = opt.ValueThreshold,
            .maxValueThreshold = opt.maxValueThreshold,
            .VLogPercentile = opt.VLogPercentile,
            .log = logHandle(opt.Logger)};
  }
};

// The bucket bounds of the threshold's histogram: from ValueThreshold to
// maxValueThreshold in at most 1024 equal steps (one bound, 1048576, with
// the default options). Fatal when maxValueThreshold < ValueThreshold.
std::vector<double> valueThresholdBounds(const vlogThresholdSettings& settings);

class vlogThreshold {
 public:
  explicit vlogThreshold(const vlogThresholdSettings& settings);
  ~vlogThreshold();
  vlogThreshold(const vlogThreshold&) = delete;
  vlogThreshold& operator=(const vlogThreshold&) = delete;

  // Starts the listener task (listenForValueThresholdUpdate). Once only.
  void Start();
  // Stops the listener and waits for it to end. Idempotent.
  void Stop() FENDRA_EXCLUDES(mu_);

  // The current threshold. Relaxed: a writer that captures a threshold a
  // moment old measures its entry consistently all the same.
  int64_t valueThreshold() const { return valueThreshold_.load(std::memory_order_relaxed); }

  // Whether value sizes can move the threshold. At percentile 0 it stays
  // at ValueThreshold whatever the sizes, so writers skip update (and the
  // listener's wake-up per request) altogether.
  bool moves() const { return percentile_ > 0; }

  // Queues the sizes of one request's values for the histogram; blocks
  // while valueChCapacity lists wait for the listener (so the listener must
  // have been started); after Stop it drops them.
  void update(std::vector<int64_t> sizes) FENDRA_EXCLUDES(mu_);

  // Resets the threshold to the starting one (ValueThreshold) and, through
  // the listener, the histogram; size lists still queued are dropped (they
  // describe data that is gone). Used when all data is dropped.
  void Clear() FENDRA_EXCLUDES(mu_);

  static constexpr size_t valueChCapacity = 1000;

 private:
  void listenForValueThresholdUpdate() FENDRA_EXCLUDES(mu_);

  const logHandle log_;
  const int64_t initialThreshold_;
  const double percentile_;
  std::atomic<int64_t> valueThreshold_;
  histogramData vlMetrics_;  // the listener task's alone

  Mutex mu_;
  CondVar cv_;
  std::deque<std::vector<int64_t>> valueCh_ FENDRA_GUARDED_BY(mu_);
  bool clearCh_ FENDRA_GUARDED_BY(mu_) = false;  // a clear is pending
  bool stopped_ FENDRA_GUARDED_BY(mu_) = false;
  std::thread task_;
};

// The threshold of a database opened with opt (listener not started).
// REQUIRES: checkAndSetOptions has run on opt.
inline std::unique_ptr<vlogThreshold> initVlogThreshold(const Options& opt) {
  return std::make_unique<vlogThreshold>(vlogThresholdSettings::From(opt));
}

}  // namespace fendra
