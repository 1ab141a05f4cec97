// Echo and sine-delay blocks, judged on impulses (echo times and decays), a
// ramp that reveals every per-sample delay, and real tones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/base/sample_convert.h"
#include "dsp/voice_changer_blocks/echo.h"
#include "dsp/voice_changer_blocks/sine_delay.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;
constexpr int32_t kRate = 48000;
// Values run from −10000 to 9999, so they fit int16_t. A delay can be recovered only modulo this
// period, which must therefore stay longer than the largest delay judged on the ramp.
constexpr int32_t kRampPeriod = 20000;

// Channels, rate and preset are in place before Calcu, which derives the delay in samples. With a
// null preset the caller sets gains and times afterwards and has to call Calcu again.
std::unique_ptr<EchoState> NewEcho(EchoState* (*preset)(EchoState*), int32_t channels = 1, int32_t rate = kRate) {
  auto e = std::make_unique<EchoState>();
  e->channels = channels;
  e->sampleRate = rate;
  if (preset != nullptr) preset(e.get());
  MORVIK_EchoReset_API(e.get());
  MORVIK_EchoCalcu_API(e.get());
  return e;
}

// `frame` counts samples over all channels, so 1920 in stereo is 960 pairs. History stays in `s`
// between calls: running the same state again continues the earlier signal unless Reset comes
// first.
template <typename State, typename RunFn>
Pcm RunFrames(State* s, RunFn run, const Pcm& in, int32_t frame) {
  Pcm out(in.size(), 0);
  for (size_t done = 0; done < in.size(); done += static_cast<size_t>(frame)) {
    // The last frame shrinks to what is left: 36580 samples in frames of 480 end with a call of
    // 100.
    const int32_t m = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(frame), in.size() - done));
    run(s, in.data() + done, m, out.data() + done);
  }
  return out;
}

Pcm Impulse(size_t n, int16_t a, size_t at = 0) {
  Pcm x(n, 0);
  x[at] = a;
  return x;
}

// A sawtooth whose value names its sample: a pure delay d shows as
// out(t) = ramp(t − d).
Pcm Ramp(size_t n) {
  Pcm x(n);
  for (size_t t = 0; t < n; ++t) x[t] = static_cast<int16_t>(static_cast<int32_t>(t % kRampPeriod) - kRampPeriod / 2);
  return x;
}

// Expects a single copy at gain 1. For t = 20100 and a delay of 360 the output names source
// position 19740; 100 − 19740 = −19640, and adding one period gives 360. `from` has to skip the
// start, where the delay line still returns silence, which would read as position 10000.
std::vector<int32_t> RecoverDelays(const Pcm& out, size_t from) {
  std::vector<int32_t> d;
  for (size_t t = from; t < out.size(); ++t) {
    const int32_t src = out[t] + kRampPeriod / 2;
    // The period is added because % keeps the sign of a negative difference; the second % brings
    // the other differences back into range.
    d.push_back(((static_cast<int32_t>(t % kRampPeriod) - src) % kRampPeriod + kRampPeriod) % kRampPeriod);
  }
  return d;
}

// Upward crossings of `level` per second.
double CrossingsPerSecond(const std::vector<int32_t>& d, int32_t level) {
  int crossings = 0;
  for (size_t i = 1; i < d.size(); ++i) crossings += d[i - 1] < level && d[i] >= level;
  return crossings / (static_cast<double>(d.size()) / kRate);
}

// `pulses` must be in ascending time order. A pulse may be off by 1 for rounding, but every other
// sample has to be exactly 0. A listed pulse past the end of `out` leaves the final count short.
void ExpectEchoTrain(const Pcm& out, const std::vector<std::pair<size_t, int16_t>>& pulses) {
  size_t next = 0;
  for (size_t t = 0; t < out.size(); ++t) {
    if (next < pulses.size() && pulses[next].first == t) {
      EXPECT_NEAR(out[t], pulses[next].second, 1) << "pulse at " << t;
      ++next;
    } else {
      // ASSERT leaves this helper at the first stray sample, so a shifted echo does not report
      // thousands of failures.
      ASSERT_EQ(out[t], 0) << "at " << t;
    }
  }
  EXPECT_EQ(next, pulses.size());
}

TEST(EchoTest, BmbRepeatsEvery190MsDecayingByHalf) {
  auto e = NewEcho(MORVIK_setBMB);
  EXPECT_EQ(e->delaySamples, 9120);
  // 190 ms at 48 samples per ms is 9120. Four echoes fit, with 100 samples to spare: the first at
  // 0.23 of the input, then half as much each time, down to 287.5.
  const Pcm out = RunFrames(e.get(), MORVIK_EchoRun_API, Impulse(4 * 9120 + 100, 10000), 480);
  ExpectEchoTrain(out, {{0, 10000}, {9120, 2300}, {18240, 1150}, {27360, 575}, {36480, 287}});
}

TEST(EchoTest, TransformersIsACombWithoutDrySignal) {
  auto e = NewEcho(MORVIK_Transformers);
  // Frames of 441 do not divide the 2880-sample (60 ms) delay, so the echoes fall at different
  // places inside a frame. The train has no entry at 0, so the dry impulse must be absent.
  const Pcm out = RunFrames(e.get(), MORVIK_EchoRun_API, Impulse(4 * 2880 + 50, 8000), 441);
  ExpectEchoTrain(out, {{2880, 8000}, {5760, 4000}, {8640, 2000}, {11520, 1000}});
}

TEST(EchoTest, ZeroDepthSelectsFixedModeWhateverTheRate) {
  auto fixed = NewEcho(MORVIK_setBMB);
  auto with_rate = NewEcho(MORVIK_setBMB);
  // Only the sweep rate differs between the two states, so exact equality shows that it has no
  // influence while the depth is zero.
  with_rate->rateHz = 5.0f;
  MORVIK_EchoCalcu_API(with_rate.get());
  const Pcm speech = kivo::test::LoadSpeech(kRate);
  EXPECT_EQ(RunFrames(with_rate.get(), MORVIK_EchoRun_API, speech, 960),
            RunFrames(fixed.get(), MORVIK_EchoRun_API, speech, 960));
}

TEST(EchoTest, EchoOfSpeechFoundByCorrelation) {
  // Wet only, no feedback: the output is the speech 230 ms later at 0.6.
  auto e = NewEcho(nullptr);
  e->wetGain = 0.6f;
  e->feedback = 0.0f;
  e->delayMs = 230.0f;
  MORVIK_EchoCalcu_API(e.get());
  const Pcm speech = kivo::test::LoadSpeech(kRate);
  const Pcm out = RunFrames(e.get(), MORVIK_EchoRun_API, speech, 960);
  Pcm echo(out.size());
  // The output still holds the dry speech at full gain; subtracting it leaves the echo alone, as
  // long as the sum did not saturate.
  for (size_t i = 0; i < out.size(); ++i) echo[i] = static_cast<int16_t>(out[i] - speech[i]);
  EXPECT_EQ(kivo::test::FindDelay(speech, echo, 20000), 11040);
  // Dropping the first 11040 echo samples and the last 11040 speech samples compares the same
  // stretch of speech on both sides. The expected difference is 20·log10(0.6) ≈ −4.44 dB.
  EXPECT_NEAR(kivo::test::RmsDbfs(echo.data() + 11040, echo.size() - 11040) -
                  kivo::test::RmsDbfs(speech.data(), speech.size() - 11040),
              20 * std::log10(0.6), 0.1);
}

TEST(EchoTest, SweptDelayFollowsTheSine) {
  auto e = NewEcho(MORVIK_setVibrato);  // 7.5 ms ± 3 ms at 7 Hz, wet only
  const Pcm out = RunFrames(e.get(), MORVIK_EchoRun_API, Ramp(2 * kRate), 480);
  // Sample 1000 lies beyond the longest delay of 504, so from there on the ramp, not the initial
  // silence, is being read.
  const std::vector<int32_t> d = RecoverDelays(out, 1000);
  EXPECT_EQ(*std::min_element(d.begin(), d.end()), 360 - 144);
  // Truncating to whole samples turns a peak of 503.99 into 503, so the top gets one sample of
  // slack. At the bottom everything from 216 to just under 217 gives 216, so that check is exact.
  EXPECT_GE(*std::max_element(d.begin(), d.end()), 360 + 143);
  EXPECT_LE(*std::max_element(d.begin(), d.end()), 360 + 144);
  // About 1.98 s are counted, so whole crossings give steps of roughly 0.5 per second: 13
  // crossings read as 6.57 and 14 as 7.07. The tolerance covers that step.
  EXPECT_NEAR(CrossingsPerSecond(d, 360), 7.0, 0.6);
}

TEST(EchoTest, StereoChannelsStayApart) {
  auto stereo = NewEcho(MORVIK_setBMB, 2);
  auto mono = NewEcho(MORVIK_setBMB, 1);
  const Pcm speech = kivo::test::LoadSpeech(kRate);
  Pcm left_only(2 * speech.size(), 0);
  for (size_t i = 0; i < speech.size(); ++i) left_only[2 * i] = speech[i];
  // 1920 interleaved samples hold 960 pairs, which matches the mono run's frame length.
  const Pcm out = RunFrames(stereo.get(), MORVIK_EchoRun_API, left_only, 1920);
  EXPECT_EQ(kivo::test::TakeChannel(out, 2, 1), Pcm(speech.size(), 0));
  EXPECT_EQ(kivo::test::TakeChannel(out, 2, 0), RunFrames(mono.get(), MORVIK_EchoRun_API, speech, 960));
}

TEST(EchoTest, SumsSaturate) {
  auto e = NewEcho(MORVIK_setBMB);
  // From sample 9120 on, the first echo adds 0.23 · 30000 = 6900 to the input, and 36900 no longer
  // fits int16_t.
  const Pcm up = RunFrames(e.get(), MORVIK_EchoRun_API, Pcm(20000, 30000), 480);
  EXPECT_EQ(up.back(), 32767);
  // Without this, echoes of the positive run would pull against the negative input.
  MORVIK_EchoReset_API(e.get());
  const Pcm down = RunFrames(e.get(), MORVIK_EchoRun_API, Pcm(20000, -30000), 480);
  EXPECT_EQ(down.back(), -32768);
}

TEST(EchoTest, OutOfRangeSettingsStayInsideTheRecord) {
  // 80 + 10 ms at 192 kHz needs more history than the record holds: capped.
  auto e = NewEcho(MORVIK_Transformersheavy, 2, 192000);
  EXPECT_LE(static_cast<int32_t>(e->generator.amplitude) + e->delaySamples, MORVIK_ECHO_MAX_DELAY);
  const Pcm in = kivo::test::MakeTone(192000, 300, 0.2, -6.0, 2);
  const Pcm big = RunFrames(e.get(), MORVIK_EchoRun_API, in, 4000);
  // The second run must start from the same empty history and sweep phase for the comparison of
  // frame lengths to hold.
  MORVIK_EchoReset_API(e.get());
  EXPECT_EQ(RunFrames(e.get(), MORVIK_EchoRun_API, in, 1000), big);
  // A fixed echo: one long call equals short frames exactly.
  auto a = NewEcho(MORVIK_setBMB);
  auto b = NewEcho(MORVIK_setBMB);
  const Pcm speech = kivo::test::LoadSpeech(kRate);
  EXPECT_EQ(RunFrames(a.get(), MORVIK_EchoRun_API, speech, 5000), RunFrames(b.get(), MORVIK_EchoRun_API, speech, 480));
  // Depth as large as the delay (high-school preset) never reads ahead.
  auto hs = NewEcho(MORVIK_sethighschoolmoive);
  const Pcm hs_out = RunFrames(hs.get(), MORVIK_EchoRun_API, Ramp(kRate), 480);
  // One full sawtooth of ±10000 has an RMS near 5770, about −15 dBFS, so the output may lie only
  // about 5 dB below that.
  EXPECT_GT(kivo::test::RmsDbfs(hs_out), -20.0);
  // Odd stereo counts pass the last sample through; other channel counts write nothing.
  Pcm odd = {1000, 2000, 3000}, odd_out(3, 0);
  // The history is empty, so the complete pair also comes out unchanged and the whole buffer can
  // be compared with the input.
  auto s = NewEcho(MORVIK_setBMB, 2);
  MORVIK_EchoRun_API(s.get(), odd.data(), 3, odd_out.data());
  EXPECT_EQ(odd_out, odd);
  s->channels = 3;
  Pcm untouched(6, 9);
  MORVIK_EchoRun_API(s.get(), odd.data(), 3, untouched.data());
  EXPECT_EQ(untouched, Pcm(6, 9));
}

// The option has to be set before these calls, since the values they leave already follow it:
// option 1 yields a maxDelay of 504.
std::unique_ptr<SineDelayState> NewSineDelay(int32_t option, int32_t rate = kRate) {
  auto s = std::make_unique<SineDelayState>();
  s->channels = 1;
  s->sampleRate = rate;
  s->option = option;
  MORVIK_SINEDELAYReset_API(s.get());
  MORVIK_SINEDELAYCalcu_API(s.get());
  return s;
}

TEST(SineDelayTest, VibratoSweepsTheDelay360PlusMinus144) {
  auto s = NewSineDelay(1);
  EXPECT_EQ(s->maxDelay, 504);
  const Pcm out = RunFrames(s.get(), MORVIK_SINEDELAYRun_API, Ramp(2 * kRate), 480);
  const std::vector<int32_t> d = RecoverDelays(out, 1000);
  EXPECT_EQ(*std::min_element(d.begin(), d.end()), 216);
  EXPECT_GE(*std::max_element(d.begin(), d.end()), 503);
  EXPECT_LE(*std::max_element(d.begin(), d.end()), 504);
  EXPECT_NEAR(CrossingsPerSecond(d, 360), 7.0, 0.6);
  // On a tone the vibrato is heard as frequency modulation of ±2π·7·3 ms ≈ ±13 %.
  auto t = NewSineDelay(1);
  const Pcm tone = RunFrames(t.get(), MORVIK_SINEDELAYRun_API, kivo::test::MakeTone(kRate, 1000, 1.0), 480);
  double lo = 1e9, hi = 0;
  // Starting at 100 ms skips the filling of the delay line. Each 20 ms window covers about a
  // seventh of the 143 ms sweep, short enough for its frequency to stay near one value; the bounds
  // of ±6 % leave room for averaging inside a window.
  for (size_t start = 4800; start + 960 <= tone.size(); start += 480) {
    const double f = kivo::test::DominantFrequency(tone.data() + start, 960, kRate);
    lo = std::min(lo, f);
    hi = std::max(hi, f);
  }
  EXPECT_LT(lo, 940.0);
  EXPECT_GT(hi, 1060.0);
}

TEST(SineDelayTest, EasyEchoIsOneTapPlusDry) {
  auto s = NewSineDelay(4);
  // 70 ms is 3360 samples. The run goes on past 6720, where a second repeat would appear if the
  // tap were fed back.
  const Pcm out = RunFrames(s.get(), MORVIK_SINEDELAYRun_API, Impulse(8000, 10000), 480);
  ExpectEchoTrain(out, {{0, 10000}, {3360, 7000}});
}

TEST(SineDelayTest, ChorusMixesThreeVoices) {
  auto a = NewSineDelay(3);
  EXPECT_FLOAT_EQ(a->voices[1].startPhase, 1.5707964f);
  EXPECT_FLOAT_EQ(a->voices[2].startPhase, 3.1415927f);
  auto b = NewSineDelay(3);
  // These are derived values, changed after Calcu; calling it again would replace them.
  b->voices[3].generator.amplitude = 0.0f;  // the fourth voice is configured but silent
  b->voices[3].baseDelay = 1.0f;
  const Pcm speech = kivo::test::LoadSpeech(kRate);
  const Pcm out = RunFrames(a.get(), MORVIK_SINEDELAYRun_API, speech, 480);
  EXPECT_EQ(RunFrames(b.get(), MORVIK_SINEDELAYRun_API, speech, 480), out);
  // Dry plus 0.5 + 0.4 + 0.4 of delayed copies: louder than the dry speech.
  EXPECT_GT(kivo::test::RmsDbfs(out), kivo::test::RmsDbfs(speech) + 2.0);
}

TEST(SineDelayTest, UnknownOptionKeepsHandSetVoices) {
  auto s = std::make_unique<SineDelayState>();
  s->channels = 1;
  s->sampleRate = kRate;
  s->option = 0;
  s->voices[0].delayMs = 10.0f;
  s->voices[0].depthMs = 0.0f;
  s->gains[0] = 0.5f;
  // Without the dry path the pulse at 0 disappears, and only the tap at 10 ms = 480 samples
  // remains, at half the input.
  s->mixDry = 0;
  MORVIK_SINEDELAYReset_API(s.get());
  MORVIK_SINEDELAYCalcu_API(s.get());
  EXPECT_EQ(s->maxDelay, 480);
  ExpectEchoTrain(RunFrames(s.get(), MORVIK_SINEDELAYRun_API, Impulse(2000, 10000), 160), {{480, 5000}});
  // The default-option functions write the preset without deriving it.
  MORVIK_default_VibratoOption(s.get());
  EXPECT_FLOAT_EQ(s->voices[0].delayMs, 7.5f);
  EXPECT_EQ(s->maxDelay, 480);
  MORVIK_SINEDELAYCalcu_API(s.get());
  EXPECT_EQ(s->maxDelay, 504);
}

TEST(SineDelayTest, SetdkDerivesOneVoice) {
  SineDelayVoice v{};
  v.sampleRate = 16000;
  v.delayMs = 20.0f;
  v.depthMs = 10.0f;
  v.rateHz = 2.0f;
  // The return value is the longest reach in samples: 20 ms at 16 kHz is 320, plus a 10 ms depth
  // of 160.
  EXPECT_FLOAT_EQ(MORVIK_setdk(&v), 480.0f);
  EXPECT_FLOAT_EQ(v.baseDelay, 320.0f);
  EXPECT_FLOAT_EQ(v.generator.amplitude, 160.0f);
}

TEST(SineDelayTest, BadInputsStayInsideTheRecord) {
  // Stereo is not processed.
  auto s = NewSineDelay(1);
  s->channels = 2;
  Pcm out(480, 77);
  const Pcm in(480, 1000);
  MORVIK_SINEDELAYRun_API(s.get(), in.data(), 480, out.data());
  EXPECT_EQ(out, Pcm(480, 77));
  // Flanger: the swept delay would go negative; it stops at the current sample.
  auto f = NewSineDelay(2);
  const Pcm ramp = Ramp(kRate);
  const Pcm fl = RunFrames(f.get(), MORVIK_SINEDELAYRun_API, ramp, 480);
  int at_zero_delay = 0;
  for (size_t t = 1000; t < ramp.size(); ++t) {
    // With zero delay the dry sample and its copy at 0.7 coincide, giving 1.7 times the input. The
    // ramp peaks at 10000, so 17000 does not saturate.
    at_zero_delay += fl[t] == MORVIK_saturate_s16(1.7f * static_cast<float>(ramp[t]));
  }
  EXPECT_GT(at_zero_delay, 100);
  // 70 ms at 192 kHz exceeds the history: capped; 4000-sample frames are fine.
  auto big = NewSineDelay(4, 192000);
  EXPECT_EQ(big->maxDelay, MORVIK_SINEDELAY_MAX_DELAY);
  const Pcm tone = kivo::test::MakeTone(192000, 300, 0.2);
  const Pcm long_frames = RunFrames(big.get(), MORVIK_SINEDELAYRun_API, tone, 4000);
  MORVIK_SINEDELAYReset_API(big.get());
  EXPECT_EQ(RunFrames(big.get(), MORVIK_SINEDELAYRun_API, tone, 1000), long_frames);
}

}  // namespace
