// The LPC analysis/resynthesis block: what a listener hears (identity
// resynthesis, residual, formant shift with unchanged pitch, clean
// saturation), its delay and FIFO rules, and refused configurations.
#include "dsp/voice_changer_blocks/lpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/base/adsp_log.h"
#include "dsp/voice_changer_blocks/ar_estimation.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

std::unique_ptr<LpcState> NewLpc(int32_t n, int32_t p, int32_t mode, int32_t emphasis = 0) {
  auto s = std::make_unique<LpcState>();  // zero-filled, as the owner provides it
  MORVIK_LPCReset_API(s.get());
  s->sampleRate = 16000;
  s->frameLength = n;
  s->order = p;
  s->mode = mode;
  s->emphasis = emphasis;
  MORVIK_LPCCalcu_API(s.get());
  return s;
}

Pcm RunBlocks(LpcState* s, const Pcm& in, int32_t block, std::vector<int32_t>* results = nullptr) {
  Pcm out(in.size());
  for (size_t i = 0; i + block <= in.size(); i += block) {
    const int32_t r = MORVIK_LPCRun_API(s, in.data() + i, block, out.data() + i);
    if (results != nullptr) results->push_back(r);
  }
  return out;
}

// An impulse train of period 100 through resonators at the given formants
// (bandwidths 80..120 Hz) at 16 kHz: a vowel with a 160 Hz pitch.
Pcm SyntheticVowel(size_t n, const std::vector<double>& formants) {
  std::vector<double> a{1.0};
  for (size_t f = 0; f < formants.size(); ++f) {
    const double r = std::exp(-M_PI * (80.0 + 20.0 * f) / 16000.0);
    const double c[3] = {1.0, -2.0 * r * std::cos(2 * M_PI * formants[f] / 16000.0), r * r};
    std::vector<double> next(a.size() + 2, 0.0);
    for (size_t i = 0; i < a.size(); ++i) {
      for (int j = 0; j < 3; ++j) next[i + j] += a[i] * c[j];
    }
    a = next;
  }
  std::vector<double> y(n, 0.0);
  double peak = 0;
  for (size_t t = 0; t < n; ++t) {
    double v = t % 100 == 0 ? 1.0 : 0.0;
    for (size_t k = 1; k < a.size() && k <= t; ++k) v -= a[k] * y[t - k];
    y[t] = v;
    peak = std::max(peak, std::fabs(v));
  }
  Pcm out(n);
  for (size_t t = 0; t < n; ++t) out[t] = static_cast<int16_t>(std::lrint(12000.0 * y[t] / peak));
  return out;
}

// Peaks (Hz) of the order-12 LPC envelope of x, searched in 1 Hz steps.
std::vector<double> EnvelopePeaks(const int16_t* x, size_t n) {
  std::vector<double> frame(n);
  for (size_t i = 0; i < n; ++i) frame[i] = (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1))) * x[i];
  double a[13];
  double err;
  MORVIK_seek_ar_LevinsonDurbin(frame.data(), static_cast<int32_t>(n), 12, a, &err);
  std::vector<double> env(8001);
  for (int f = 0; f <= 8000; ++f) {
    double re = 0;
    double im = 0;
    for (int k = 0; k <= 12; ++k) {
      re += a[k] * std::cos(2 * M_PI * f * k / 16000.0);
      im -= a[k] * std::sin(2 * M_PI * f * k / 16000.0);
    }
    env[f] = 1.0 / (re * re + im * im);
  }
  std::vector<double> peaks;
  for (int f = 1; f < 8000; ++f) {
    if (env[f] > env[f - 1] && env[f] >= env[f + 1]) peaks.push_back(f);
  }
  return peaks;
}

double Nearest(const std::vector<double>& peaks, double target) {
  double best = 1e9;
  for (double p : peaks) {
    if (std::fabs(p - target) < std::fabs(best - target)) best = p;
  }
  return best;
}

// Lag (min..max) of the strongest normalised autocorrelation.
int PitchPeriod(const int16_t* x, size_t n, int min_lag, int max_lag) {
  int best_lag = 0;
  double best = -2;
  for (int lag = min_lag; lag <= max_lag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = lag; i < n; ++i) {
      xy += double(x[i]) * x[i - lag];
      xx += double(x[i]) * x[i];
      yy += double(x[i - lag]) * x[i - lag];
    }
    const double c = xy / std::sqrt(xx * yy + 1e-9);
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  return best_lag;
}

TEST(LpcTest, ModeZeroIsTheHannOverlapAddOfTheInput) {
  constexpr int32_t kN = 640;
  constexpr int32_t kH = kN / 2;
  constexpr int32_t kBlock = 160;
  const Pcm speech = kivo::test::LoadSpeech(16000);
  Pcm in(speech.begin() + 8000, speech.begin() + 8000 + 16000);
  for (int16_t& v : in) v = static_cast<int16_t>(v | 1);  // no hop below the silence gate
  auto s = NewLpc(kN, 12, 0);
  const Pcm out = RunBlocks(s.get(), in, kBlock);
  // Hop j gives (w[i] + w[H + i]) · x[(j − 1)H + i]; the FIFO adds one block.
  int worst = 0;
  for (size_t t = kH + kBlock + 2 * kH; t < in.size(); ++t) {
    const size_t src = t - kBlock - kH;
    const size_t i = (t - kBlock) % kH;
    const float gain = s->owas.window[i] + s->owas.window[kH + i];
    const int expected = static_cast<int>(gain * static_cast<float>(in[src]));
    worst = std::max(worst, std::abs(out[t] - expected));
  }
  EXPECT_LE(worst, 2);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(in, out, 1000), 40.0);
}

TEST(LpcTest, ResidualModesWhitenTheVoice) {
  const Pcm vowel = SyntheticVowel(16000, {700, 1200, 2600});
  auto residual = NewLpc(640, 12, 222);
  auto unset = NewLpc(640, 12, -1);
  auto unknown = NewLpc(640, 12, 7);
  const Pcm out = RunBlocks(residual.get(), vowel, 160);
  // Modes without a rule keep the zeroed denominator: the residual too.
  EXPECT_EQ(RunBlocks(unset.get(), vowel, 160), out);
  EXPECT_EQ(RunBlocks(unknown.get(), vowel, 160), out);

  // Prediction gain of an order-12 fit: high for the vowel, small for the
  // residual, whose energy sits in the pitch pulses.
  auto gain_db = [](const Pcm& x) {
    std::vector<double> f(x.begin() + 4000, x.end());
    double a[13];
    double err;
    MORVIK_seek_ar_LevinsonDurbin(f.data(), static_cast<int32_t>(f.size()), 12, a, &err);
    double energy = 0;
    for (double v : f) energy += v * v;
    return 10 * std::log10(energy * 1.0001 / err);
  };
  EXPECT_GT(gain_db(vowel), 20.0);
  EXPECT_LT(gain_db(out), gain_db(vowel) - 12.0);
  EXPECT_EQ(PitchPeriod(out.data() + 4000, 8000, 50, 200), 100);
}

TEST(LpcTest, ModeThreeRaisesEveryFormantAndKeepsThePitch) {
  const std::vector<double> formants = {700, 1200, 2600};
  const Pcm vowel = SyntheticVowel(32000, formants);
  auto same = NewLpc(640, 12, 0);
  auto raised = NewLpc(640, 12, 3);
  const Pcm base = RunBlocks(same.get(), vowel, 160);
  const Pcm out = RunBlocks(raised.get(), vowel, 160);
  const size_t from = 8000;
  const size_t n = 16384;
  const auto base_peaks = EnvelopePeaks(base.data() + from, n);
  const auto out_peaks = EnvelopePeaks(out.data() + from, n);
  for (double f : formants) {
    const double before = Nearest(base_peaks, f);
    EXPECT_NEAR(before, f, 60.0);
    const double after = Nearest(out_peaks, before + 255.0);
    EXPECT_NEAR(after - before, 255.0, 40.0) << "formant " << f << " at " << before;
  }
  EXPECT_EQ(PitchPeriod(out.data() + from, n, 50, 200), 100);
  EXPECT_GT(kivo::test::RmsDbfs(out.data() + from, n), kivo::test::RmsDbfs(base.data() + from, n) - 12.0);
}

TEST(LpcTest, ModelChangesThatKeepTheModelMatchModeZero) {
  // Poles found and rebuilt unchanged (100), LSF round trip (102, 200) and a
  // hop whose poles cannot be changed all resynthesise the same voice.
  const Pcm vowel = SyntheticVowel(16000, {500, 1500, 2500});
  auto reference = NewLpc(640, 12, 0);
  const Pcm expected = RunBlocks(reference.get(), vowel, 160);
  for (int32_t mode : {100, 102, 200}) {
    auto s = NewLpc(640, 12, mode);
    const Pcm out = RunBlocks(s.get(), vowel, 160);
    int worst = 0;
    for (size_t t = 1000; t < out.size(); ++t) worst = std::max(worst, std::abs(out[t] - expected[t]));
    EXPECT_LE(worst, mode == 100 ? 40 : 200) << "mode " << mode;
    EXPECT_GT(kivo::test::SnrAfterAlignmentDb(expected, out, 10), mode == 100 ? 40.0 : 25.0) << "mode " << mode;
  }
}

TEST(LpcTest, EveryModeOnSpeechPutsNoStepAtAFixedPlaceOfTheFrame) {
  // Speech with its pauses in 10 ms blocks, 40 ms frames at 16 and 48 kHz
  // (the latter longer than one pass of the float filter, which runs it in
  // two pieces of different lengths).
  for (const int32_t rate : {16000, 48000}) {
    const Pcm speech = kivo::test::LoadSpeech(rate);
    const int32_t n = rate / 25;
    for (const int32_t emphasis : {0, 1}) {
      for (const int32_t mode : {0, 1, 3, 6, -2, 101, 222}) {
        auto s = NewLpc(n, 12, mode, emphasis);
        const Pcm out = RunBlocks(s.get(), speech, rate / 100);
        const double ratio =
            kivo::test::PeriodicStepRatio(out, static_cast<size_t>(rate) / 5, static_cast<size_t>(n / 2));
        std::printf("rate %d mode %d emphasis %d: hop-phase step ratio %.2f, gain %.2f dB\n", rate, mode, emphasis,
                    ratio, kivo::test::RmsDbfs(out) - kivo::test::RmsDbfs(speech));
        EXPECT_LT(ratio, 2.0) << rate << " Hz mode " << mode << " emphasis " << emphasis;
      }
    }
  }
}

TEST(LpcTest, SilentHopsFadeTheVoiceOutAndInWithTheUsualDelay) {
  // A vowel, digital silence (below the gate), the vowel again: the silent
  // hops skip the model but are framed like the others, so the voice fades
  // into the silence one hop late, with no cut, and returns with the same
  // delay, not starting from the hop before the silence.
  const Pcm vowel = SyntheticVowel(6400, {700, 1200, 2600});
  Pcm in(vowel.begin(), vowel.end());
  in.insert(in.end(), 3200, 0);
  in.insert(in.end(), vowel.begin(), vowel.end());
  auto s = NewLpc(640, 12, 3);
  Pcm out(in.size());
  for (size_t i = 0; i + 320 <= in.size(); i += 320) MORVIK_LPCRun_APIintl(s.get(), in.data() + i, out.data() + i);
  // The last voiced hop comes out one hop late, then the output is silent.
  EXPECT_GT(kivo::test::RmsDbfs(out.data() + 6400, 320), -40.0);
  for (size_t t = 6400 + 320; t < 9600; ++t) ASSERT_EQ(out[t], 0) << t;
  // Neighbouring samples around the silence never jump further than the
  // processed voice itself does.
  const int voice_step = kivo::test::MaxStep(out.data() + 1000, 5000);
  EXPECT_LE(kivo::test::MaxStep(out.data() + 5000, 6000), voice_step + voice_step / 4);
  // The second vowel matches the first one run on its own.
  auto fresh = NewLpc(640, 12, 3);
  Pcm alone(6400);
  for (size_t i = 0; i + 320 <= 6400; i += 320) MORVIK_LPCRun_APIintl(fresh.get(), vowel.data() + i, alone.data() + i);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(Pcm(alone.begin() + 1280, alone.end()),
                                            Pcm(out.begin() + 9600 + 1280, out.begin() + 16000), 0),
            20.0);
}

TEST(LpcTest, ZeroEnergyFrameKeepsTheFiltersFinite) {
  // After a reset the hop's only sample sits where the window is 0: the frame
  // has no energy, yet the hop passes the gate.
  auto s = NewLpc(640, 12, 3);
  Pcm hop(320, 0);
  hop[319] = 2;
  Pcm out(320);
  MORVIK_LPCRun_APIintl(s.get(), hop.data(), out.data());
  const Pcm vowel = SyntheticVowel(8000, {700, 1200, 2600});
  for (size_t i = 0; i + 320 <= vowel.size(); i += 320) MORVIK_LPCRun_APIintl(s.get(), vowel.data() + i, out.data());
  for (int i = 0; i < 201; ++i) {
    ASSERT_TRUE(std::isfinite(s->synthesisFilter.a[i]));
    ASSERT_TRUE(std::isfinite(s->analysisFilter.b[i]));
  }
  for (int i = 0; i < MORVIK_FILTERF_HISTORY; ++i) ASSERT_TRUE(std::isfinite(s->synthesisFilter.y[i]));
  EXPECT_GT(kivo::test::RmsDbfs(out), -40.0);
}

TEST(LpcTest, ModeSixGainSaturatesCleanly) {
  // Loud noise: its model is nearly flat, so the pole rule changes little and
  // the 1.45 gain drives many samples past full scale.
  const Pcm loud = kivo::test::MakeNoise(16000, 1.0, -12.0, 7);
  auto gained = NewLpc(640, 12, 6);
  auto plain = NewLpc(640, 12, 0);
  std::vector<int32_t> results;
  const Pcm out = RunBlocks(gained.get(), loud, 160, &results);
  const Pcm reference = RunBlocks(plain.get(), loud, 160);
  EXPECT_EQ(results[0], 0);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], 0);  // the start-up zeros stay zeros
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
  // Saturation, never wrap-around: where the ungained output is already
  // loud, the gained one sits on the rail of the same sign.
  int loud_samples = 0;
  for (size_t t = 1000; t < out.size(); ++t) {
    if (reference[t] > 26000) {
      EXPECT_EQ(out[t], 32767) << t;
      ++loud_samples;
    } else if (reference[t] < -26000) {
      EXPECT_EQ(out[t], -32768) << t;
      ++loud_samples;
    }
  }
  EXPECT_GT(loud_samples, 10);
  EXPECT_GT(kivo::test::CorrelationAtBestLag(reference.data(), reference.size(), out.data(), out.size(), 10), 0.9);
}

TEST(LpcTest, DelayFollowsTheFifo) {
  struct Case {
    int32_t n, block;
    std::vector<int32_t> zero_calls;  // 1-based calls that return 0
  };
  const Case cases[] = {
      {1920, 200, {1, 2, 3, 4, 9}},  // H = 960, not a multiple of the block
      {640, 160, {1}},               // H = 2 blocks
      {1920, 480, {1}},              // 10 ms blocks at 48 kHz, H = 20 ms
  };
  for (const Case& c : cases) {
    auto s = NewLpc(c.n, 12, 0);
    const Pcm tone = kivo::test::MakeTone(48000, 440, 0.5);
    std::vector<int32_t> results;
    RunBlocks(s.get(), tone, c.block, &results);
    for (size_t call = 1; call <= 60 && call <= results.size(); ++call) {
      const bool zero = std::find(c.zero_calls.begin(), c.zero_calls.end(), int32_t(call)) != c.zero_calls.end();
      EXPECT_EQ(results[call - 1], zero ? 0 : 1) << "N " << c.n << " block " << c.block << " call " << call;
    }
  }
}

TEST(LpcTest, StereoAsTwoRecordsEqualsTwoMonoRuns) {
  const Pcm left = SyntheticVowel(8000, {700, 1200, 2600});
  const Pcm right = kivo::test::LoadSpeech(16000);
  auto l = NewLpc(640, 12, 1);
  auto r = NewLpc(640, 12, 1);
  Pcm out_l(8000);
  Pcm out_r(8000);
  for (size_t i = 0; i + 160 <= 8000; i += 160) {  // interleaved calls, in place
    std::copy(left.begin() + i, left.begin() + i + 160, out_l.begin() + i);
    std::copy(right.begin() + 4000 + i, right.begin() + 4160 + i, out_r.begin() + i);
    MORVIK_LPCRun_API(l.get(), out_l.data() + i, 160, out_l.data() + i);
    MORVIK_LPCRun_API(r.get(), out_r.data() + i, 160, out_r.data() + i);
  }
  auto mono = NewLpc(640, 12, 1);
  EXPECT_EQ(RunBlocks(mono.get(), left, 160), out_l);
  auto mono2 = NewLpc(640, 12, 1);
  EXPECT_EQ(RunBlocks(mono2.get(), Pcm(right.begin() + 4000, right.begin() + 12000), 160), out_r);
}

TEST(LpcTest, AnalysisOnlyGivesOneModelPerHop) {
  const Pcm vowel = SyntheticVowel(4000, {700, 1200, 2600});
  auto s = NewLpc(640, 12, 0);
  std::vector<std::vector<double>> models(13, std::vector<double>(13, -7.0));
  std::vector<double*> pointers;
  for (auto& m : models) pointers.push_back(m.data());
  int32_t frames = -1;
  EXPECT_EQ(MORVIK_LPCanaRun_API(s.get(), vowel.data(), 4000, pointers.data(), &frames), 0);
  EXPECT_EQ(frames, 12);  // 4000 / 320
  EXPECT_EQ(models[11][0], 1.0);
  EXPECT_EQ(models[12][0], -7.0);
  EXPECT_LT(models[11][1], -0.5);  // a strong low formant
}

std::atomic<int> g_log_lines{0};
int32_t CountLine(int32_t, const char*, const char*) {
  g_log_lines.fetch_add(1);
  return 0;
}

TEST(LpcTest, RefusedConfigurationsPassTheInputThrough) {
  MORVIK_ulma_set_log_callback(CountLine);
  const Pcm tone = kivo::test::MakeTone(16000, 440, 0.1);
  struct Case {
    int32_t n, p, mode;
  } cases[] = {{4096, 12, 0}, {640, 0, 0}, {640, 80, 3}, {640, 13, 101}, {1, 12, 0}};
  for (const Case& c : cases) {
    g_log_lines = 0;
    auto s = NewLpc(c.n, c.p, c.mode);
    EXPECT_EQ(g_log_lines.load(), 1) << c.n << " " << c.p;
    EXPECT_EQ(RunBlocks(s.get(), tone, 160), tone) << c.n << " " << c.p;
  }
  MORVIK_ulma_set_log_callback(nullptr);
  // Odd orders are fine outside the LSF modes, and switching to one later
  // keeps the model instead of converting it.
  auto odd = NewLpc(640, 13, 0);
  odd->mode = 101;
  const Pcm vowel = SyntheticVowel(8000, {700, 1200, 2600});
  const Pcm out = RunBlocks(odd.get(), vowel, 160);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(vowel, out, 1000), 30.0);
}

TEST(LpcTest, OversizedBlockWritesOnlyItsOwnZeros) {
  auto s = NewLpc(1920, 12, 6);
  std::vector<int16_t> in(200000, 1000);
  std::vector<int16_t> out(200002, 77);
  EXPECT_EQ(MORVIK_LPCRun_API(s.get(), in.data(), 200000, out.data() + 1), 0);
  EXPECT_EQ(out[0], 77);
  EXPECT_EQ(out[200001], 77);
  EXPECT_TRUE(std::all_of(out.begin() + 1, out.end() - 1, [](int16_t v) { return v == 0; }));
  EXPECT_LE(s->inFifo.count, MORVIK_BUF_SIZE);
  EXPECT_LE(s->outFifo.count, MORVIK_BUF_SIZE);
}

}  // namespace
