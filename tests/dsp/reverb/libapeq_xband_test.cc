// The equaliser's C interface: the band list it hands the equaliser, the
// switch mapping, a refused band list leaving it flat, and its measured
// magnitude response against the one computed in double from the band
// parameters.
#include "dsp/reverb/libapeq_xband.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/reverb/apeq_xband.h"
#include "dsp/reverb/drc.h"

namespace {

constexpr float kCentres[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

// The handle, created and freed around each test.
class Handle {
 public:
  Handle() { EXPECT_EQ(MORVIK_libApeqXbandCreate(&h_), 0); }
  ~Handle() { EXPECT_EQ(MORVIK_libApeqXbandFree(h_), 0); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void* get() const { return h_; }
  ApeqXbandState* state() const { return static_cast<ApeqXbandState*>(h_); }

  // Parser with its standard output captured and returned.
  std::string Parse(float* freqs, const float* qs, float* gains, int rate, int mode, int flag, int32_t* rc) {
    testing::internal::CaptureStdout();
    *rc = MORVIK_libApeqXbandParser(h_, freqs, qs, gains, rate, mode, flag);
    return testing::internal::GetCapturedStdout();
  }

  std::vector<float> Run(const std::vector<float>& in) {
    std::vector<float> out(in.size());
    EXPECT_EQ(MORVIK_libApeqXbandProc(h_, in.data(), out.data(), static_cast<int32_t>(in.size())), 0);
    return out;
  }

 private:
  void* h_ = nullptr;
};

struct Bands {
  float freqs[10];
  float qs[10];
  float gains[11];
};

Bands Nominal(int rate, const std::vector<float>& band_gains, float overall) {
  Bands b{};
  for (int k = 0; k < 10; ++k) {
    b.freqs[k] = kCentres[k] * static_cast<float>(rate) / 48000.0f;
    b.qs[k] = 1.4142f;
    b.gains[k] = band_gains[static_cast<size_t>(k)];
  }
  b.gains[10] = overall;
  return b;
}

std::vector<float> Sine(double rate, double hz, double amp, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return x;
}

double Rms(const float* x, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(n));
}

// Steady-state gain in dB: one second of tone, measured over its second half.
double MeasuredDb(Handle& eq, double rate, double hz, double amp = 0.05) {
  const auto in = Sine(rate, hz, amp, static_cast<size_t>(rate));
  const auto out = eq.Run(in);
  const size_t half = in.size() / 2;
  return 20 * std::log10(Rms(out.data() + half, half) / Rms(in.data() + half, half));
}

// The response computed in double from the section parameters: peaks are
// 1 + k(1 − A2(z)) and shelves (G+1)/2 + type (G−1)/2 A1(z), with the lattice
// all-passes A1 = (a + z⁻¹)/(1 + a z⁻¹) and
// A2 = (b + a(1+b) z⁻¹ + z⁻²)/(1 + a(1+b) z⁻¹ + b z⁻²).
double ComputedDb(const ApeqXbandParams& p, double hz) {
  using C = std::complex<double>;
  const double fs = p.peaks[0].sampleRate;
  const C z1 = std::polar(1.0, -2 * M_PI * hz / fs);
  C h = p.mainGain;
  for (const ApeqShelfParams* s : {&p.lowShelf, &p.highShelf}) {
    const double g = s->gain;
    if (std::fabs(g - 1.0) < 1e-6) continue;
    const double t = std::tan(M_PI * s->cornerHz / fs);
    double a;
    if (g >= 1.0) a = (t - 1) / (t + 1);
    else if (s->type == 1) a = (t - g) / (t + g);
    else a = (t * g - 1) / (t * g + 1);
    const C ap = (a + z1) / (1.0 + a * z1);
    h *= (g + 1) / 2 + static_cast<double>(s->type) * (g - 1) / 2 * ap;
  }
  for (const auto& pk : p.peaks) {
    const double k = (pk.gain - 1.0) / 2;
    if (std::fabs(k) < 1e-6) continue;
    const double a = -std::cos(2 * M_PI * pk.centreHz / fs);
    const double t = std::tan(M_PI * pk.bandwidthHz / fs);
    const double b = (1 - t) / (1 + t);
    const C ap = (b + a * (1 + b) * z1 + z1 * z1) / (1.0 + a * (1 + b) * z1 + b * z1 * z1);
    h *= 1.0 + k * (1.0 - ap);
  }
  return 20 * std::log10(std::abs(h));
}

// The record the interface builds, parsed by the equaliser for reference.
ApeqXbandParams ReferenceParams(const Bands& b, int rate, int mode) {
  ApeqXbandIfParams rec{};
  rec.mode = mode;
  rec.sampleRate = rate;
  for (int k = 0; k < 10; ++k) {
    rec.freq[k] = b.freqs[k];
    rec.gainDb[k] = b.gains[k];
    rec.q[k] = b.qs[k];
  }
  rec.mainGainDb = b.gains[10];
  ApeqXbandParams p{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(MORVIK_ApeqXbandIfParser(&p, &rec), 0);
  testing::internal::GetCapturedStdout();
  return p;
}

TEST(LibApeqXband, NullArgumentsAreRefused) {
  EXPECT_EQ(MORVIK_libApeqXbandCreate(nullptr), -1);
  EXPECT_EQ(MORVIK_libApeqXbandFree(nullptr), -1);
  EXPECT_EQ(MORVIK_libApeqXbandReset(nullptr), -1);
  Handle eq;
  Bands b = Nominal(48000, std::vector<float>(10, 0.0f), 0);
  float buf[4] = {};
  EXPECT_EQ(MORVIK_libApeqXbandParser(nullptr, b.freqs, b.qs, b.gains, 48000, 0, 1), -1);
  EXPECT_EQ(MORVIK_libApeqXbandParser(eq.get(), nullptr, b.qs, b.gains, 48000, 0, 1), -1);
  EXPECT_EQ(MORVIK_libApeqXbandProc(nullptr, buf, buf, 4), -1);
  EXPECT_EQ(MORVIK_libApeqXbandProc(eq.get(), nullptr, buf, 4), -1);
}

TEST(LibApeqXband, BandsAtHalfTheRateMoveAndLoseTheirGain) {
  Handle eq;
  // +6 dB in every band, at 32 kHz: the 16 kHz band sits at half the rate.
  Bands b = Nominal(48000, std::vector<float>(10, 6.0f), 0);
  int32_t rc = -1;
  const std::string out = eq.Parse(b.freqs, b.qs, b.gains, 32000, 0, 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
  EXPECT_NEAR(b.freqs[9], 10666.667f, 0.01f);
  EXPECT_EQ(b.gains[9], 0.0f);
  EXPECT_EQ(b.freqs[8], 8000.0f);
  EXPECT_EQ(b.gains[8], 6.0f);

  // What a listener hears: the 8 kHz band still lifts its tone, the moved
  // top band adds nothing around its new corner beyond the 8 kHz peak's skirt.
  const ApeqXbandParams ref = ReferenceParams(b, 32000, 0);
  EXPECT_EQ(ref.highShelf.gain, 1.0f);
  EXPECT_NEAR(MeasuredDb(eq, 32000, 8000), ComputedDb(ref, 8000), 0.5);
  EXPECT_GT(MeasuredDb(eq, 32000, 8000), 5.0);
}

TEST(LibApeqXband, SwitchSelectsCompressorAndLimiter) {
  struct Case {
    int flag;
    int limiter;
    int compressor;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 0, 1}, {-1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Handle eq;
    Bands b = Nominal(48000, std::vector<float>(10, 0.0f), 0);
    int32_t rc = -1;
    eq.Parse(b.freqs, b.qs, b.gains, 48000, 0, c.flag, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(eq.state()->limiterFlag, c.limiter);
    EXPECT_EQ(MORVIK_lib_drc_get_drc_flag(eq.state()->drc), c.compressor);
  }
}

TEST(LibApeqXband, SwitchOneCompressesALoudToneWithoutTheLimiter) {
  // A loud tone boosted by 12 dB: switch 0 passes it boosted (peaks far
  // above 1), switch 1 compresses it, switch 2 holds the limiter's gate.
  double level[3];
  double peak[3];
  for (int flag = 0; flag < 3; ++flag) {
    Handle eq;
    Bands b = Nominal(48000, std::vector<float>(10, 0.0f), 12.0f);
    int32_t rc = -1;
    eq.Parse(b.freqs, b.qs, b.gains, 48000, 0, flag, &rc);
    const auto in = Sine(48000, 1000, 0.5, 48000);
    const auto out = eq.Run(in);
    level[flag] = Rms(out.data() + 24000, 24000);
    peak[flag] = 0;
    for (size_t i = 24000; i < out.size(); ++i) peak[flag] = std::max(peak[flag], std::fabs(double{out[i]}));
  }
  EXPECT_NEAR(20 * std::log10(level[0] / (0.5 / std::sqrt(2.0))), 12.0, 0.1);
  EXPECT_LT(20 * std::log10(level[1] / level[0]), -3.0);  // compressed
  EXPECT_LE(peak[2], 0.99 + 1e-6);
}

TEST(LibApeqXband, RefusedBandListLeavesTheEqualiserFlat) {
  Handle eq;
  // First a real curve, then a refused list (20 dB is out of range).
  Bands good = Nominal(48000, {0, 0, 0, 0, 0, 9, 0, 0, 0, 0}, 0);
  int32_t rc = -1;
  eq.Parse(good.freqs, good.qs, good.gains, 48000, 0, 1, &rc);
  Bands bad = Nominal(48000, {0, 0, 0, 0, 0, 20, 0, 0, 0, 0}, 0);
  const std::string out = eq.Parse(bad.freqs, bad.qs, bad.gains, 48000, 0, 1, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("Apeq XbandParser Interface Parser Failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Set Failed"), std::string::npos);

  // A loud tone and a quiet one both come out exactly as they went in
  // (input gain 1, no section, no compressor, no limiter).
  for (double amp : {0.01, 0.9}) {
    const auto in = Sine(48000, 1000, amp, 4800);
    const auto res = eq.Run(in);
    EXPECT_EQ(std::memcmp(res.data(), in.data(), in.size() * sizeof(float)), 0) << amp;
  }
}

// Measured response at every band centre and between bands, for a curve
// with boosts and cuts in all ten bands and an overall gain, against the
// response computed in double from the same band parameters.
TEST(LibApeqXband, MagnitudeResponseMatchesTheBandParameters) {
  const std::vector<float> gains = {6, -4, 3, -6, 5, -3, 4, -5, 2, 6};
  for (int rate : {48000, 44100}) {
    SCOPED_TRACE(rate);
    Handle eq;
    Bands b = Nominal(rate, gains, -3.0f);
    for (int k = 0; k < 10; ++k) b.freqs[k] = kCentres[k];  // the caller's own list
    int32_t rc = -1;
    eq.Parse(b.freqs, b.qs, b.gains, rate, 0, 0, &rc);
    ASSERT_EQ(rc, 0);
    const ApeqXbandParams ref = ReferenceParams(b, rate, 0);
    std::vector<double> probes;
    for (int k = 0; k < 10; ++k) {
      probes.push_back(kCentres[k]);
      if (k < 9) probes.push_back(std::sqrt(double{kCentres[k]} * kCentres[k + 1]));
    }
    probes.push_back(20000);
    for (double hz : probes) {
      if (hz >= rate / 2.0) continue;
      EXPECT_NEAR(MeasuredDb(eq, rate, hz), ComputedDb(ref, hz), 0.5) << hz << " Hz";
    }
  }
}

}  // namespace
