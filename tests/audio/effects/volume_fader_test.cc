/*
 * Checks a fade-in that scales audio frames in place along a quadratic curve over 200 ms. The
 * fader keeps the milliseconds faded so far, takes a frame's gain from that count and then adds
 * the frame's duration, so results depend on the frames sent before. Frames in a format it cannot
 * handle leave both the samples and the count alone.
 */
#include "audio/effects/volume_fader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {
namespace {

// The sample count covers all channels, so 960 samples in stereo at 48 kHz last 10 ms.
AudioFrame Frame16(int samples, int16_t value, uint32_t rate = 48000, uint32_t channels = 1) {
  AudioFrame frame(samples * 2);
  auto* p = reinterpret_cast<int16_t*>(frame.data);
  for (int i = 0; i < samples; ++i) p[i] = value;
  frame.length = samples * 2;
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits_per_sample = 16;
  return frame;
}

TEST(VolumeFaderTest, SixteenBitGainsRiseQuadraticallyOverTwoHundredMs) {
  VolumeFader fader;
  // (k × 10 / 200)^2 × 1000 in single precision, truncated toward zero.
  const int16_t expected[] = {0, 2, 10, 22, 40, 62, 90, 122, 160, 202, 250,
                              302, 360, 422, 489, 562, 640, 722, 809, 902};
  for (int k = 0; k < 20; ++k) {
    AudioFrame frame = Frame16(480, 1000);
    fader.FadeIn(frame);
    // The gain comes from the time before this frame, so the first frame is silent. At k = 1 it is
    // 0.05² = 0.0025, and 2.5 is stored as 2.
    EXPECT_EQ(reinterpret_cast<int16_t*>(frame.data)[0], expected[k]) << k;
    EXPECT_FLOAT_EQ(fader.faded_ms(), 10.0f * (k + 1));
  }
  AudioFrame frame21 = Frame16(480, 1000);
  fader.FadeIn(frame21);
  EXPECT_EQ(reinterpret_cast<int16_t*>(frame21.data)[479], 1000);
  // The count stops at 200 ms, and later frames pass at full level.
  EXPECT_FLOAT_EQ(fader.faded_ms(), 200.0f);
}

TEST(VolumeFaderTest, NegativeSamplesTruncateTowardZeroAndStereoCountsDuration) {
  VolumeFader fader;
  AudioFrame first = Frame16(960, -1000, 48000, 2);
  fader.FadeIn(first);
  EXPECT_FLOAT_EQ(fader.faded_ms(), 10.0f);
  AudioFrame second = Frame16(960, -1000, 48000, 2);
  fader.FadeIn(second);
  // -2.5 becomes -2, where rounding down would give -3. Had the first frame counted as 20 ms, the
  // value would be -10.
  EXPECT_EQ(reinterpret_cast<int16_t*>(second.data)[5], -2);
}

TEST(VolumeFaderTest, FloatFramesGetTheSameGain) {
  VolumeFader fader;
  for (int k = 0; k < 3; ++k) {
    AudioFrame frame(480 * 4);
    auto* p = reinterpret_cast<float*>(frame.data);
    for (int i = 0; i < 480; ++i) p[i] = 0.5f;
    frame.length = 480 * 4;
    frame.sample_rate = 48000;
    frame.channels = 1;
    frame.bits_per_sample = 32;
    fader.FadeIn(frame);
    // One gain holds for the whole frame, so sample 100 is scaled like the first: 0.5 × 0.01 =
    // 0.005 at k = 2.
    const float g = (10.0f * k / 200.0f) * (10.0f * k / 200.0f);
    EXPECT_FLOAT_EQ(p[100], 0.5f * g) << k;
  }
  EXPECT_FLOAT_EQ(fader.faded_ms(), 30.0f);
}

TEST(VolumeFaderTest, FramesItCannotHandlePassAndCountNothing) {
  VolumeFader fader;
  AudioFrame bits24 = Frame16(480, 1000);
  bits24.bits_per_sample = 24;
  AudioFrame no_rate = Frame16(480, 1000, 0);
  AudioFrame no_channels = Frame16(480, 1000, 48000, 0);
  AudioFrame no_data;
  no_data.sample_rate = 48000;
  no_data.channels = 1;
  no_data.bits_per_sample = 16;
  // Claims 960 bytes without having a buffer, so the length alone must not lead to a read.
  no_data.length = 960;
  for (AudioFrame* f : {&bits24, &no_rate, &no_channels, &no_data}) fader.FadeIn(*f);
  // At 0 ms the gain is 0, so a frame handled by mistake would read 0 here instead of 1000.
  EXPECT_EQ(reinterpret_cast<int16_t*>(bits24.data)[0], 1000);
  EXPECT_EQ(reinterpret_cast<int16_t*>(no_rate.data)[0], 1000);
  EXPECT_FLOAT_EQ(fader.faded_ms(), 0.0f);
}

}  // namespace
}  // namespace zvmorvik::audio
