// Real FFT plans and kernels: hand-computed small cases, plan layout, and both
// kernel families against a double-precision direct DFT.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "dsp/fft/fft_reference.h"
#include "dsp/fft/ne10_fft.h"
#include "dsp/fft/ne10_fft_r2c.h"

namespace {

using kivo::test::CplxD;
using Cpx = ne10_fft_cpx_float32_t;
using Plan = ne10_fft_r2c_plan_float32_t;

// Runs the same checks over two interchangeable kernel sets, portable and four-lane, each paired
// here as a forward and a backward function. One plan carries the tables of both, so a test makes
// it once through MakePlan and passes it to Forward and Backward, which add sentinels behind the
// output and trim them off again. Spectra travel as n + 2 floats, that is n / 2 + 1 complex bins,
// and the backward direction includes the 1/n scaling. References come from hand-worked values,
// DirectDft and, for backward, HermitianInverseDft.
struct Family {
  const char* name;
  void (*forward)(Cpx*, const float*, Plan*);
  void (*backward)(float*, Cpx*, Plan*);
};

// Tests also pick entries by position, 0 for portable and 1 for four-lane, so the order must stay
// as it is.
const Family kFamilies[] = {
    {"portable", MORVIK_ne10_fft_r2c_1d_float32_c, MORVIK_ne10_fft_c2r_1d_float32_c},
    {"four-lane", MORVIK_ne10_fft_r2c_1d_float32_simd, MORVIK_ne10_fft_c2r_1d_float32_simd},
};

// Lets PlanPtr release a plan on every way out of a test, including a failed ASSERT. unique_ptr
// does not call it for a null plan.
struct PlanDeleter {
  void operator()(Plan* p) const { MORVIK_ne10_fft_destroy_r2c_float32(p); }
};
using PlanPtr = std::unique_ptr<Plan, PlanDeleter>;

// A refused length comes back as an empty pointer, which the tests compare with nullptr.
PlanPtr MakePlan(int32_t n) { return PlanPtr(MORVIK_ne10_fft_alloc_r2c_float32(n)); }

// Bins as floats: (re, im) pairs.
std::vector<float> Forward(const Family& f, Plan* plan, const std::vector<float>& x) {
  // Only bins 0 to n / 2 are produced, since the rest of a real signal's spectrum mirrors them.
  // For n = 8 that is 5 bins or 10 floats.
  const size_t n = x.size();
  std::vector<float> out(n + 2 + 4, 99.0f);  // sentinels after the N + 2 floats
  f.forward(reinterpret_cast<Cpx*>(out.data()), x.data(), plan);
  for (size_t i = n + 2; i < out.size(); ++i) EXPECT_EQ(out[i], 99.0f) << "wrote past N + 2";
  out.resize(n + 2);
  return out;
}

// Takes the bins by value because the backward kernels may write to their input: for powers of two
// they clear the imaginary part of bin 0. The caller's vector stays as it was.
std::vector<float> Backward(const Family& f, Plan* plan, std::vector<float> bins) {
  const size_t n = bins.size() - 2;
  std::vector<float> out(n + 4, 99.0f);
  f.backward(out.data(), reinterpret_cast<Cpx*>(bins.data()), plan);
  for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 99.0f) << "wrote past N";
  out.resize(n);
  return out;
}

TEST(Ne10Rfft, TwoAndFourPointsByHand) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    PlanPtr p2 = MakePlan(2);
    ASSERT_NE(p2, nullptr);
    // 3 + 1 = 4 and 3 - 1 = 2, both with zero imaginary parts. Small integers are exact in float,
    // so these cases compare with plain equality.
    EXPECT_EQ(Forward(f, p2.get(), {3.0f, 1.0f}), (std::vector<float>{4, 0, 2, 0}));
    EXPECT_EQ(Backward(f, p2.get(), {4, 0, 2, 0}), (std::vector<float>{3, 1}));

    PlanPtr p4 = MakePlan(4);
    ASSERT_NE(p4, nullptr);
    // Bin 0 is the sum 10, bin 1 is (1 - 3) + (4 - 2)i = -2 + 2i, and bin 2 is 1 - 2 + 3 - 4 = -2.
    EXPECT_EQ(Forward(f, p4.get(), {1, 2, 3, 4}), (std::vector<float>{10, 0, -2, 2, -2, 0}));
    EXPECT_EQ(Backward(f, p4.get(), {10, 0, -2, 2, -2, 0}), (std::vector<float>{1, 2, 3, 4}));
  }
}

TEST(Ne10Rfft, EightPointsByHand) {
  // x = 1..8: X0 = 36, X4 = -4, X2 = -4 + 4i, X1 = -4 + 9.6568542i,
  // X3 = -4 + 1.6568542i.
  const std::vector<float> want = {36, 0, -4, 9.6568542f, -4, 4, -4, 1.6568542f, -4, 0};
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    PlanPtr p = MakePlan(8);
    ASSERT_NE(p, nullptr);
    const std::vector<float> got = Forward(f, p.get(), {1, 2, 3, 4, 5, 6, 7, 8});
    // Bins 1 and 3 contain 4 * sqrt(2), which has no exact float, so a tolerance replaces the
    // equality used for 2 and 4 points.
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(got[i], want[i], 2e-6f) << i;
    const std::vector<float> back = Backward(f, p.get(), got);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(back[i], i + 1.0f, 2e-6f) << i;
  }
}

TEST(Ne10Rfft, FirstStageKernelsWriteTheInternalPacking) {
  // Positions 1 .. p of each group: X0, then (re, im) pairs, then X[p/2].
  std::vector<float> out(9, 0.0f);
  const float x4[] = {1, 2, 3, 4};
  // Writing starts at out[1] and out[0] stays untouched. Bins 0 and 2 are real and take one float
  // each, so the four inputs give four outputs instead of the six floats of the public format.
  MORVIK_ne10_radix4_r2c_c(out.data(), x4, 1, 1, 4);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 5), (std::vector<float>{0, 10, -2, 2, -2}));
  const float x2[] = {3, 1};
  MORVIK_ne10_radix2_r2c_c(out.data(), x2);
  EXPECT_EQ(out[1], 4.0f);
  EXPECT_EQ(out[2], 2.0f);

  // Two radix-4 groups of an 8-sample input read at stride 2.
  const float x8[] = {1, 10, 2, 20, 3, 30, 4, 40};
  std::vector<float> two(9, 0.0f);
  // Stride 2 splits the input into the groups 1, 2, 3, 4 and 10, 20, 30, 40. The second result is
  // ten times the first and lies directly behind it, at positions 5 to 8.
  MORVIK_ne10_radix4_r2c_c(two.data(), x8, 2, 1, 8);
  EXPECT_EQ(two, (std::vector<float>{0, 10, -2, 2, -2, 100, -20, 20, -20}));

  // And back: samples at out[g + q * N/4], scaled by 1/N (here 1/4 per group
  // because N = 4).
  const float packed4[] = {0, 10, -2, 2, -2};
  float samples[4] = {};
  // The first sample is (10 + 2 * -2 - 2) / 4 = 1. The middle bin counts twice because it also
  // stands for its mirrored partner.
  MORVIK_ne10_radix4_c2r_c(samples, packed4, 1, 1, 4);
  EXPECT_EQ(std::vector<float>(samples, samples + 4), (std::vector<float>{1, 2, 3, 4}));
  const float packed2[] = {0, 4, 2};
  float s2[2] = {};
  // Here the scale is 1/2: (4 + 2) / 2 = 3 and (4 - 2) / 2 = 1.
  MORVIK_ne10_radix2_c2r_c(s2, packed2);
  EXPECT_EQ(s2[0], 3.0f);
  EXPECT_EQ(s2[1], 1.0f);
}

// Lengths the plan accepts: powers of two, and multiples of 8 whose half has
// only the radices 2, 3, 4 and 5.
bool Planned(int32_t n) {
  if (n < 2 || n % 2 != 0) return false;
  // n & (n - 1) clears the lowest set bit, which leaves zero only for a power of two. This comes
  // before the multiple-of-8 rule, as 2 and 4 would fail that.
  if ((n & (n - 1)) == 0) return true;
  if (n % 8 != 0) return false;
  // 48 halves to 24 and reduces to 1, so it is accepted; 56 halves to 28 and leaves 7. 12 never
  // gets here because it is not a multiple of 8.
  int32_t r = n / 2;
  for (int32_t p : {2, 3, 5}) {
    while (r % p == 0) r /= p;
  }
  return r == 1;
}

TEST(Ne10Rfft, PlansExactlyTheSupportedLengths) {
  // Comparing both outcomes over the whole range catches a length wrongly accepted as well as one
  // wrongly refused, zero and negative lengths included.
  for (int32_t n = -3; n <= 300; ++n) {
    PlanPtr p = MakePlan(n);
    EXPECT_EQ(p != nullptr, Planned(n)) << "n=" << n;
  }
  EXPECT_EQ(MakePlan(12), nullptr);
  EXPECT_EQ(MakePlan(20), nullptr);
  EXPECT_EQ(MakePlan(9), nullptr);   // odd, 1 mod 8: would lose its last sample
  EXPECT_EQ(MakePlan(56), nullptr);  // half has the prime 7
  EXPECT_NE(MakePlan(40), nullptr);
  EXPECT_NE(MakePlan(48), nullptr);
}

TEST(Ne10Rfft, PowerOfTwoPlanLayout) {
  const int32_t n = 128;
  PlanPtr plan = MakePlan(n);
  ASSERT_NE(plan, nullptr);
  Plan* p = plan.get();
  const auto* base = reinterpret_cast<const uint8_t*>(p);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(p->buffer), base + (sizeof(Plan) + 7) / 8 * 8);
  // The arrays lie one behind the other: n buffer entries, n twiddles, 64 factor words, n / 4
  // four-lane twiddles, another 64 factor words, then the super twiddles. A size changed in one
  // place shifts all that follows.
  EXPECT_EQ(p->twiddles, p->buffer + n);
  EXPECT_EQ(reinterpret_cast<const Cpx*>(p->factors), p->twiddles + n);
  EXPECT_EQ(reinterpret_cast<const int32_t*>(p->twiddles_simd), p->factors + 64);
  EXPECT_EQ(reinterpret_cast<const Cpx*>(p->factors_simd), p->twiddles_simd + n / 4);
  EXPECT_EQ(reinterpret_cast<const int32_t*>(p->super_twiddles_simd), p->factors_simd + 64);
  // These two serve the lengths that are not powers of two, so they stay null here. nfft is then
  // the full length, while for 48 it is the half length 24.
  EXPECT_EQ(p->super_twiddles, nullptr);
  EXPECT_EQ(p->last_twiddles, nullptr);
  EXPECT_EQ(p->nfft, n);
  // Three stages, stride 128 / 8 = 16, the pairs (4, 32), (4, 8), (8, 1) and algorithm 0.
  const int32_t want_factors[] = {3, 16, 4, 32, 4, 8, 8, 1, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(p->factors[i], want_factors[i]) << i;
  // The four-lane table factors a quarter of the length, 128 / 4 = 32, as two stages with stride
  // 32 / 8 = 4.
  const int32_t want_simd[] = {2, 4, 4, 8, 8, 1, 0};  // 32 -> (4, 8)
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p->factors_simd[i], want_simd[i]) << i;
  // Portable twiddles end after 3*8 + 3*32 entries; four-lane after 3*8.
  EXPECT_EQ(p->twiddles_backward, p->twiddles + 3 * 8 + 3 * 32);
  EXPECT_EQ(p->twiddles_simd_backward, p->twiddles_simd + 3 * 8);
  // Transposed four-lane twiddles: entry 3j + (k - 1) = e^(-2 pi i k j / 32).
  for (int32_t j = 0; j < 8; ++j) {
    for (int32_t k = 1; k < 4; ++k) {
      // Uses two pi rounded to single precision, as the twiddle tables do, because the comparison
      // is exact. The super twiddles further down start from the double value and are compared
      // within a few units in the last place.
      const double phase = -6.2831854820251465 * 1 * k * j / 32;
      EXPECT_EQ(p->twiddles_simd[3 * j + k - 1].r, static_cast<float>(std::cos(phase)));
      EXPECT_EQ(p->twiddles_simd[3 * j + k - 1].i, static_cast<float>(std::sin(phase)));
    }
  }
  // Super twiddles: 128/32 = 4 blocks of 12.
  for (int32_t blk = 0; blk < 4; ++blk) {
    for (int32_t s = 1; s <= 3; ++s) {
      for (int32_t j = 0; j < 4; ++j) {
        // The fraction is formed in float but stays exact, since 128 is a power of two and the
        // products are small. The last entry has blk = 3, s = 3, j = 3: index 36 + 8 + 3 = 47 and
        // the fraction 45 / 128.
        const double phase = -2.0 * M_PI * static_cast<double>(static_cast<float>(s * (4 * blk + j)) / 128.0f);
        const Cpx got = p->super_twiddles_simd[12 * blk + 4 * (s - 1) + j];
        EXPECT_FLOAT_EQ(got.r, static_cast<float>(std::cos(phase)));
        EXPECT_FLOAT_EQ(got.i, static_cast<float>(std::sin(phase)));
      }
    }
  }
}

TEST(Ne10Rfft, OtherLengthPlanLayout) {
  // 48: h = 24, portable (4, 2, 3) after re-factoring; four-lane table of 6.
  PlanPtr plan = MakePlan(48);
  ASSERT_NE(plan, nullptr);
  Plan* p = plan.get();
  // A length that is not a power of two runs as a complex transform of half its length, so nfft
  // holds 24 and the super twiddles serve the split step.
  EXPECT_EQ(p->nfft, 24);
  EXPECT_EQ(p->ncfft_simd, 24);
  EXPECT_EQ(p->twiddles, p->buffer + 48);
  EXPECT_EQ(reinterpret_cast<const Cpx*>(p->factors), p->twiddles + 24);
  EXPECT_EQ(reinterpret_cast<const Cpx*>(p->factors_simd), p->twiddles_simd + 24);
  // Both twiddle areas have room for 24 entries. The four-lane one holds the table of 24 / 4 = 6
  // first and then 3 * 6 = 18 entries for the closing radix-4 pass.
  EXPECT_EQ(p->last_twiddles, p->twiddles_simd + 6);
  EXPECT_EQ(reinterpret_cast<const int32_t*>(p->super_twiddles), p->factors_simd + 64);
  const int32_t want[] = {3, 8, 4, 6, 2, 3, 3, 1, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(p->factors[i], want[i]) << i;
  // Two stages, stride 6 / 3 = 2, the pairs (2, 3) and (3, 1), algorithm 1.
  const int32_t want_simd[] = {2, 2, 2, 3, 3, 1, 1};  // 6 -> (2, 3)
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p->factors_simd[i], want_simd[i]) << i;
  for (int32_t k = 1; k <= 12; ++k) {
    const double phase = -M_PI * (static_cast<double>(k) / 24 + 0.5);
    EXPECT_FLOAT_EQ(p->super_twiddles[k - 1].r, static_cast<float>(std::cos(phase)));
    EXPECT_FLOAT_EQ(p->super_twiddles[k - 1].i, static_cast<float>(std::sin(phase)));
  }
}

// A random packed spectrum of n + 2 floats (zero imaginary parts at 0 and N/2).
std::vector<float> RandomHalfSpectrum(int32_t n, uint32_t seed) {
  std::vector<float> spectrum = kivo::test::RandomFloats(static_cast<size_t>(n) + 2, seed);
  // A real signal has real bins at 0 and n / 2, whose imaginary parts sit at floats 1 and n + 1.
  // Random values there would describe a spectrum that no real signal has.
  spectrum[1] = 0.0f;
  spectrum[n + 1] = 0.0f;
  return spectrum;
}

// The unscaled inverse DFT of a packed spectrum's Hermitian extension.
std::vector<CplxD> HermitianInverseDft(const std::vector<float>& spectrum) {
  const int32_t n = static_cast<int32_t>(spectrum.size()) - 2;
  std::vector<CplxD> full(n);
  for (int32_t k = 0; k <= n / 2; ++k) full[k] = CplxD(spectrum[2 * k], spectrum[2 * k + 1]);
  // Fills the upper half with mirrored conjugates: for n = 8, bins 5, 6, 7 come from 3, 2, 1. The
  // result is then real up to rounding, so callers read its real part and divide by n themselves.
  for (int32_t k = n / 2 + 1; k < n; ++k) full[k] = std::conj(full[n - k]);
  return kivo::test::DirectDft(full, +1);
}

void CheckAgainstDft(const Family& f, int32_t n) {
  PlanPtr plan = MakePlan(n);
  ASSERT_NE(plan, nullptr);
  const std::vector<float> x = kivo::test::RandomFloats(static_cast<size_t>(n), 500u + n);
  std::vector<CplxD> xd(x.begin(), x.end());
  const std::vector<CplxD> want = kivo::test::DirectDft(xd, -1);
  const std::vector<float> bins = Forward(f, plan.get(), x);
  const double tol = 2e-6 * kivo::test::MaxAbs(want) * std::log2(2.0 * n);
  for (int32_t k = 0; k <= n / 2; ++k) {
    ASSERT_NEAR(bins[2 * k], want[k].real(), tol) << "bin " << k;
    ASSERT_NEAR(bins[2 * k + 1], want[k].imag(), tol) << "bin " << k;
  }
  // Exact zeros are required here, not just values within the tolerance, since the split-off real
  // bins have no imaginary part to compute.
  EXPECT_EQ(bins[1], 0.0f);
  EXPECT_EQ(bins[n + 1], 0.0f);

  // Backward of a random half spectrum against the inverse DFT of its
  // Hermitian extension.
  std::vector<float> spectrum = RandomHalfSpectrum(n, 900u + n);
  const std::vector<CplxD> time = HermitianInverseDft(spectrum);
  const std::vector<float> got = Backward(f, plan.get(), spectrum);
  // The reference is unscaled while the output carries 1/n, so the limit is divided by n like the
  // expected samples.
  const double tol_b = 2e-6 * kivo::test::MaxAbs(time) / n * std::log2(2.0 * n);
  for (int32_t j = 0; j < n; ++j) ASSERT_NEAR(got[j], time[j].real() / n, tol_b) << "sample " << j;

  // Round trip within 1e-5 relative.
  const std::vector<float> back = Backward(f, plan.get(), bins);
  for (int32_t j = 0; j < n; ++j) ASSERT_NEAR(back[j], x[j], 1e-5) << "sample " << j;
}

std::vector<int32_t> DftLengths() {
  std::vector<int32_t> lengths;
  for (int32_t n = 2; n <= 4096; n *= 2) lengths.push_back(n);
  for (int32_t n = 24; n <= 480; n += 8) {
    // Powers of two are already in the list from the loop above, so they are skipped here to keep
    // each length from running twice.
    if (Planned(n) && (n & (n - 1)) != 0) lengths.push_back(n);
  }
  lengths.push_back(960);
  lengths.push_back(1920);
  return lengths;
}

TEST(Ne10Rfft, BothFamiliesMatchDirectDft) {
  for (const Family& f : kFamilies) {
    for (int32_t n : DftLengths()) {
      SCOPED_TRACE(testing::Message() << f.name << " n=" << n);
      CheckAgainstDft(f, n);
    }
  }
}

TEST(Ne10Rfft, FamiliesAgreeAndMixOnOnePlan) {
  for (int32_t n : {16, 32, 48, 64, 128, 160, 256, 480, 512, 1024}) {
    SCOPED_TRACE(n);
    PlanPtr plan = MakePlan(n);
    ASSERT_NE(plan, nullptr);
    const std::vector<float> x = kivo::test::RandomFloats(static_cast<size_t>(n), 3u);
    const std::vector<float> a = Forward(kFamilies[0], plan.get(), x);
    const std::vector<float> b = Forward(kFamilies[1], plan.get(), x);
    // Forward bins of noise grow with sqrt(n), so the limit does too. The samples compared after
    // the backward pass lie in [-1, 1) and use a fixed limit.
    const float tol = 1e-5f * std::sqrt(static_cast<float>(n));
    for (int32_t i = 0; i < n + 2; ++i) ASSERT_NEAR(a[i], b[i], tol) << i;
    // Forward on one family, backward on the other.
    const std::vector<float> ab = Backward(kFamilies[1], plan.get(), a);
    const std::vector<float> ba = Backward(kFamilies[0], plan.get(), b);
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_NEAR(ab[i], x[i], 1e-5f) << i;
      ASSERT_NEAR(ba[i], x[i], 1e-5f) << i;
    }
  }
}

TEST(Ne10Rfft, BackwardIgnoresImaginaryPartsOfTheRealBins) {
  for (const Family& f : kFamilies) {
    for (int32_t n : {2, 4, 8, 16, 64, 512, 48}) {
      SCOPED_TRACE(testing::Message() << f.name << " n=" << n);
      PlanPtr plan = MakePlan(n);
      ASSERT_NE(plan, nullptr);
      std::vector<float> clean = kivo::test::RandomFloats(static_cast<size_t>(n) + 2, 11u);
      clean[1] = 0.0f;
      clean[n + 1] = 0.0f;
      std::vector<float> dirty = clean;
      dirty[1] = 123.0f;
      dirty[n + 1] = -77.0f;
      std::vector<float> out_clean(n), out_dirty(n);
      // Called directly and not through Backward, whose by-value copy would hide what the kernel
      // does to its input.
      f.backward(out_clean.data(), reinterpret_cast<Cpx*>(clean.data()), plan.get());
      const std::vector<float> before = dirty;
      f.backward(out_dirty.data(), reinterpret_cast<Cpx*>(dirty.data()), plan.get());
      EXPECT_EQ(out_clean, out_dirty);
      const bool power_of_two = (n & (n - 1)) == 0;
      // For powers of two the kernel overwrites this value with 0; the other lengths leave it at
      // 123. That is the one permitted change, so the loop below still expects -77 at n + 1.
      EXPECT_EQ(dirty[1], power_of_two ? 0.0f : 123.0f);
      for (int32_t i = 0; i < n + 2; ++i) {
        if (i != 1) {
          EXPECT_EQ(dirty[i], before[i]) << "input changed at " << i;
        }
      }
    }
  }
}

TEST(Ne10Rfft, ForwardLeavesTheInputAlone) {
  for (const Family& f : kFamilies) {
    // 8 and 256 take the power-of-two route and 480 the half-length one, so both are covered.
    for (int32_t n : {8, 256, 480}) {
      PlanPtr plan = MakePlan(n);
      ASSERT_NE(plan, nullptr);
      const std::vector<float> x = kivo::test::RandomFloats(static_cast<size_t>(n), 5u);
      std::vector<float> copy = x;
      Forward(f, plan.get(), copy);
      EXPECT_EQ(copy, x) << f.name << " n=" << n;
    }
  }
}

// Error energy of both families against a double-precision DFT, summed over
// several noise frames, in dB below the reference energy: {forward, backward}.
struct FamilySnr {
  double forward;
  double backward;
};

FamilySnr SnrAgainstDft(const Family& f, int32_t n, int frames) {
  PlanPtr plan = MakePlan(n);
  // EXPECT is used because gtest's ASSERT macros need a function returning void.
  EXPECT_NE(plan, nullptr);
  double err_f = 0.0, sig_f = 0.0, err_b = 0.0, sig_b = 0.0;
  for (int frame = 0; frame < frames; ++frame) {
    // The seeds depend only on frame and n, so both families see the same noise and their figures
    // can be compared directly. The backward spectra use seeds of their own.
    const std::vector<float> x = kivo::test::RandomFloats(static_cast<size_t>(n), 4000u + 97u * frame + n);
    const std::vector<CplxD> want = kivo::test::DirectDft(std::vector<CplxD>(x.begin(), x.end()), -1);
    const std::vector<float> bins = Forward(f, plan.get(), x);
    for (int32_t k = 0; k <= n / 2; ++k) {
      err_f += std::norm(CplxD(bins[2 * k], bins[2 * k + 1]) - want[k]);
      sig_f += std::norm(want[k]);
    }
    const std::vector<float> spectrum = RandomHalfSpectrum(n, 7000u + 31u * frame + n);
    const std::vector<CplxD> time = HermitianInverseDft(spectrum);
    const std::vector<float> got = Backward(f, plan.get(), spectrum);
    for (int32_t j = 0; j < n; ++j) {
      // The output is compared after scaling, so the reference takes its 1/n here. Energies are
      // summed over all frames before the logarithm, which is steadier than averaging decibels
      // frame by frame.
      const double w = time[j].real() / n;
      err_b += (got[j] - w) * (got[j] - w);
      sig_b += w * w;
    }
  }
  return FamilySnr{10.0 * std::log10(sig_f / err_f), 10.0 * std::log10(sig_b / err_b)};
}

// The four-lane transforms of the lengths the blocks use are as accurate as
// the portable ones in both directions. Summed over frames the figures are
// steady to about a tenth of a decibel, so this catches a split step that
// rounds to single precision at every step (three to five tenths worse at 256
// and 512) as well as a wrong twiddle (tens of decibels).
TEST(Ne10Rfft, FourLaneIsAsAccurateAsPortableAgainstDoubleDft) {
  for (int32_t n : {256, 512, 1024}) {
    SCOPED_TRACE(n);
    const FamilySnr portable = SnrAgainstDft(kFamilies[0], n, 24);
    const FamilySnr four_lane = SnrAgainstDft(kFamilies[1], n, 24);
    // An absolute floor, since the relative checks below would accept two families that are
    // equally inaccurate.
    EXPECT_GT(portable.forward, 135.0);
    EXPECT_GT(portable.backward, 135.0);
    EXPECT_GE(four_lane.forward, portable.forward - 0.1);
    EXPECT_GE(four_lane.backward, portable.backward - 0.1);
  }
}

// The four-lane transforms run in a form picked when the library loads (AVX2
// or not); every form must give the very bits of the plain build, whose
// digests (FNV-1a over the forward spectrum, then the backward output of it)
// these are.
TEST(Ne10Rfft, PowerOfTwoFourLaneOutputIsTheSameOnEveryMachine) {
  const std::pair<int32_t, uint64_t> digests[] = {
      {256, 0x96f3821c98f44396ull},  {512, 0x176dc1ea7db2608aull},  {1024, 0x50c8b2890cfc01daull},
      {2048, 0xc4b46ecea4522ecaull}, {4096, 0xae603fbbebe84d83ull},
  };
  for (const auto& [n, digest] : digests) {
    PlanPtr plan = MakePlan(n);
    ASSERT_NE(plan, nullptr);
    // The seed is part of the digest: another seed or another signal generator would call for new
    // values.
    const std::vector<float> x = kivo::test::RandomFloats(static_cast<size_t>(n), static_cast<uint32_t>(n));
    const std::vector<float> bins = Forward(kFamilies[1], plan.get(), x);
    const std::vector<float> back = Backward(kFamilies[1], plan.get(), bins);
    uint64_t h = 1469598103934665603ull;
    // Covers n + 2 spectrum floats, then n samples, with the sentinels already trimmed by the
    // helpers. For 256 that is 514 floats or 2056 bytes, hashed as bytes so that even a changed
    // last bit counts.
    for (const std::vector<float>* v : {&bins, &back}) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(v->data());
      for (size_t i = 0; i < sizeof(float) * v->size(); ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
      }
    }
    EXPECT_EQ(digest, h) << "n=" << n;
  }
}

TEST(Ne10Rfft, SplitStepsAgreeBetweenFamilies) {
  // These are half lengths. h / 2 is 3, 4, 10, 12, 30 and 60, so the four-lane code meets counts
  // that divide by four and counts that leave a remainder.
  for (int32_t h : {6, 8, 20, 24, 60, 120}) {
    SCOPED_TRACE(h);
    std::vector<Cpx> w(h / 2);
    for (int32_t k = 1; k <= h / 2; ++k) {
      // The same angles as the plan's super twiddles, built here so that the split steps can be
      // tested without a plan.
      const double phase = -M_PI * (static_cast<double>(k) / h + 0.5);
      w[k - 1] = Cpx{static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
    }
    const std::vector<float> raw = kivo::test::RandomFloats(2 * static_cast<size_t>(h) + 2, 21u);
    std::vector<Cpx> z(h + 1);
    std::memcpy(z.data(), raw.data(), sizeof(Cpx) * (h + 1));
    std::vector<Cpx> a(h + 1), b(h + 1);
    MORVIK_ne10_fft_split_r2c_1d_float32(a.data(), z.data(), w.data(), h);
    MORVIK_ne10_fft_split_r2c_1d_float32_simd(b.data(), z.data(), w.data(), h);
    // The forward split yields h + 1 bins, 0 to h, while the backward one yields h complex values,
    // hence the shorter loop below.
    for (int32_t k = 0; k <= h; ++k) {
      EXPECT_NEAR(a[k].r, b[k].r, 1e-6f) << k;
      EXPECT_NEAR(a[k].i, b[k].i, 1e-6f) << k;
    }
    MORVIK_ne10_fft_split_c2r_1d_float32(a.data(), z.data(), w.data(), h);
    MORVIK_ne10_fft_split_c2r_1d_float32_simd(b.data(), z.data(), w.data(), h);
    for (int32_t k = 0; k < h; ++k) {
      EXPECT_NEAR(a[k].r, b[k].r, 1e-6f) << k;
      EXPECT_NEAR(a[k].i, b[k].i, 1e-6f) << k;
    }
  }
}

}  // namespace
