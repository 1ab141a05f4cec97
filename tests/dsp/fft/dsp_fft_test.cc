// FFT front: open/forward/backward/close with both kernel families and the
// spectrum helpers.

#include "dsp/fft/dsp_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/base/adsp_cpu.h"
#include "dsp/fft/fft_reference.h"

namespace {

// One set of transform calls. The signatures are the same for every set, so each test body can run
// over all of them, and the name shows in the trace of a failure.
struct FrontFamily {
  const char* name;
  ne10_fft_r2c_plan_float32_t* (*open)(int32_t);
  int32_t (*forward)(ne10_fft_r2c_plan_float32_t*, const float*, float*);
  int32_t (*backward)(ne10_fft_r2c_plan_float32_t*, float*, float*);
  int32_t (*close)(ne10_fft_r2c_plan_float32_t*);
};

const FrontFamily kFronts[] = {
    {"front", MORVIK_dsp_fft_open, MORVIK_dsp_fft_forward, MORVIK_dsp_fft_backward,
     MORVIK_dsp_fft_close},
    {"portable", MORVIK_dsp_fft_open_c, MORVIK_dsp_fft_forward_c, MORVIK_dsp_fft_backward_c,
     MORVIK_dsp_fft_close_c},
    {"four-lane", MORVIK_dsp_fft_open_simd, MORVIK_dsp_fft_forward_simd,
     MORVIK_dsp_fft_backward_simd, MORVIK_dsp_fft_close_simd},
};

TEST(DspFft, NullPlanIsRefused) {
  // Both buffers are valid, so the missing plan is the only reason for a refusal.
  std::vector<float> a(10), b(10);
  for (const FrontFamily& f : kFronts) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.forward(nullptr, a.data(), b.data()), -1);
    EXPECT_EQ(f.backward(nullptr, a.data(), b.data()), -1);
    EXPECT_EQ(f.close(nullptr), -1);
  }
}

TEST(DspFft, OpenPlansOnlySupportedSizes) {
  struct Case {
    int32_t n;
    bool planned;
  };
  // Being even is not enough for a size: 12, 20 and 56 give no plan, while 2, 40, 48 and 480 do.
  // Callers therefore have to check the returned plan for null.
  const Case cases[] = {{0, false},   {1, false},   {-8, false},  {9, false},  {17, false},
                        {15, false},  {12, false},  {20, false},  {56, false}, {2, true},
                        {40, true},   {48, true},   {128, true},  {256, true}, {512, true},
                        {1024, true}, {2048, true}, {480, true}};
  for (const FrontFamily& f : kFronts) {
    for (const Case& c : cases) {
      ne10_fft_r2c_plan_float32_t* plan = f.open(c.n);
      EXPECT_EQ(plan != nullptr, c.planned) << f.name << " n=" << c.n;
      if (plan != nullptr) {
        EXPECT_EQ(f.close(plan), 0);
      }
    }
  }
}

TEST(DspFft, ImpulseAndConstantAt1024) {
  const int32_t n = 1024;
  for (const FrontFamily& f : kFronts) {
    SCOPED_TRACE(f.name);
    ne10_fft_r2c_plan_float32_t* plan = f.open(n);
    ASSERT_NE(plan, nullptr);
    std::vector<float> x(n, 0.0f);
    x[0] = 1.0f;
    // A real input of N samples gives N / 2 + 1 complex bins, here 513 bins or 1026 floats. The
    // two further floats hold 7 to catch a write past the end.
    std::vector<float> spectrum(n + 2 + 2, 7.0f);
    ASSERT_EQ(f.forward(plan, x.data(), spectrum.data()), 0);
    // A unit impulse at sample 0 has the same spectrum in every bin: real part 1, imaginary part
    // 0.
    for (int32_t k = 0; k <= n / 2; ++k) {
      EXPECT_NEAR(spectrum[2 * k], 1.0f, 1e-6f) << k;
      EXPECT_NEAR(spectrum[2 * k + 1], 0.0f, 1e-6f) << k;
    }
    EXPECT_EQ(spectrum[n + 2], 7.0f);  // exactly N + 2 floats written
    EXPECT_EQ(spectrum[n + 3], 7.0f);

    std::vector<float> ones(n, 1.0f);
    ASSERT_EQ(f.forward(plan, ones.data(), spectrum.data()), 0);
    // The forward transform does not scale, so bin 0 is the plain sum of 1024 ones, which a float
    // holds exactly.
    EXPECT_EQ(spectrum[0], 1024.0f);
    EXPECT_EQ(spectrum[1], 0.0f);
    EXPECT_EQ(spectrum[n + 1], 0.0f);
    for (int32_t i = 2; i < n + 2; ++i) EXPECT_NEAR(spectrum[i], 0.0f, 1e-4f) << i;

    std::vector<float> back(n, 0.0f);
    // The backward transform includes the factor 1 / N: 1024 in bin 0 comes back as samples of 1,
    // not 1024.
    ASSERT_EQ(f.backward(plan, spectrum.data(), back.data()), 0);
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], 1.0f, 1e-6f) << i;
    EXPECT_EQ(f.close(plan), 0);
  }
}

TEST(DspFft, RoundTripAtTheSizesTheBlocksUse) {
  for (const FrontFamily& f : kFronts) {
    for (int32_t n : {128, 256, 512, 1024}) {
      SCOPED_TRACE(testing::Message() << f.name << " n=" << n);
      ne10_fft_r2c_plan_float32_t* plan = f.open(n);
      ASSERT_NE(plan, nullptr);
      const std::vector<float> x = kivo::test::RandomFloats(static_cast<size_t>(n), 77u);
      std::vector<float> spectrum(n + 2), back(n);
      ASSERT_EQ(f.forward(plan, x.data(), spectrum.data()), 0);
      EXPECT_EQ(spectrum[1], 0.0f);
      EXPECT_EQ(spectrum[n + 1], 0.0f);
      spectrum[1] = 5.0f;  // ignored, and left 0 afterwards
      spectrum[n + 1] = -5.0f;
      ASSERT_EQ(f.backward(plan, spectrum.data(), back.data()), 0);
      EXPECT_EQ(spectrum[1], 0.0f);
      // The backward call writes into its input spectrum: it clears slot 1 but leaves slot N + 1
      // as it was. A caller that needs the spectrum unchanged must keep a copy.
      EXPECT_EQ(spectrum[n + 1], -5.0f);
      float peak = 0.0f;
      for (float v : x) peak = std::max(peak, std::fabs(v));
      // The tolerance grows with the largest sample, because float rounding error scales with the
      // signal.
      for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], 1e-5f * peak) << i;
      EXPECT_EQ(f.close(plan), 0);
    }
  }
}

// Root-mean-square error of `got` against `want`, relative to the RMS of
// `want`.
double RelativeError(const std::vector<double>& want, const std::vector<float>& got) {
  double err = 0.0, ref = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = static_cast<double>(got[i]) - want[i];
    err += d * d;
    ref += want[i] * want[i];
  }
  // The number of values cancels out of the two means, so the plain sums are enough. The reference
  // must not be all zeros, and `got` needs at least as many values as `want`.
  return std::sqrt(err / ref);
}

TEST(DspFft, MixedRadixSizesMatchADoubleDftForNoiseAndTones) {
  // The 10/20/40 ms frames of 48 kHz audio take the radix-3/5 road. Forward
  // against a double-precision DFT, backward of the exact spectrum against
  // the signal, for noise, a bin-centred tone and a tone between bins under
  // a louder one (its leakage is what a spectral block reads).
  for (const FrontFamily& f : kFronts) {
    for (int32_t n : {480, 960, 1920}) {
      std::vector<float> centred(n), between(n);
      for (int32_t j = 0; j < n; ++j) {
        const double t = static_cast<double>(j) / n;
        // Exactly 37 periods fit in the frame, so the tone falls on bin 37 and does not leak.
        centred[j] = static_cast<float>(0.5 * std::cos(2.0 * M_PI * 37.0 * t + 0.3));
        // The quiet tone lies about 59 dB below the loud one and between two bins: n / 5 is an
        // integer division, so for 480 it sits at 96.37.
        between[j] = static_cast<float>(0.9 * std::sin(2.0 * M_PI * 11.0 * t) +
                                        1e-3 * std::sin(2.0 * M_PI * (n / 5 + 0.37) * t));
      }
      const struct {
        const char* name;
        std::vector<float> samples;
      } signals[] = {{"noise", kivo::test::RandomFloats(static_cast<size_t>(n), 31u)},
                     {"tone", centred},
                     {"two tones", between}};
      for (const auto& signal : signals) {
        SCOPED_TRACE(testing::Message() << f.name << " n=" << n << " " << signal.name);
        const std::vector<float>* x = &signal.samples;
        // The tone is recognised by its address, so it must stay the second entry of the list.
        const bool is_tone = x == &signals[1].samples;
        ne10_fft_r2c_plan_float32_t* plan = f.open(n);
        ASSERT_NE(plan, nullptr);
        std::vector<kivo::test::CplxD> xd(x->begin(), x->end());
        const std::vector<kivo::test::CplxD> dft = kivo::test::DirectDft(xd, -1);
        std::vector<double> want(n + 2);
        // The bins above n / 2 are the conjugates of those below for a real signal, so the
        // transform does not give them and they are not compared.
        for (int32_t k = 0; k <= n / 2; ++k) {
          want[2 * k] = dft[k].real();
          want[2 * k + 1] = dft[k].imag();
        }
        // The direct sum can leave small rounding residues in these two slots, whereas the
        // transform writes exact zeros.
        want[1] = want[n + 1] = 0.0;  // the real bins' imaginary slots
        std::vector<float> spectrum(n + 2);
        ASSERT_EQ(f.forward(plan, x->data(), spectrum.data()), 0);
        EXPECT_LT(RelativeError(want, spectrum), 1e-6);
        if (is_tone) {
          // The tone is in bin 37 alone: every other bin is rounding.
          for (int32_t k = 0; k <= n / 2; ++k) {
            // Bin 37 itself has a magnitude of 0.5 * n / 2, which is 120 for 480 samples and 480
            // for 1920, so the limit of 2e-4 is tiny beside it.
            if (k == 37) continue;
            ASSERT_LT(std::hypot(spectrum[2 * k], spectrum[2 * k + 1]), 2e-4) << "bin " << k;
          }
        }

        std::vector<float> exact(n + 2), back(n);
        // The backward input comes from the double-precision result and not from the forward call,
        // so errors of the two directions cannot add up or cancel.
        for (int32_t i = 0; i < n + 2; ++i) exact[i] = static_cast<float>(want[i]);
        ASSERT_EQ(f.backward(plan, exact.data(), back.data()), 0);
        EXPECT_LT(RelativeError(std::vector<double>(x->begin(), x->end()), back), 1e-6);
        EXPECT_EQ(f.close(plan), 0);
      }
    }
  }
}

TEST(DspFft, FrontRunsTheFamilyTheCpuClassChooses) {
  // x86-64 and arm64 Linux machines run the four-lane kernels (SSE2 and
  // Advanced SIMD are their baselines); the front gives that family's
  // results bit for bit.
  const bool lanes = (MORVIK_ulma_check_cpu() & MORVIK_CPU_FLAG_NEON) != 0;
#if defined(__x86_64__) || defined(__aarch64__)
  EXPECT_TRUE(lanes);
#endif
  const int32_t n = 512;
  // The plan comes from the front but is also passed to the chosen family's own call, so a front
  // plan has to be valid there too.
  ne10_fft_r2c_plan_float32_t* plan = MORVIK_dsp_fft_open(n);
  ASSERT_NE(plan, nullptr);
  const std::vector<float> x = kivo::test::RandomFloats(static_cast<size_t>(n), 4u);
  std::vector<float> a(n + 2), b(n + 2);
  MORVIK_dsp_fft_forward(plan, x.data(), a.data());
  (lanes ? MORVIK_dsp_fft_forward_simd : MORVIK_dsp_fft_forward_c)(plan, x.data(), b.data());
  // Exact equality is right here because both calls should run the same kernels; a tolerance would
  // hide a wrong choice of family.
  EXPECT_EQ(a, b);
  MORVIK_dsp_fft_close(plan);
}

TEST(DspFft, PowerSpectrumWritesHalfPlusOneValues) {
  std::vector<float> spectrum(514);
  // The values run from -3 to 3 in whole steps, so the squares and their sums are exact in float
  // and can be compared with EXPECT_EQ. The 514 floats are the 257 bins of a 512-point transform.
  for (size_t i = 0; i < spectrum.size(); ++i) spectrum[i] = static_cast<float>(i % 7) - 3.0f;
  std::vector<float> power(260, -1.0f);
  MORVIK_dsp_fft_PowerSpectrum(spectrum.data(), power.data(), 512);
  for (int32_t k = 0; k <= 256; ++k) {
    EXPECT_EQ(power[k], spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1]) << k;
  }
  EXPECT_EQ(power[257], -1.0f);

  std::vector<float> one(3, -1.0f);
  const float bin0[] = {3.0f, 4.0f};
  // Size 0 still has one bin, because 0 / 2 + 1 is 1, and its power is 9 + 16 = 25.
  MORVIK_dsp_fft_PowerSpectrum(bin0, one.data(), 0);
  EXPECT_EQ(one[0], 25.0f);
  EXPECT_EQ(one[1], -1.0f);
  MORVIK_dsp_fft_PowerSpectrum(bin0, one.data(), -2);
  EXPECT_EQ(one[1], -1.0f);
}

TEST(DspFft, UnpackToSplitArrays) {
  // N = 8: five bins (k + 0.5, -k) with the real bins' imaginary parts 0.
  const float spectrum[10] = {0.5f, 0.0f, 1.5f, -1.0f, 2.5f, -2.0f, 3.5f, -3.0f, 4.5f, 0.0f};
  std::vector<float> re(8, 9.0f), im(8, 9.0f);
  // Only the five bins are written; the last three places keep their 9.
  MORVIK_dsp_FFToutToXk(re.data(), im.data(), spectrum, 8);
  EXPECT_EQ(re, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 9, 9, 9}));
  EXPECT_EQ(im, (std::vector<float>{0, -1, -2, -3, 0, 9, 9, 9}));

  // This variant fills all N places. The upper ones mirror the lower bins with the imaginary sign
  // turned: index 5 takes bin 3, (3.5, -3), as (3.5, 3).
  MORVIK_dsp_FFToutToXkN(re.data(), im.data(), spectrum, 8);
  EXPECT_EQ(re, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 3.5f, 2.5f, 1.5f}));
  EXPECT_EQ(im, (std::vector<float>{0, -1, -2, -3, 0, 3, 2, 1}));

  // N = 2: bins 0 and 1, nothing mirrored, imaginary parts forced to 0.
  const float spec2[4] = {4.0f, 8.0f, 2.0f, 6.0f};
  std::vector<float> re2(3, 9.0f), im2(3, 9.0f);
  MORVIK_dsp_FFToutToXkN(re2.data(), im2.data(), spec2, 2);
  EXPECT_EQ(re2, (std::vector<float>{4, 2, 9}));
  EXPECT_EQ(im2, (std::vector<float>{0, 0, 9}));

  // Negative sizes write nothing.
  std::vector<float> re3(4, 9.0f), im3(4, 9.0f);
  MORVIK_dsp_FFToutToXkN(re3.data(), im3.data(), spectrum, -4);
  MORVIK_dsp_FFToutToXk(re3.data(), im3.data(), spectrum, -4);
  EXPECT_EQ(re3, std::vector<float>(4, 9.0f));
  EXPECT_EQ(im3, std::vector<float>(4, 9.0f));
}

TEST(DspFft, ScaleInPlaceAndEmpty) {
  std::vector<float> v = {2.0f, -4.0f, 8.0f};
  // Source and destination may be the same array.
  MORVIK_fft_scale(v.data(), v.data(), 3, 0.25f);
  EXPECT_EQ(v, (std::vector<float>{0.5f, -1.0f, 2.0f}));
  std::vector<float> dst(3, 7.0f);
  // Zero and negative lengths write nothing, so the destination keeps its 7s.
  MORVIK_fft_scale(v.data(), dst.data(), 0, 2.0f);
  MORVIK_fft_scale(v.data(), dst.data(), -1, 2.0f);
  EXPECT_EQ(dst, std::vector<float>(3, 7.0f));
  // The source holds the values already scaled above, so 0.5 and -1 become 1 and -2. The third
  // place lies beyond the length and stays at 7.
  MORVIK_fft_scale(v.data(), dst.data(), 2, 2.0f);
  EXPECT_EQ(dst, (std::vector<float>{1.0f, -2.0f, 7.0f}));
}

}  // namespace
