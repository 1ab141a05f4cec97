/*
 * Checks the peak, shelf and crossover filter sections against references worked out in double
 * precision. The main path runs a steady sine through a freshly set section, fits the output's
 * amplitude and compares the ratio with the magnitude of the section's transfer function.
 * SectionsAt pairs a filter factory with its expected response, so one loop covers the section
 * types at several rates. Other tests pin coefficients, exact identity, bands that sum to the
 * input, and block calls that agree with per-sample calls. Filter memory lives in the state
 * objects, so a measurement that needs a clean start must build a new one.
 */
#include "dsp/reverb/ap_equalizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_signals.h"

namespace {

using cd = std::complex<double>;

std::vector<float> ToFloat(const kivo::test::Pcm& pcm) {
  std::vector<float> x(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) x[i] = static_cast<float>(pcm[i]) / 32768.0f;
  return x;
}

// Amplitude of the sinusoid at hz in x, by a least-squares fit of a cosine
// and a sine (exact for a steady tone whatever the window length).
double FitAmplitude(const float* x, size_t n, double rate, double hz) {
  // Sums for the normal equations of x = a*cos + b*sin: cc, cs and ss describe the basis, yc and
  // ys project the signal onto it. Keeping cs is what makes the fit hold when the window does not
  // contain whole periods.
  double cc = 0, cs = 0, ss = 0, yc = 0, ys = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * M_PI * hz * static_cast<double>(i) / rate;
    const double c = std::cos(ph), s = std::sin(ph);
    cc += c * c;
    cs += c * s;
    ss += s * s;
    yc += x[i] * c;
    ys += x[i] * s;
  }
  // The determinant vanishes when the sine column is zero throughout, at 0 Hz and at half the
  // rate, so hz has to stay strictly between them.
  const double det = cc * ss - cs * cs;
  const double a = (yc * ss - ys * cs) / det;
  const double b = (ys * cc - yc * cs) / det;
  // Combining both parts discards the phase, so the delay a filter adds does not change the
  // result.
  return std::hypot(a, b);
}

using Filter = std::function<void(float*, int32_t)>;  // in-place block

// Gain of a freshly set section at hz, measured with a steady sine.
double MeasureGain(const Filter& f, double rate, double hz) {
  // The first 4800 samples (0.3 s at 16 kHz, 0.1 s at 48 kHz) are filtered but not measured, which
  // lets the start-up transient die away before the fit.
  const size_t settle = 4800, measure = 9600;
  std::vector<float> x(settle + measure);
  const double amp = 0.5;
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  }
  // The whole signal goes through in one call on the state f holds. Reusing f for another
  // frequency would let the previous tone ring into this one, hence the fresh filter for each
  // measurement.
  f(x.data(), static_cast<int32_t>(x.size()));
  // The fit counts time from the start of the measured part, which only shifts the phase; dividing
  // by the input amplitude turns the fitted amplitude into a gain.
  return FitAmplitude(x.data() + settle, measure, rate, hz) / amp;
}

// ---- Reference responses in double, from the section formulas ---------------

cd FirstOrderAllPass(double a, cd z1) { return (a + z1) / (1.0 + a * z1); }

// The section is 1 + k * (1 - ap), with ap a second-order all-pass. At 0 Hz and at half the rate
// ap is 1 and the gain is 1; at the centre inner is -1, so ap is -1 and the result is 1 + 2k,
// which equals p.gain. A gain of 2 gives k = 0.5 and 1 + 0.5 * 2 = 2.
double PeakResponse(const ApeqPeakParams& p, double hz) {
  const double fs = p.sampleRate;
  const double a = -std::cos(2 * M_PI * p.centreHz / fs);
  const double t = std::tan(M_PI * p.bandwidthHz / fs);
  // The bandwidth enters only through b and the centre only through a, so either can move without
  // disturbing the other.
  const double b = (1 - t) / (1 + t);
  const double k = (p.gain - 1.0) / 2.0;
  const cd z1 = std::polar(1.0, -2 * M_PI * hz / fs);
  const cd inner = z1 * FirstOrderAllPass(a, z1);
  const cd ap = (b + inner) / (1.0 + b * inner);
  return std::abs(1.0 + k * (1.0 - ap));
}

// The all-pass is 1 at 0 Hz and -1 at half the rate. Type 1 therefore gives g at the bottom and 1
// at the top, and type -1 gives the reverse.
double ShelfResponse(const ApeqShelfParams& p, double hz) {
  const double fs = p.sampleRate, g = p.gain;
  const double t = std::tan(M_PI * p.cornerHz / fs);
  double a;
  // Cuts shift the all-pass corner by the gain, in opposite directions for the two types. That
  // makes a cut by g the exact inverse of a boost by 1/g at the same corner; with the boost
  // formula alone the two curves would not mirror each other.
  if (g >= 1) {
    a = (t - 1) / (t + 1);
  } else if (p.type == 1) {
    a = (t - g) / (t + g);
  } else {
    a = (t * g - 1) / (t * g + 1);
  }
  const cd z1 = std::polar(1.0, -2 * M_PI * hz / fs);
  return std::abs((g + 1) / 2 + (g - 1) / 2 * p.type * FirstOrderAllPass(a, z1));
}

// Types 0 and 1 (low-pass and high-pass) take cornerHz with a fixed Q of 0.7071. Types 2 and 3
// (band-pass and band-stop) ignore cornerHz and derive centre and Q from the edges: 1200 and 800
// give f = 1000 and q = 1000 / 400 = 2.5.
double FredivResponse(const ApeqFredivParams& p, double hz) {
  double q = 1 / std::sqrt(2.0), f = p.cornerHz;
  const bool band = p.type == 2 || p.type == 3;
  if (band) {
    f = (static_cast<double>(p.upperHz) + p.lowerHz) / 2;
    q = f / (static_cast<double>(p.upperHz) - p.lowerHz);
  }
  const double t = std::tan(M_PI * f / p.sampleRate), t2 = t * t, d = q * t2 + t + q;
  double b0, b1, b2;
  // The four types differ only in the numerator. With equal f and q, the low-pass, band-pass and
  // high-pass numerators add up to the shared denominator, as do band-pass and band-stop, which is
  // why such bands sum to the input.
  switch (p.type) {
    case 1: b0 = q / d, b1 = -2 * b0, b2 = b0; break;
    case 2: b0 = t / d, b1 = 0, b2 = -b0; break;
    case 3: b0 = q * (t2 + 1) / d, b1 = 2 * q * (t2 - 1) / d, b2 = b0; break;
    default: b0 = q * t2 / d, b1 = 2 * b0, b2 = b0; break;
  }
  const double a1 = 2 * q * (t2 - 1) / d, a2 = (q * t2 - t + q) / d;
  const cd z1 = std::polar(1.0, -2 * M_PI * hz / p.sampleRate);
  return std::abs((b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1));
}

// One row of the response test: make builds a newly set filter on each call, and expected returns
// the linear magnitude at a frequency in Hz.
struct SectionCase {
  std::string name;
  double centre;  // the frequency the section is about
  std::function<Filter()> make;
  std::function<double(double)> expected;
};

// The closures outlive this function, so they capture the parameter struct by value rather than
// refer to the helper lambdas' arguments.
std::vector<SectionCase> SectionsAt(float fs) {
  std::vector<SectionCase> cases;
  auto peak = [&](float bw, float fc, float g) {
    const ApeqPeakParams p{bw, fc, g, fs};
    cases.push_back({"peak " + std::to_string(fc) + " G " + std::to_string(g), fc,
                     [p] {
                       // std::function needs a copyable callable, so the state is held by
                       // shared_ptr; copies of one Filter then continue the same filter memory.
                       auto st = std::make_shared<ApeqPeakState>();
                       MORVIK_ApeqPeakSet(st.get(), &p);
                       return Filter([st](float* x, int32_t n) { MORVIK_ApeqPeakFbSioProc(x, n, st.get()); });
                     },
                     [p](double hz) { return PeakResponse(p, hz); }});
  };
  auto shelf = [&](float fc, float g, int32_t type) {
    const ApeqShelfParams p{fc, g, fs, type};
    cases.push_back({"shelf " + std::to_string(type) + " " + std::to_string(fc) + " G " + std::to_string(g), fc,
                     [p] {
                       auto st = std::make_shared<ApeqShelfState>();
                       MORVIK_ApeqShelfSet(st.get(), &p);
                       return Filter([st](float* x, int32_t n) { MORVIK_ApeqShelfFbSioProc(x, n, st.get()); });
                     },
                     [p](double hz) { return ShelfResponse(p, hz); }});
  };
  auto frediv = [&](int32_t type, float fc, float upper, float lower) {
    const ApeqFredivParams p{type, fc, fs, upper, lower};
    cases.push_back({"crossover " + std::to_string(type), type >= 2 ? (upper + lower) / 2 : fc,
                     [p] {
                       auto st = std::make_shared<ApeqFredivState>();
                       MORVIK_ApeqFredivSet(st.get(), &p);
                       return Filter([st](float* x, int32_t n) { MORVIK_ApeqFredivFbSioProc(x, n, st.get()); });
                     },
                     [p](double hz) { return FredivResponse(p, hz); }});
  };
  peak(200, 1000, 2.0f);
  peak(1500, 3000, 0.25118864f);  // −12 dB
  peak(60, 250, 3.9810717f);      // +12 dB, narrow
  shelf(300, 3.9810717f, 1);
  shelf(300, 0.5f, 1);
  shelf(4000, 2.0f, -1);
  shelf(4000, 0.25118864f, -1);
  frediv(0, 1000, 0, 0);
  frediv(1, 1000, 0, 0);
  // Corner 0 is a placeholder here, since the band types work from the edges.
  frediv(2, 0, 1200, 800);
  frediv(3, 0, 1200, 800);
  return cases;
}

// The measured magnitude response of every section type matches the one
// computed in double from its formulas, within 0.05 dB.
TEST(ApeqSectionsTest, MeasuredMagnitudeResponseMatchesFormulas) {
  for (const float fs : {16000.0f, 44100.0f, 48000.0f}) {
    for (const auto& c : SectionsAt(fs)) {
      std::vector<double> freqs = {40, 100, 250, 500, 800, 1000, 1200, 2000, 3000, 4000, 6000, 9000, 15000, 20000};
      freqs.push_back(c.centre);
      for (const double hz : freqs) {
        // Keeps tones clear of half the rate. At 16 kHz the limit is 7520 Hz, so 9000, 15000 and
        // 20000 are dropped; at 44.1 kHz it is 20727 Hz and they stay.
        if (hz > 0.47 * fs) continue;
        const double want = c.expected(hz);
        const double got = MeasureGain(c.make(), fs, hz);
        SCOPED_TRACE(c.name + " at " + std::to_string(hz) + " Hz, fs " + std::to_string(fs));
        // The band-stop is practically zero at its 1000 Hz centre, where a decibel comparison
        // would magnify rounding noise; below 1e-3 (-60 dB) the linear values are compared
        // instead.
        if (want > 1e-3) {
          EXPECT_NEAR(20 * std::log10(got), 20 * std::log10(want), 0.05);
        } else {
          EXPECT_NEAR(got, want, 1e-4);  // deep in a stop band
        }
      }
    }
  }
}

TEST(ApeqSectionsTest, PeakGainOfOneIsBitExactAndTwoDoublesTheCentre) {
  const auto x = ToFloat(kivo::test::MakeNoise(48000, 0.5, -12.0, 7));
  ApeqPeakState st;
  const ApeqPeakParams flat{300, 1000, 1.0f, 48000};
  MORVIK_ApeqPeakSet(&st, &flat);
  std::vector<float> y(x.size());
  MORVIK_ApeqPeakFbProc(x.data(), y.data(), static_cast<int32_t>(x.size()), &st);
  // Comparing bytes is stricter than comparing floats: even a zero with its sign flipped would
  // fail.
  EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float)));

  const ApeqPeakParams boost{300, 1000, 2.0f, 48000};
  auto peak = [&] {
    auto s = std::make_shared<ApeqPeakState>();
    MORVIK_ApeqPeakSet(s.get(), &boost);
    return Filter([s](float* v, int32_t n) { MORVIK_ApeqPeakFbSioProc(v, n, s.get()); });
  };
  EXPECT_NEAR(MeasureGain(peak(), 48000, 1000), 2.0, 1e-4);
  EXPECT_NEAR(MeasureGain(peak(), 48000, 40), 1.0, 1e-2);
  EXPECT_NEAR(MeasureGain(peak(), 48000, 15000), 1.0, 1e-2);
}

// The constant input tests 0 Hz, where 0.25 has to settle at 0.5. The alternating input is a tone
// at exactly half the rate, which a low shelf leaves at 0.25.
TEST(ApeqSectionsTest, LowShelfDoublesConstantAndKeepsNyquist) {
  ApeqShelfState st;
  const ApeqShelfParams p{500, 2.0f, 48000, 1};
  MORVIK_ApeqShelfSet(&st, &p);
  float y = 0;
  for (int i = 0; i < 5000; ++i) y = MORVIK_ApeqShelfProc(&st, 0.25f);
  EXPECT_NEAR(y, 0.5f, 1e-6);

  MORVIK_ApeqShelfSet(&st, &p);
  for (int i = 0; i < 5000; ++i) y = MORVIK_ApeqShelfProc(&st, (i & 1) ? -0.25f : 0.25f);
  EXPECT_NEAR(std::fabs(y), 0.25f, 1e-6);
}

TEST(ApeqSectionsTest, SetProducesTheDocumentedCoefficients) {
  ApeqShelfState shelf;
  // A 12 kHz corner at 48 kHz makes the tangent tan(pi/4) = 1, so the low-shelf cut formula gives
  // a = (1 - 0.5) / (1 + 0.5) = 1/3.
  const ApeqShelfParams cut{12000, 0.5f, 48000, 1};
  MORVIK_ApeqShelfSet(&shelf, &cut);
  EXPECT_NEAR(shelf.a, 1.0f / 3.0f, 1e-6);
  EXPECT_EQ(shelf.G, 0.5f);
  EXPECT_EQ(shelf.type, 1);

  // Init is expected to leave the same coefficients as a low-pass set at a quarter of the rate.
  ApeqFredivState init, set;
  MORVIK_ApeqFredivInit(&init);
  const ApeqFredivParams lp{0, 12000, 48000, 0, 0};
  MORVIK_ApeqFredivSet(&set, &lp);
  EXPECT_NEAR(set.b0, init.b0, 1e-6);
  EXPECT_NEAR(set.b1, init.b1, 1e-6);
  EXPECT_NEAR(set.b2, init.b2, 1e-6);
  EXPECT_NEAR(set.a1, init.a1, 1e-6);
  EXPECT_NEAR(set.a2, init.a2, 1e-6);

  // Band-pass 1200/800 centres on 1000 Hz with Q 2.5.
  ApeqFredivState bp;
  const ApeqFredivParams band{2, 0, 48000, 1200, 800};
  MORVIK_ApeqFredivSet(&bp, &band);
  // Worked in float on purpose: EXPECT_FLOAT_EQ allows only 4 units in the last place.
  const float t = std::tan(3.1415927f * 1000.0f / 48000.0f);
  const float d = 2.5f * t * t + t + 2.5f;
  EXPECT_FLOAT_EQ(bp.b0, t / d);
  EXPECT_EQ(bp.b1, 0.0f);
  EXPECT_FLOAT_EQ(bp.b2, -t / d);
  EXPECT_FLOAT_EQ(bp.a2, (2.5f * t * t - t + 2.5f) / d);

  // Init leaves a flat peak.
  ApeqPeakState peak;
  MORVIK_ApeqPeakInit(&peak);
  EXPECT_EQ(peak.k, 0.0f);
  EXPECT_EQ(MORVIK_ApeqPeakProc(&peak, 0.3f), 0.3f);
}

// Band-pass plus band-stop of one band gives back the input; so do
// low-pass, band-pass and high-pass around one corner with the
// Butterworth Q. Judged on speech.
TEST(ApeqSectionsTest, CrossoverBandsSumBackToTheInput) {
  const int fs = 48000;
  const auto x = ToFloat(kivo::test::LoadSpeech(fs));
  const int32_t n = static_cast<int32_t>(x.size());
  auto run = [&](const ApeqFredivParams& p) {
    ApeqFredivState st;
    MORVIK_ApeqFredivSet(&st, &p);
    std::vector<float> y(x.size());
    MORVIK_ApeqFredivFbProc(x.data(), y.data(), n, &st);
    return y;
  };
  // Treats the difference from the input as noise. A perfect sum makes e zero and the result
  // infinite, which still passes the lower bounds.
  auto snr = [&](const std::vector<float>& sum) {
    double e = 0, s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      s += double(x[i]) * x[i];
      e += (double(sum[i]) - x[i]) * (double(sum[i]) - x[i]);
    }
    return 10 * std::log10(s / e);
  };
  {
    const auto bp = run({2, 0, fs, 2500, 1500});
    const auto bs = run({3, 0, fs, 2500, 1500});
    std::vector<float> sum(x.size());
    for (size_t i = 0; i < x.size(); ++i) sum[i] = bp[i] + bs[i];
    EXPECT_GT(snr(sum), 90.0);
  }
  {
    // The edges become about 1707 and 293 Hz, whose mean is 1000 and whose Q is 1000 / 1414 =
    // 0.7071. That matches the fixed Q of the low-pass and high-pass, without which the three
    // denominators would differ and the sum would not cancel.
    const float fc = 1000.0f, width = fc / 0.70710677f;
    const auto lp = run({0, fc, fs, 0, 0});
    const auto bp = run({2, 0, fs, fc + width / 2, fc - width / 2});
    const auto hp = run({1, fc, fs, 0, 0});
    std::vector<float> sum(x.size());
    for (size_t i = 0; i < x.size(); ++i) sum[i] = lp[i] + bp[i] + hp[i];
    EXPECT_GT(snr(sum), 70.0);
    // Each band alone is far from the input: the sum is what restores it.
    EXPECT_LT(snr(lp), 10.0);
  }
}

// Block and in-place forms equal the per-sample form bit for bit, for
// every section; a count below 1 touches neither output nor state.
TEST(ApeqSectionsTest, BlockFormsMatchPerSampleForm) {
  const auto x = ToFloat(kivo::test::LoadSpeech(16000));
  const int32_t n = static_cast<int32_t>(x.size());
  auto check = [&](auto init, auto proc, auto fb, auto sio) {
    // Three separate but identically set states: a for single samples, b for separate buffers, c
    // for in-place work. Sharing one would let an earlier run alter the next.
    auto a = init(), b = init(), c = init();
    std::vector<float> ref(x.size()), blk(x.size(), 7.0f), io = x;
    for (size_t i = 0; i < x.size(); ++i) ref[i] = proc(&a, x[i]);
    // The snapshot is taken before the calls with counts 0 and -3, and the 7.0 fill in blk would
    // reveal an output write.
    const auto before = b;
    EXPECT_EQ(fb(x.data(), blk.data(), 0, &b), 0);
    EXPECT_EQ(fb(x.data(), blk.data(), -3, &b), 0);
    EXPECT_EQ(sio(io.data(), -1, &c), 0);
    EXPECT_EQ(blk[0], 7.0f);
    EXPECT_EQ(io, x);
    EXPECT_EQ(0, std::memcmp(&before, &b, sizeof(b)));
    // Split into uneven blocks to show the state carries across calls.
    EXPECT_EQ(fb(x.data(), blk.data(), 333, &b), 0);
    EXPECT_EQ(fb(x.data() + 333, blk.data() + 333, n - 333, &b), 0);
    EXPECT_EQ(sio(io.data(), n, &c), 0);
    EXPECT_EQ(0, std::memcmp(ref.data(), blk.data(), ref.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(ref.data(), io.data(), ref.size() * sizeof(float)));
  };
  check(
      [] {
        ApeqPeakState s;
        const ApeqPeakParams p{400, 1500, 3.0f, 16000};
        MORVIK_ApeqPeakSet(&s, &p);
        return s;
      },
      MORVIK_ApeqPeakProc, MORVIK_ApeqPeakFbProc, MORVIK_ApeqPeakFbSioProc);
  check(
      [] {
        ApeqShelfState s;
        const ApeqShelfParams p{3000, 0.3f, 16000, -1};
        MORVIK_ApeqShelfSet(&s, &p);
        return s;
      },
      MORVIK_ApeqShelfProc, MORVIK_ApeqShelfFbProc, MORVIK_ApeqShelfFbSioProc);
  for (int32_t type = 0; type <= 3; ++type) {
    check(
        [type] {
          ApeqFredivState s;
          // One initialiser serves the four types: 0 and 1 use the 900 Hz corner, 2 and 3 use the
          // 1100 and 700 Hz edges.
          const ApeqFredivParams p{type, 900, 16000, 1100, 700};
          MORVIK_ApeqFredivSet(&s, &p);
          return s;
        },
        MORVIK_ApeqFredivProc, MORVIK_ApeqFredivFbProc, MORVIK_ApeqFredivFbSioProc);
  }
  // The bare all-passes keep every magnitude: energy in equals energy out.
  AplfForState f1{0.4f, 0}, f2{0.4f, 0};
  // Each all-pass gets two equal states, one for the block call and one for the sample-by-sample
  // call it is compared with.
  AplfSorState s1{-0.3f, 0, 0.6f, 0}, s2{-0.3f, 0, 0.6f, 0};
  std::vector<float> y1(x.size()), y2(x.size());
  MORVIK_AplfForFbProc(x.data(), y1.data(), n, &f1);
  MORVIK_AplfSorFbProc(x.data(), y2.data(), n, &s1);
  double ein = 0, e1 = 0, e2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(y1[i], MORVIK_AplfForProc(&f2, x[i]));
    EXPECT_EQ(y2[i], MORVIK_AplfSorProc(&s2, x[i]));
    ein += double(x[i]) * x[i];
    e1 += double(y1[i]) * y1[i];
    e2 += double(y2[i]) * y2[i];
  }
  // The ratio is not exactly 1 because a little energy is still inside the filter when the input
  // ends, and because of rounding.
  EXPECT_NEAR(e1 / ein, 1.0, 1e-3);
  EXPECT_NEAR(e2 / ein, 1.0, 1e-3);
}

}  // namespace
