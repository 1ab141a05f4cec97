// ZVBitrateStatistics on an injected clock: window closing, the n/(n-1)
// span adjustment, the zero-span error and the periodic write.
#include <gtest/gtest.h>

#include "base/log/zvc_log.h"
#include "support/log_lines.h"
#include "video/codec/zv_bitrate_statistics.h"

namespace {

using kivo::test::LogLines;
using zvmorvik::ZVBitrateStatistics;

class BitrateStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
  }
  void TearDown() override { zvf_log_set_hooker(nullptr); }
  uint64_t now = 5000;
  ZVBitrateStatistics stats{[this] { return now; }};
};

TEST_F(BitrateStatisticsTest, TenFramesASecondOfOneKilobyteGive78Kbps) {
  stats.setWriteRate(100);
  for (int i = 0; i <= 20; ++i) {
    now = 5000 + static_cast<uint64_t>(i) * 100;
    stats.inputFrame(1, 1000, 7);
  }
  ASSERT_EQ(2u, stats.items().size());
  const auto first = stats.items().front();
  EXPECT_EQ(6000u, first.tick);
  EXPECT_EQ(78u, first.realBitrate);
  EXPECT_EQ(11u, first.realFps);  // 5000 .. 6000 inclusive
  EXPECT_EQ(7u, first.value);
  EXPECT_EQ(0u, first.targetBitrate);
  EXPECT_EQ(0u, first.cpuRate);
  const auto second = stats.items().back();
  EXPECT_EQ(7000u, second.tick);
  EXPECT_EQ(78u, second.realBitrate);
  EXPECT_EQ(10u, second.realFps);  // 6100 .. 7000
}

TEST_F(BitrateStatisticsTest, OneSamplePerWindowNeverClosesIt) {
  stats.inputFrame(1, 500, 0);
  EXPECT_EQ(1u, stats.sampleCount());
  now += 5000;
  stats.inputFrame(1, 500, 0);  // the second sample closes the old window
  EXPECT_EQ(1u, stats.items().size());
  EXPECT_EQ(0u, stats.sampleCount());
  // 1000 bytes over an adjusted span of 10000 ms.
  EXPECT_EQ((8000000u / 10000u) >> 10, stats.items().front().realBitrate);
}

TEST_F(BitrateStatisticsTest, EqualTicksLogTheSpanErrorUntilTimeMoves) {
  stats.inputFrame(1, 100, 0);
  now += 1000;
  stats.inputFrame(1, 100, 0);  // closes: span 1000
  ASSERT_EQ(1u, stats.items().size());
  now += 1000;
  for (int i = 0; i < 3; ++i) stats.inputFrame(1, 100, 0);
  EXPECT_EQ(2u, LogLines::Count("statistic span = 0! error"));  // the first alone is too few samples
  EXPECT_EQ(3u, stats.sampleCount());
  now += 1;
  stats.inputFrame(1, 100, 0);
  EXPECT_EQ(2u, stats.items().size());
  EXPECT_EQ(0u, stats.sampleCount());
}

TEST_F(BitrateStatisticsTest, EveryTenthRecordEmptiesTheListAndPrintsOnlyWithConsoleOutput) {
  // Each round: one sample opens the window, one a second later closes it.
  auto round = [&] {
    stats.inputFrame(1, 100, 0);
    now += 1000;
    stats.inputFrame(1, 100, 0);
  };
  for (int r = 0; r < 9; ++r) round();
  EXPECT_EQ(9u, stats.items().size());
  round();
  EXPECT_TRUE(stats.items().empty());
  EXPECT_EQ(0u, LogLines::Count("it->targetBitrate["));

  stats.setConsoleOutput(true);
  stats.setWriteRate(2);
  stats.setTargetBirate(300);
  stats.setTargetFps(15);
  round();
  round();
  EXPECT_EQ(2u, LogLines::Count("it->targetBitrate[300] it->targetFps [15] it->realBitrate["));
  EXPECT_TRUE(stats.items().empty());
}

}  // namespace
