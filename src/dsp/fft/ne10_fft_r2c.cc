// Real FFT: plan allocation, the portable kernels and the split steps of the
// half-length complex road.

#include "dsp/fft/ne10_fft_r2c.h"

#include <cmath>
#include <cstdlib>

#include "dsp/fft/ne10_fft_kernels.h"
#include "dsp/fft/ne10_fft_r2c_internal.h"
#include "dsp/fft/ne10_rfft_kernels.h"
#include "dsp/fft/wide_route.h"

namespace morvik_fft {

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

namespace {

// AllocPowerOfTwo fills n / 32 blocks of 12, or one block below 64, and this covers both.
// RealWideTables derives its address from the same count.
size_t SuperTwiddleCount(int32_t n) { return 12 + 12 * static_cast<size_t>(n / 32); }

// Split twiddles: for k = 1 .. h/2 in pairs, w(k) = e^(-i pi (k/h + 0.5))
// as the double vectors (re, re, re', re') and (-im, im, -im', im').
size_t SplitTwiddleDoubles(int32_t n) { return 2 * static_cast<size_t>(n); }

}  // namespace

// The extra 32 bytes leave room for RealWideTables to round its start up to a 32-byte boundary.
size_t RealWideBytes(int32_t n) {
  if (!RealWideLength(n)) return 0;
  return sizeof(float) * WideTwiddleFloats(n / 2) + sizeof(double) * SplitTwiddleDoubles(n) + 32;
}

// The address is worked out on each call, not kept in the plan, so nfft and super_twiddles_simd
// must be set first. Use it only for lengths where RealWideBytes reserved room. An end address of
// 100 rounds up to 128.
float* RealWideTables(const ne10_fft_r2c_plan_float32_t* plan) {
  const auto end = reinterpret_cast<uintptr_t>(plan->super_twiddles_simd + SuperTwiddleCount(plan->nfft));
  return reinterpret_cast<float*>((end + 31u) & ~static_cast<uintptr_t>(31u));
}

// The route's tables are a multiple of 16 floats long, so the doubles after
// them keep the 32-byte alignment.
const double* RealWideSplitTwiddles(const float* tables, int32_t n) {
  return reinterpret_cast<const double*>(tables + WideTwiddleFloats(n / 2));
}

void FillRealWideTables(float* tables, int32_t n) {
  const int32_t h = n / 2;
  FillWideTwiddles(tables, h);
  auto* split = reinterpret_cast<double*>(tables + WideTwiddleFloats(h));
  // Each round writes eight doubles for k and k + 1. The layout lets a value (a, b) be multiplied
  // as (re, re) * (a, b) + (-im, im) * (b, a).
  for (int32_t k = 1; k <= h / 2; k += 2, split += 8) {
    for (int32_t j = 0; j < 2; ++j) {
      const double phase = -M_PI * (static_cast<double>(k + j) / h + 0.5);
      const double c = std::cos(phase);
      const double si = std::sin(phase);
      split[2 * j] = c;
      split[2 * j + 1] = c;
      split[4 + 2 * j] = -si;
      split[4 + 2 * j + 1] = si;
    }
  }
}

// Builds a complex plan that borrows the real plan's tables, so it must not be freed or outlive
// that plan. It fits only plans from AllocOther: their buffer holds 2 * nfft values, and the
// scratch is the second half because the portable transforms keep the half-length spectrum in the
// first.
ne10_fft_c2c_plan_float32_t HalfLengthView(ne10_fft_r2c_plan_float32_t* plan, bool simd) {
  ne10_fft_c2c_plan_float32_t view{};
  view.nfft = plan->nfft;
  view.factors = simd ? plan->factors_simd : plan->factors;
  view.twiddles = simd ? plan->twiddles_simd : plan->twiddles;
  view.buffer = plan->buffer + plan->nfft;
  view.last_twiddles = simd ? plan->last_twiddles : nullptr;
  view.super_twiddles = nullptr;
  view.is_forward_scaled = 0;
  view.is_backward_scaled = 1;
  return view;
}

// Handles n = 2, 4 and 8; out needs n + 2 floats. For n = 2 and input 3, 1 the kernel leaves 4, 2
// at positions 1 and 2, and the finish gives bins (4, 0) and (2, 0).
void R2cPowerOfTwoSmall(float* out, const float* in, int32_t n) {
  // Whole transform in the internal packing (positions 1 .. n), then the
  // finish into the packed bins.
  if (n == 2) {
    MORVIK_ne10_radix2_r2c_c(out, in);
  } else if (n == 4) {
    MORVIK_ne10_radix4_r2c_c(out, in, 1, 1, 4);
  } else {
    MORVIK_ne10_radix8_r2c_c(out, in, 1, 1, 8);
  }
  out[0] = out[1];
  out[1] = 0.0f;
  out[n + 1] = 0.0f;
}

void C2rPowerOfTwoSmall(float* out, const float* in, int32_t n) {
  if (n == 2) {
    MORVIK_ne10_radix2_c2r_c(out, in);
  } else if (n == 4) {
    MORVIK_ne10_radix4_c2r_c(out, in, 1, 1, 4);
  } else {
    MORVIK_ne10_radix8_c2r_c(out, in, 1, 1, 8);
  }
}

}  // namespace morvik_fft

namespace {

using morvik_fft::Cpx;

constexpr int32_t kSimdMinLength = 16;  // powers of two with four-lane tables

// nfft holds the real length n here, and super_twiddles stays null from calloc, which is how the
// transforms tell this kind of plan from one made by AllocOther.
ne10_fft_r2c_plan_float32_t* AllocPowerOfTwo(int32_t n) {
  const size_t un = static_cast<size_t>(n);
  const size_t super_count = morvik_fft::SuperTwiddleCount(n);
  const size_t head = morvik_fft::AlignUp8(sizeof(ne10_fft_r2c_plan_float32_t));
  // These terms must match the pointer steps below, or a region would overlap the next or run past
  // the block. The rounded head keeps the regions after it 8-byte aligned.
  const size_t size = head + sizeof(Cpx) * (un + un + un / 4 + super_count) +
                      2 * sizeof(int32_t) * MORVIK_NE10_FACTOR_WORDS + morvik_fft::RealWideBytes(n);
  auto* block = static_cast<uint8_t*>(std::calloc(1, size));
  if (block == nullptr) return nullptr;
  auto* plan = reinterpret_cast<ne10_fft_r2c_plan_float32_t*>(block);
  plan->nfft = n;
  plan->buffer = reinterpret_cast<Cpx*>(block + head);
  plan->twiddles = plan->buffer + un;
  plan->factors = reinterpret_cast<int32_t*>(plan->twiddles + un);
  plan->twiddles_simd = reinterpret_cast<Cpx*>(plan->factors + MORVIK_NE10_FACTOR_WORDS);
  plan->factors_simd = reinterpret_cast<int32_t*>(plan->twiddles_simd + un / 4);
  plan->super_twiddles_simd = reinterpret_cast<Cpx*>(plan->factors_simd + MORVIK_NE10_FACTOR_WORDS);
  if (morvik_fft::RealWideLength(n)) morvik_fft::FillRealWideTables(morvik_fft::RealWideTables(plan), n);
  if (n < kSimdMinLength) return plan;  // the kernels handle 8, 4 and 2 directly

  MORVIK_ne10_factor(n, plan->factors, MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE);
  // The generator returns the position after its last entry; the inverse transform hands that end
  // to C2rStages.
  plan->twiddles_backward =
      MORVIK_ne10_fft_generate_twiddles_float32(plan->twiddles, plan->factors, n);
  if (MORVIK_ne10_factor(n / 4, plan->factors_simd, MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE) != 0) {
    return plan;
  }
  plan->twiddles_simd_backward =
      MORVIK_ne10_fft_generate_twiddles_transposed_float32(plan->twiddles_simd, plan->factors_simd,
                                                           n / 4);
  // Four-lane super twiddles in blocks of 12: block k holds, for s = 1..3 and
  // j = 0..3, e^(-2 pi i s (4k + j) / N).
  const int32_t blocks = n >= 64 ? n / 32 : 1;
  for (int32_t k = 0; k < blocks; ++k) {
    for (int32_t s = 1; s <= 3; ++s) {
      for (int32_t j = 0; j < 4; ++j) {
        // For n = 64, block 1, s = 2 and j = 3 fill entry 19 from the ratio 14 / 64. Dividing by a
        // power of two is exact, so float loses nothing while the numerator is below 2^24.
        const float ratio = static_cast<float>(s * (4 * k + j)) / static_cast<float>(n);
        const double phase = -2.0 * M_PI * static_cast<double>(ratio);
        plan->super_twiddles_simd[12 * k + 4 * (s - 1) + j] =
            Cpx{static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
      }
    }
  }
  return plan;
}

// Plans an even n that is not a power of two through a complex transform of h = n / 2. nfft holds
// h here, not n. buffer gets 2 * h values: the half-length spectrum, then the scratch of
// HalfLengthView.
ne10_fft_r2c_plan_float32_t* AllocOther(int32_t n) {
  const int32_t h = n / 2;
  const size_t uh = static_cast<size_t>(h);
  const size_t head = morvik_fft::AlignUp8(sizeof(ne10_fft_r2c_plan_float32_t));
  const size_t size = head + sizeof(Cpx) * (2 * uh + uh + uh + uh / 2) +
                      2 * sizeof(int32_t) * MORVIK_NE10_FACTOR_WORDS;
  auto* block = static_cast<uint8_t*>(std::calloc(1, size));
  if (block == nullptr) return nullptr;
  auto* plan = reinterpret_cast<ne10_fft_r2c_plan_float32_t*>(block);
  plan->nfft = h;
  plan->buffer = reinterpret_cast<Cpx*>(block + head);
  plan->twiddles = plan->buffer + 2 * uh;
  plan->factors = reinterpret_cast<int32_t*>(plan->twiddles + uh);
  plan->twiddles_simd = reinterpret_cast<Cpx*>(plan->factors + MORVIK_NE10_FACTOR_WORDS);
  plan->factors_simd = reinterpret_cast<int32_t*>(plan->twiddles_simd + uh);
  plan->super_twiddles = reinterpret_cast<Cpx*>(plan->factors_simd + MORVIK_NE10_FACTOR_WORDS);

  bool ok = MORVIK_ne10_factor(h, plan->factors, MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE) == 0;
  if (ok && n >= 4) {
    for (int32_t k = 1; k <= h / 2; ++k) {
      // The extra 0.5 folds a factor of -i into the twiddle: the entry is -i * e^(-2 pi i k / n).
      // At k = h / 2 it is -1.
      const double phase = -M_PI * (static_cast<double>(k) / h + 0.5);
      plan->super_twiddles[k - 1] =
          Cpx{static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
    }
  }
  // h keeps an odd factor above 1, so the flag is ANY and the table is rebuilt with the default
  // flags. This must come before the twiddles, which are laid out from the final radices.
  if (ok && morvik_fft::AlgorithmFlag(plan->factors) == MORVIK_NE10_FFT_ALG_ANY) {
    ok = MORVIK_ne10_factor(h, plan->factors, MORVIK_NE10_FACTOR_DEFAULT) == 0;
  }
  // Only multiples of 8 have a four-lane road; a prime radix of 7 or more has
  // no butterfly.
  ok = ok && (n & 6) == 0 && morvik_fft::FactorsSupported(plan->factors);
  if (ok) {
    MORVIK_ne10_fft_generate_twiddles_float32(plan->twiddles, plan->factors, h);
    ok = MORVIK_ne10_factor(h / 4, plan->factors_simd, MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE) == 0 &&
         morvik_fft::FactorsSupported(plan->factors_simd);
  }
  if (!ok) {
    std::free(plan);
    return nullptr;
  }
  MORVIK_ne10_fft_generate_twiddles_float32(plan->twiddles_simd, plan->factors_simd, h / 4);
  // The h / 4 table uses at most h / 4 entries and the last radix-4 stage 3 * h / 4, which
  // together fit the h entries reserved. For n = 24 that is 3 + 9 = 12.
  plan->last_twiddles = plan->twiddles_simd + h / 4;
  MORVIK_ne10_fft_generate_twiddles_line_float32(plan->last_twiddles, h / 4, 1, 4, h);
  plan->ncfft_simd = h;
  return plan;
}

}  // namespace

extern "C" {

// The caller frees the result with MORVIK_ne10_fft_destroy_r2c_float32. Null also means out of
// memory or, for lengths other than powers of two, one that is not a multiple of 8 or has a prime
// factor above 5.
ne10_fft_r2c_plan_float32_t* MORVIK_ne10_fft_alloc_r2c_float32(int32_t nfft) {
  // Lengths below 2 would leave the tables unfilled and odd lengths would
  // drop their last sample: neither is planned.
  if (nfft < 2 || nfft % 2 != 0) return nullptr;
  if (morvik_fft::IsPowerOfTwo(nfft)) return AllocPowerOfTwo(nfft);
  return AllocOther(nfft);
}

void MORVIK_ne10_radix8_r2c_c(float* out, const float* in, int32_t groups, int32_t /*mstride*/,
                              int32_t nfft) {
  morvik_fft::R2cFirst8(out + 1, in, groups, nfft / 8);
}

void MORVIK_ne10_radix4_r2c_c(float* out, const float* in, int32_t groups, int32_t /*mstride*/,
                              int32_t nfft) {
  morvik_fft::R2cFirst4(out + 1, in, groups, nfft / 4);
}

void MORVIK_ne10_radix2_r2c_c(float* out, const float* in) {
  out[1] = in[0] + in[1];
  out[2] = in[0] - in[1];
}

void MORVIK_ne10_radix8_c2r_c(float* out, const float* in, int32_t groups, int32_t /*mstride*/,
                              int32_t nfft) {
  morvik_fft::C2rLast8(out, in + 1, groups, nfft / 8, 1.0f / static_cast<float>(nfft));
}

void MORVIK_ne10_radix4_c2r_c(float* out, const float* in, int32_t groups, int32_t /*mstride*/,
                              int32_t nfft) {
  morvik_fft::C2rLast4(out, in + 1, groups, nfft / 4, 1.0f / static_cast<float>(nfft));
}

// The 0.5 is the same 1 / nfft scale that the radix-4 and radix-8 forms pass on.
void MORVIK_ne10_radix2_c2r_c(float* out, const float* in) {
  out[0] = 0.5f * (in[1] + in[2]);
  out[1] = 0.5f * (in[1] - in[2]);
}

void MORVIK_ne10_fft_split_r2c_1d_float32(ne10_fft_cpx_float32_t* out,
                                          const ne10_fft_cpx_float32_t* z,
                                          const ne10_fft_cpx_float32_t* super_twiddles, int32_t h) {
  morvik_fft::SplitR2cScalar(out, z, super_twiddles, h, 1);
}

void MORVIK_ne10_fft_split_c2r_1d_float32(ne10_fft_cpx_float32_t* z,
                                          const ne10_fft_cpx_float32_t* in,
                                          const ne10_fft_cpx_float32_t* super_twiddles, int32_t h) {
  morvik_fft::SplitC2rScalar(z, in, super_twiddles, h, 1);
}

// The plan's buffer is working space, so two transforms must not run on one plan at the same time.
void MORVIK_ne10_fft_r2c_1d_float32_c(ne10_fft_cpx_float32_t* out, const float* in,
                                      ne10_fft_r2c_plan_float32_t* plan) {
  float* outf = reinterpret_cast<float*>(out);
  const int32_t n = plan->nfft;
  if (plan->super_twiddles != nullptr) {  // other lengths: half-length complex road
    ne10_fft_c2c_plan_float32_t view = morvik_fft::HalfLengthView(plan, false);
    // Neighbouring samples are read as one complex value, in[2j] + i * in[2j + 1]; the split step
    // then turns that spectrum into the real input's bins.
    MORVIK_ne10_fft_c2c_1d_float32_c(plan->buffer, reinterpret_cast<const Cpx*>(in), &view, 0);
    MORVIK_ne10_fft_split_r2c_1d_float32(out, plan->buffer, plan->super_twiddles, n);
    return;
  }
  if (n < kSimdMinLength) {
    morvik_fft::R2cPowerOfTwoSmall(outf, in, n);
    return;
  }
  const int32_t stages = plan->factors[0];
  float* scratch = reinterpret_cast<float*>(plan->buffer);
  // Views one float in, so that the final array already sits at positions
  // 1 .. N of the output.
  auto dst_of = [&](int32_t pass) {
    // Passes alternate between the two arrays, counted back from the last so that it lands in the
    // output: with three stages the order is output, scratch, output.
    return ((stages - 1 - pass) % 2 == 0) ? outf + 1 : scratch + 1;
  };
  morvik_fft::R2cStages<float, morvik_fft::LineTwiddles>(in, plan->factors, plan->twiddles,
                                                         dst_of);
  // The DC term must be copied down before its old slot is cleared as bin 0's imaginary part.
  outf[0] = outf[1];
  outf[1] = 0.0f;
  outf[n + 1] = 0.0f;
}

// On the power-of-two road in is written during the call and again after the transform, so out
// must not share memory with it: the closing lines would overwrite the first two samples.
void MORVIK_ne10_fft_c2r_1d_float32_c(float* out, ne10_fft_cpx_float32_t* in,
                                      ne10_fft_r2c_plan_float32_t* plan) {
  const int32_t n = plan->nfft;
  if (plan->super_twiddles != nullptr) {
    MORVIK_ne10_fft_split_c2r_1d_float32(plan->buffer, in, plan->super_twiddles, n);
    ne10_fft_c2c_plan_float32_t view = morvik_fft::HalfLengthView(plan, false);
    MORVIK_ne10_fft_c2c_1d_float32_c(reinterpret_cast<Cpx*>(out), plan->buffer, &view, 1);
    return;
  }
  float* inf = reinterpret_cast<float*>(in);
  // X[0] moves into bin 0's imaginary slot so that positions 1 .. N hold the
  // internal packing (X[N/2] is bin N/2's real part).
  const float x0 = inf[0];
  inf[1] = x0;
  if (n < kSimdMinLength) {
    morvik_fft::C2rPowerOfTwoSmall(out, inf, n);
  } else {
    const int32_t stages = plan->factors[0];
    float* scratch = reinterpret_cast<float*>(plan->buffer);
    auto dst_of = [&](int32_t pass) {
      return ((stages - 1 - pass) % 2 == 0) ? out : scratch;
    };
    morvik_fft::C2rStages<float, morvik_fft::LineTwiddles>(
        out, inf + 1, plan->factors, plan->twiddles_backward, 1.0f / static_cast<float>(n),
        dst_of);
  }
  // The borrowed slot is cleared, so an imaginary part supplied for bin 0 is ignored and comes
  // back as zero.
  inf[0] = x0;
  inf[1] = 0.0f;
}

}  // extern "C"
