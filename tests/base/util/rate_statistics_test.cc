// Sliding-window rates and the rate limiter: window arithmetic, expiry,
// refused windows and the ceiling, on caller-given times and a fake clock.
#include "base/util/rate_statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {
namespace {

TEST(RateStatistics, TwoSamplesAcrossTheWindowGiveTheFullRate) {
  RateStatistics stats(1000, 8000.0f);
  stats.Update(1000, 0);
  // Only 401 ms of span: shorter than half the window.
  EXPECT_EQ(stats.Rate(400), 0u);
  stats.Update(1000, 999);
  EXPECT_EQ(stats.Rate(999), 16000u);
}

TEST(RateStatistics, OldBucketsLeaveTheWindow) {
  RateStatistics stats(1000, 8000.0f);
  stats.Update(1000, 0);
  stats.Update(1000, 999);
  // At 1000 the sample of 0 ms is out; 1000 bytes over the 1000 ms window.
  EXPECT_EQ(stats.Rate(1000), 8000u);
  // At 1999 the sample of 999 is out too.
  EXPECT_EQ(stats.Rate(1999), 0u);
  // New data after the gap starts a fresh span.
  stats.Update(500, 2500);
  EXPECT_EQ(stats.Rate(2999), 4000u);
}

TEST(RateStatistics, SampleBeforeTheOldestBucketChangesNothing) {
  RateStatistics stats(1000, 8000.0f);
  stats.Update(1000, 5000);
  stats.Update(1000, 5999);
  stats.Rate(6000);  // the window now starts at 5001
  stats.Update(1000000, 4000);
  stats.Update(1000000, 5000);
  EXPECT_EQ(stats.Rate(6000), 8000u);
}

TEST(RateStatistics, ScaleOneCountsPerMillisecond) {
  RateStatistics stats(100, 1.0f);
  for (int t = 0; t < 100; ++t) stats.Update(10, t);
  EXPECT_EQ(stats.Rate(99), 10u);
}

TEST(RateStatistics, UdtPacketsCountTheHeaderOverhead) {
  RateStatistics plain(1000, 1000.0f), udt(1000, 1000.0f);
  plain.Update(136, 0);
  udt.UpdateUdtPkg(100, 0);
  EXPECT_EQ(udt.Rate(999), plain.Rate(999));
  EXPECT_EQ(udt.Rate(999), 136u);
}

TEST(RateStatistics, WindowSizeIsCheckedAndApplied) {
  RateStatistics stats(1000, 8000.0f);
  EXPECT_FALSE(stats.SetWindowSize(0, 0));
  EXPECT_FALSE(stats.SetWindowSize(1001, 0));
  EXPECT_FALSE(stats.SetWindowSize(-5, 0));
  stats.Update(1000, 0);
  stats.Update(1000, 999);
  EXPECT_EQ(stats.Rate(999), 16000u);  // the refused sizes left 1000 in place
  ASSERT_TRUE(stats.SetWindowSize(500, 999));
  // Only the sample at 999 is left, over a 500 ms window.
  EXPECT_EQ(stats.Rate(999), 16000u);
  EXPECT_EQ(stats.Rate(1200), 16000u);
  EXPECT_EQ(stats.Rate(1499), 0u);
}

TEST(RateStatistics, ResetForgetsDataAndWindow) {
  RateStatistics stats(1000, 8000.0f);
  EXPECT_FALSE(stats.IsInitialized());
  stats.Update(1000, 10);
  EXPECT_TRUE(stats.IsInitialized());
  ASSERT_TRUE(stats.SetWindowSize(100, 10));
  stats.Reset();
  EXPECT_FALSE(stats.IsInitialized());
  stats.Update(1000, 0);
  stats.Update(1000, 999);
  EXPECT_EQ(stats.Rate(999), 16000u);  // the 1000 ms window is back
}

TEST(RateStatistics, RingWrapsAroundManyWindows) {
  RateStatistics stats(50, 1.0f);
  for (int t = 0; t < 10000; ++t) stats.Update(4, t);
  EXPECT_EQ(stats.Rate(9999), 4u);
  EXPECT_EQ(stats.Rate(10024), 2u);  // 25 samples left in a 50 ms span
}

TEST(RateStatistics, HugeTimeJumpAndQueriesInThePastAreSafe) {
  RateStatistics stats(1000, 8000.0f);
  stats.Update(1000, 0);
  stats.Update(1000, 999);
  EXPECT_EQ(stats.Rate(INT64_C(1) << 50), 0u);
  // A one-ms window asked before its only bucket has no span to divide by.
  RateStatistics tiny(1, 8000.0f);
  tiny.Update(10, 100);
  EXPECT_EQ(tiny.Rate(99), 0u);
  EXPECT_EQ(tiny.Rate(100), 80000u);
}

TEST(RateStatistics, HugeRateSaturates) {
  RateStatistics stats(2, 1e9f);
  stats.Update(SIZE_MAX / 2, 0);
  EXPECT_EQ(stats.Rate(1), 4294967295u);
}

TEST(RateStatistics, ZeroMaximumWindowStillWorks) {
  RateStatistics stats(0, 8000.0f);
  stats.Update(10, 5);
  EXPECT_EQ(stats.Rate(5), 80000u);
  EXPECT_FALSE(stats.SetWindowSize(2, 5));
}

TEST(RateStatistics, OneWriterOneReader) {
  RateStatistics stats(1000, 8000.0f);
  std::thread writer([&] {
    for (int t = 0; t < 20000; ++t) stats.Update(100, t);
  });
  // The reader asks at time 0 so that it never expires the writer's data.
  for (int i = 0; i < 20000; ++i) {
    stats.Rate(0);
    stats.IsInitialized();
  }
  writer.join();
  EXPECT_EQ(stats.Rate(19999), 800000u);
}

class RateLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockSourceForTesting(&clock_); }
  void TearDown() override { SetClockSourceForTesting(nullptr); }
  FakeClock clock_;
};

TEST_F(RateLimiterTest, ZeroCeilingRefusesEverything) {
  RateLimiter limiter(1000);
  limiter.SetMaxRate(0);
  float usage = -1;
  EXPECT_FALSE(limiter.TryUseRate(1, usage));
  EXPECT_EQ(usage, -1);
}

TEST_F(RateLimiterTest, NothingMeasuredYetAllowsWithoutUsage) {
  RateLimiter limiter(1000);
  limiter.SetMaxRate(1);
  float usage = -1;
  EXPECT_TRUE(limiter.TryUseRate(1000000, usage));
  EXPECT_EQ(usage, -1);
}

TEST_F(RateLimiterTest, UsageCountsTheMeasuredRateAndTheNewBytes) {
  RateLimiter limiter(1000);
  limiter.SetMaxRate(100000);
  EXPECT_EQ(limiter.UpdateRate(5000), 0);
  clock_.AdvanceMs(999);
  EXPECT_EQ(limiter.UpdateRate(5000), 0);
  // 10000 bytes over 1000 ms = 80000 bit/s; 1000 more bytes add 8000.
  float usage = 0;
  EXPECT_TRUE(limiter.TryUseRate(1000, usage));
  EXPECT_FLOAT_EQ(usage, 0.88f);
  EXPECT_FALSE(limiter.TryUseRate(2500, usage));
  EXPECT_FLOAT_EQ(usage, 1.0f);
}

TEST_F(RateLimiterTest, RefusedWindowIsStillUsedForTheShare) {
  RateLimiter limiter(1000);
  limiter.SetMaxRate(100000);
  limiter.UpdateRate(5000);
  clock_.AdvanceMs(999);
  limiter.UpdateRate(5000);
  EXPECT_FALSE(limiter.SetWindowSize(2000));  // above the maximum
  float usage = 0;
  limiter.TryUseRate(1000, usage);
  EXPECT_FLOAT_EQ(usage, 0.84f);  // 80000 + 1000 * 8000 / 2000
  EXPECT_FALSE(limiter.SetWindowSize(0));
  limiter.TryUseRate(1000, usage);
  EXPECT_FLOAT_EQ(usage, 0.8f);  // no share without a window
}

}  // namespace
}  // namespace zvmorvik
