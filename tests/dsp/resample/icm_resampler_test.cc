#include "dsp/resample/icm_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "dsp/resample/resample_test_util.h"
#include "dsp/resample/ulma_resample.h"
#include "dsp/resample/ulma_resample_internal.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Sine;
using kivo::test::SineSnrDb;
using kivo::test::ToneAmplitude;

// ---- the 144-phase interpolation table ----

TEST(FracFirTableTest, KeepsTheFixedRows) {
  const struct {
    int32_t row;
    int16_t v[3];
  } rows[] = {{0, {-647, 1884, 30078}},  {1, {-625, 1736, 30044}},  {2, {-603, 1591, 30005}},
              {36, {29, -2041, 26507}},  {71, {346, -3283, 19430}}, {72, {350, -3286, 19194}},
              {108, {315, -2523, 10247}}, {142, {81, -901, 2409}},  {143, {73, -851, 2207}}};
  for (const auto& r : rows) {
    for (int32_t j = 0; j < 3; ++j) EXPECT_EQ(MORVIK_Icm_resampler_frac_FIR_144[r.row][j], r.v[j]) << r.row;
  }
}

TEST(FracFirTableTest, EveryPhaseSumsToUnityAndTheShapeHolds) {
  const auto& t = MORVIK_Icm_resampler_frac_FIR_144;
  for (int32_t p = 0; p < 144; ++p) {
    // The six taps of phase p: row p, then row 143 - p reversed.
    const int32_t sum = t[p][0] + t[p][1] + t[p][2] + t[143 - p][2] + t[143 - p][1] + t[143 - p][0];
    EXPECT_GE(sum, 32744) << p;
    EXPECT_LE(sum, 32751) << p;
    if (p > 0) {
      EXPECT_LT(t[p][2], t[p - 1][2]) << p;  // the centre tap falls monotonically
    }
  }
  int32_t max0 = -32768, arg0 = 0, min1 = 32767, arg1 = 0;
  for (int32_t p = 0; p < 144; ++p) {
    if (t[p][0] > max0) max0 = t[p][0], arg0 = p;
    if (t[p][1] < min1) min1 = t[p][1], arg1 = p;
  }
  EXPECT_NEAR(max0, 373, 10);
  EXPECT_NEAR(arg0, 84, 6);
  EXPECT_NEAR(min1, -3288, 10);
  EXPECT_NEAR(arg1, 73, 6);
}

// The table read as the symmetric 864-tap prototype at 144 times the
// interpolator's input rate: flat passband, images of the input spectrum
// (around every multiple of the input rate) rejected.
TEST(FracFirTableTest, FrequencyResponseBound) {
  const auto& t = MORVIK_Icm_resampler_frac_FIR_144;
  std::vector<double> h(864);
  for (int32_t p = 0; p < 144; ++p) {
    for (int32_t j = 0; j < 3; ++j) h[144 * j + 143 - p] = t[p][j];
  }
  for (int32_t n = 0; n < 432; ++n) h[863 - n] = h[n];
  double dc = 0;
  for (double v : h) dc += v;
  auto gain_db = [&](double f) {  // f in cycles per input sample
    std::complex<double> acc = 0;
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / 144.0);
    std::complex<double> zn = 1.0;
    for (double v : h) {
      acc += v * zn;
      zn *= z;
    }
    return 20.0 * std::log10(std::abs(acc) / dc);
  };
  for (double f = 0.0; f <= 0.2; f += 0.01) EXPECT_NEAR(gain_db(f), 0.0, 0.1) << f;
  EXPECT_GT(gain_db(0.25), -0.5);
  for (int32_t k = 1; k <= 72; ++k) {
    for (double d = -0.25; d <= 0.25; d += 0.025) {
      if (k + d > 72.0) continue;
      EXPECT_LT(gain_db(k + d), -55.0) << k << " " << d;
    }
  }
}

// ---- configuration ----

struct OpenCase {
  int32_t in;
  int32_t out;
  MORVIK_icm_resampler_fn fn;
  const int16_t* coefs;
  int32_t fracs;
  int32_t input2x;
  int32_t pre;
  int32_t post;
  int32_t batch;
};

TEST(UlmaResampleOpenTest, PicksTheConverterByRates) {
  const OpenCase cases[] = {
      {48000, 16000, MORVIK_icm_resampler_private_down_FIR, MORVIK_Icm_Resampler_1_3_COEFS, 1, 0, 0, 0, 480},
      {16000, 48000, MORVIK_icm_resampler_private_IIR_FIR, nullptr, 0, 1, 0, 0, 160},
      {32000, 16000, MORVIK_icm_resampler_private_down_FIR, MORVIK_Icm_Resampler_1_2_COEFS, 1, 0, 0, 0, 320},
      {44100, 16000, MORVIK_icm_resampler_private_IIR_FIR, MORVIK_Icm_Resampler_160_441_ARMA4_COEFS, 0, 0, 0, 0,
       441},
      {96000, 16000, MORVIK_icm_resampler_private_down_FIR, MORVIK_Icm_Resampler_1_3_COEFS, 1, 0, 1, 0, 480},
      {22050, 32000, MORVIK_icm_resampler_private_IIR_FIR, nullptr, 0, 1, 0, 0, 441},
      {48000, 32000, MORVIK_icm_resampler_private_down_FIR, MORVIK_Icm_Resampler_2_3_COEFS, 2, 0, 0, 0, 480},
      {32000, 24000, MORVIK_icm_resampler_private_down_FIR, MORVIK_Icm_Resampler_3_4_COEFS, 3, 0, 0, 0, 320},
      {32000, 12000, MORVIK_icm_resampler_private_down_FIR, MORVIK_Icm_Resampler_3_8_COEFS, 3, 0, 0, 0, 320},
      {32000, 8000, MORVIK_icm_resampler_private_down_FIR, MORVIK_Icm_Resampler_1_2_COEFS, 1, 1, 0, 0, 320},
      {48000, 8000, MORVIK_icm_resampler_private_down_FIR, MORVIK_Icm_Resampler_1_3_COEFS, 1, 1, 0, 0, 480},
      {44100, 8000, MORVIK_icm_resampler_private_IIR_FIR, MORVIK_Icm_Resampler_80_441_ARMA4_COEFS, 0, 0, 0, 0, 441},
      {44100, 32000, MORVIK_icm_resampler_private_IIR_FIR, MORVIK_Icm_Resampler_320_441_ARMA4_COEFS, 0, 0, 0, 0,
       441},
      {16000, 32000, MORVIK_icm_resampler_private_up2_HQ_wrapper, nullptr, 0, 0, 0, 0, 160},
      {96000, 48000, MORVIK_icm_resampler_private_copy, nullptr, 0, 0, 1, 0, 480},
      {192000, 48000, MORVIK_icm_resampler_private_copy, nullptr, 0, 0, 2, 0, 480},
      {48000, 192000, MORVIK_icm_resampler_private_copy, nullptr, 0, 0, 0, 2, 480},
      {16000, 16000, MORVIK_icm_resampler_private_copy, nullptr, 0, 0, 0, 0, 160},
  };
  for (const OpenCase& c : cases) {
    MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(c.in, c.out);
    ASSERT_NE(r, nullptr) << c.in << "->" << c.out;
    EXPECT_EQ(r->speex, nullptr);
    const MORVIK_icm_resampler_state& s = r->core;
    EXPECT_EQ(s.magic, MORVIK_ICM_RESAMPLER_MAGIC);
    EXPECT_EQ(s.resample_function, c.fn) << c.in << "->" << c.out;
    if (c.coefs != nullptr) {
      EXPECT_EQ(s.coefs, c.coefs) << c.in << "->" << c.out;
    }
    if (c.fracs != 0) {
      EXPECT_EQ(s.fir_fracs, c.fracs) << c.in << "->" << c.out;
    }
    EXPECT_EQ(s.input2x, c.input2x) << c.in << "->" << c.out;
    EXPECT_EQ(s.pre_downsamplers, c.pre) << c.in << "->" << c.out;
    EXPECT_EQ(s.post_upsamplers, c.post) << c.in << "->" << c.out;
    EXPECT_EQ(s.batch_size, c.batch) << c.in << "->" << c.out;
    MORVIK_ulma_resample_close(r);
  }
}

TEST(UlmaResampleOpenTest, UpsamplerQualityFollowsTheInputRate) {
  MORVIK_ulma_resample* hq = MORVIK_ulma_resample_open(16000, 48000);
  MORVIK_ulma_resample* lq = MORVIK_ulma_resample_open(44100, 48000);
  ASSERT_NE(hq, nullptr);
  ASSERT_NE(lq, nullptr);
  EXPECT_EQ(hq->core.up2_function, MORVIK_icm_resampler_private_up2_HQ);
  EXPECT_EQ(lq->core.up2_function, MORVIK_icm_resampler_up2);
  MORVIK_ulma_resample_close(hq);
  MORVIK_ulma_resample_close(lq);
}

TEST(UlmaResampleOpenTest, SpeexForRatesOffTheHundredGridAndNullOutsideRange) {
  MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(16000, 22050);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->speex, nullptr);
  const auto in = Sine(440, 16000, 320);
  std::vector<int16_t> out(441 + 8, 12345);
  MORVIK_ulma_resample_run(r, in.data(), 320, out.data());
  EXPECT_EQ(out[441], 12345);  // exactly floor(22050 × 320 / 16000) samples
  MORVIK_ulma_resample_close(r);

  r = MORVIK_ulma_resample_open(22050, 96000);  // input off the grid, output above 48 kHz
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->speex, nullptr);
  MORVIK_ulma_resample_close(r);

  // Downward ratios without an anti-alias table in the core.
  for (auto rates : {std::pair{48000, 44100}, std::pair{96000, 44100}, std::pair{48000, 40000}}) {
    r = MORVIK_ulma_resample_open(rates.first, rates.second);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->speex, nullptr) << rates.first << "->" << rates.second;
    MORVIK_ulma_resample_close(r);
  }

  for (auto rates : {std::pair{4000, 16000}, std::pair{16000, 4000}, std::pair{7900, 16000},
                     std::pair{16000, 192100}, std::pair{0, 16000}, std::pair{-16000, 16000}}) {
    EXPECT_EQ(MORVIK_ulma_resample_open(rates.first, rates.second), nullptr) << rates.first << "->" << rates.second;
  }
  MORVIK_ulma_resample_close(nullptr);
  MORVIK_ulma_resample_run(nullptr, in.data(), 320, out.data());
}

TEST(IcmResamplerTest, InitRangeAndUnconfiguredRecord) {
  MORVIK_icm_resampler_state s;
  EXPECT_EQ(MORVIK_icm_resampler_init(&s, 8000, 192000), 0);
  EXPECT_EQ(MORVIK_icm_resampler_init(&s, 192000, 8000), 0);
  for (auto rates : {std::pair{7999, 16000}, std::pair{16000, 192001}}) {
    EXPECT_EQ(MORVIK_icm_resampler_init(&s, rates.first, rates.second), -1);
    EXPECT_EQ(s.magic, 0);
    int16_t in[10] = {}, out[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(MORVIK_icm_resampler(&s, out, in, 10), -1);
    EXPECT_EQ(out[0], 7);
  }
}

// ---- conversion ----

struct CountCase {
  int32_t in_rate;
  int32_t out_rate;
  int32_t n;
  int32_t expect;
};

// Runs one block into a guarded buffer and returns the samples written.
int32_t WrittenCount(int32_t in_rate, int32_t out_rate, int32_t n) {
  MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(in_rate, out_rate);
  if (r == nullptr) return -1;
  const auto in = Sine(300, in_rate, n);
  std::vector<int16_t> out(n * 16 + 64, -12345);
  MORVIK_ulma_resample_run(r, in.data(), n, out.data());
  MORVIK_ulma_resample_close(r);
  int32_t last = static_cast<int32_t>(out.size()) - 1;
  while (last >= 0 && out[last] == -12345) --last;
  return last + 1;
}

TEST(IcmResamplerTest, OutputCounts) {
  const CountCase cases[] = {
      {48000, 16000, 480, 160}, {16000, 48000, 320, 960},  {32000, 8000, 320, 80},   {16000, 32000, 320, 640},
      {44100, 16000, 441, 160}, {22050, 32000, 441, 640},  {96000, 48000, 960, 480}, {192000, 48000, 1920, 480},
      {48000, 192000, 480, 1920}, {16000, 16000, 321, 321}, {44100, 48000, 441, 480}, {8000, 96000, 160, 1920},
  };
  for (const CountCase& c : cases) {
    EXPECT_EQ(WrittenCount(c.in_rate, c.out_rate, c.n), c.expect) << c.in_rate << "->" << c.out_rate;
  }
}

TEST(IcmResamplerTest, EqualRatesCopyAndUp4WritesPairs) {
  MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(16000, 16000);
  ASSERT_NE(r, nullptr);
  const auto in = Sine(1000, 16000, 160);
  std::vector<int16_t> out(160);
  MORVIK_ulma_resample_run(r, in.data(), 160, out.data());
  EXPECT_EQ(out, in);
  MORVIK_ulma_resample_close(r);

  r = MORVIK_ulma_resample_open(48000, 192000);
  ASSERT_NE(r, nullptr);
  const auto in48 = Sine(1000, 48000, 480);
  std::vector<int16_t> out192(1920);
  MORVIK_ulma_resample_run(r, in48.data(), 480, out192.data());
  for (int32_t i = 0; i < 1920; i += 2) EXPECT_EQ(out192[i], out192[i + 1]) << i;
  MORVIK_ulma_resample_close(r);
}

// A full-scale square wave (10 ms plateaus) overshoots at every edge; the
// outputs must clamp, never wrap: well inside each plateau every sample keeps
// the plateau's sign and size.
TEST(IcmResamplerTest, FullScaleSquareClampsWithoutWrapping) {
  for (auto rates : {std::pair{48000, 16000}, std::pair{16000, 48000}, std::pair{44100, 16000},
                     std::pair{16000, 32000}, std::pair{96000, 8000}, std::pair{8000, 192000}}) {
    MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(rates.first, rates.second);
    ASSERT_NE(r, nullptr);
    const int32_t n = rates.first / 50;  // one period per 20 ms call
    std::vector<int16_t> in(n);
    for (int32_t i = 0; i < n; ++i) in[i] = i < n / 2 ? 32767 : -32768;
    const int32_t m = rates.second / 50;
    std::vector<int16_t> out(m);
    int32_t clipped = 0;
    for (int32_t frame = 0; frame < 5; ++frame) {
      MORVIK_ulma_resample_run(r, in.data(), n, out.data());
      for (int32_t i = 0; i < m; ++i) {
        const double t = static_cast<double>(i) / rates.second;  // seconds into the period
        const bool high = t > 0.003 && t < 0.008;
        const bool low = t > 0.013 && t < 0.018;
        if (high) {
          EXPECT_GT(out[i], 28000) << rates.first << "->" << rates.second << " at " << i;
        } else if (low) {
          EXPECT_LT(out[i], -28000) << rates.first << "->" << rates.second << " at " << i;
        }
        clipped += out[i] == 32767 || out[i] == -32768;
      }
    }
    EXPECT_GT(clipped, 0) << rates.first << "->" << rates.second;  // the overshoot did reach the clamp
    MORVIK_ulma_resample_close(r);
  }
}

TEST(IcmResamplerTest, BlockSplitDoesNotChangeTheStream) {
  for (auto rates : {std::pair{48000, 16000}, std::pair{16000, 48000}, std::pair{44100, 16000},
                     std::pair{96000, 32000}}) {
    const int32_t block = rates.first / 100;
    const int32_t out_block = rates.second / 100;
    const auto in = Sine(700, rates.first, 6 * block);
    MORVIK_ulma_resample* whole = MORVIK_ulma_resample_open(rates.first, rates.second);
    MORVIK_ulma_resample* split = MORVIK_ulma_resample_open(rates.first, rates.second);
    std::vector<int16_t> a(6 * out_block + 8), b(6 * out_block + 8);
    MORVIK_ulma_resample_run(whole, in.data(), 6 * block, a.data());
    for (int32_t k = 0; k < 6; ++k) MORVIK_ulma_resample_run(split, in.data() + k * block, block, b.data() + k * out_block);
    a.resize(6 * out_block);
    b.resize(6 * out_block);
    EXPECT_EQ(a, b) << rates.first << "->" << rates.second;
    MORVIK_ulma_resample_close(whole);
    MORVIK_ulma_resample_close(split);
  }
}

struct QualityCase {
  int32_t in_rate;
  int32_t out_rate;
  double min_snr_db;
};

// A 1 kHz tone keeps its level and comes out clean on every fixed-point path.
TEST(IcmResamplerTest, ToneQualityOnEveryPath) {
  const QualityCase cases[] = {
      {48000, 16000, 55}, {16000, 48000, 55}, {32000, 16000, 55}, {44100, 16000, 55}, {96000, 16000, 55},
      {22050, 32000, 55}, {48000, 32000, 55}, {32000, 24000, 55}, {48000, 8000, 55},  {48000, 44100, 55},
      {16000, 32000, 55}, {8000, 48000, 55},  {44100, 48000, 55}, {48000, 96000, 45}, {192000, 48000, 55},
  };
  for (const QualityCase& c : cases) {
    MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(c.in_rate, c.out_rate);
    ASSERT_NE(r, nullptr);
    const int32_t block = c.in_rate / 50;
    const int32_t out_block = static_cast<int32_t>(static_cast<int64_t>(block) * c.out_rate / c.in_rate);
    const auto in = Sine(1000, c.in_rate, block * 10, 10000);
    std::vector<int16_t> out(out_block * 10);
    for (int32_t k = 0; k < 10; ++k) MORVIK_ulma_resample_run(r, in.data() + k * block, block, out.data() + k * out_block);
    MORVIK_ulma_resample_close(r);
    const double snr = SineSnrDb(out, 1000, c.out_rate, out_block);
    const double amp = ToneAmplitude(out, 1000, c.out_rate, out_block);
    EXPECT_GT(snr, c.min_snr_db) << c.in_rate << "->" << c.out_rate;
    EXPECT_NEAR(amp, 10000, 300) << c.in_rate << "->" << c.out_rate;
  }
}

// Half a second of a tone at amplitude 10000 through a fresh voice-pipeline
// converter in 20 ms calls; empty when the converter does not open.
std::vector<int16_t> ToneThrough(int32_t in_rate, int32_t out_rate, double tone) {
  MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(in_rate, out_rate);
  if (r == nullptr) return {};
  const int32_t block = in_rate / 50;
  const auto in = Sine(tone, in_rate, block * 25, 10000);
  std::vector<int16_t> out;
  std::vector<int16_t> buf(static_cast<size_t>(block) * (out_rate / in_rate + 2) + 16);
  for (int32_t k = 0; k < 25; ++k) {
    const int32_t n = MORVIK_ulma_resample_run(r, in.data() + k * block, block, buf.data());
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  MORVIK_ulma_resample_close(r);
  return out;
}

// Lowering the rate, a tone between the two Nyquist frequencies must not
// fold back into the output band at a level a listener hears: at least 40 dB
// down on every downward path whose core has no table of its own.
TEST(IcmResamplerTest, DownsamplingRejectsTonesAboveTheOutputNyquist) {
  for (auto rates : {std::pair{48000, 44100}, std::pair{96000, 44100}, std::pair{48000, 40000}}) {
    const int32_t in_rate = rates.first, out_rate = rates.second;
    // Midway between the two Nyquist frequencies, folding to just under the
    // output's.
    const double tone = std::min(0.6 * out_rate, (in_rate + out_rate) / 4.0);
    const std::vector<int16_t> out = ToneThrough(in_rate, out_rate, tone);
    ASSERT_FALSE(out.empty());
    double energy = 0;
    const size_t skip = out.size() / 5;
    for (size_t i = skip; i < out.size(); ++i) energy += static_cast<double>(out[i]) * out[i];
    const double rms = std::sqrt(energy / static_cast<double>(out.size() - skip));
    const double rejection_db = 20 * std::log10(10000 / std::sqrt(2.0) / (rms + 1e-9));
    EXPECT_GT(rejection_db, 40.0) << in_rate << "->" << out_rate;
  }
}

// Lowering the rate by a whole factor (1/2 and 1/3 tables: an AR2 then a
// symmetric 12-tap FIR at the input rate), a tone comes out at its folded
// frequency with the level the table's own filter gives at the tone's
// input frequency. The response is computed here from the table (AR2 in
// Q14 on the Q8 signal, FIR taps in Q14), so a phase or pairing slip in the
// FIR, a wrong table or a lost AR2 state shows up as a level off by decibels;
// the filter's gentle slope is also why the 48 -> 16 kHz rejection of a
// 9.6 kHz tone (the benchmarks' alias tone) is only 23.3 dB: the table
// gives -1.3 dB at 7.5 kHz, -23.3 dB at 9.6 kHz and -39.5 dB at 22 kHz.
TEST(IcmResamplerTest, WholeFactorDownsamplingFoldsTonesAsItsTableFilters) {
  struct Case {
    int32_t in_rate;
    int32_t out_rate;
    const int16_t* table;
    double tones[6];
  };
  const Case cases[] = {
      {48000, 16000, MORVIK_Icm_Resampler_1_3_COEFS, {1000, 7500, 9600, 12000, 17000, 22000}},
      {32000, 16000, MORVIK_Icm_Resampler_1_2_COEFS, {1000, 6000, 8800, 10000, 12500, 15000}},
  };
  for (const Case& c : cases) {
    const int16_t* t = c.table;
    auto response_db = [t](double f, double rate) {
      const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / rate);
      std::complex<double> fir = 0, zn = 1.0;
      for (int32_t k = 0; k < 12; ++k, zn *= z) fir += static_cast<double>(t[2 + (k < 6 ? k : 11 - k)]) * zn;
      const std::complex<double> ar = 1.0 - t[0] / 16384.0 * z - t[1] / 16384.0 * z * z;
      return 20.0 * std::log10(std::abs(fir / 16384.0 / ar));
    };
    for (double tone : c.tones) {
      SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate << " at " << tone << " Hz");
      const std::vector<int16_t> out = ToneThrough(c.in_rate, c.out_rate, tone);
      ASSERT_FALSE(out.empty());
      const double folded = std::abs(tone - c.out_rate * std::round(tone / c.out_rate));
      const double level_db = 20.0 * std::log10(ToneAmplitude(out, folded, c.out_rate, out.size() / 5) / 10000.0);
      EXPECT_NEAR(level_db, response_db(tone, c.in_rate), 1.0);
    }
  }
}

// Raising the rate between the common voice and music rates, tones across
// the band each 2x stage passes come out clean after alignment (the fit
// takes the converter's delay and gain). Inputs up to 24 kHz double through
// the high-quality stage, clean to 0.35 x the input rate; faster inputs
// double through the low-quality all-pass pair, whose images grow from
// about 0.2 x the input rate (32 -> 48 kHz: 49 dB at 8.1 kHz, 16 dB at
// 12.9 kHz; 44.1 -> 48 kHz: 22 dB at 16.3 kHz), so they are held to 0.2 x.
// A start-up edge, a phase step at batch joins or an image of the wrong stage
// shows up as a tone well under these figures.
TEST(IcmResamplerTest, UpwardConversionsKeepTonesCleanAcrossTheBand) {
  const int32_t rates[] = {8000, 16000, 32000, 44100, 48000};
  for (int32_t in_rate : rates) {
    for (int32_t out_rate : rates) {
      if (out_rate <= in_rate) continue;
      const double top = (in_rate <= 24000 ? 0.35 : 0.2) * in_rate;
      for (double tone = 100; tone <= top; tone += top / 6) {
        SCOPED_TRACE(testing::Message() << in_rate << "->" << out_rate << " at " << tone << " Hz");
        const std::vector<int16_t> out = ToneThrough(in_rate, out_rate, tone);
        ASSERT_FALSE(out.empty());
        EXPECT_GT(SineSnrDb(out, tone, out_rate, out.size() / 5), 45.0);
        EXPECT_NEAR(ToneAmplitude(out, tone, out_rate, out.size() / 5), 10000, 600);
      }
    }
  }
}

TEST(IcmResamplerTest, StandAloneDecimators) {
  const auto in = Sine(500, 48000, 960, 10000);
  int32_t s23[MORVIK_ICM_RESAMPLER_DOWN2_3_STATE] = {};
  std::vector<int16_t> out23(640);
  MORVIK_icm_resampler_down2_3(s23, out23.data(), in.data(), 960);
  EXPECT_GT(SineSnrDb(out23, 500, 32000, 64), 30);
  int32_t s3[MORVIK_ICM_RESAMPLER_DOWN3_STATE] = {};
  std::vector<int16_t> out3(320);
  MORVIK_icm_resampler_down3(s3, out3.data(), in.data(), 960);
  EXPECT_GT(SineSnrDb(out3, 500, 16000, 32), 30);
}

}  // namespace

namespace {

// Every pair of common rates: each 10 ms call writes its share of output (to
// within one sample) and nothing past it; the stream keeps its level.
TEST(IcmResamplerTest, AllCommonRatePairs) {
  const int32_t rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
  for (int32_t in_rate : rates) {
    for (int32_t out_rate : rates) {
      MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(in_rate, out_rate);
      ASSERT_NE(r, nullptr) << in_rate << "->" << out_rate;
      const int32_t n = in_rate / 100;
      const double share = static_cast<double>(n) * out_rate / in_rate;
      std::vector<int16_t> out(static_cast<size_t>(share) + 64);
      for (int32_t call = 0; call < 10; ++call) {
        const auto in = Sine(440, in_rate, n);
        std::fill(out.begin(), out.end(), -12345);
        MORVIK_ulma_resample_run(r, in.data(), n, out.data());
        int32_t written = static_cast<int32_t>(out.size());
        while (written > 0 && out[written - 1] == -12345) --written;
        EXPECT_LE(std::abs(written - share), 1.0) << in_rate << "->" << out_rate;
      }
      MORVIK_ulma_resample_close(r);
    }
  }
}

// ---- streams of blocks that are not whole converter batches ----

struct StreamResult {
  std::vector<int16_t> out;
  bool counts_ok = true;   // every call wrote floor or ceil of its share
  bool guard_ok = true;    // nothing written past the returned count
};

// Feeds `seconds` of a 1 kHz tone in `block`-sample calls.
StreamResult RunBlocks(int32_t in_rate, int32_t out_rate, int32_t block, double seconds) {
  StreamResult r;
  MORVIK_ulma_resample* rs = MORVIK_ulma_resample_open(in_rate, out_rate);
  EXPECT_NE(rs, nullptr);
  if (rs == nullptr) return r;
  const auto in = kivo::test::MakeTone(in_rate, 1000, seconds);
  const auto total = static_cast<int32_t>(in.size());
  const int32_t ceil_block = static_cast<int32_t>((static_cast<int64_t>(block) * out_rate + in_rate - 1) / in_rate);
  std::vector<int16_t> buf(static_cast<size_t>(ceil_block) + 8);
  for (int32_t pos = 0; pos + block <= total; pos += block) {
    std::fill(buf.begin(), buf.end(), int16_t{-12345});
    const int32_t n = MORVIK_ulma_resample_run(rs, in.data() + pos, block, buf.data());
    const int32_t floor_block = static_cast<int32_t>(static_cast<int64_t>(block) * out_rate / in_rate);
    if (n != floor_block && n != ceil_block) r.counts_ok = false;
    for (size_t i = static_cast<size_t>(n); i < buf.size(); ++i) r.guard_ok &= buf[i] == -12345;
    r.out.insert(r.out.end(), buf.begin(), buf.begin() + n);
  }
  MORVIK_ulma_resample_close(rs);
  return r;
}

// 1 kHz through 44.1 <-> 48 kHz and 48 -> 16 kHz in blocks that are not
// whole batches: continuous phase (THD+N below -60 dB), exact running count,
// nothing written past the count returned.
TEST(UlmaResampleStreamTest, UnalignedBlocksKeepAToneClean) {
  for (auto rates : {std::pair{44100, 48000}, std::pair{48000, 44100}, std::pair{48000, 16000}}) {
    for (int32_t block : {480, 481, 512, 1024}) {
      const StreamResult r = RunBlocks(rates.first, rates.second, block, 2.0);
      SCOPED_TRACE(::testing::Message() << rates.first << "->" << rates.second << " in blocks of " << block);
      const int64_t fed = (static_cast<int64_t>(2 * rates.first) / block) * block;
      EXPECT_EQ(static_cast<int64_t>(r.out.size()), fed * rates.second / rates.first);
      EXPECT_TRUE(r.counts_ok);
      EXPECT_TRUE(r.guard_ok);
      // Skip the lead and the filters' start (30 ms).
      const size_t skip = static_cast<size_t>(rates.second * 3 / 100);
      EXPECT_LT(kivo::test::ThdNDb(r.out.data() + skip, r.out.size() - skip, rates.second, 1000), -60.0);
    }
  }
}

// The speexdsp path (rates off the 100 Hz grid) takes all the input of every
// call: 16 -> 22.05 kHz in 10 ms blocks stays continuous.
TEST(UlmaResampleStreamTest, SpeexPathKeepsUnconsumedInput) {
  const StreamResult r = RunBlocks(16000, 22050, 160, 2.0);
  EXPECT_EQ(r.out.size(), static_cast<size_t>(2 * 22050));
  EXPECT_TRUE(r.counts_ok);
  EXPECT_TRUE(r.guard_ok);
  EXPECT_LT(kivo::test::ThdNDb(r.out.data() + 1102, r.out.size() - 1102, 22050, 1000), -50.0);
}

// One call of 481 samples at 48 -> 16 kHz writes 160 (the floor), the next
// 479 samples complete the second 10 ms: 160 more, 320 in all.
TEST(UlmaResampleStreamTest, CountIsTheRunningFloor) {
  MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(48000, 16000);
  ASSERT_NE(r, nullptr);
  const auto in = Sine(1000, 48000, 960, 10000);
  std::vector<int16_t> out(200, -12345);
  EXPECT_EQ(MORVIK_ulma_resample_run(r, in.data(), 481, out.data()), 160);
  EXPECT_EQ(out[160], -12345);
  EXPECT_EQ(MORVIK_ulma_resample_run(r, in.data() + 481, 479, out.data()), 160);
  EXPECT_EQ(out[160], -12345);
  MORVIK_ulma_resample_close(r);
}

// Rates the core cannot convert exactly, whose phase it would restart at
// every batch (no batch of whole rate cycles fits 44,101 or 37,550 -> 48,000
// Hz; 96,001 Hz is halved to 48,000.5 for an inner stage that takes it for
// 48,000), take the speexdsp path; the common rates stay on the core. What
// they sound like is measured in ulma_offgrid_test.cc.
TEST(UlmaResampleOpenTest, RatesTheCoreCannotConvertExactlyTakeSpeex) {
  for (auto rates : {std::pair{44101, 48000}, std::pair{37550, 48000}, std::pair{96001, 48000},
                     std::pair{96001, 16000}, std::pair{15999, 16000}, std::pair{96100, 48000}}) {
    MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(rates.first, rates.second);
    ASSERT_NE(r, nullptr) << rates.first << "->" << rates.second;
    EXPECT_NE(r->speex, nullptr) << rates.first << "->" << rates.second;
    MORVIK_ulma_resample_close(r);
  }
  for (auto rates : {std::pair{44100, 48000}, std::pair{22050, 48000}, std::pair{96000, 16000},
                     std::pair{176400, 16000}, std::pair{44100, 96000}, std::pair{11025, 8000}}) {
    MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(rates.first, rates.second);
    ASSERT_NE(r, nullptr) << rates.first << "->" << rates.second;
    EXPECT_EQ(r->speex, nullptr) << rates.first << "->" << rates.second;
    MORVIK_ulma_resample_close(r);
  }
}

// Rates whose 10 ms is not a whole rate cycle (48 -> 22.05 kHz: 220.5
// samples) get batches of whole cycles, so a long block keeps the rate.
TEST(IcmResamplerTest, BatchesAreWholeRateCycles) {
  MORVIK_icm_resampler_state s;
  ASSERT_EQ(MORVIK_icm_resampler_init(&s, 48000, 22050), 0);
  EXPECT_EQ(static_cast<int64_t>(s.batch_size) * 22050 % 48000, 0);
  const auto in = Sine(1000, 48000, 4800, 10000);
  std::vector<int16_t> out(2205 + 16, -12345);
  ASSERT_EQ(MORVIK_icm_resampler(&s, out.data(), in.data(), 4800), 0);
  EXPECT_NE(out[2204], -12345);
  EXPECT_EQ(out[2205], -12345);
  EXPECT_LT(kivo::test::ThdNDb(out.data() + 220, 2205 - 220, 22050, 1000), -60.0);
}

}  // namespace
