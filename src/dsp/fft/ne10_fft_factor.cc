// Factor rule and twiddle-table generators of the mixed-radix FFT.

#include <cmath>
#include <cstdlib>

#include "dsp/fft/ne10_fft.h"
#include "dsp/fft/ne10_fft_internal.h"

namespace {

// -2*pi rounded to single precision, then used in double precision: the
// tables are defined with this constant.
constexpr double kMinusTwoPi = -6.2831854820251465;

// The double constant comes first, so the whole product is evaluated in double and fstride * k * j
// cannot overflow int32_t.
double Phase(int32_t fstride, int32_t k, int32_t j, int32_t nfft) {
  return kMinusTwoPi * fstride * k * j / nfft;
}

// Rounds to nearest, halves upward. An input of 1.0 gives 2147483647 and -1.0 gives -2147483647,
// so values in [-1, 1] stay in range.
int32_t ToQ31(double v) { return static_cast<int32_t>(std::floor(v * 2147483647.0 + 0.5)); }

}  // namespace

namespace morvik_fft {

void GenerateTwiddlesLineInt32(ne10_fft_cpx_int32_t* twiddles, int32_t mstride, int32_t fstride,
                               int32_t radix, int32_t nfft) {
  if (mstride < 1 || radix < 2) return;
  for (int32_t j = 0; j < mstride; ++j) {
    for (int32_t k = 1; k < radix; ++k) {
      const double phase = Phase(fstride, k, j, nfft);
      ne10_fft_cpx_int32_t& t = twiddles[mstride * (k - 1) + j];
      // Rounding to float first keeps these entries equal to the float table's values; converting
      // the double directly would give other low bits.
      t.r = ToQ31(static_cast<float>(std::cos(phase)));
      t.i = ToQ31(static_cast<float>(std::sin(phase)));
    }
  }
}

}  // namespace morvik_fft

extern "C" {

// Divides radices out of n from the last stage to run back to the first. Layout: stage count,
// fstride of the first stage, (radix, remaining length) pairs, then the algorithm flag. For n = 40
// with the eight-first-stage flag the table is 2, 5, 5, 8, 8, 1, ANY. Returns -1 for a bad
// argument or too many stages.
int32_t MORVIK_ne10_factor(int32_t n, int32_t* factors, int32_t flags) {
  if (n < 1 || factors == nullptr) return -1;
  int32_t r = n;
  int32_t p = 1;
  int32_t stages = 0;
  int32_t alg = MORVIK_NE10_FFT_ALG_DEFAULT;
  const bool special = (flags & MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE) != 0;
  const bool eight = (flags & MORVIK_NE10_FACTOR_EIGHT) != 0;
  do {
    // An 8 is taken here only when it is all that remains, which makes it the first stage to run.
    // The tests for 40 and 24 pull out the 5 or 3 early to leave that 8; the rule for 4 would
    // split 40 as 4, 2, 5.
    if (special && r == 8) {
      p = 8;
    } else if (special && r == 40) {
      p = 5;
      alg = MORVIK_NE10_FFT_ALG_ANY;
    } else if (special && r == 24) {
      p = 3;
      alg = MORVIK_NE10_FFT_ALG_ANY;
    } else if (eight && r % 8 == 0) {
      p = 8;
    } else if (r % 4 == 0) {
      p = 4;
    } else if (r % 2 == 0) {
      p = 2;
    } else if (r % 5 == 0) {
      p = 5;
      alg = MORVIK_NE10_FFT_ALG_ANY;
    } else if (r % 3 == 0) {
      p = 3;
      alg = MORVIK_NE10_FFT_ALG_ANY;
    } else {
      // The rest becomes one radix even if composite, such as 49. n = 1 also ends here, as one
      // stage of radix 1.
      p = r;
      alg = MORVIK_NE10_FFT_ALG_ANY;
    }
    r /= p;
    // The table holds 64 words: stop writing pairs before they would pass
    // its end (such a length fails below anyway).
    if (2 * stages + 3 < MORVIK_NE10_FACTOR_WORDS) {
      factors[2 * stages + 2] = p;
      factors[2 * stages + 3] = r;
    }
    ++stages;
  } while (r > 1);
  factors[0] = stages;
  // p still holds the last radix divided out, which is the first to run, so n / p is that stage's
  // group count.
  factors[1] = n / p;
  if (stages > MORVIK_NE10_MAX_STAGES) return -1;
  factors[2 * stages + 2] = alg;
  return 0;
}

void MORVIK_ne10_fft_generate_twiddles_line_float32(ne10_fft_cpx_float32_t* twiddles,
                                                    int32_t mstride, int32_t fstride,
                                                    int32_t radix, int32_t nfft) {
  if (mstride < 1 || radix < 2) return;
  for (int32_t j = 0; j < mstride; ++j) {
    for (int32_t k = 1; k < radix; ++k) {
      const double phase = Phase(fstride, k, j, nfft);
      ne10_fft_cpx_float32_t& t = twiddles[mstride * (k - 1) + j];
      t.r = static_cast<float>(std::cos(phase));
      t.i = static_cast<float>(std::sin(phase));
    }
  }
}

void MORVIK_ne10_fft_generate_twiddles_line_transposed_float32(ne10_fft_cpx_float32_t* twiddles,
                                                               int32_t mstride, int32_t fstride,
                                                               int32_t radix, int32_t nfft) {
  if (mstride < 1 || radix < 2) return;
  for (int32_t j = 0; j < mstride; ++j) {
    for (int32_t k = 1; k < radix; ++k) {
      const double phase = Phase(fstride, k, j, nfft);
      // Same values as the line form, but the radix - 1 twiddles of one j lie side by side: with
      // radix 4, k = 2 and j = 3 the index is 10.
      ne10_fft_cpx_float32_t& t = twiddles[(radix - 1) * j + (k - 1)];
      t.r = static_cast<float>(std::cos(phase));
      t.i = static_cast<float>(std::sin(phase));
    }
  }
}

// Walks the factor table from the first stage to the last and returns the position after the final
// entry. For 16 = 4 * 4 the first stage takes no entries, then radix 4 with mstride 4 and fstride
// 1 fills 12. The total never exceeds nfft entries.
ne10_fft_cpx_float32_t* MORVIK_ne10_fft_generate_twiddles_impl_float32(
    ne10_fft_generate_twiddles_line_func_float32 generator, ne10_fft_cpx_float32_t* twiddles,
    const int32_t* factors, int32_t nfft) {
  int32_t stages = factors[0];
  int32_t fstride = factors[1];
  const int32_t first_radix = factors[2 * stages];
  // RunStages skips the same block for an odd first radix, so the two tests must agree.
  if (first_radix % 2 != 0) {
    // The first stage reads no twiddles; its block holds ones.
    for (int32_t k = 0; k < first_radix; ++k) twiddles[k] = ne10_fft_cpx_float32_t{1.0f, 0.0f};
    twiddles += first_radix;
  }
  for (--stages; stages > 0; --stages) {
    const int32_t radix = factors[2 * stages];
    fstride /= radix;
    const int32_t mstride = factors[2 * stages + 1];
    generator(twiddles, mstride, fstride, radix, nfft);
    twiddles += mstride * (radix - 1);
  }
  return twiddles;
}

ne10_fft_cpx_float32_t* MORVIK_ne10_fft_generate_twiddles_float32(ne10_fft_cpx_float32_t* twiddles,
                                                                  const int32_t* factors,
                                                                  int32_t nfft) {
  return MORVIK_ne10_fft_generate_twiddles_impl_float32(
      MORVIK_ne10_fft_generate_twiddles_line_float32, twiddles, factors, nfft);
}

ne10_fft_cpx_float32_t* MORVIK_ne10_fft_generate_twiddles_transposed_float32(
    ne10_fft_cpx_float32_t* twiddles, const int32_t* factors, int32_t nfft) {
  return MORVIK_ne10_fft_generate_twiddles_impl_float32(
      MORVIK_ne10_fft_generate_twiddles_line_transposed_float32, twiddles, factors, nfft);
}

ne10_fft_cpx_int32_t* MORVIK_ne10_fft_generate_twiddles_int32(ne10_fft_cpx_int32_t* twiddles,
                                                              const int32_t* factors, int32_t nfft) {
  int32_t stages = factors[0];
  int32_t fstride = factors[1];
  const int32_t first_radix = factors[2 * stages];
  // With mstride 1 only j = 0 runs, so the phase is zero and these entries become 2147483647 + 0i.
  // A first radix of 1 writes nothing but still takes its one entry.
  if (first_radix % 2 != 0) {
    // Entries 1 .. p - 1 of the first-stage block; entry 0 is left as it is.
    morvik_fft::GenerateTwiddlesLineInt32(twiddles + 1, 1, fstride, first_radix, nfft);
    twiddles += first_radix;
  }
  for (--stages; stages > 0; --stages) {
    const int32_t radix = factors[2 * stages];
    fstride /= radix;
    const int32_t mstride = factors[2 * stages + 1];
    morvik_fft::GenerateTwiddlesLineInt32(twiddles, mstride, fstride, radix, nfft);
    twiddles += mstride * (radix - 1);
  }
  return twiddles;
}

void MORVIK_ne10_fft_destroy_c2c_float32(void* plan) { std::free(plan); }
void MORVIK_ne10_fft_destroy_c2c_int32(void* plan) { std::free(plan); }
void MORVIK_ne10_fft_destroy_c2c_int16(void* plan) { std::free(plan); }
// The float real plan and its tables share one calloc block, so a single free releases them all;
// null is a no-op.
void MORVIK_ne10_fft_destroy_r2c_float32(void* plan) { std::free(plan); }
void MORVIK_ne10_fft_destroy_r2c_int32(void* plan) { std::free(plan); }
void MORVIK_ne10_fft_destroy_r2c_int16(void* plan) { std::free(plan); }

}  // extern "C"
