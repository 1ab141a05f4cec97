#include "audio/engine/zvc_volume_level_s16.h"

#include <gtest/gtest.h>

#include <vector>

namespace zvmorvik::audio {
namespace {

TEST(MaxAbsValueTest, CountsMinusFullScaleAsTheCap) {
  const int16_t min[] = {-32768};
  EXPECT_EQ(zvg_max_abs_value_s16(min, 1), 32767u);
  EXPECT_EQ(zvg_max_abs_value_s16(min, 0), 0u);
  EXPECT_EQ(zvg_max_abs_value_s16(nullptr, 4), 0u);
  std::vector<int16_t> v(21, 3);  // longer than one vector lane group, odd tail
  v[19] = -1234;
  EXPECT_EQ(zvg_max_abs_value_s16(v.data(), v.size()), 1234u);
}

TEST(ZVCVolumeLevelS16Test, PeakToLevelTable) {
  const struct {
    int16_t peak;
    int level;
  } cases[] = {{32767, 100}, {5000, 45}, {1000, 10}, {999, 9}, {0, 0}, {-32768, 100}, {6000, 50}, {22000, 90}};
  for (const auto& c : cases) {
    ZVCVolumeLevelS16 meter;
    meter.SetCalParams(48000, 1);
    std::vector<int16_t> period(2880, 0);
    period[100] = c.peak;
    EXPECT_EQ(meter.CalculateLevel(period.data(), 2880), c.level) << c.peak;
    EXPECT_EQ(meter.GetVolumeLevel(), c.level);
    EXPECT_EQ(meter.GetVolumeLevel(), 0);
  }
}

TEST(ZVCVolumeLevelS16Test, OnlyTheCallCompletingThePeriodReturnsALevel) {
  ZVCVolumeLevelS16 meter;
  meter.SetCalParams(48000, 1);
  std::vector<int16_t> block(960, 5000);
  EXPECT_EQ(meter.CalculateLevel(block.data(), 960), 0);
  EXPECT_EQ(meter.CalculateLevel(block.data(), 960), 0);
  EXPECT_EQ(meter.CalculateLevel(block.data(), 960), 45);  // 2880 samples
  EXPECT_EQ(meter.CalculateLevel(block.data(), 960), 0);
  // The peak decays to a quarter per period: a quiet period after a loud
  // one still reports the decayed peak.
  std::vector<int16_t> quiet(2880, 0);
  ZVCVolumeLevelS16 decay;
  decay.SetCalParams(48000, 1);
  std::vector<int16_t> loud(2880, 32767);
  EXPECT_EQ(decay.CalculateLevel(loud.data(), 2880), 100);
  EXPECT_EQ(decay.CalculateLevel(quiet.data(), 2880), 55);  // peak 8191
  EXPECT_EQ(decay.GetVolumeLevel(), 100);
}

TEST(ZVCVolumeLevelS16Test, TwoSecondPeakChangesOnlyAfterAFullWindow) {
  ZVCVolumeLevelS16 meter;
  meter.SetCalParams(48000, 1);
  std::vector<int16_t> loud(4800, 20000);
  std::vector<int16_t> soft(4800, 300);
  for (int i = 0; i < 20; ++i) meter.CalculateLevel(loud.data(), 4800);  // 96000 samples
  EXPECT_EQ(meter.GetMaxEnergyPer2Seconds(), 20000);
  for (int i = 0; i < 19; ++i) meter.CalculateLevel(soft.data(), 4800);
  EXPECT_EQ(meter.GetMaxEnergyPer2Seconds(), 20000);  // window not complete yet
  meter.CalculateLevel(soft.data(), 4800);
  EXPECT_EQ(meter.GetMaxEnergyPer2Seconds(), 300);
}

TEST(ZVCVolumeLevelS16Test, NewFormatRestartsTheMeter) {
  ZVCVolumeLevelS16 meter;
  std::vector<int16_t> loud(1440, 32767);
  // Before any format is set the period is 0: every call gives a level.
  EXPECT_EQ(meter.CalculateLevel(48000, 1, loud.data(), 2880), 100);
  // 16 kHz stereo: period 1920 samples; the first call restarts the meter,
  // dropping the stored peak, so a quiet period reports a low level.
  std::vector<int16_t> quiet(1920, 100);
  EXPECT_EQ(meter.CalculateLevel(16000, 2, quiet.data(), 3840), 1);
  EXPECT_EQ(meter.GetVolumeLevel(), 1);
  EXPECT_EQ(meter.CalculateLevel(nullptr, 10), 0);
}

}  // namespace
}  // namespace zvmorvik::audio
