// Voice-activity detector: entry-point rules, hand-computed model pieces and
// decisions on silence, tone and noise.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audio/jitter/post_decode_vad.h"
#include "audio/jitter/vad_core.h"
#include "support/test_signals.h"

namespace zvmorvik {
namespace {

struct VadDeleter {
  void operator()(WebRtcVadInst* v) const { WebRtcVad_Free(v); }
};
using VadPtr = std::unique_ptr<WebRtcVadInst, VadDeleter>;

VadPtr NewVad() {
  VadPtr vad(WebRtcVad_Create());
  EXPECT_EQ(WebRtcVad_Init(vad.get()), 0);
  return vad;
}

std::vector<int16_t> Tone(int fs, size_t n, double amplitude, size_t offset = 0) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i + offset) / fs;
    // A voiced-like sound: 200 Hz fundamental with harmonics.
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 200 * h * t) / h;
    x[i] = static_cast<int16_t>(std::lround(amplitude * v / 2.7));
  }
  return x;
}

TEST(Vad, EntryPointRules) {
  VadPtr raw(WebRtcVad_Create());
  EXPECT_EQ(WebRtcVad_set_mode(raw.get(), 0), -1);  // before Init
  std::vector<int16_t> frame(480, 0);
  EXPECT_EQ(WebRtcVad_Process(raw.get(), 16000, frame.data(), 480), -1);  // not initialised
  EXPECT_EQ(WebRtcVad_Init(raw.get()), 0);
  EXPECT_EQ(WebRtcVad_set_mode(raw.get(), 4), -1);
  EXPECT_EQ(WebRtcVad_set_mode(raw.get(), -1), -1);
  EXPECT_EQ(WebRtcVad_set_mode(raw.get(), 3), 0);
  EXPECT_EQ(WebRtcVad_set_mode(nullptr, 0), -1);
  const int r = WebRtcVad_Process(raw.get(), 16000, frame.data(), 480);
  EXPECT_TRUE(r == 0 || r == 1);
  EXPECT_EQ(WebRtcVad_Process(raw.get(), 16000, frame.data(), 400), -1);
  EXPECT_EQ(WebRtcVad_Process(raw.get(), 44100, frame.data(), 441), -1);
  EXPECT_EQ(WebRtcVad_Process(raw.get(), 16000, nullptr, 160), -1);
  EXPECT_EQ(WebRtcVad_Process(nullptr, 16000, frame.data(), 160), -1);
  EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(48000, 1440), 0);
  EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(8000, 80), 0);
  EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(8000, 100), -1);
  EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(32000, 640), 0);
}

TEST(Vad, GaussianProbabilityFixtures) {
  int16_t delta = -1;
  // x = mean, std = 1.0: 1 / std = 1024 (Q10), exp(0) = 1024 (Q10).
  EXPECT_EQ(WebRtcVad_GaussianProbability(1000, 8000, 128, &delta), 1048576);
  EXPECT_EQ(delta, 0);
  // One deviation away: delta 1.0 (Q11), exponent 0.5 (Q10); exp2 of
  // -(5909 * 512 >> 12) = -738 gives (1024 | 286) >> 1 = 655.
  EXPECT_EQ(WebRtcVad_GaussianProbability(1016, 8000, 128, &delta), 1024 * 655);
  EXPECT_EQ(delta, 2048);
  // Far away: probability 0.
  EXPECT_EQ(WebRtcVad_GaussianProbability(3000, 8000, 128, &delta), 0);
}

TEST(Vad, FindMinimumTracksAndSmooths) {
  VadInstT self{};
  ASSERT_EQ(WebRtcVad_InitCore(&self), 0);
  // Before the first frame: median 1600, smoothed stays 1600.
  EXPECT_EQ(WebRtcVad_FindMinimum(&self, 500, 0), 1600);
  EXPECT_EQ(self.low_value_vector[0], 500);
  EXPECT_EQ(self.index_vector[0], 1);
  self.frame_counter = 1;
  // Smallest value 400 < 1600: (6554 * 1600 + 26214 * 400 + 16384) >> 15.
  EXPECT_EQ(WebRtcVad_FindMinimum(&self, 400, 0), 640);
  EXPECT_EQ(self.low_value_vector[0], 400);
  EXPECT_EQ(self.low_value_vector[1], 500);
  EXPECT_EQ(self.index_vector[1], 2);
  // A value is dropped once it is 100 calls old.
  VadInstT aged{};
  WebRtcVad_InitCore(&aged);
  WebRtcVad_FindMinimum(&aged, 100, 2);  // age 1
  for (int i = 0; i < 99; ++i) WebRtcVad_FindMinimum(&aged, 6000, 2);  // age 100
  EXPECT_EQ(aged.low_value_vector[32], 100);
  EXPECT_EQ(aged.index_vector[32], 100);
  WebRtcVad_FindMinimum(&aged, 6000, 2);
  EXPECT_EQ(aged.low_value_vector[32], 6000);
  // The freed slot at the end (10000, age 101) took the new 6000 at once.
  EXPECT_EQ(aged.low_value_vector[47], 6000);
  EXPECT_EQ(aged.index_vector[47], 1);
}

TEST(Vad, SilenceToneAndHangOver) {
  VadPtr vad = NewVad();
  const std::vector<int16_t> silence(240, 0);
  EXPECT_EQ(WebRtcVad_CalcVad8khz(vad.get(), silence.data(), 240), 0);
  // A loud voiced sound is speech.
  int speech_frames = 0;
  for (int f = 0; f < 10; ++f) {
    const auto tone = Tone(8000, 240, 12000, static_cast<size_t>(f) * 240);
    if (WebRtcVad_CalcVad8khz(vad.get(), tone.data(), 240) == 1) ++speech_frames;
  }
  EXPECT_GE(speech_frames, 8);
  // Digital silence after more than 6 speech frames: 2 + hang-over (mode 0,
  // 30 ms: 5) counting down, then 0.
  // The first silent frame may still carry the filters' ring-out.
  int first = WebRtcVad_CalcVad8khz(vad.get(), silence.data(), 240);
  if (first == 1) first = WebRtcVad_CalcVad8khz(vad.get(), silence.data(), 240);
  EXPECT_EQ(first, 7);
  const int expected[] = {6, 5, 4, 3, 0, 0};
  for (int e : expected) EXPECT_EQ(WebRtcVad_CalcVad8khz(vad.get(), silence.data(), 240), e);
}

TEST(Vad, StationaryNoiseBecomesNoise) {
  VadPtr vad = NewVad();
  ASSERT_EQ(WebRtcVad_set_mode(vad.get(), 2), 0);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 300);
  int last = -1;
  int noise_frames = 0;
  for (int f = 0; f < 200; ++f) {
    std::vector<int16_t> frame(160);
    for (auto& s : frame) s = static_cast<int16_t>(std::lround(noise(rng)));
    last = WebRtcVad_Process(vad.get(), 16000, frame.data(), 160);
    if (f >= 100 && last == 0) ++noise_frames;
  }
  // Once the noise model has adapted, (nearly) every frame is noise.
  EXPECT_GE(noise_frames, 90);
}

TEST(Vad, EveryRateDetectsTheTone) {
  for (int fs : {8000, 16000, 32000, 48000}) {
    VadPtr vad = NewVad();
    const size_t n = static_cast<size_t>(fs / 100);
    int speech = 0;
    for (int f = 0; f < 10; ++f) {
      const auto tone = Tone(fs, n, 12000, static_cast<size_t>(f) * n);
      speech += WebRtcVad_Process(vad.get(), fs, tone.data(), n);
    }
    EXPECT_GE(speech, 8) << fs;
  }
}

TEST(PostDecodeVad, RunsOnlyForNarrowAndWideBand) {
  PostDecodeVad vad;
  vad.Enable();
  EXPECT_TRUE(vad.enabled());
  EXPECT_TRUE(vad.running());
  std::vector<int16_t> silence(960, 0);
  vad.Update(silence.data(), 480, kSpeech, false, 16000);
  EXPECT_FALSE(vad.active_speech());
  auto tone = Tone(16000, 960, 12000);
  for (int i = 0; i < 3; ++i) vad.Update(tone.data(), 960, kSpeech, false, 16000);  // 30 + 30 ms blocks
  EXPECT_TRUE(vad.active_speech());
  vad.Update(silence.data(), 960, kSpeech, false, 48000);
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
}

TEST(PostDecodeVad, ComfortNoiseStopsUntilThreeThousandCalls) {
  PostDecodeVad vad;
  vad.Enable();
  std::vector<int16_t> silence(160, 0);
  vad.Update(silence.data(), 160, kComfortNoise, false, 16000);
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
  for (int i = 0; i < 2999; ++i) vad.Update(silence.data(), 160, kSpeech, false, 16000);
  EXPECT_FALSE(vad.running());
  vad.Update(silence.data(), 160, kSpeech, false, 16000);
  EXPECT_TRUE(vad.running());
  EXPECT_FALSE(vad.active_speech());
  vad.Disable();
  EXPECT_FALSE(vad.running());
  vad.Update(silence.data(), 160, kSpeech, true, 16000);  // disabled: nothing changes
  EXPECT_FALSE(vad.active_speech());
}

// After the 3000-call auto re-enable the detector must keep its state from
// call to call: background noise is learnt again and reads as non-speech,
// while speech still reads as speech.
TEST(PostDecodeVad, LearnsNoiseAgainAfterTheAutoReEnable) {
  constexpr int kFs = 16000;
  constexpr size_t kFrame = 160;  // 10 ms
  // Background noise near -49 dBFS, then speech.
  const auto noise = kivo::test::MakeNoise(kFs, 40.0, -49.0, 7);
  const auto speech = kivo::test::LoadSpeech(kFs);
  size_t noise_pos = 0;
  auto noise_frame = [&] {
    std::vector<int16_t> x(noise.begin() + static_cast<long>(noise_pos),
                           noise.begin() + static_cast<long>(noise_pos + kFrame));
    noise_pos += kFrame;
    return x;
  };
  PostDecodeVad vad;
  vad.Enable();
  auto frame = noise_frame();
  vad.Update(frame.data(), kFrame, kComfortNoise, false, kFs);
  ASSERT_FALSE(vad.running());
  for (int i = 0; i < 3000; ++i) {
    frame = noise_frame();
    vad.Update(frame.data(), kFrame, kSpeech, false, kFs);
  }
  ASSERT_TRUE(vad.running());
  // Three seconds of noise to learn from, then the verdicts of the next
  // two (a detector re-initialised on every call flags every frame).
  for (int i = 0; i < 300; ++i) {
    frame = noise_frame();
    vad.Update(frame.data(), kFrame, kSpeech, false, kFs);
  }
  int noise_as_speech = 0;
  for (int i = 0; i < 200; ++i) {
    frame = noise_frame();
    vad.Update(frame.data(), kFrame, kSpeech, false, kFs);
    noise_as_speech += vad.active_speech() ? 1 : 0;
  }
  EXPECT_LE(noise_as_speech, 10);
  // Voiced parts of the speech (frames above -30 dBFS) read as speech.
  int loud = 0;
  int loud_as_speech = 0;
  for (size_t pos = 0; pos + kFrame <= speech.size(); pos += kFrame) {
    std::vector<int16_t> x(speech.begin() + static_cast<long>(pos), speech.begin() + static_cast<long>(pos + kFrame));
    const bool is_loud = kivo::test::RmsDbfs(x) > -30.0;
    vad.Update(x.data(), kFrame, kSpeech, false, kFs);
    loud += is_loud ? 1 : 0;
    loud_as_speech += is_loud && vad.active_speech() ? 1 : 0;
  }
  ASSERT_GT(loud, 100);
  EXPECT_GT(loud_as_speech, loud * 9 / 10);
}

}  // namespace
}  // namespace zvmorvik
