/*
 * Adapts a size threshold to the value sizes it is given, by taking a percentile of a histogram.
 * Callers queue batches with update(), and one background task counts them and stores the new
 * threshold. The queue and flags are shared under mu_, while the histogram is left to the task, so
 * Clear() sets a flag instead of touching the counts. Stop() drops what is still queued.
 */
#include "fendra/vlog_threshold.h"

#include <algorithm>

#include "fendra/y/assert.h"

namespace fendra {

histogramData::histogramData(std::vector<double> bounds)
    : Bounds(std::move(bounds)), CountPerBucket(Bounds.size() + 1, 0) {}

void histogramData::Update(int64_t value) {
  Min = std::min(Min, value);
  Max = std::max(Max, value);
  Sum += value;
  ++Count;
  // The first bucket whose bound is greater than the value.
  auto it = std::upper_bound(Bounds.begin(), Bounds.end(), static_cast<double>(value));
  // A value equal to a bound goes one bucket up: with bounds 0, 4 and 8, a 4 lands in bucket 2,
  // and 8 or more in the extra last bucket, 3.
  ++CountPerBucket[static_cast<size_t>(it - Bounds.begin())];
}

void histogramData::Clear() {
  std::fill(CountPerBucket.begin(), CountPerBucket.end(), 0);
  Count = 0;
  Sum = 0;
  Max = 0;
  Min = std::numeric_limits<int64_t>::max();
}

// Gives the upper bound of the bucket where the running count reaches the rank, not an exact size.
// Ten values at p 0.95 give rank 9, as the fraction is dropped.
double histogramData::Percentile(double p) const {
  if (Count == 0) return Bounds.front();
  int64_t pval = static_cast<int64_t>(static_cast<double>(Count) * p);
  for (size_t i = 0; i < CountPerBucket.size(); ++i) {
    pval -= CountPerBucket[i];
    if (pval <= 0) return i == Bounds.size() ? Bounds.back() : Bounds[i];
  }
  return Bounds.back();
}

std::vector<double> valueThresholdBounds(const vlogThresholdSettings& settings) {
  double mxbd = settings.maxValueThreshold;
  double mnbd = static_cast<double>(settings.ValueThreshold);
  AssertTruef(mxbd >= mnbd, "maximum threshold bound is less than the min threshold");
  double d = mxbd - mnbd;
  double n = std::min(d + 1, 1024.0);
  // Limits 0 and 3 give bounds 0, 0.75, 1.5 and 3: the last gap is two steps wide. Equal limits
  // give one bound.
  double step = d / n;
  std::vector<double> bounds(static_cast<size_t>(n));
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (i == 0) {
      bounds[i] = mnbd;
    } else if (i == static_cast<size_t>(n - 1)) {
      bounds[i] = mxbd;
    } else {
      bounds[i] = bounds[i - 1] + step;
    }
  }
  return bounds;
}

vlogThreshold::vlogThreshold(const vlogThresholdSettings& settings)
    : log_(settings.log),
      initialThreshold_(settings.ValueThreshold),
      percentile_(settings.VLogPercentile),
      valueThreshold_(settings.ValueThreshold),
      vlMetrics_(valueThresholdBounds(settings)) {}

vlogThreshold::~vlogThreshold() { Stop(); }

void vlogThreshold::Start() {
  AssertTruef(!task_.joinable(), "vlogThreshold: listener started twice");
  task_ = std::thread([this] { listenForValueThresholdUpdate(); });
}

void vlogThreshold::Stop() {
  {
    MutexLock l(mu_);
    stopped_ = true;
    valueCh_.clear();
  }
  cv_.NotifyAll();
  // The join keeps the task from outliving the members it uses; a second Stop() finds nothing to
  // join.
  if (task_.joinable()) task_.join();
}

void vlogThreshold::update(std::vector<int64_t> sizes) {
  MutexLock l(mu_);
  while (!stopped_ && valueCh_.size() >= valueChCapacity) cv_.Wait(mu_);
  if (stopped_) return;
  valueCh_.push_back(std::move(sizes));
  l.Unlock();
  // Blocked update() calls wait on this variable too, so waking a single waiter could miss the
  // task.
  cv_.NotifyAll();
}

void vlogThreshold::Clear() {
  {
    MutexLock l(mu_);
    valueThreshold_.store(initialThreshold_, std::memory_order_relaxed);
    valueCh_.clear();
    clearCh_ = true;
  }
  cv_.NotifyAll();
}

void vlogThreshold::listenForValueThresholdUpdate() {
  for (;;) {
    std::vector<int64_t> sizes;
    bool clear = false;
    {
      // One condition variable over the queue, the pending clear and the
      // stop flag: the task waits on all three at once.
      MutexLock l(mu_);
      while (!stopped_ && !clearCh_ && valueCh_.empty()) cv_.Wait(mu_);
      if (stopped_) return;
      // The clear goes first: Clear() emptied the queue, so sizes in it now came later and must
      // survive the reset.
      if (clearCh_) {
        clearCh_ = false;
        clear = true;
      } else {
        sizes = std::move(valueCh_.front());
        valueCh_.pop_front();
      }
    }
    cv_.NotifyAll();  // room in the queue for a blocked update()
    if (clear) {
      vlMetrics_.Clear();
      continue;
    }
    for (int64_t s : sizes) vlMetrics_.Update(s);
    int64_t p = static_cast<int64_t>(vlMetrics_.Percentile(percentile_));
    MutexLock l(mu_);
    // A Clear that came while these sizes were counted wins: its reset of
    // the threshold must not be overwritten by a figure from before it.
    if (clearCh_ || stopped_) continue;
    if (valueThreshold_.load(std::memory_order_relaxed) != p) {
      log_.Infof("updating value of threshold to: {}", p);
      valueThreshold_.store(p, std::memory_order_relaxed);
    }
  }
}

}  // namespace fendra
