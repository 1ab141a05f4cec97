/*
 * Checks a seeded generator of white, coloured and speech-shaped noise, sine tones and sweeps,
 * together with the random source beneath it. The generator tests build a state with NewGenerator,
 * which resets it and derives its working values; Generate then pulls samples in frames of a
 * chosen length. Seed, phase and sweep counter live on in the state between calls, so a replay
 * needs Reset first, and a new frequency or start phase needs Calcu again. Noise is judged by its
 * statistics, tones by frequency and level, and calls that must write nothing by a buffer filled
 * beforehand.
 */
#include "dsp/voice_changer_blocks/generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/voice_changer_blocks/generator_tables.h"
#include "dsp/voice_changer_blocks/random.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

// Frequency and start phase are not set here. Tests that need them write them to the returned
// state and call Calcu a second time.
std::unique_ptr<GeneratorState> NewGenerator(int32_t kind, float level_db, int32_t rate, int32_t channels = 1) {
  auto g = std::make_unique<GeneratorState>();
  g->kind = kind;
  g->levelDb = level_db;
  g->sampleRate = rate;
  g->channels = channels;
  MORVIK_GeneratorReset_API(g.get());
  MORVIK_GeneratorCalcu_API(g.get());
  return g;
}

// Runs the generator in frames of `frame` samples, alone or over `input`.
Pcm Generate(GeneratorState* g, size_t total, int32_t frame, const Pcm* input = nullptr) {
  // Starts at zero, so samples that a run leaves unwritten read as 0.
  Pcm out(total, 0);
  for (size_t done = 0; done < total; done += static_cast<size_t>(frame)) {
    const int32_t m = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(frame), total - done));
    // `input`, when given, must hold at least `total` samples. Without it each call gets a null
    // pointer rather than an offset from null.
    MORVIK_GeneratorRun_API(g, input != nullptr ? input->data() + done : nullptr, m, out.data() + done);
  }
  return out;
}

// The mean is removed, so a constant offset does not count as noise level, whereas Rms below
// includes it.
double StdDev(const Pcm& x) {
  double sum = 0, sq = 0;
  for (int16_t v : x) sum += v;
  const double mean = sum / static_cast<double>(x.size());
  for (int16_t v : x) sq += (v - mean) * (v - mean);
  return std::sqrt(sq / static_cast<double>(x.size()));
}

// Turns dBFS back into sample units: −20 dB becomes 3276.8.
double Rms(const Pcm& x) { return std::pow(10.0, kivo::test::RmsDbfs(x) / 20.0) * 32768.0; }

TEST(RandomSourceTest, RecurrenceAndRanges) {
  uint32_t seed = 13579;
  const float u = MORVIK_uniform(&seed, -1.0f, 1.0f);
  // 13579 · 2045 + 1 = 27769056, which leaves 506080 modulo 2^20, so u is about −0.0347.
  EXPECT_EQ(seed, (13579u * 2045u + 1u) % (1u << 20));
  EXPECT_FLOAT_EQ(u, -1.0f + 2.0f * static_cast<float>(seed) / 1048576.0f);
  // A foreign seed still lands in [0, 2^20) and the value in [low, high).
  seed = 0xFFFFFFFFu;
  const float v = MORVIK_uniform(&seed, 3.0f, 5.0f);
  EXPECT_LT(seed, 1u << 20);
  EXPECT_GE(v, 3.0f);
  EXPECT_LT(v, 5.0f);
  // Twelve draws per Gaussian value: mean 0, deviation 1 over many values.
  seed = 1;
  double sum = 0, sq = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    const double x = MORVIK_gauss(&seed, 0.0f, 1.0f);
    sum += x;
    sq += x * x;
  }
  // The standard error of the mean over 100000 values is about 0.003, so the tolerance is some six
  // times wider.
  EXPECT_NEAR(sum / n, 0.0, 0.02);
  EXPECT_NEAR(std::sqrt(sq / n), 1.0, 0.02);
  uint32_t a = 7, b = 7;
  float twelve = 0;
  for (int i = 0; i < 12; ++i) twelve += MORVIK_uniform(&b, 0.0f, 1.0f);
  // Twelve uniform values in [0, 1) sum to mean 6 and variance 12 · 1/12 = 1, hence the 6 taken
  // off before scaling. Equal seeds afterwards show that exactly twelve draws were used.
  EXPECT_FLOAT_EQ(MORVIK_gauss(&a, 2.0f, 3.0f), (twelve - 6.0f) * 3.0f + 2.0f);
  EXPECT_EQ(a, b);
}

TEST(GeneratorTest, ResetRepeatsTheNoiseSequence) {
  for (int32_t kind : {MORVIK_GEN_GAUSS, MORVIK_GEN_UNIFORM, MORVIK_GEN_PINK_GAUSS, MORVIK_GEN_SPEECH}) {
    auto g = NewGenerator(kind, -30.0f, 16000);
    const Pcm first = Generate(g.get(), 4000, 160);
    MORVIK_GeneratorReset_API(g.get());
    EXPECT_EQ(g->seed, 13579u);
    EXPECT_EQ(Generate(g.get(), 4000, 160), first) << "kind " << kind;
    // Two silent runs would also be equal; this rules them out.
    EXPECT_GT(kivo::test::RmsDbfs(first), -80.0) << "kind " << kind;
  }
}

TEST(GeneratorTest, WhiteNoiseLevels) {
  const int32_t rate = 48000;
  auto uniform = NewGenerator(MORVIK_GEN_UNIFORM, -40.0f, rate);
  const double uniform_rms = Rms(Generate(uniform.get(), 10 * rate, 480));
  // The level sets the peak: −40 dB is 327.68, and a uniform spread over ± that peak has an RMS of
  // peak/√3, about 189.
  const double uniform_want = std::pow(10.0, -2.0) * 32768.0 / std::sqrt(3.0);
  EXPECT_NEAR(uniform_rms / uniform_want, 1.0, 0.02);
  auto gauss = NewGenerator(MORVIK_GEN_GAUSS, -40.0f, rate);
  const double gauss_sd = StdDev(Generate(gauss.get(), 10 * rate, 480));
  // The Gaussian deviation lies 10 dB below the set level: −40 dB gives 10^(−2.5) · 32768, about
  // 104.
  EXPECT_NEAR(gauss_sd / (std::pow(10.0, -2.5) * 32768.0), 1.0, 0.02);
}

TEST(GeneratorTest, ColouredNoiseHasItsShapeAndStaysBounded) {
  const int32_t rate = 16000;
  // Low-frequency share of the power: pink and brown and low-pass lean low,
  // white is flat (a quarter of the band holds about a quarter of the power).
  for (int32_t kind = MORVIK_GEN_PINK_GAUSS; kind <= MORVIK_GEN_LOWPASS_UNIFORM; ++kind) {
    auto g = NewGenerator(kind, -30.0f, rate);
    EXPECT_FLOAT_EQ(g->filterGain, 1.0f);
    const Pcm x = Generate(g.get(), 4 * rate, 320);
    const double level = kivo::test::RmsDbfs(x);
    EXPECT_GT(level, -45.0) << "kind " << kind;
    EXPECT_LT(level, -15.0) << "kind " << kind;
    // First-difference energy against signal energy: small for low-heavy noise.
    double e = 0, de = 0;
    for (size_t i = 1; i < x.size(); ++i) {
      e += double(x[i]) * x[i];
      de += double(x[i] - x[i - 1]) * (x[i] - x[i - 1]);
    }
    // The ratio is close to 2·(1 − r), with r the correlation between neighbouring samples, so a
    // value below 1 asks for r above 0.5.
    EXPECT_LT(de / e, 1.0) << "kind " << kind;  // white noise gives 2
  }
}

TEST(GeneratorTest, SpeechShapedNoiseAtEveryRate) {
  struct Case {
    int32_t rate;
    const float* table;
    float a1;
  };
  for (const Case c : {Case{8000, MORVIK_a8, -0.110165447f}, Case{16000, MORVIK_a16, -2.65327907f},
                       Case{24000, MORVIK_a24, -4.94911194f}, Case{32000, MORVIK_a32, -4.85700369f},
                       Case{44100, MORVIK_a441, -4.00489616f}, Case{48000, MORVIK_a48, -3.7310636f}}) {
    EXPECT_FLOAT_EQ(c.table[0], 1.0f);
    EXPECT_FLOAT_EQ(c.table[1], c.a1);
    auto g = NewGenerator(MORVIK_GEN_SPEECH, -30.0f, c.rate);
    EXPECT_EQ(g->denominator, c.table);
    // The leading 1 counts as a coefficient, so 21 entries make a recursion over 20 past outputs.
    EXPECT_EQ(g->denominatorLength, 21);
    // Stable: 20 s of output neither dies nor grows.
    const Pcm x = Generate(g.get(), static_cast<size_t>(20 * c.rate), c.rate / 100);
    const size_t half = x.size() / 2;
    const double early = kivo::test::RmsDbfs(x.data(), half);
    const double late = kivo::test::RmsDbfs(x.data() + half, half);
    EXPECT_GT(early, -70.0) << c.rate;
    // Each half lasts 10 s. A slowly growing or dying filter would show up as a level difference
    // between them.
    EXPECT_NEAR(late, early, 1.5) << c.rate;
    // A peak below full scale also means that clipping did not hide a growing output.
    EXPECT_LT(kivo::test::PeakAbs(x.data(), x.size()), 32767) << c.rate;
  }
  // A rate without a model leaves a zeroed record without a table: nothing written.
  auto none = NewGenerator(MORVIK_GEN_SPEECH, -30.0f, 22050);
  EXPECT_EQ(none->denominator, nullptr);
  Pcm out(160, 123);
  MORVIK_GeneratorRun_API(none.get(), nullptr, 160, out.data());
  EXPECT_EQ(out, Pcm(160, 123));
}

TEST(GeneratorTest, SineToneFrequencyLevelAndPurity) {
  const int32_t rate = 48000;
  auto g = NewGenerator(MORVIK_GEN_SINE, -20.0f, rate);
  g->frequencyHz = 1000.0f;
  MORVIK_GeneratorCalcu_API(g.get());
  // One period is 48 samples, so a frame of 441 ends within a period and any phase jump between
  // calls would spoil the tone.
  const Pcm x = Generate(g.get(), 2 * rate, 441);  // frames that do not divide the period
  EXPECT_NEAR(kivo::test::DominantFrequency(x.data(), x.size(), rate), 1000.0, 0.5);
  // The level sets the peak of the sine; its RMS is lower by a factor of √2, or 3.01 dB.
  EXPECT_NEAR(kivo::test::RmsDbfs(x), -20.0 - 3.0103, 0.05);
  // The phase runs in single precision and drifts by a few hundredths of a
  // radian per second: judge the purity over 100 ms stretches.
  for (size_t start = 0; start + 4410 <= x.size(); start += 24000) {
    EXPECT_LT(kivo::test::ThdNDb(x.data() + start, 4410, rate, 1000.0), -45.0) << start;
  }
  // The phase is kept within one turn of either sign, however long the generator runs.
  EXPECT_GT(g->phase, -6.2832f);
  EXPECT_LT(g->phase, 6.2832f);
}

TEST(GeneratorTest, ZeroHertzSineHoldsItsStartValue) {
  auto g = NewGenerator(MORVIK_GEN_SINE, -10.0f, 16000);
  g->frequencyHz = 0.0f;
  // Set after Reset has already run, so the expected value depends on the following Calcu taking
  // it up.
  g->startPhase = 0.7f;
  MORVIK_GeneratorCalcu_API(g.get());
  const Pcm x = Generate(g.get(), 1000, 100);
  // With no phase increment each sample is amplitude · sin(0.7), about 10362 · 0.644 ≈ 6675, cut
  // to an integer by the cast.
  const auto want = static_cast<int16_t>(g->amplitude * std::sin(0.7f));
  for (int16_t v : x) ASSERT_EQ(v, want);
}

TEST(GeneratorTest, SineAddsToOrMultipliesTheInput) {
  auto g = NewGenerator(MORVIK_GEN_SINE, -100.0f, 8000);  // amplitude about 0.33
  g->frequencyHz = 1000.0f;
  MORVIK_GeneratorCalcu_API(g.get());
  // Overrides the derived amplitude, so Calcu must not run again before the comparisons.
  g->amplitude = 2.0f;
  const Pcm in(8, 1000);
  g->sineMode = 1;
  const Pcm mul = Generate(g.get(), 8, 8, &in);
  MORVIK_GeneratorReset_API(g.get());
  g->sineMode = 0;
  const Pcm add = Generate(g.get(), 8, 8, &in);
  for (int i = 0; i < 8; ++i) {
    // The phase advances before the sine is taken, so sample i sits at i + 1 increments. Here one
    // increment is π/4: the first s is 1.414, giving 1414 when multiplied and 1001.4 when added.
    const double s = 2.0 * std::sin((i + 1) * static_cast<double>(g->phaseIncrement));
    EXPECT_NEAR(mul[i], 1000 * s, 1.0) << i;
    EXPECT_NEAR(add[i], 1000 + s, 1.5) << i;
  }
  // Another mode writes nothing and keeps the phase.
  g->sineMode = 2;
  const float phase = g->phase;
  Pcm out(8, 7);
  MORVIK_GeneratorRun_API(g.get(), in.data(), 8, out.data());
  EXPECT_EQ(out, Pcm(8, 7));
  EXPECT_EQ(g->phase, phase);
}

TEST(GeneratorTest, SweepStopsAtItsDurationAndRestartsAfterReset) {
  const int32_t rate = 8000;
  auto g = NewGenerator(MORVIK_GEN_SWEEP, -6.0f, rate);
  g->startPhase = 1.0f;  // one second from 0 to rate/2
  MORVIK_GeneratorCalcu_API(g.get());
  const Pcm x = Generate(g.get(), 3 * rate, 160);
  // The counter stops here although 24000 samples were requested.
  EXPECT_EQ(g->sweepCounter, static_cast<uint32_t>(rate + 1));  // t = 0 .. 1 s inclusive
  for (size_t i = rate + 1; i < x.size(); ++i) ASSERT_EQ(x[i], 0) << i;
  // Linear sweep: the early part is low, the late part high.
  EXPECT_LT(kivo::test::DominantFrequency(x.data(), 1000, rate), 600.0);
  // The frequency rises by 0.5 Hz per sample: it ends at 500 Hz after the first 1000 samples and
  // runs from 3250 to 3750 Hz in this stretch.
  EXPECT_GT(kivo::test::DominantFrequency(x.data() + 6500, 1000, rate), 2800.0);
  MORVIK_GeneratorReset_API(g.get());
  EXPECT_EQ(Generate(g.get(), 3 * rate, 160), x);
  // Stereo sweeps write nothing.
  g->channels = 2;
  Pcm out(10, 5);
  MORVIK_GeneratorRun_API(g.get(), nullptr, 10, out.data());
  EXPECT_EQ(out, Pcm(10, 5));
}

TEST(GeneratorTest, AddedNoiseSaturatesAndLoudSinesDoNotWrap) {
  auto g = NewGenerator(MORVIK_GEN_UNIFORM, -10.0f, 16000);
  Pcm up(2000, 32767), down(2000, -32768);
  const Pcm hi = Generate(g.get(), up.size(), 160, &up);
  // The state is not reset, so this run continues the noise sequence instead of repeating it.
  const Pcm lo = Generate(g.get(), down.size(), 160, &down);
  int at_top = 0, at_bottom = 0;
  for (size_t i = 0; i < hi.size(); ++i) {
    at_top += hi[i] == 32767;
    at_bottom += lo[i] == -32768;
    // At −10 dB the noise peaks near 10362, so a clipped sum cannot fall further than that below
    // full scale, while a wrapped one would land near −32768.
    ASSERT_GE(hi[i], 32767 - 11000);  // never wrapped to the other side
    ASSERT_LE(lo[i], -32768 + 11000);
  }
  // About half of the 2000 noise values are positive and push the sum into the limit, so around
  // 1000 hits are expected.
  EXPECT_GT(at_top, 800);
  EXPECT_GT(at_bottom, 800);
  // A sine at +6 dB without input clips instead of wrapping into clicks.
  auto s = NewGenerator(MORVIK_GEN_SINE, 6.0f, 16000);
  s->frequencyHz = 100.0f;
  MORVIK_GeneratorCalcu_API(s.get());
  const Pcm x = Generate(s.get(), 1600, 160);
  EXPECT_EQ(kivo::test::PeakAbs(x.data(), x.size()), 32768);
  // At +6 dB the peak is about 65380 and the steepest step at 100 Hz about 2570. Wrapping would
  // cause jumps near 65536, far above the limit.
  EXPECT_LT(kivo::test::MaxStep(x.data(), x.size()), 20000);
}

TEST(GeneratorTest, StereoWritesOneValuePerPair) {
  for (int32_t kind = MORVIK_GEN_GAUSS; kind <= MORVIK_GEN_SINE; ++kind) {
    auto g = NewGenerator(kind, -20.0f, 16000, 2);
    g->frequencyHz = 440.0f;
    MORVIK_GeneratorCalcu_API(g.get());
    const Pcm x = Generate(g.get(), 3200, 320);
    bool any = false;
    for (size_t i = 0; i < x.size(); i += 2) {
      ASSERT_EQ(x[i], x[i + 1]) << "kind " << kind << " at " << i;
      any = any || x[i] != 0;
    }
    // Pairs of zeros would pass the equality check, so some output must differ from 0.
    EXPECT_TRUE(any) << "kind " << kind;
  }
}

TEST(GeneratorTest, LongCallsMatchShortFrames) {
  for (int32_t kind : {MORVIK_GEN_BROWN_GAUSS, MORVIK_GEN_SPEECH, MORVIK_GEN_SINE}) {
    auto a = NewGenerator(kind, -30.0f, 48000);
    auto b = NewGenerator(kind, -30.0f, 48000);
    a->frequencyHz = b->frequencyHz = 300.0f;
    MORVIK_GeneratorCalcu_API(a.get());
    MORVIK_GeneratorCalcu_API(b.get());
    const Pcm one = Generate(a.get(), 10000, 10000);
    const Pcm many = Generate(b.get(), 10000, 1000);
    if (kind == MORVIK_GEN_SINE) {
      // The single-precision phase is reduced at other points: equal within
      // its rounding (within 1 % of the amplitude).
      for (size_t i = 0; i < one.size(); ++i) ASSERT_NEAR(one[i], many[i], 0.01 * a->amplitude) << i;
    } else {
      // Noise has to match bit for bit: its seed and filter history advance per sample, regardless
      // of where a call ends.
      EXPECT_EQ(one, many) << "kind " << kind;
    }
  }
}

TEST(GeneratorTest, FloatSineRunners) {
  auto g = NewGenerator(MORVIK_GEN_SINE, -6.0f, 8000);
  g->frequencyHz = 1000.0f;
  MORVIK_GeneratorCalcu_API(g.get());
  std::vector<float> unit(16), plain(16), added(16);
  MORVIK_GeneratorNormalizeSINmonoRun_API_f(g.get(), unit.data(), 16);
  // Each runner must start from the same phase, or the three outputs could not be compared sample
  // by sample.
  MORVIK_GeneratorReset_API(g.get());
  MORVIK_GeneratorSINRun_API_f(g.get(), nullptr, 16, plain.data());
  MORVIK_GeneratorReset_API(g.get());
  const std::vector<float> in(16, 0.25f);
  MORVIK_GeneratorSINRun_API_f(g.get(), in.data(), 16, added.data());
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(unit[i], std::sin((i + 1) * M_PI / 4), 1e-5) << i;
    // `unit` is the bare sine in ±1, while this runner scales it by the amplitude in sample units,
    // about 16423 at −6 dB.
    EXPECT_NEAR(plain[i], g->amplitude * unit[i], 0.01) << i;
    EXPECT_NEAR(added[i], 0.25f + plain[i], 1e-3) << i;
  }
  std::vector<int32_t> delays(8);
  MORVIK_GeneratorReset_API(g.get());
  g->amplitude = 100.0f;
  MORVIK_GeneratorSINmonoRun_API_f(g.get(), delays.data(), 8, 300.0f);
  float phase = 0.0f;
  for (int i = 0; i < 8; ++i) {
    phase += g->phaseIncrement;
    // The sum is truncated: the first delay is 370.7, stored as 370. At a phase of π it lies next
    // to 300, where a tiny phase error decides between 299 and 300, so the expected phase adds up
    // the same single-precision increments.
    EXPECT_EQ(delays[i], static_cast<int32_t>(std::sin(static_cast<double>(phase)) * 100.0 + 300.0)) << i;
  }
  // The float form runs only for the sine kind.
  g->kind = MORVIK_GEN_UNIFORM;
  std::vector<float> untouched(4, -9.0f);
  MORVIK_GeneratorSINRun_API_f(g.get(), nullptr, 4, untouched.data());
  EXPECT_EQ(untouched, std::vector<float>(4, -9.0f));
}

}  // namespace
