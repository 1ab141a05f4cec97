/*
 * Drives the reverb and its comb filter with impulses, noise, tones and speech, and checks echo
 * times, decay, channel separation and the limits put on settings. A record is filled with
 * settings, reset and calculated, then fed block by block, so echoes reach later blocks through
 * the histories it holds. Impulse tests read the echoes directly, while others compare two runs or
 * measure levels. Because the histories outlive a call, repeating a run on the same record needs a
 * reset first.
 */
#include "dsp/voice_changer_blocks/schroeder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;
constexpr int32_t kRate = 48000;

// Settings go in before the reset, which therefore has to leave them alone, and Calcu then derives
// delays and gains from them.
std::unique_ptr<ReverbState> NewReverb(int32_t mode, int32_t t_ms, float dry, float wet, int32_t channels = 1,
                                       int32_t rate = kRate, float ap1 = 2.3f, float ap2 = 1.2f) {
  auto r = std::make_unique<ReverbState>();
  r->dryGain = dry;
  r->wetGain = wet;
  r->allpassDelayMs[0] = ap1;
  r->allpassDelayMs[1] = ap2;
  r->reverbTimeMs = t_ms;
  r->combInputMode = mode;
  r->channels = channels;
  r->sampleRate = rate;
  MORVIK_ReverbReset_API(r.get());
  MORVIK_ReverbCalcu_API(r.get());
  return r;
}

// The frame size counts 16-bit values over all channels, so 1920 in stereo is 960 per channel. The
// last block may be shorter.
Pcm Reverberate(ReverbState* r, const Pcm& in, int32_t frame) {
  Pcm out(in.size(), 0);
  for (size_t done = 0; done < in.size(); done += static_cast<size_t>(frame)) {
    const int32_t m = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(frame), in.size() - done));
    MORVIK_ReverbRun_API(r, in.data() + done, m, out.data() + done);
  }
  return out;
}

Pcm Impulse(size_t n, int16_t a) {
  Pcm x(n, 0);
  x[0] = a;
  return x;
}

TEST(SchroederTest, CalcuDerivesDelaysAndGains) {
  auto r = NewReverb(0, 600, 0.0f, 0.4f, 1, kRate, 5.0f, 1.7f);
  // The delays are 30, 35, 40 and 45 ms at 48 samples per ms. A gain is 10^(−3 × delay / reverb
  // time): 30 ms of 600 ms gives 10^−0.15, and 5 ms more adds 0.025 to the exponent.
  const float delays[4] = {1440, 1680, 1920, 2160};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(r->combDelays[i], delays[i]);
    EXPECT_FLOAT_EQ(r->combGains[i], static_cast<float>(std::pow(10.0, -(0.15 + 0.025 * i))));
  }
  EXPECT_FLOAT_EQ(r->allpassDelays[0], 240.0f);
  // 1.7 ms × 48 = 81.6 samples, so the fraction is kept in the derived value.
  EXPECT_FLOAT_EQ(r->allpassDelays[1], 81.6f);
  EXPECT_FLOAT_EQ(r->allpassGains[0], 0.7f);
  EXPECT_FLOAT_EQ(r->allpassGains[1], 0.7f);
}

TEST(SchroederTest, CombsAnswerAtOnceInMode0AndAfterTheirDelayInMode1) {
  // These arguments are one more than the delay, so 1 means the current sample and 1441 means 1440
  // samples back.
  const int32_t dy[4] = {1441, 1681, 1921, 2161};
  const float g = 0.5f;
  for (int32_t mode : {0, 1}) {
    std::vector<float> sum(5000, 0.0f);
    for (int i = 0; i < 4; ++i) {
      std::vector<int16_t> xh(2160, 0);
      std::vector<float> yh(2160, 0.0f);
      const Pcm x = Impulse(5000, 1000);
      // Blocks of 1000 are shorter than the smallest delay, so the echoes have to come out of the
      // histories. The run stops at 5000, just before the third echo of the 1680 comb at 5040.
      for (int32_t done = 0; done < 5000; done += 1000) {
        float out[1000];
        ZUBOcomb_sindout(out, x.data() + done, 1000, yh.data(), xh.data(), mode == 0 ? 1 : dy[i], dy[i], g);
        for (int k = 0; k < 1000; ++k) sum[static_cast<size_t>(done + k)] += out[k];
      }
    }
    std::vector<std::pair<int, float>> nonzero;
    for (int t = 0; t < 5000; ++t) {
      if (sum[static_cast<size_t>(t)] != 0.0f) nonzero.emplace_back(t, sum[static_cast<size_t>(t)]);
    }
    if (mode == 0) {
      const std::vector<std::pair<int, float>> want = {{0, 4000},    {1440, 500}, {1680, 500}, {1920, 500},
                                                       {2160, 500},  {2880, 250}, {3360, 250}, {3840, 250},
                                                       {4320, 125 + 250}};  // 3 × 1440 = 2 × 2160
      EXPECT_EQ(nonzero, want);
    } else {
      const std::vector<std::pair<int, float>> want = {{1440, 1000}, {1680, 1000}, {1920, 1000}, {2160, 1000},
                                                       {2880, 500},  {3360, 500},  {3840, 500},  {4320, 250 + 500}};
      EXPECT_EQ(nonzero, want);
    }
  }
}

TEST(SchroederTest, WholeChainOnAnImpulse) {
  // Mode 0: four combs at once, through two all-passes (0.7 each), wet only.
  auto r0 = NewReverb(0, 1300, 0.0f, 1.0f);
  const Pcm out0 = Reverberate(r0.get(), Impulse(3000, 4000), 480);
  // Each all-pass lets 0.7 of its input through at once, so the first sample is 0.49 × 16000 =
  // 7840.
  EXPECT_NEAR(out0[0], 0.7 * 0.7 * 4 * 4000, 1.0);
  // Mode 1: nothing before the first comb delay.
  auto r1 = NewReverb(1, 1300, 0.0f, 1.0f);
  const Pcm out1 = Reverberate(r1.get(), Impulse(3000, 4000), 480);
  for (int t = 0; t < 1440; ++t) ASSERT_EQ(out1[static_cast<size_t>(t)], 0) << t;
  EXPECT_NE(out1[1440], 0);
}

TEST(SchroederTest, DecaysIn60DbOverTheReverbTime) {
  for (int32_t t_ms : {600, 1300}) {
    auto r = NewReverb(0, t_ms, 0.0f, 1.0f);
    const Pcm h = Reverberate(r.get(), Impulse(3 * kRate, 8000), 960);
    // Backward-integrated energy; slope between −5 and −25 dB.
    std::vector<double> edc(h.size());
    double acc = 0;
    // Summing from the end makes edc[i] the energy still to come after i, a curve that cannot
    // rise, so each level is crossed once.
    for (size_t i = h.size(); i-- > 0;) edc[i] = (acc += double(h[i]) * h[i]);
    size_t t5 = 0, t25 = 0;
    for (size_t i = 0; i < edc.size(); ++i) {
      const double db = 10 * std::log10(edc[i] / edc[0]);
      if (t5 == 0 && db <= -5) t5 = i;
      if (db <= -25) {
        t25 = i;
        break;
      }
    }
    ASSERT_GT(t25, t5);
    // The slope is measured over 20 dB, from −5 to −25, and multiplied by 3 to give the time for
    // 60 dB.
    const double rt60_ms = 3.0 * static_cast<double>(t25 - t5) / kRate * 1000.0;
    EXPECT_NEAR(rt60_ms / t_ms, 1.0, 0.15) << t_ms;
  }
}

TEST(SchroederTest, StaysStableAndRingsOut) {
  for (int32_t t_ms : {600, 0, -500}) {  // 0 and below are taken as 1 ms
    auto r = NewReverb(0, t_ms, 0.38f, 0.09f);
    for (float gain : r->combGains) EXPECT_LT(gain, 1.0f);
    Pcm in = kivo::test::MakeNoise(kRate, 2.0, -10.0);
    // Four seconds of silence follow the noise, and the check below looks at the last one, where
    // at most ±1 may remain.
    in.resize(in.size() + 4 * kRate, 0);
    const Pcm out = Reverberate(r.get(), in, 960);
    EXPECT_LT(kivo::test::PeakAbs(out.data() + out.size() - kRate, kRate), 2) << t_ms;
  }
}

TEST(SchroederTest, Mode2GivesDryPlusAllpassTailsAndVariableGainsAct) {
  auto r = NewReverb(2, 600, 1.0f, 1.0f);
  const Pcm speech = kivo::test::LoadSpeech(kRate);
  EXPECT_EQ(Reverberate(r.get(), speech, 960), speech);  // no combs, empty all-passes
  // With the same gains per sample, the variable form of mode 2 is mode 0.
  auto a = NewReverb(2, 600, 0.0f, 0.4f);
  auto b = NewReverb(0, 600, 0.0f, 0.4f);
  const std::vector<float> dry(960, 0.0f), wet(960, 0.4f);
  Pcm va(speech.size()), vb(speech.size());
  for (size_t done = 0; done + 960 <= speech.size(); done += 960) {
    MORVIK_ReverbRun_API_VR(a.get(), speech.data() + done, 960, va.data() + done, dry.data(), wet.data());
  }
  const Pcm mode0 = Reverberate(b.get(), speech, 960);
  // The variable-gain loop handles whole blocks of 960, so the comparison leaves out the
  // remainder.
  EXPECT_EQ(Pcm(va.begin(), va.begin() + 960 * (speech.size() / 960)),
            Pcm(mode0.begin(), mode0.begin() + 960 * (speech.size() / 960)));
  // Tails of mode 0 fade in mode 2 (the all-passes ring out, the combs stop).
  a->combInputMode = 2;
  Pcm silence(kRate, 0), tail(kRate);
  MORVIK_ReverbRun_API(a.get(), silence.data(), 960, tail.data());
  for (size_t done = 960; done < silence.size(); done += 960) {
    MORVIK_ReverbRun_API(a.get(), silence.data() + done, 960, tail.data() + done);
  }
  // Exact silence is required after 2000 samples. A comb tail at 600 ms would still be sounding,
  // so this shows that the combs no longer feed the output.
  EXPECT_EQ(kivo::test::PeakAbs(tail.data() + 2000, tail.size() - 2000), 0);
}

TEST(SchroederTest, StereoChannelsStayIndependent) {
  auto stereo = NewReverb(0, 1300, 0.38f, 0.09f, 2);
  auto mono = NewReverb(0, 1300, 0.38f, 0.09f, 1);
  const Pcm speech = kivo::test::LoadSpeech(kRate);
  Pcm left_only(2 * speech.size(), 0);
  for (size_t i = 0; i < speech.size(); ++i) left_only[2 * i] = speech[i];
  // 1920 interleaved values match the mono run's 960 per block, so both runs split the signal at
  // the same points.
  const Pcm out = Reverberate(stereo.get(), left_only, 1920);
  EXPECT_EQ(kivo::test::TakeChannel(out, 2, 1), Pcm(speech.size(), 0));
  EXPECT_EQ(kivo::test::TakeChannel(out, 2, 0), Reverberate(mono.get(), speech, 960));
}

TEST(SchroederTest, OutOfRangeSettingsStayInsideTheRecord) {
  // 96 kHz and a 10 ms all-pass would overflow the 48 kHz histories.
  auto r = NewReverb(1, 1300, 0.5f, 0.5f, 2, 96000, 10.0f, 1.0f);
  // 45 ms at 96 kHz would be 4320 samples, and the 10 ms all-pass 960. Both are held to the limits
  // of 2160 and 240.
  EXPECT_FLOAT_EQ(r->combDelays[3], 2160.0f);
  EXPECT_FLOAT_EQ(r->allpassDelays[0], 240.0f);
  const Pcm in = kivo::test::MakeTone(96000, 440, 0.3, -6.0, 2);
  const Pcm big = Reverberate(r.get(), in, 4000);
  MORVIK_ReverbReset_API(r.get());
  // After a reset, the same input in blocks of 1000 instead of 4000 must give identical samples,
  // so block size has no influence on the sound.
  EXPECT_EQ(Reverberate(r.get(), in, 1000), big);
  EXPECT_GT(kivo::test::RmsDbfs(big), -20.0);
  // Negative all-pass delays and other channel counts do nothing harmful.
  auto n = NewReverb(0, 600, 1.0f, 0.5f, 1, kRate, -3.0f, 1.0f);
  EXPECT_FLOAT_EQ(n->allpassDelays[0], 0.0f);
  // With an unsupported channel count the run returns without writing, and the output keeps its
  // fill value of 3.
  n->channels = 5;
  Pcm out(10, 3);
  const Pcm x(10, 100);
  MORVIK_ReverbRun_API(n.get(), x.data(), 10, out.data());
  EXPECT_EQ(out, Pcm(10, 3));
}

}  // namespace
