/*
 * Checks the volume control in its two stages: a linear 16.16 gain, then a digital boost with
 * level compression for settings above 100. The tests send frames through
 * VolumeController::Process and compare the samples with values worked out by hand, or read the
 * envelope, target and smoothed gain from its digital processor. That state carries over from
 * frame to frame, so the tests of settling and recovery depend on the order of their calls. It
 * starts afresh when the sample rate changes. The last test drives the digital processor directly.
 */
#include "audio/effects/volume_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/effects/volume_digital_processor.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {
namespace {

// A frame that owns a copy of `samples`, described as 16-bit PCM.
AudioFrame MakeFrame(const std::vector<int16_t>& samples, uint32_t rate, uint32_t channels) {
  AudioFrame frame(static_cast<int>(samples.size() * 2));
  std::memcpy(frame.data, samples.data(), samples.size() * 2);
  frame.length = static_cast<int>(samples.size() * 2);
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits_per_sample = 16;
  return frame;
}

std::vector<int16_t> Samples(const AudioFrame& frame) {
  const auto* p = reinterpret_cast<const int16_t*>(frame.data);
  return std::vector<int16_t>(p, p + frame.length / 2);
}

// Passing the running sample count as start keeps the phase continuous from one block to the next.
std::vector<int16_t> Sine(int count, double amplitude, double freq, int rate, int start = 0) {
  std::vector<int16_t> out(count);
  for (int i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * (start + i) / rate)));
  }
  return out;
}

TEST(VolumeControllerTest, ClampsAndStoresGain) {
  struct Case {
    int set;
    int stored;
    uint32_t gain;
  } cases[] = {{-5, 0, 0}, {0, 0, 0}, {50, 50, 32768}, {100, 100, 65536}, {150, 150, 98304}, {200, 150, 98304}};
  for (const auto& c : cases) {
    VolumeController vc;
    vc.SetIntVolume(c.set);
    EXPECT_EQ(vc.GetIntVolume(), c.stored) << c.set;
    EXPECT_EQ(vc.GetGainQ16(), c.gain) << c.set;
  }
  VolumeController vc;
  EXPECT_EQ(vc.GetIntVolume(), 100);
  vc.SetIntVolume(30);
  vc.Reset();
  EXPECT_EQ(vc.GetIntVolume(), 100);
  EXPECT_FLOAT_EQ(VolumeController::GetLinearVolume(100), 65536.0f);
  EXPECT_FLOAT_EQ(VolumeController::GetLinearVolume(50), 32768.0f);
}

TEST(VolumeControllerTest, UnityIsBitExactAndHalfHalves) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dist(-32768, 32767);
  std::vector<int16_t> in(960);
  for (auto& s : in) s = static_cast<int16_t>(dist(rng));
  // The extremes are set by hand, since random values need not include them.
  in[0] = -32768;
  in[1] = 32767;

  VolumeController unity;
  AudioFrame a = MakeFrame(in, 48000, 1);
  unity.Process(&a);
  EXPECT_EQ(Samples(a), in);

  VolumeController half;
  half.SetIntVolume(50);
  AudioFrame b = MakeFrame(in, 48000, 1);
  half.Process(&b);
  auto out = Samples(b);
  // The shift rounds down, not toward zero: -3 becomes -2, where a division by 2 would give -1.
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i] >> 1) << i;
  // An attenuating volume leaves the digital stage without set-up.
  EXPECT_FALSE(half.digital_processor().set_up());
}

TEST(VolumeControllerTest, QuietSignalAt101IsLinearThenOneDecibel) {
  VolumeController vc;
  vc.SetIntVolume(101);
  // Peak 5000 is about -16 dBFS: below the compressor's knee.
  auto in = Sine(480, 5000, 440, 48000);
  AudioFrame frame = MakeFrame(in, 48000, 1);
  vc.Process(&frame);
  // The digital stage adds 1 dB at 101, a factor of about 1.122. The tests at 150 use 51/40 as the
  // exponent, which is 25.5 dB.
  const float factor = std::pow(10.0f, 2.0f / 40.0f);
  auto out = Samples(frame);
  for (size_t i = 0; i < in.size(); ++i) {
    const int64_t linear = (int64_t{in[i]} * 66191) >> 16;  // 16.16 gain of 1.01 (floor)
    // The second stage works on the already floored value and truncates toward zero. For 5000 the
    // linear stage gives 5049, and 5049 × 1.122 = 5665.08 is stored as 5665.
    const int16_t expected = static_cast<int16_t>(static_cast<int32_t>(static_cast<float>(linear) * factor));
    ASSERT_EQ(out[i], expected) << i;
  }
}

TEST(VolumeControllerTest, FullScaleSineAt150SettlesAtFullScaleWithoutWrapping) {
  VolumeController vc;
  vc.SetIntVolume(150);
  int start = 0;
  int16_t last_peak = 0;
  for (int block = 0; block < 20; ++block) {
    // 20 blocks of 10 ms in one unbroken sine give the smoothed gain time to settle.
    auto in = Sine(480, 32767, 1000, 48000, start);
    start += 480;
    AudioFrame frame = MakeFrame(in, 48000, 1);
    vc.Process(&frame);
    auto out = Samples(frame);
    int16_t peak = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      // No wrap: an output never has the opposite sign of its input.
      if (in[i] > 0) {
        // Unclamped, 32767 × 1.5 = 49150 would wrap to -16386 in 16 bits, which this sign check
        // catches.
        ASSERT_GE(out[i], 0) << block << ":" << i;
      }
      if (in[i] < 0) {
        ASSERT_LE(out[i], 0) << block << ":" << i;
      }
      peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(out[i])));
    }
    last_peak = peak;
  }
  // Only the last block counts, after the start-up. The lower bound makes sure the limiter does
  // not push the signal well below full scale.
  EXPECT_GE(last_peak, 32000);
  EXPECT_GT(vc.digital_processor().level_state().envelope_db,
            vc.digital_processor().dynamic_state().limit_level_db);
  EXPECT_NEAR(vc.digital_processor().dynamic_state().limit_level_db, 9.01f, 0.01f);
}

TEST(VolumeControllerTest, GainFallsWithinAboutOneMillisecondAndRecoversSlowly) {
  VolumeController vc;
  vc.SetIntVolume(150);
  // 1 ms of full-scale DC: the target gain drops to about -25.5 dB.
  AudioFrame loud = MakeFrame(std::vector<int16_t>(48, 32767), 48000, 1);
  vc.Process(&loud);
  const float target = vc.digital_processor().dynamic_state().last_target;
  const float gain = vc.digital_processor().dynamic_state().smoothed_gain;
  // The target brings the boosted peak back to full scale: 10^(-51/40) is about 0.053, or -25.5
  // dB.
  EXPECT_NEAR(target, 32768.0f / (32767.0f * std::pow(10.0f, 51.0f / 40.0f)), 0.002f);
  // Share of the way from unity to the target still left. With 5 % left, the gain is about 0.053 +
  // 0.05 × 0.947 = 0.10.
  EXPECT_NEAR((gain - target) / (1.0f - target), 0.05f, 0.01f);  // 95 % of the way in 1 ms

  // Quiet afterwards: still held down after 50 ms, back near unity later.
  auto run_quiet_ms = [&](int ms) {
    // Frames of 1 ms on the same controller, so a second call continues where the first one
    // stopped.
    for (int i = 0; i < ms; ++i) {
      AudioFrame quiet = MakeFrame(std::vector<int16_t>(48, 100), 48000, 1);
      vc.Process(&quiet);
    }
    return vc.digital_processor().dynamic_state().smoothed_gain;
  };
  EXPECT_LT(run_quiet_ms(50), 0.5f);
  // Measured 450 ms after the loud frame, as the 50 ms above count too.
  EXPECT_GT(run_quiet_ms(400), 0.9f);
}

TEST(VolumeControllerTest, FormatChangeRerunsSetUpBeforeTheFirstFrame) {
  VolumeController vc;
  vc.SetIntVolume(120);
  AudioFrame a = MakeFrame(Sine(960, 20000, 500, 48000), 48000, 1);
  vc.Process(&a);
  EXPECT_EQ(vc.digital_processor().init_count(), 1);
  EXPECT_EQ(vc.digital_processor().sample_rate(), 48000u);
  AudioFrame b = MakeFrame(Sine(960, 20000, 500, 48000), 48000, 1);
  vc.Process(&b);
  EXPECT_EQ(vc.digital_processor().init_count(), 1);

  AudioFrame c = MakeFrame(Sine(320, 100, 500, 16000), 16000, 1);
  vc.Process(&c);
  EXPECT_EQ(vc.digital_processor().init_count(), 2);
  EXPECT_EQ(vc.digital_processor().sample_rate(), 16000u);
  // The envelope restarted: it reflects the quiet 16 kHz frame alone.
  EXPECT_LT(vc.digital_processor().level_state().envelope_db, -30.0f);
}

TEST(VolumeControllerTest, StereoPairsShareOneGain) {
  VolumeController vc;
  vc.SetIntVolume(150);
  std::vector<int16_t> in(960);
  for (int i = 0; i < 480; ++i) {
    in[2 * i] = (i % 2) ? 32767 : -32768;  // loud left
    in[2 * i + 1] = 1000;                  // quiet right
  }
  AudioFrame frame = MakeFrame(in, 48000, 2);
  vc.Process(&frame);
  auto out = Samples(frame);
  // The left channel drives the gain; late in the frame the right one is
  // pulled down with it instead of being boosted by 25 dB.
  const int16_t boosted_right = static_cast<int16_t>(1500 * std::pow(10.0f, 51.0f / 40.0f));
  EXPECT_LT(out[959], boosted_right / 4);
  EXPECT_GT(out[959], 0);
}

TEST(VolumeControllerTest, FramesTheDigitalStageCannotHandleGetTheLinearStageOnly) {
  struct Case {
    uint32_t rate;
    uint32_t channels;
  } cases[] = {{0, 1}, {48000, 0}, {48000, 3}};
  std::vector<int16_t> in = {1000, -1000, 2000, -2000, 3000, -3000};
  for (const auto& c : cases) {
    VolumeController vc;
    vc.SetIntVolume(150);
    AudioFrame frame = MakeFrame(in, c.rate, c.channels);
    vc.Process(&frame);
    auto out = Samples(frame);
    // Even inputs make the factor 1.5 exact, so rounding plays no part, and the largest result,
    // 4500, is far from clipping.
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i] * 3 / 2) << c.rate << "/" << c.channels;
  }
  VolumeController vc;
  vc.SetIntVolume(150);
  // Null and a frame without samples have no result to compare: the calls only have to return.
  vc.Process(nullptr);
  AudioFrame empty;
  empty.sample_rate = 48000;
  empty.channels = 1;
  vc.Process(&empty);
}

TEST(VolumeDigitalProcessorTest, CurveSegmentsAndDbTable) {
  VolumeDigitalProcessor p;
  AudioFrame frame = MakeFrame(std::vector<int16_t>(10, 0), 48000, 1);
  // One silent frame is enough to trigger the set-up that fills the curve and time constants read
  // below.
  p.ApplyDigitalVolume(&frame, 1);
  const auto& s = p.dynamic_state();
  EXPECT_EQ(s.num_points, 2);
  EXPECT_FLOAT_EQ(s.gain_slope[0], 0.0f);
  EXPECT_FLOAT_EQ(s.gain_offset[0], 0.0f);
  EXPECT_NEAR(s.gain_slope[2], -0.667f, 0.001f);
  EXPECT_FLOAT_EQ(s.gain_offset[2], -3.0f);
  // The coefficient applies per sample, so after 48 samples, 1 ms at 48 kHz, 5 % of the distance
  // remains.
  EXPECT_NEAR(s.attack1, std::pow(0.05f, 1.0f / 48.0f), 1e-6f);
  EXPECT_NEAR(p.level_state().fall_db_per_sample, 80000.0f / (250.0f * 48000.0f), 1e-7f);

  const float* db = VolumeDigitalProcessor::DbShortTable();
  // The table holds 20 × log10(i / 32768). Index 0 is minus infinity, so code that uses an entry
  // must cope with that value.
  EXPECT_TRUE(std::isinf(db[0]) && db[0] < 0);
  EXPECT_FLOAT_EQ(db[32768], 0.0f);
  EXPECT_NEAR(db[16384], -6.0206f, 1e-4f);

  DynamicMonoChannelMemory no_rate;
  no_rate.num_points = 1;
  no_rate.x_db[0] = -10;
  no_rate.y_db[0] = -10;
  VolumeDigitalProcessor::DynamicCalcuAPI(&no_rate);
  // With no sample rate to derive them from, the coefficients fall back to 0.5.
  EXPECT_FLOAT_EQ(no_rate.attack1, 0.5f);
  EXPECT_FLOAT_EQ(no_rate.release2, 0.5f);
}

}  // namespace
}  // namespace zvmorvik::audio
