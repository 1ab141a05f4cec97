// QualityManager: priorities, presets, explicit settings and their checks,
// the volume type the device receives and its key-point report.
#include "audio/engine/quality_manager.h"

#include <gtest/gtest.h>

#include "../codec/codec_test_util.h"
#include "audio_engine_test_util.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik::audio::test {
namespace {

// Pairs a QualityManager with a recording device, so a test sees both the stored settings and the
// volume type that was pushed out.
class QualityManagerTest : public ::testing::Test {
 protected:
  QualityManagerTest() : quality([this] { return &device; }) {}
  // The report module is a singleton, so values reported by an earlier test would otherwise still
  // be there.
  void SetUp() override { ZVCKeyPointReportModule::getInstance()->clearForTesting(); }
  uint64_t ReportedVolumeType() {
    auto fields = ZVCKeyPointReportModule::getInstance()->fieldsForTesting();
    auto it = fields.localQuality.find({40033, KivoStreamTypeAudio});
    // 99 stands for a volume type that was not reported.
    return it == fields.localQuality.end() ? 99 : it->second;
  }

  // Declared before the manager so that it is built first and destroyed last; the manager's getter
  // hands out its address.
  RecordingDevice device;
  QualityManager quality;
};

TEST_F(QualityManagerTest, DefaultsAndPresets) {
  // Before any call the settings equal those of the default preset in the table below.
  AudioEncoderConfig c = quality.GetAudioEncoderConfig();
  EXPECT_EQ(c.min_bitrate.value, 40960u);
  EXPECT_EQ(c.bitrate.value, 51200u);
  EXPECT_EQ(c.sample_rate.value, 48000u);
  EXPECT_EQ(c.channels.value, 1u);
  EXPECT_EQ(c.encode_mode.value, 0);

  struct Case {
    AudioQualityType type;
    uint32_t rate, channels, bitrate, min_bitrate;
    int volume_type;
  };
  const Case cases[] = {
      {kAudioQualitySpeech, 16000, 1, 16384, 16384, kAudioDeviceSystemVolumeTypeVOIP},
      {kAudioQualityMusic, 48000, 2, 131072, 65536, kAudioDeviceSystemVolumeTypeMedia},
      {kAudioQualityDefault, 48000, 1, 51200, 40960, kAudioDeviceSystemVolumeTypeAuto},
  };
  // The presets all come at the same priority and still replace each other: an equal priority is
  // enough to overwrite.
  for (const Case& k : cases) {
    quality.SetQuality(k.type, kAudioQualityPriorityPreset);
    c = quality.GetAudioEncoderConfig();
    EXPECT_EQ(c.sample_rate.value, k.rate) << k.type;
    EXPECT_EQ(c.channels.value, k.channels) << k.type;
    EXPECT_EQ(c.bitrate.value, k.bitrate) << k.type;
    EXPECT_EQ(c.min_bitrate.value, k.min_bitrate) << k.type;
    EXPECT_EQ(device.volume_type.load(), k.volume_type) << k.type;
    EXPECT_EQ(ReportedVolumeType(), static_cast<uint64_t>(k.volume_type)) << k.type;
  }
  quality.SetQuality(7, kAudioQualityPriorityPreset);  // unknown: nothing
  // 48000 is what the default preset, last in the table, left behind.
  EXPECT_EQ(quality.GetEncoderSampleRate(), 48000u);
}

TEST_F(QualityManagerTest, HigherPriorityWins) {
  quality.SetQuality(48000, 2, -1, 0, -1, kAudioQualityPriorityServer);
  // A marker: had the refused preset reached the device, it would have replaced this -1.
  device.volume_type = -1;
  quality.SetQuality(kAudioQualitySpeech, kAudioQualityPriorityPreset);
  EXPECT_EQ(quality.GetEncoderSampleRate(), 48000u);
  EXPECT_EQ(quality.GetEncoderChannels(), 2u);
  EXPECT_EQ(device.volume_type.load(), -1);  // refused: nothing applied
  // Changing only the channels at a permitted priority recomputes both bitrates.
  quality.SetEncoderConfig(0, 1, kAudioQualityPriorityServer);
  EXPECT_EQ(quality.GetAudioEncoderConfig().bitrate.value, 51200u);
  EXPECT_EQ(quality.GetAudioEncoderConfig().min_bitrate.value, 40960u);
}

TEST_F(QualityManagerTest, ExplicitSettingsAreCheckedAndLogged) {
  kivo::test::CodecLogCapture log;
  struct Case {
    int bitrate_kbps;
    uint32_t stored;
    const char* warning;  // null: none
  };
  // Bitrates arrive in kbps and are stored times 1024: 64 becomes 65536. Values out of range are
  // clamped, not dropped: 600 becomes 512 * 1024 and 0 becomes 1 * 1024, each with a warning.
  const Case cases[] = {
      {600, 524288, "setAudioQuality with invalid bit rate 600"},
      {0, 1024, "setAudioQuality with invalid bit rate 0"},
      {64, 65536, nullptr},
  };
  for (const Case& k : cases) {
    // The counts below are per case, so lines from the previous one must go.
    log.Clear();
    quality.SetQuality(0, 0, k.bitrate_kbps, 0, -1, kAudioQualityPriorityExplicit);
    const AudioEncoderConfig c = quality.GetAudioEncoderConfig();
    EXPECT_EQ(c.bitrate.value, k.stored);
    EXPECT_EQ(c.min_bitrate.value, k.stored);  // the minimum follows
    EXPECT_EQ(c.min_bitrate.priority, kAudioQualityPriorityExplicit);
    EXPECT_EQ(log.Find("invalid bit rate").size(), k.warning ? 1u : 0u);
    if (k.warning) {
      EXPECT_EQ(log.Find(k.warning).size(), 1u);
    }
  }
  quality.SetQuality(0, 0, -1, 0, -1, kAudioQualityPriorityExplicit);  // -1: unchanged
  // Still the 64 kbps of the last case.
  EXPECT_EQ(quality.GetAudioEncoderConfig().bitrate.value, 65536u);

  log.Clear();
  // Unlike the bitrate, these four fields are not clamped. Each bad value gets its own warning,
  // and the checks below show the rate and channels keeping their old values.
  quality.SetQuality(44100, 3, -1, 5, 7, kAudioQualityPriorityExplicit);
  EXPECT_EQ(log.Find("setAudioQuality with invalid sampleRate 44100").size(), 1u);
  EXPECT_EQ(log.Find("setAudioQuality with invalid channels 3").size(), 1u);
  EXPECT_EQ(log.Find("setAudioQuality with invalid encode mode 5").size(), 1u);
  EXPECT_EQ(log.Find("setAudioQuality with invalid system volume type 7").size(), 1u);
  EXPECT_EQ(quality.GetEncoderSampleRate(), 48000u);
  EXPECT_EQ(quality.GetEncoderChannels(), 1u);
}

TEST_F(QualityManagerTest, EffectiveVolumeType) {
  quality.SetSystemVolumeType(kAudioDeviceSystemVolumeTypeVOIP);
  EXPECT_EQ(device.volume_type.load(), kAudioDeviceSystemVolumeTypeVOIP);
  // Custom capture forces the media type over the requested VOIP type and is applied at once;
  // switching it off brings VOIP back.
  quality.SetIsCustomCaptureEnabled(true);
  EXPECT_EQ(device.volume_type.load(), kAudioDeviceSystemVolumeTypeMedia);
  EXPECT_EQ(ReportedVolumeType(), static_cast<uint64_t>(kAudioDeviceSystemVolumeTypeMedia));
  quality.SetIsCustomCaptureEnabled(false);
  quality.EnableLowLatencyMode(true);  // applies at the next application
  EXPECT_EQ(device.volume_type.load(), kAudioDeviceSystemVolumeTypeVOIP);
  quality.SetSystemVolumeType(kAudioDeviceSystemVolumeTypeAuto);
  // In low latency mode the automatic type resolves to media.
  EXPECT_EQ(device.volume_type.load(), kAudioDeviceSystemVolumeTypeMedia);
  // An explicit setting holds the type against the application setter.
  quality.EnableLowLatencyMode(false);
  quality.SetQuality(0, 0, -1, 0, kAudioDeviceSystemVolumeTypeVOIP, kAudioQualityPriorityExplicit);
  quality.SetSystemVolumeType(kAudioDeviceSystemVolumeTypeMedia);
  EXPECT_EQ(device.volume_type.load(), kAudioDeviceSystemVolumeTypeVOIP);
  // Reset drops the explicit hold and pushes the automatic type to the device without a further
  // call.
  quality.Reset();
  EXPECT_EQ(device.volume_type.load(), kAudioDeviceSystemVolumeTypeAuto);
}

TEST_F(QualityManagerTest, EncoderRateRefusesRatesTheHeaderCannotLabel) {
  // A refused rate leaves the default of 48000 untouched instead of moving to the nearest accepted
  // one.
  for (uint32_t rate : {44100u, 24000u, 22050u}) {
    quality.SetEncoderSampleRate(rate);
    EXPECT_EQ(quality.GetEncoderSampleRate(), 48000u) << rate;
  }
  quality.SetEncoderSampleRate(32000);
  EXPECT_EQ(quality.GetEncoderSampleRate(), 32000u);
  quality.SetEncoderChannels(2);
  EXPECT_EQ(quality.GetEncoderChannels(), 2u);
  // The setter takes no priority and records the preset one, so a value set at server priority
  // would win over it.
  EXPECT_EQ(quality.GetAudioEncoderConfig().channels.priority, kAudioQualityPriorityPreset);
}

}  // namespace
}  // namespace zvmorvik::audio::test
