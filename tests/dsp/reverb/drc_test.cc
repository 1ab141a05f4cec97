#include "dsp/reverb/drc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "support/test_signals.h"

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

struct DrcDeleter {
  void operator()(void* h) const { MORVIK_lib_drc_free(h); }
};
using DrcPtr = std::unique_ptr<void, DrcDeleter>;

DrcPtr MakeDrc() {
  void* h = nullptr;
  EXPECT_EQ(MORVIK_lib_drc_init(&h), 0);
  return DrcPtr(h);
}

// The static curve recomputed in double from the compressor's settings.
double CurveDb(const CDrc& d, double level) {
  const double cs = 1.0 - 1.0 / d.CR, es = 1.0 - 1.0 / d.ER, gs = 1.0 - 1.0 / d.gate_ratio;
  double g;
  if (level > d.LT) {
    g = cs * (d.CT - d.LT) - 1.0 * (level - d.LT);
  } else if (level > d.CT) {
    g = -cs * (level - d.CT);
  } else if (level > d.ET) {
    g = 0.0;
  } else if (level > d.NT) {
    g = -es * (level - d.ET);
  } else {
    g = es * (d.ET - d.NT) - gs * (level - d.ET);
  }
  return g + d.make_up_gain;
}

std::vector<float> Sine(double amp, double hz, int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2.0 * kPi * hz * i / kRate));
  return x;
}

double RmsDb(const float* x, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return 10.0 * std::log10(e / n + 1e-300);
}

TEST(DrcTest, DefaultsAndMakeUpGain) {
  DrcPtr h = MakeDrc();
  const CDrc& d = *static_cast<CDrc*>(h.get());
  EXPECT_FLOAT_EQ(d.make_up_gain, 0.5f);
  EXPECT_FLOAT_EQ(d.gate_slope, -9999.0f);
  EXPECT_EQ(d.delay_size, 20);
  EXPECT_EQ(MORVIK_lib_drc_get_drc_flag(h.get()), 1);
  // Flat 0 dB curve from NT to LT with the defaults.
  for (double level : {-119.0, -90.0, -40.0, -20.0, -0.6}) EXPECT_NEAR(CurveDb(d, level), 0.5, 1e-5);

  MORVIK_lib_drc_set_drc_CR(h.get(), 2.0f);
  MORVIK_lib_drc_set_drc_LT(h.get(), -3.0f);
  MORVIK_lib_drc_set_drc_CT(h.get(), -9.0f);
  MORVIK_lib_Set_DRC_M_gain(h.get(), 1, 0.0f);
  EXPECT_FLOAT_EQ(d.make_up_gain, 6.0f);
  // A manual make-up gain is taken as given and survives nothing but Reset.
  MORVIK_lib_Set_DRC_M_gain(h.get(), 0, 2.5f);
  EXPECT_FLOAT_EQ(d.make_up_gain, 2.5f);
  EXPECT_EQ(MORVIK_lib_drc_reset(h.get()), 0);
  EXPECT_FLOAT_EQ(d.make_up_gain, 0.5f);
  EXPECT_FLOAT_EQ(d.CR, 1.0f);
}

TEST(DrcTest, EntryPointsRefuseBadArguments) {
  DrcPtr h = MakeDrc();
  std::vector<int16_t> in(96, 1000), out(96, 7);
  EXPECT_EQ(MORVIK_lib_drc_reset(nullptr), -1002);
  EXPECT_EQ(MORVIK_lib_drc_proc(nullptr, in.data(), out.data(), 48, 2), -1003);
  const struct {
    int32_t frames, channels;
  } bad[] = {{0, 1}, {-1, 2}, {48001, 1}, {48, 0}, {48, 3}};
  for (const auto& c : bad) {
    EXPECT_EQ(MORVIK_lib_drc_proc(h.get(), in.data(), out.data(), c.frames, c.channels), -1003);
    EXPECT_EQ(MORVIK_lib_drc_proc_floatIO(h.get(), reinterpret_cast<const float*>(in.data()),
                                          reinterpret_cast<float*>(out.data()), c.frames, c.channels),
              -1003);
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 7; }));
  EXPECT_EQ(MORVIK_lib_drc_set_drc_LT(nullptr, 0.0f), -1002);
  EXPECT_EQ(MORVIK_lib_drc_init(nullptr), -1001);
}

TEST(DrcTest, DelaySizeOutsideRangeIsIgnored) {
  DrcPtr h = MakeDrc();
  const CDrc& d = *static_cast<CDrc*>(h.get());
  for (int size : {101, 0, -3}) {
    MORVIK_lib_Set_DRC_Delay_size(h.get(), size);
    EXPECT_EQ(d.delay_size, 20);
  }
  // The look-ahead is heard as a pure delay of delay-size samples.
  for (int size : {1, 37, 100}) {
    MORVIK_lib_drc_reset(h.get());
    MORVIK_lib_Set_DRC_Delay_size(h.get(), size);
    std::vector<float> x(400, 0.0f), y(400);
    x[10] = 0.25f;
    MORVIK_lib_drc_proc_floatIO(h.get(), x.data(), y.data(), 400, 1);
    const int peak = static_cast<int>(std::max_element(y.begin(), y.end(), [](float a, float b) {
                                        return std::fabs(a) < std::fabs(b);
                                      }) - y.begin());
    EXPECT_EQ(peak, 10 + size);
  }
}

// Settled gain on 1 kHz sines from −130 to +6 dBFS against the curve.
TEST(DrcTest, StaticCurveMatchesSteadyTones) {
  DrcPtr h = MakeDrc();
  CDrc& d = *static_cast<CDrc*>(h.get());
  auto configure = [&] {
    MORVIK_lib_drc_reset(h.get());
    MORVIK_lib_drc_set_drc_CR(h.get(), 2.0f);
    MORVIK_lib_drc_set_drc_ER(h.get(), 2.0f);
    MORVIK_lib_drc_set_drc_LT(h.get(), -3.0f);
    MORVIK_lib_drc_set_drc_CT(h.get(), -20.0f);
    MORVIK_lib_drc_set_drc_ET(h.get(), -60.0f);
    MORVIK_lib_drc_set_drc_NT(h.get(), -100.0f);
    // A long release keeps the envelope within a few hundredths of a dB of
    // the tone's peak between cycles.
    MORVIK_lib_Set_DRC_Release_time(h.get(), 2000.0f);
  };
  const int n = kRate;  // 1 s: settled after well over 10 release constants
  for (double in_db = -130.0; in_db <= 6.0; in_db += 4.0) {
    configure();
    const double amp = std::pow(10.0, in_db / 20.0);
    std::vector<float> x = Sine(amp, 1000.0, n), y(n);
    // Start at the settled envelope so the long release does not have to
    // bring it down from a transient.
    d.envelope = static_cast<float>(amp);
    d.smoothed_gain = static_cast<float>(std::pow(10.0, CurveDb(d, 20.0 * std::log10(amp + 1e-6)) / 20.0));
    ASSERT_EQ(MORVIK_lib_drc_proc_floatIO(h.get(), x.data(), y.data(), n, 1), 0);
    const int tail = kRate / 10;
    // The level the curve sees carries the envelope's 1e−6 floor.
    const double want = CurveDb(d, 20.0 * std::log10(amp + 1e-6));
    const double out_db = RmsDb(y.data() + n - tail, tail);
    const double in_rms_db = RmsDb(x.data() + n - tail, tail);
    if (want + in_db < -200.0) {
      // Gated: silence.
      EXPECT_LT(out_db, -250.0) << in_db;
    } else if (in_db + want > 0.0) {
      // Above full scale the hard limiter holds the peak.
      EXPECT_LE(*std::max_element(y.begin(), y.end()), 0.9999695f);
    } else {
      EXPECT_NEAR(out_db - in_rms_db, want, 0.1) << "input " << in_db << " dBFS";
    }
  }
}

// Attack and release heard on a level step: the envelope's 10–90 % rise
// takes the attack time, and after the step down it falls by e^−2.2 (19.1 dB)
// in the release time.
TEST(DrcTest, AttackAndReleaseFollowTheTimeConstants) {
  for (float attack_ms : {1.0f, 5.0f}) {
    for (float release_ms : {50.0f, 200.0f}) {
      DrcPtr h = MakeDrc();
      CDrc& d = *static_cast<CDrc*>(h.get());
      MORVIK_lib_Set_DRC_Attack_time(h.get(), attack_ms);
      MORVIK_lib_Set_DRC_Release_time(h.get(), release_ms);
      MORVIK_lib_drc_set_drc_CR(h.get(), 4.0f);
      MORVIK_lib_drc_set_drc_CT(h.get(), -30.0f);
      // A square-wave level step (constant magnitude) so the envelope sees
      // the step, not the shape of a waveform.
      const int n = kRate;
      const int step_up = 1000, step_down = kRate / 4;
      std::vector<float> x(n), env(n), y(n);
      for (int i = 0; i < n; ++i) {
        const float a = (i >= step_up && i < step_down) ? 0.5f : 0.005f;
        x[i] = (i / 24) % 2 ? -a : a;
      }
      for (int i = 0; i < n; ++i) {
        MORVIK_lib_drc_proc_floatIO(h.get(), &x[i], &y[i], 1, 1);
        env[i] = d.envelope;
      }
      const float lo = env[step_up - 1], hi = 0.5f;
      auto first = [&](int from, auto pred) {
        for (int i = from; i < n; ++i)
          if (pred(env[i])) return i;
        return n;
      };
      const int t10 = first(step_up, [&](float e) { return e >= lo + 0.1f * (hi - lo); });
      const int t90 = first(step_up, [&](float e) { return e >= lo + 0.9f * (hi - lo); });
      EXPECT_NEAR((t90 - t10) * 1000.0 / kRate, attack_ms, 0.1 + 0.05 * attack_ms);
      const float top = env[step_down - 1];
      const int tr = first(step_down, [&](float e) { return e <= top * std::exp(-2.2f); });
      EXPECT_NEAR((tr - step_down) * 1000.0 / kRate, release_ms, 0.02 * release_ms);
      // What a listener hears: the loud part settles at the curve's gain.
      const double settled_db = 20.0 * std::log10(std::fabs(y[step_down - 10]) / 0.5);
      EXPECT_NEAR(settled_db, -0.75 * (20.0 * std::log10(0.5) + 30.0) + d.make_up_gain, 0.1);
    }
  }
}

// The envelope's 1e−6 floor keeps the level at −120 dB or above, so with the
// default NT only digital silence reaches the gate; a raised NT gates a quiet
// tone.
TEST(DrcTest, GateSilencesLevelsBelowNt) {
  DrcPtr h = MakeDrc();
  const CDrc& d = *static_cast<CDrc*>(h.get());
  EXPECT_LT(CurveDb(d, -121.0), -3.0e5);
  MORVIK_lib_drc_set_drc_NT(h.get(), -110.0f);
  const double amp = std::pow(10.0, -121.0 / 20.0);
  std::vector<float> x = Sine(amp, 1000.0, kRate / 2), y(x.size());
  MORVIK_lib_drc_proc_floatIO(h.get(), x.data(), y.data(), static_cast<int32_t>(x.size()), 1);
  EXPECT_LT(d.level, -110.0f);
  for (size_t i = x.size() / 2; i < x.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;
}

// Loud stereo and 16-bit input: nothing leaves [−1, 0.9999695] and the 16-bit
// output never wraps to the other sign.
TEST(DrcTest, HardLimiterHoldsTheCeiling) {
  DrcPtr h = MakeDrc();
  MORVIK_lib_Set_DRC_M_gain(h.get(), 0, 20.0f);  // push everything over the top
  std::vector<float> x(2 * 4800), y(x.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i % 2 ? -3.0 : 2.0) * std::sin(0.01 * i));
  ASSERT_EQ(MORVIK_lib_drc_proc_floatIO(h.get(), x.data(), y.data(), 4800, 2), 0);
  EXPECT_GE(*std::min_element(y.begin(), y.end()), -1.0f);
  EXPECT_LE(*std::max_element(y.begin(), y.end()), 0.9999695f);

  kivo::test::Pcm tone = kivo::test::MakeTone(kRate, 440.0, 0.2, -0.1, 2);
  kivo::test::Pcm out(tone.size());
  ASSERT_EQ(MORVIK_lib_drc_proc(h.get(), tone.data(), out.data(), static_cast<int32_t>(tone.size() / 2), 2), 0);
  for (size_t i = 200; i < tone.size(); ++i) {
    const int16_t src = tone[i - 40];  // 20 stereo pairs of look-ahead
    if (src > 2000) {
      ASSERT_GT(out[i], 0) << i;
    }
    if (src < -2000) {
      ASSERT_LT(out[i], 0) << i;
    }
  }
  EXPECT_GE(kivo::test::PeakAbs(out.data(), out.size()), 32000);
}

TEST(DrcTest, SwitchOffCopiesAndInPlaceMatchesSeparateBuffers) {
  DrcPtr a = MakeDrc(), b = MakeDrc();
  kivo::test::Pcm speech = kivo::test::LoadSpeech(kRate);
  speech.resize(4800);
  MORVIK_lib_drc_set_drc_flag(a.get(), 0);
  kivo::test::Pcm copy(speech.size());
  ASSERT_EQ(MORVIK_lib_drc_proc(a.get(), speech.data(), copy.data(), 4800, 1), 0);
  EXPECT_EQ(copy, speech);

  MORVIK_lib_drc_set_drc_flag(a.get(), 1);
  for (DrcPtr* p : {&a, &b}) {
    MORVIK_lib_drc_set_drc_CR(p->get(), 3.0f);
    MORVIK_lib_drc_set_drc_CT(p->get(), -30.0f);
  }
  kivo::test::Pcm sep(speech.size()), inplace = speech;
  for (int off = 0; off < 4800; off += 480) {
    MORVIK_lib_drc_proc(a.get(), speech.data() + off, sep.data() + off, 480, 1);
    MORVIK_lib_drc_proc(b.get(), inplace.data() + off, inplace.data() + off, 480, 1);
  }
  EXPECT_EQ(sep, inplace);
  // Compression with make-up lifts the quiet speech.
  EXPECT_GT(kivo::test::RmsDbfs(sep.data() + 2400, 2400), kivo::test::RmsDbfs(speech.data() + 2400, 2400));
}

}  // namespace
