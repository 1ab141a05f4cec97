#include <gtest/gtest.h>

#include "audio/engine/audio_statistics.h"
#include "audio/engine/pcm_utils.h"
#include "base/time/zvc_clock.h"

namespace zvmorvik::audio {
namespace {

class LocalAudioStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockSourceForTesting(&clock_); }
  void TearDown() override { SetClockSourceForTesting(nullptr); }
  // One closed second of `bytes` after `elapsed_ms`.
  void Second(unsigned bytes, int64_t elapsed_ms = 1000) {
    clock_.AdvanceMs(elapsed_ms);
    stats_.SetEncodedSize(bytes);
  }
  FakeClock clock_;
  LocalAudioStatistics stats_;
};

TEST_F(LocalAudioStatisticsTest, BitRatePerClosedSecond) {
  EXPECT_EQ(stats_.GetBitRate(10), 0u);  // nothing closed yet
  stats_.SetEncodedSize(1000);           // opens the first second
  clock_.AdvanceMs(500);
  stats_.SetEncodedSize(280);
  EXPECT_EQ(stats_.GetBitRate(10), 0u);
  Second(0, 500);  // 1280 bytes in 1000 ms = 10 kbit/s
  EXPECT_EQ(stats_.GetBitRate(1), 10u);
  Second(3840);  // 30 kbit/s
  EXPECT_EQ(stats_.GetBitRate(1), 30u);
  EXPECT_EQ(stats_.GetBitRate(2), 20u);
  EXPECT_EQ(stats_.GetBitRate(10), 20u);  // only two seconds exist
  EXPECT_EQ(stats_.GetBitRate(0), 0u);
}

TEST_F(LocalAudioStatisticsTest, APauseLowersTheRateOfTheSecondThatCloses) {
  stats_.SetEncodedSize(0);
  Second(1280);
  EXPECT_EQ(stats_.GetBitRate(1), 10u);
  // Five seconds without packets, then one packet: the second that closes
  // spans 5000 ms and reports a fifth of the one-second rate.
  Second(1280, 5000);
  EXPECT_EQ(stats_.GetBitRate(1), 2u);
  // Large sizes do not overflow.
  Second(4000000000u, 1000);
  EXPECT_EQ(stats_.GetBitRate(1), 31250000u);
}

TEST_F(LocalAudioStatisticsTest, KeepsAboutTwoWindowsOfSeconds) {
  stats_.SetEncodedSize(0);
  for (int s = 0; s < 30; ++s) Second(1280);
  // At second 30 the entries of seconds 10..19 were dropped.
  EXPECT_EQ(stats_.GetBitRate(30), (9u * 10u + 11u * 10u) / 30u);
  EXPECT_EQ(stats_.GetBitRate(11), 10u);
}

TEST_F(LocalAudioStatisticsTest, StatusKeys) {
  const std::string id = kLocalAudioUserId;
  stats_.SetCaptureSampleRate(48000);
  stats_.SetEncodeOneFrameCostTime(3);
  stats_.SetCaptureEnergy(16384);
  stats_.SetFECRatio(100);
  stats_.SetRouteStatus(true);
  stats_.SetBackgroundStatus(true);
  stats_.SetOtherAppPlayingStatus(false);
  stats_.SetCaptureLowEnergyTime(7);
  stats_.SetCaptureSilentTime(8);
  stats_.SetEncodedSize(0);
  Second(1280);
  Second(3840);
  auto bucket = stats_.GetStatus(1);
  EXPECT_EQ(bucket->GetUint32Status(id, 10001), 48000u);
  EXPECT_EQ(bucket->GetUint32Status(id, 10002), 3u);
  EXPECT_EQ(bucket->GetUint32Status(id, 10011), 16384u);
  EXPECT_EQ(bucket->GetUint32Status(id, 10000), static_cast<unsigned>(PcmToDB(16384)));
  EXPECT_EQ(bucket->GetUint32Status(id, 10003), 30u);  // min(window, interval 1)
  EXPECT_EQ(bucket->GetUint32Status(id, 10004), 100u);
  EXPECT_TRUE(bucket->GetBoolStatus(id, 10404));
  EXPECT_TRUE(bucket->GetBoolStatus(id, 10409));
  EXPECT_FALSE(bucket->GetBoolStatus(id, 10408));
  EXPECT_TRUE(bucket->CheckStatusExist(id));
  EXPECT_EQ(bucket->GetUint64Status(id, 10007), 0u);
  EXPECT_EQ(bucket->GetUint32Status(id, 10017), 7u);
  EXPECT_EQ(bucket->GetUint32Status(id, 10018), 8u);
  EXPECT_EQ(stats_.GetStatus(30)->GetUint32Status(id, 10003), 20u);  // window of 10

  // An energy older than 4000 ms reads as 0.
  clock_.AdvanceMs(4001 - 2000);
  EXPECT_EQ(stats_.GetStatus(1)->GetUint32Status(id, 10011), 0u);
}

}  // namespace
}  // namespace zvmorvik::audio
