/*
 * Tests the noise suppressor at three depths: whole signals through the frame API, the gain rule
 * on a synthetic spectrum, and the noise estimator called directly with hand-set frame counters.
 * The Ns wrapper owns an instance and exposes its internal state, which many checks read or
 * overwrite. Quality tests mix recorded speech with seeded noise, run it through a fresh instance
 * and compare Measure's figures before and after. Since state carries over between calls, the
 * number and order of frames are part of what a test checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/ns/ns_inst.h"
#include "dsp/ns/ns_interface.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

// Owns one suppressor handle from construction to destruction. Pass it by reference, since a copy
// would free the same handle twice.
struct Ns {
  void* h = nullptr;
  explicit Ns(int rate = 16000, int ms = 20) {
    // EXPECT is used because gtest's ASSERT macros return from the function and can't be used in a
    // constructor.
    EXPECT_EQ(MORVIK_ULMA_Ns_Create(&h), 0);
    EXPECT_EQ(MORVIK_ULMA_Ns_Init(h, rate, ms), 0);
  }
  ~Ns() { MORVIK_ULMA_Ns_Free(h); }
  ULMA_NsInst* s() const { return static_cast<ULMA_NsInst*>(h); }
  // Runs the whole signal frame by frame; the result is aligned with the
  // input (the N − L analysis delay removed).
  Pcm Run(const Pcm& in) {
    // At 16 kHz and 20 ms, N = 512 and L = 320 give a delay of 192 samples. The first 192 output
    // samples are dropped, and the last 192 of the result stay zero, as does any trailing part
    // shorter than a frame.
    const int L = s()->L, delay = s()->N - s()->L;
    Pcm out(in.size(), 0);
    std::vector<int16_t> frame(L);
    for (size_t pos = 0; pos + L <= in.size(); pos += L) {
      MORVIK_ULMA_Ns_Process(h, in.data() + pos, frame.data(), static_cast<int16_t>(L));
      for (int i = 0; i < L; ++i) {
        // Signed, because the first samples map to negative times: pos 0 and i 0 give −192 in the
        // case above.
        const long t = static_cast<long>(pos) + i - delay;
        if (t >= 0) out[t] = frame[i];
      }
    }
    return out;
  }
};

Pcm LoadVoice(int voice, int rate) {
  Pcm pcm;
  int r = 0, ch = 0;
  const std::string path = std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data/speech_voice" + std::to_string(voice) +
                           "_" + std::to_string(rate / 1000) + "k.wav";
  EXPECT_TRUE(kivo::test::ReadWav(path, &pcm, &r, &ch)) << path;
  EXPECT_EQ(r, rate);
  return pcm;
}

// Pink noise by Voss–McCartney's rows of held random values, fixed seed.
Pcm MakePink(int n, double rms_dbfs, uint32_t seed) {
  std::vector<double> x(n);
  double rows[16] = {};
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < 16; ++r) {
      // Row r is redrawn when i is a multiple of 2^r: row 0 on every sample, row 3 on every
      // eighth. At i = 0 all sixteen rows are filled. Updating sum by the difference avoids adding
      // all rows for each sample.
      if ((i & ((1 << r) - 1)) == 0) {
        seed = seed * 1664525u + 1013904223u;
        sum -= rows[r];
        // The top 24 bits of the generator state become a value in [−0.5, 0.5). The unsigned state
        // wraps modulo 2^32 by definition, so the sequence is the same on every platform.
        rows[r] = (seed >> 8) / 16777216.0 - 0.5;
        sum += rows[r];
      }
    }
    x[i] = sum;
  }
  double e = 0;
  for (double v : x) e += v * v;
  // Scales to the measured RMS, so the level is met whatever the rows add up to: −20 dBFS gives an
  // RMS of 3276.8 before rounding and clamping.
  const double g = 32768.0 * std::pow(10.0, rms_dbfs / 20.0) / std::sqrt(e / n);
  Pcm out(n);
  for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, x[i] * g))));
  return out;
}

Pcm Mix(const Pcm& a, const Pcm& b) {
  Pcm out(a.size());
  // The int16 operands are promoted to int, so the sum can't wrap before it is clamped. The result
  // has a's length, and b must be at least as long.
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, a[i] + b[i])));
  return out;
}

double Energy(const int16_t* x, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// Figures over 20 ms frames after the first second: segmental SNR on
// active-speech frames (chosen on the clean speech), noise power on
// speech-absent frames and the active-speech level.
struct Figures {
  double seg_snr = 0, absent_db = 0, active_db = 0;
};
// Takes clean and sig sample-aligned, with sig at least as long as clean. The clean signal alone
// chooses the frames, so the noisy input and the processed output are judged on the same ones.
Figures Measure(const Pcm& clean, const Pcm& sig, int rate) {
  const int F = rate / 50;
  double peak = 0;
  for (size_t p = 0; p + F <= clean.size(); p += F) peak = std::max(peak, Energy(clean.data() + p, F));
  double seg = 0, absent = 0, active = 0;
  int nseg = 0, nabs = 0;
  // Starts one second in, past the adaptation phase, and leaves out the last whole frame, where
  // Run's output ends in N − L zeros.
  for (size_t p = rate; p + F <= clean.size() - F; p += F) {
    const double ec = Energy(clean.data() + p, F);
    // Active frames lie within 30 dB of the loudest clean frame and absent ones more than 60 dB
    // below it. Frames in between count for neither figure.
    if (ec > peak * 1e-3) {
      double err = 0;
      for (int i = 0; i < F; ++i) {
        const double d = static_cast<double>(sig[p + i]) - clean[p + i];
        err += d * d;
      }
      // Clamping each frame to −10..35 dB keeps a few extreme frames from ruling the mean. The
      // 1e-9 avoids a division by zero when sig equals clean, which then scores 35.
      seg += std::max(-10.0, std::min(35.0, 10 * std::log10(ec / (err + 1e-9))));
      active += Energy(sig.data() + p, F);
      ++nseg;
    } else if (ec < peak * 1e-6) {
      absent += Energy(sig.data() + p, F);
      ++nabs;
    }
  }
  Figures f;
  f.seg_snr = nseg ? seg / nseg : 0;
  // Mean energy per frame, not per sample, so the value is meaningful only as a difference at the
  // same rate. With no absent frames it comes out at −90 dB.
  f.absent_db = 10 * std::log10(absent / std::max(1, nabs) + 1e-9);
  f.active_db = 10 * std::log10(active / std::max(1, nseg) + 1e-9);
  return f;
}

Pcm WhiteNoise(int n, double rms_dbfs, uint32_t seed) {
  Pcm out(n);
  // A uniform value in ±amp has an RMS of amp/√3, hence the √3: −40 dBFS gives an RMS of 327.68
  // and an amp of about 567.6. Nothing clamps here, so the level must stay below about −4.8 dBFS.
  const double amp = 32768.0 * std::pow(10.0, rms_dbfs / 20.0) * std::sqrt(3.0);
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<int16_t>(std::lround(amp * ((seed >> 8) / 8388608.0 - 1.0)));
  }
  return out;
}

Pcm Noise(const Pcm& clean, double snr_db, bool pink, uint32_t seed) {
  double es = 0;
  for (int16_t v : clean) es += static_cast<double>(v) * v;
  // The speech level is averaged over the whole recording, pauses included. Speech at −26 dBFS
  // with snr_db 5 gets noise at −31 dBFS.
  const double speech_dbfs = 10 * std::log10(es / clean.size() / (32768.0 * 32768.0));
  const int n = static_cast<int>(clean.size());
  return pink ? MakePink(n, speech_dbfs - snr_db, seed) : WhiteNoise(n, speech_dbfs - snr_db, seed);
}

TEST(NsFrameTest, SilenceStaysSilentWithoutEchoFlag) {
  Ns ns;
  // The 7 in out, like the 5 in flag below, makes a call that writes nothing fail the test.
  std::vector<int16_t> zero(320, 0), out(320, 7);
  for (int f = 0; f < 30; ++f) {
    ASSERT_EQ(MORVIK_ULMA_Ns_Process(ns.h, zero.data(), out.data(), 320), 0);
    for (int16_t v : out) ASSERT_EQ(v, 0);
  }
  int32_t flag = 5;
  ASSERT_EQ(MORVIK_ULMA_Ns_ProcessEcho(ns.h, zero.data(), zero.data(), out.data(), 320, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(MORVIK_ULMA_Ns_ProcessEcho(ns.h, zero.data(), zero.data(), out.data(), 0, &flag), -1);
}

TEST(NsFrameTest, EchoReferenceDrivesErle) {
  Ns ns;
  Pcm in = kivo::test::MakeTone(16000, 440, 0.1, -20);
  std::vector<int16_t> ref(320), out(320);
  // The reference is the exact negative of the input, so the two cancel sample by sample.
  for (int i = 0; i < 320; ++i) ref[i] = static_cast<int16_t>(-in[i]);
  int32_t flag = 0;
  ASSERT_EQ(MORVIK_ULMA_Ns_ProcessEcho(ns.h, in.data(), ref.data(), out.data(), 320, &flag), 0);
  EXPECT_LT(ns.s()->erle, -50.0f);
  EXPECT_FLOAT_EQ(ns.s()->erle_s, 2.0f * ns.s()->erle);
  EXPECT_EQ(flag, 0);
  // A zero reference gives 0 dB and no echo flag.
  std::vector<int16_t> zero(320, 0);
  // The call above left erle_s below −100, so forty frames give it time to return to within 0.5 of
  // zero. The per-frame erle gets a much tighter bound.
  for (int f = 0; f < 40; ++f) MORVIK_ULMA_Ns_ProcessEcho(ns.h, in.data(), zero.data(), out.data(), 320, &flag);
  EXPECT_NEAR(ns.s()->erle, 0.0f, 0.01f);
  EXPECT_NEAR(ns.s()->erle_s, 0.0f, 0.5f);
  EXPECT_EQ(flag, 0);
}

TEST(NsFrameTest, HowlingPassesInputToSeparateOutput) {
  Ns ns;
  Pcm in = kivo::test::MakeTone(16000, 440, 0.02, -20);
  std::vector<int16_t> out(320, 99);
  MORVIK_ULMA_Ns_Set_Howling(ns.h, 1);
  ASSERT_EQ(MORVIK_ULMA_Ns_Process(ns.h, in.data(), out.data(), 320), 0);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 640), 0);
  // The second call runs in place, with one buffer as input and output; in stays untouched for the
  // comparison.
  Pcm copy = in;
  ASSERT_EQ(MORVIK_ULMA_Ns_Process(ns.h, copy.data(), copy.data(), 320), 0);
  EXPECT_EQ(copy, in);
}

// Gains seen through a unit spectrum: X[k] = 1 + 0i before the gain rule.
std::vector<float> Gains(ULMA_NsInst* s, const std::vector<float>& P, const std::vector<float>& Nz) {
  // X holds interleaved real and imaginary parts: N = 512 needs 514 floats for 257 bins. With
  // every real part at 1, what NoiseSuppress leaves in X[2k] is the gain itself. State in s
  // carries over, so repeated calls act as successive frames.
  std::vector<float> X(s->N + 2, 0.0f), p(s->B);
  for (int k = 0; k < s->B; ++k) X[2 * k] = 1.0f;
  NoiseSuppress(P.data(), Nz.data(), nullptr, p.data(), s, X.data(), s->N);
  std::vector<float> g(s->B);
  for (int k = 0; k < s->B; ++k) g[k] = X[2 * k];
  return g;
}

TEST(NsGainRuleTest, SilenceFloorPolicyMinusFourAndEdgeCaps) {
  for (int ms : {10, 20}) {
    Ns ns(16000, ms);
    ULMA_NsInst* s = ns.s();
    const int B = s->B;
    std::vector<float> zero(B, 0.0f), loud(B, 1e9f);
    std::vector<float> g;
    // Only the last of twenty calls is checked, giving gains that depend on earlier frames time to
    // settle.
    for (int f = 0; f < 20; ++f) g = Gains(s, zero, zero);
    EXPECT_EQ(g[0], 0.0f);
    // The floor of 0.1 is −20 dB. The lowest and highest bins are left out because separate caps,
    // checked below, hold them lower or looser depending on the frame length.
    for (int k = 10; k < B - 2; ++k) EXPECT_NEAR(g[k], 0.1f, 1e-4f) << ms << " " << k;
    if (ms == 10) {
      for (int k : {1, B - 2, B - 1}) EXPECT_LE(g[k], 0.17f);
    } else {
      for (int k = 1; k < s->b100; ++k) EXPECT_LE(g[k], 0.01f);
    }
    // A fresh instance, so the gains settled on silence above can't affect the policy check.
    Ns n4(16000, ms);
    MORVIK_ULMA_Ns_Set_NRpolicy(n4.h, -4);
    for (int f = 0; f < 20; ++f) g = Gains(n4.s(), loud, zero);
    for (int k = 10; k < B - 2; ++k) EXPECT_GT(g[k], 0.95f) << ms << " " << k;
  }
}

TEST(NsGainRuleTest, NeuralGainsReplaceClassicGainsAtZeroNeuralLevel) {
  Ns ns(16000, 20);
  ULMA_NsInst* s = ns.s();
  const int B = s->B;
  // Signal and noise power are equal, so a classic gain would have no reason to follow the ramp in
  // nn. The ramp runs from 0.2 to just under 0.8, giving each bin its own value and exposing a
  // shifted index.
  std::vector<float> P(B, 1e6f), Nz(B, 1e6f), nn(B);
  for (int k = 0; k < B; ++k) nn[k] = 0.2f + 0.6f * k / B;
  s->nn_enable = 1;
  std::memcpy(s->nn_acc, nn.data(), sizeof(float) * B);
  s->nn_gain = s->nn_acc;
  s->gain_floor = 1.0f;  // floor switch at a 0 dB neural level
  std::vector<float> g = Gains(s, P, Nz);
  for (int k = 3; k < B; ++k) EXPECT_NEAR(g[k], nn[k], 1e-5f) << k;
  // The low-bin cap still wins over the neural gains, which are at least 0.2 here.
  for (int k = 0; k < 3; ++k) EXPECT_LE(g[k], 0.01f);
}

TEST(NsFrameTest, NoiseEstimatorConvergeModes) {
  // Mode 2: quiet frames keep the running maximum for nine frames.
  Ns ns;
  std::vector<float> P(257), Nz(257);
  for (int f = 1; f <= 9; ++f) {
    for (int k = 0; k < 257; ++k) P[k] = (f % 3 == 0) ? 0.1f : 0.05f * k / 257.0f;
    // The estimator is called directly, so the test sets the frame number that selects its phase.
    ns.s()->frame_counter = f;
    MORVIK_ULMA_NoiseSpectrumVarEst(P.data(), Nz.data(), 257, ns.s());
    // Bin 100 gets about 0.0195 on frames 1 and 2, then 0.1 on frame 3. Frames 4 and 5 are quiet
    // again but must still report 0.1.
    EXPECT_FLOAT_EQ(Nz[100], f >= 3 ? 0.1f : 0.05f * 100 / 257.0f) << f;
  }
  ns.s()->frame_counter = 10;
  for (int k = 0; k < 257; ++k) P[k] = 0.0f;
  MORVIK_ULMA_NoiseSpectrumVarEst(P.data(), Nz.data(), 257, ns.s());
  EXPECT_NEAR(Nz[100], 1.4f * ns.s()->Nsm[100], 1e-9f);  // normal path: overestimated average
  // Mode 0: after the phase, a quiet frame leaves everything untouched.
  Ns n0;
  MORVIK_ULMA_Ns_Set_ConvergeMode(n0.h, 0);
  const float thr = 268.4355f * 256.0f * 256.0f;
  for (int k = 0; k < 257; ++k) P[k] = thr;  // loud
  for (int f = 1; f <= 12; ++f) {
    n0.s()->frame_counter = f;
    MORVIK_ULMA_NoiseSpectrumVarEst(P.data(), Nz.data(), 257, n0.s());
  }
  // Copies are needed because the next call works on the same buffers. The comparison is exact,
  // since a skipped update must not change a single bit.
  std::vector<float> before(n0.s()->Psm, n0.s()->Psm + 257), nz_before = Nz;
  for (int k = 0; k < 257; ++k) P[k] = 1.0f;
  n0.s()->frame_counter = 13;
  MORVIK_ULMA_NoiseSpectrumVarEst(P.data(), Nz.data(), 257, n0.s());
  EXPECT_EQ(std::vector<float>(n0.s()->Psm, n0.s()->Psm + 257), before);
  EXPECT_EQ(Nz, nz_before);
}

TEST(NsFrameTest, StationaryToneConvergesToOverestimatedPower) {
  Ns ns;
  Pcm tone = kivo::test::MakeTone(16000, 1000, 6.0, -20);
  ns.Run(tone);
  ULMA_NsInst* s = ns.s();
  // 1000 · 512 / 16000 is exactly 32, so the tone falls on a bin centre.
  const int k = 32;  // 1000 Hz at N = 512
  EXPECT_NEAR(s->Nz[k] / s->Psm[k], 1.4f, 0.03f);
}

TEST(NsFrameTest, PolicyMinusFourFollowsTheInput) {
  Ns ns;
  MORVIK_ULMA_Ns_Set_NRpolicy(ns.h, -4);
  Pcm speech = LoadVoice(1, 16000);
  Pcm out = ns.Run(speech);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(speech, out, 8), 15.0);
}

struct QualityCase {
  int rate;
  bool pink;
  double snr;
};

class NsQualityTest : public ::testing::TestWithParam<QualityCase> {};

TEST_P(NsQualityTest, RemovesNoiseAndKeepsSpeech) {
  const QualityCase c = GetParam();
  for (int voice : {1, 2}) {
    Pcm clean = LoadVoice(voice, c.rate);
    // The seed differs by voice but is fixed, so each run gets the same noise.
    Pcm noise = Noise(clean, c.snr, c.pink, 1234 + voice);
    Pcm noisy = Mix(clean, noise);
    Ns ns(c.rate, 20);
    Pcm out = ns.Run(noisy);
    const Figures in = Measure(clean, noisy, c.rate);
    const Figures got = Measure(clean, out, c.rate);
    // Only white noise must gain 3 dB of segmental SNR; pink cases still print theirs and must
    // pass the absent-frame check.
    if (!c.pink) {
      EXPECT_GE(got.seg_snr - in.seg_snr, 3.0) << voice;
    }
    std::printf("rate %d pink %d voice %d: segSNR %.1f -> %.1f, absent %.1f -> %.1f dB\n", c.rate, c.pink, voice,
                in.seg_snr, got.seg_snr, in.absent_db, got.absent_db);
    // A 10 dB drop leaves at most a tenth of the input's power in speech-absent frames.
    EXPECT_LE(got.absent_db, in.absent_db - 10.0) << voice;
  }
}

INSTANTIATE_TEST_SUITE_P(Noises, NsQualityTest,
                         ::testing::Values(QualityCase{16000, false, 5}, QualityCase{16000, true, 10},
                                           QualityCase{32000, false, 5}, QualityCase{32000, true, 10}));

// A plain TEST, so it takes no parameter and loops over the rates itself, apart from the
// instantiated cases.
TEST(NsQualityTest, CleanSpeechKeepsItsLevelAndPolicyMinusFourKeepsNoise) {
  for (int rate : {16000, 32000}) {
    Pcm clean = LoadVoice(1, rate);
    Ns ns(rate);
    Pcm out = ns.Run(clean);
    // Measuring clean against itself gives the reference level over the same active frames.
    const Figures a = Measure(clean, clean, rate), b = Measure(clean, out, rate);
    EXPECT_NEAR(b.active_db, a.active_db, 1.0) << rate;
    Pcm noise = WhiteNoise(rate * 5, -40, 77);
    Ns n4(rate);
    MORVIK_ULMA_Ns_Set_NRpolicy(n4.h, -4);
    Pcm o4 = n4.Run(noise);
    const int skip = rate;
    // Drops the first second for start-up and the last for Run's zero tail, leaving three of the
    // five: 48000 samples at 16 kHz.
    const int n = static_cast<int>(noise.size()) - 2 * skip;
    EXPECT_NEAR(10 * std::log10(Energy(o4.data() + skip, n) / Energy(noise.data() + skip, n)), 0.0, 1.0) << rate;
  }
}

}  // namespace
