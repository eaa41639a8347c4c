#include "fendra/vlog_threshold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fendra {
namespace {

Options Checked(int64_t valueThreshold, double percentile) {
  Options opt = DefaultOptions("");
  opt.Logger = nullptr;
  opt.ValueThreshold = valueThreshold;
  opt.VLogPercentile = percentile;
  Status s = checkAndSetOptions(opt);
  EXPECT_TRUE(s.ok()) << s;
  return opt;
}

vlogThresholdSettings Settings(int64_t valueThreshold, double percentile) {
  return vlogThresholdSettings::From(Checked(valueThreshold, percentile));
}

// Waits (bounded) until the listener has moved the threshold to want.
bool WaitForThreshold(const vlogThreshold& t, int64_t want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (t.valueThreshold() != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(VlogThresholdTest, Bounds) {
  std::vector<double> def = valueThresholdBounds(Settings(1 << 20, 0.0));
  EXPECT_EQ(def, std::vector<double>{1048576.0}) << "the default threshold has one bound";

  std::vector<double> b = valueThresholdBounds(Settings(1024, 0.99));
  ASSERT_EQ(b.size(), 1024u);
  EXPECT_EQ(b.front(), 1024.0);
  EXPECT_EQ(b[1], 2047.0);
  EXPECT_EQ(b[3], 4093.0);
  EXPECT_EQ(b.back(), 1048576.0);

  // A narrow range: d + 1 bounds in steps of d / (d + 1), the last pinned.
  std::vector<double> small = valueThresholdBounds(Settings((1 << 20) - 3, 0.5));
  EXPECT_EQ(small, (std::vector<double>{1048573, 1048573.75, 1048574.5, 1048576}));
}

TEST(VlogThresholdTest, Percentile) {
  histogramData h({10, 20, 30});
  EXPECT_EQ(h.Percentile(0.5), 10) << "no sizes: the first bound";
  for (int64_t v : {5, 15, 15, 25, 35, 35, 35, 35}) h.Update(v);
  EXPECT_EQ(h.CountPerBucket, (std::vector<int64_t>{1, 2, 1, 4}));
  EXPECT_EQ(h.Count, 8);
  EXPECT_EQ(h.Sum, 200);
  EXPECT_EQ(h.Min, 5);
  EXPECT_EQ(h.Max, 35);
  struct Case {
    double p;
    double want;
  } cases[] = {
      {0.0, 10},  // int(8 × 0) = 0: the first bucket already reaches it
      {0.125, 10}, {0.3, 20}, {0.375, 20},
      {0.5, 30},   {0.6, 30}, {0.99, 30},  // the extra bucket reports the last bound
      {1.0, 30},
  };
  for (const Case& c : cases) EXPECT_EQ(h.Percentile(c.p), c.want) << "p=" << c.p;

  h.Update(10);  // a bound itself belongs to the bucket above it
  EXPECT_EQ(h.CountPerBucket[1], 3);
  h.Clear();
  EXPECT_EQ(h.Count, 0);
  EXPECT_EQ(h.Max, 0);
  EXPECT_EQ(h.Min, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(h.CountPerBucket, (std::vector<int64_t>{0, 0, 0, 0}));
}

TEST(VlogThresholdTest, FollowsThePercentileAndClears) {
  Options opt = Checked(1024, 0.99);
  vlogThreshold t(vlogThresholdSettings::From(opt));
  t.Start();
  EXPECT_EQ(t.valueThreshold(), 1024);
  for (int i = 0; i < 50; ++i) t.update(std::vector<int64_t>(20, 4000));
  EXPECT_TRUE(WaitForThreshold(t, 4093))
      << "the first bound above 4000; got " << t.valueThreshold();

  t.Clear();
  EXPECT_EQ(t.valueThreshold(), 1024) << "Clear resets at once";
  // The histogram was reset too: of these four sizes the 99th percentile
  // lies among the 6000s (bound 6139); counted beside the sizes of 4000
  // from before, it would lie among those (4093).
  t.update({6000, 6000, 6000, 100});
  EXPECT_TRUE(WaitForThreshold(t, 6139)) << "got " << t.valueThreshold();
  t.Stop();
  t.update({1, 2, 3});  // dropped, never blocks
  t.Stop();
}

TEST(VlogThresholdTest, ZeroPercentileNeverMoves) {
  Options opt = Checked(1024, 0.0);
  vlogThreshold t(vlogThresholdSettings::From(opt));
  t.Start();
  // More lists than the queue holds: update waits for the listener.
  for (int i = 0; i < 2000; ++i) t.update({4000, 500000});
  t.Stop();
  EXPECT_EQ(t.valueThreshold(), 1024);
}

}  // namespace
}  // namespace fendra
