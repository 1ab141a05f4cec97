// Four-lane complex FFT: plan allocation (float and Q31 twiddles), the
// radix-2/4/8 route with four butterflies per step and the quarter-length
// any-radix route (four transforms of n/4 in the lanes, then one radix-4
// stage). Vectors use the compiler's generic vector type, so the same code
// runs on SSE or NEON.

#include <cstdlib>
#include <cstring>

#include "dsp/fft/ne10_fft.h"
#include "dsp/fft/ne10_fft_internal.h"
#include "dsp/fft/ne10_fft_kernels.h"

namespace morvik_fft {

// Eight-lane loads and stores of the radix-2/4/8 route's later stages.
#if defined(__clang__)
#define KIVO_V8_SHUFFLE2(a, b, ...) __builtin_shufflevector((a), (b), __VA_ARGS__)
#else
#define KIVO_V8_SHUFFLE2(a, b, ...) __builtin_shuffle((a), (b), V8i{__VA_ARGS__})
#endif

// Eight consecutive interleaved complex values into separated lanes.
inline VCpx8 LoadInterleaved8(const Cpx* p) {
  V8 a;
  V8 b;
  std::memcpy(&a, p, sizeof(a));
  std::memcpy(&b, p + 4, sizeof(b));
  return VCpx8{KIVO_V8_SHUFFLE2(a, b, 0, 2, 4, 6, 8, 10, 12, 14), KIVO_V8_SHUFFLE2(a, b, 1, 3, 5, 7, 9, 11, 13, 15)};
}

inline void StoreInterleaved8(Cpx* p, VCpx8 v) {
  const V8 a = KIVO_V8_SHUFFLE2(v.r, v.i, 0, 8, 1, 9, 2, 10, 3, 11);
  const V8 b = KIVO_V8_SHUFFLE2(v.r, v.i, 4, 12, 5, 13, 6, 14, 7, 15);
  std::memcpy(p, &a, sizeof(a));
  std::memcpy(p + 4, &b, sizeof(b));
}

}  // namespace morvik_fft

namespace {

using namespace morvik_fft;  // NOLINT: the kernel vocabulary of this file

// Four-lane plans below this length are portable plans.
constexpr int32_t kMinSimdLength = 15;

// Puts a radix-4 stage in front of a factor table of n/4, which then equals
// the table of n. False when the table would grow too long.
bool PrependRadix4(int32_t* factors, int32_t nfft) {
  const int32_t stages = factors[0];
  if (stages + 1 >= 29) return false;
  // Pairs and the algorithm flag move up by one pair.
  std::memmove(factors + 4, factors + 2, sizeof(int32_t) * static_cast<size_t>(2 * stages + 1));
  factors[0] = stages + 1;
  factors[1] *= 4;
  factors[2] = 4;
  factors[3] = nfft / 4;
  return true;
}

// Last radix-4 stage of the quarter-length route: combines the four lane
// spectra Y_i (lane i of lanes[j]) with the last twiddles into out.
template <bool Inverse>
void LastRadix4Of(Cpx* out, const VCpx* lanes, const Cpx* last, int32_t q) {
  auto conj_if = [](VCpx v) { return Inverse ? Conj(v) : v; };
  int32_t j = 0;
  for (; j + 4 <= q; j += 4) {
    morvik_fft::V4 r0 = lanes[j].r, r1 = lanes[j + 1].r, r2 = lanes[j + 2].r, r3 = lanes[j + 3].r;
    morvik_fft::V4 i0 = lanes[j].i, i1 = lanes[j + 1].i, i2 = lanes[j + 2].i, i3 = lanes[j + 3].i;
    morvik_fft::Transpose4(r0, r1, r2, r3);
    morvik_fft::Transpose4(i0, i1, i2, i3);
    VCpx v[4] = {conj_if(VCpx{r0, i0}), conj_if(VCpx{r1, i1}), conj_if(VCpx{r2, i2}),
                 conj_if(VCpx{r3, i3})};
    v[1] = Mul(v[1], morvik_fft::LoadInterleaved(last + j));
    v[2] = Mul(v[2], morvik_fft::LoadInterleaved(last + q + j));
    v[3] = Mul(v[3], morvik_fft::LoadInterleaved(last + 2 * q + j));
    morvik_fft::Butterfly4(v);
    morvik_fft::StoreInterleaved(out + j, conj_if(v[0]));
    morvik_fft::StoreInterleaved(out + j + q, conj_if(v[1]));
    morvik_fft::StoreInterleaved(out + j + 2 * q, conj_if(v[2]));
    morvik_fft::StoreInterleaved(out + j + 3 * q, conj_if(v[3]));
  }
  for (; j < q; ++j) {
    Cpx v[4];
    for (int32_t s = 0; s < 4; ++s) {
      Cpx y = morvik_fft::Lane(lanes[j], s);
      if (Inverse) y = Conj(y);
      v[s] = s == 0 ? y : Mul(y, last[(s - 1) * q + j]);
    }
    morvik_fft::Butterfly4(v);
    for (int32_t s = 0; s < 4; ++s) out[j + s * q] = Inverse ? Conj(v[s]) : v[s];
  }
}

KIVO_FFT_X86_CLONES void AnyRadixSimd(Cpx* out, const Cpx* in, const int32_t* factors,
                                      const Cpx* twiddles, Cpx* buffer, bool inverse,
                                      bool scaled) {
  const int32_t q = factors[1] * factors[2 * factors[0]];
  auto load = [in](int32_t idx) { return morvik_fft::LoadInterleaved(in + 4 * idx); };
  // q four-lane values fill exactly the n complex values of out or buffer.
  VCpx* lanes = morvik_fft::RunStages<VCpx>(
      reinterpret_cast<VCpx*>(out), reinterpret_cast<VCpx*>(buffer), load, factors, twiddles,
      inverse, scaled, 0.25f / static_cast<float>(q), morvik_fft::kSqrtHalfAnyRadix, 1);
  if (inverse) {
    LastRadix4Of<true>(out, lanes, twiddles + q, q);
  } else {
    LastRadix4Of<false>(out, lanes, twiddles + q, q);
  }
}

// First stage of the radix-2/4/8 route, four groups per step (P is 4 or 8).
template <int P, bool Inverse>
void Radix248FirstOf(Cpx* dst, const Cpx* in, int32_t fstride, float scale) {
  for (int32_t g = 0; g < fstride; g += 4) {
    VCpx v[P];
    for (int32_t q = 0; q < P; ++q) {
      VCpx x = morvik_fft::LoadInterleaved(in + g + q * fstride);
      if constexpr (Inverse) x = morvik_fft::Scale(Conj(x), scale);
      v[q] = x;
    }
    morvik_fft::ButterflyOf<P>(v, morvik_fft::kSqrtHalf);
    // Group g + l's outputs r .. r + 3 are lane l of v[r .. r + 3]: a
    // transpose turns them into four runs of consecutive values.
    for (int32_t r = 0; r < P; r += 4) {
      VCpx y[4];
      for (int32_t k = 0; k < 4; ++k) y[k] = Inverse ? Conj(v[r + k]) : v[r + k];
      morvik_fft::Transpose4(y[0].r, y[1].r, y[2].r, y[3].r);
      morvik_fft::Transpose4(y[0].i, y[1].i, y[2].i, y[3].i);
      for (int32_t l = 0; l < 4; ++l) morvik_fft::StoreInterleaved(dst + (g + l) * P + r, y[l]);
    }
  }
}

// Later stage of the radix-2/4/8 route, eight values of k per step where m
// allows (the lanes of each half do exactly what the four-lane form does, so
// the results are the same), else four.
template <int P, bool Inverse>
void Radix248LaterOf(Cpx* dst, const Cpx* src, const Cpx* tw, int32_t m, int32_t fstride) {
  if (m % 8 == 0) {
    for (int32_t g = 0; g < fstride; ++g) {
      for (int32_t k = 0; k < m; k += 8) {
        VCpx8 v[P];
        v[0] = LoadInterleaved8(src + g * m + k);
        if constexpr (Inverse) v[0] = Conj(v[0]);
        for (int32_t q = 1; q < P; ++q) {
          VCpx8 x = LoadInterleaved8(src + (g + q * fstride) * m + k);
          if constexpr (Inverse) x = Conj(x);
          v[q] = Mul(x, LoadInterleaved8(tw + (q - 1) * m + k));
        }
        morvik_fft::ButterflyOf<P>(v, morvik_fft::kSqrtHalf);
        for (int32_t r = 0; r < P; ++r) {
          StoreInterleaved8(dst + g * P * m + k + r * m, Inverse ? Conj(v[r]) : v[r]);
        }
      }
    }
    return;
  }
  for (int32_t g = 0; g < fstride; ++g) {
    for (int32_t k = 0; k < m; k += 4) {
      VCpx v[P];
      v[0] = morvik_fft::LoadInterleaved(src + g * m + k);
      if constexpr (Inverse) v[0] = Conj(v[0]);
      for (int32_t q = 1; q < P; ++q) {
        VCpx x = morvik_fft::LoadInterleaved(src + (g + q * fstride) * m + k);
        if constexpr (Inverse) x = Conj(x);
        v[q] = Mul(x, morvik_fft::LoadInterleaved(tw + (q - 1) * m + k));
      }
      morvik_fft::ButterflyOf<P>(v, morvik_fft::kSqrtHalf);
      for (int32_t r = 0; r < P; ++r) {
        morvik_fft::StoreInterleaved(dst + g * P * m + k + r * m, Inverse ? Conj(v[r]) : v[r]);
      }
    }
  }
}

// Radix-2/4/8 route, four butterflies per step: first-stage groups four at a
// time, later stages four values of k at a time. Needs f and every mstride to
// be multiples of 4 (every power of two of 16 or more); anything else runs on
// single values.
KIVO_FFT_X86_CLONES void Radix248Simd(Cpx* out, const Cpx* in, const int32_t* factors, const Cpx* twiddles,
                                      Cpx* buffer, bool inverse) {
  const int32_t stages = factors[0];
  int32_t fstride = factors[1];
  const int32_t first_radix = factors[2 * stages];
  const int32_t nfft = fstride * first_radix;
  const float scale = 1.0f / static_cast<float>(nfft);
  bool four_wide = fstride % 4 == 0 && (first_radix == 4 || first_radix == 8);
  for (int32_t s = 1; s < stages; ++s) four_wide = four_wide && factors[2 * s + 1] % 4 == 0;
  if (!four_wide) {
    auto load = [in](int32_t idx) { return in[idx]; };
    morvik_fft::RunStages<Cpx>(out, buffer, load, factors, twiddles, inverse, inverse, scale,
                               morvik_fft::kSqrtHalf, 0);
    return;
  }
  Cpx* dst = ((stages - 1) % 2 == 0) ? out : buffer;
  Cpx* other = (dst == out) ? buffer : out;
  morvik_fft::WithRadix(first_radix, [&](auto radix) {
    constexpr int kP = decltype(radix)::value;
    if constexpr (kP == 4 || kP == 8) {
      if (inverse) {
        Radix248FirstOf<kP, true>(dst, in, fstride, scale);
      } else {
        Radix248FirstOf<kP, false>(dst, in, fstride, scale);
      }
    }
  });
  const Cpx* tw = twiddles;
  for (int32_t s = stages - 1; s > 0; --s) {
    const int32_t p = factors[2 * s];
    const int32_t m = factors[2 * s + 1];
    fstride /= p;
    Cpx* src = dst;
    dst = other;
    other = src;
    morvik_fft::WithRadix(p, [&](auto radix) {
      constexpr int kP = decltype(radix)::value;
      if constexpr (kP >= 2 && kP <= 5) {
        if (inverse) {
          Radix248LaterOf<kP, true>(dst, src, tw, m, fstride);
        } else {
          Radix248LaterOf<kP, false>(dst, src, tw, m, fstride);
        }
      }
    });
    tw += (p - 1) * m;
  }
}

ne10_fft_c2c_plan_int32_t* AllocC2cInt32Block(int32_t nfft) {
  if (nfft < 1) return nullptr;
  const size_t n = static_cast<size_t>(nfft);
  const size_t head = morvik_fft::AlignUp8(sizeof(ne10_fft_c2c_plan_int32_t));
  const size_t size = head + sizeof(int32_t) * MORVIK_NE10_FACTOR_WORDS +
                      sizeof(ne10_fft_cpx_int32_t) * (n + n);
  auto* block = static_cast<uint8_t*>(std::calloc(1, size));
  if (block == nullptr) return nullptr;
  auto* plan = reinterpret_cast<ne10_fft_c2c_plan_int32_t*>(block);
  plan->nfft = nfft;
  plan->factors = reinterpret_cast<int32_t*>(block + head);
  plan->twiddles = reinterpret_cast<ne10_fft_cpx_int32_t*>(plan->factors + MORVIK_NE10_FACTOR_WORDS);
  plan->buffer = plan->twiddles + n;
  plan->last_twiddles = nullptr;
  return plan;
}

}  // namespace

extern "C" {

void MORVIK_ne10_mixed_radix_generic_butterfly_float32_simd(ne10_fft_cpx_float32_t* out,
                                                            const ne10_fft_cpx_float32_t* in,
                                                            const int32_t* factors,
                                                            const ne10_fft_cpx_float32_t* twiddles,
                                                            ne10_fft_cpx_float32_t* buffer,
                                                            int32_t is_scaled) {
  AnyRadixSimd(out, in, factors, twiddles, buffer, false, is_scaled != 0);
}

void MORVIK_ne10_mixed_radix_generic_butterfly_inverse_float32_simd(
    ne10_fft_cpx_float32_t* out, const ne10_fft_cpx_float32_t* in, const int32_t* factors,
    const ne10_fft_cpx_float32_t* twiddles, ne10_fft_cpx_float32_t* buffer, int32_t is_scaled) {
  AnyRadixSimd(out, in, factors, twiddles, buffer, true, is_scaled != 0);
}

void MORVIK_ne10_mixed_radix_fft_forward_float32_simd(ne10_fft_cpx_float32_t* out,
                                                      const ne10_fft_cpx_float32_t* in,
                                                      const int32_t* factors,
                                                      const ne10_fft_cpx_float32_t* twiddles,
                                                      ne10_fft_cpx_float32_t* buffer) {
  Radix248Simd(out, in, factors, twiddles, buffer, false);
}

void MORVIK_ne10_mixed_radix_fft_backward_float32_simd(ne10_fft_cpx_float32_t* out,
                                                       const ne10_fft_cpx_float32_t* in,
                                                       const int32_t* factors,
                                                       const ne10_fft_cpx_float32_t* twiddles,
                                                       ne10_fft_cpx_float32_t* buffer) {
  Radix248Simd(out, in, factors, twiddles, buffer, true);
}

ne10_fft_c2c_plan_float32_t* MORVIK_ne10_fft_alloc_c2c_float32_simd(int32_t nfft) {
  if (nfft < kMinSimdLength) return MORVIK_ne10_fft_alloc_c2c_float32_c(nfft);
  ne10_fft_c2c_plan_float32_t* plan = morvik_fft::AllocC2cPlanBlock(nfft);
  if (plan == nullptr) return nullptr;
  morvik_fft::FillC2cSuperTwiddles(plan->super_twiddles, nfft);
  const bool quarter = nfft % 4 == 0;
  if (quarter) {
    plan->nfft = nfft / 4;
    plan->last_twiddles = plan->twiddles + nfft / 4;
  }
  if (MORVIK_ne10_factor(plan->nfft, plan->factors, MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE) != 0) {
    std::free(plan);
    return nullptr;
  }
  if (morvik_fft::AlgorithmFlag(plan->factors) == MORVIK_NE10_FFT_ALG_DEFAULT) {
    if (quarter) {
      plan->nfft = nfft;
      plan->last_twiddles = nullptr;
      if (!PrependRadix4(plan->factors, nfft)) {
        std::free(plan);
        return nullptr;
      }
    }
    MORVIK_ne10_fft_generate_twiddles_float32(plan->twiddles, plan->factors, nfft);
    return plan;
  }
  if (!quarter || !morvik_fft::FactorsSupported(plan->factors)) {
    std::free(plan);
    return nullptr;
  }
  MORVIK_ne10_fft_generate_twiddles_float32(plan->twiddles, plan->factors, nfft / 4);
  MORVIK_ne10_fft_generate_twiddles_line_float32(plan->last_twiddles, nfft / 4, 1, 4, nfft);
  plan->nfft = nfft;
  return plan;
}

ne10_fft_c2c_plan_int32_t* MORVIK_ne10_fft_alloc_c2c_int32_simd(int32_t nfft) {
  ne10_fft_c2c_plan_int32_t* plan = AllocC2cInt32Block(nfft);
  if (plan == nullptr) return nullptr;
  const bool quarter = nfft % 4 == 0;
  if (quarter) {
    plan->nfft = nfft / 4;
    plan->last_twiddles = plan->twiddles + nfft / 4;
  }
  if (MORVIK_ne10_factor(plan->nfft, plan->factors, MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE) != 0) {
    std::free(plan);
    return nullptr;
  }
  if (morvik_fft::AlgorithmFlag(plan->factors) == MORVIK_NE10_FFT_ALG_DEFAULT) {
    if (quarter) {
      plan->nfft = nfft;
      plan->last_twiddles = nullptr;
      if (!PrependRadix4(plan->factors, nfft)) {
        std::free(plan);
        return nullptr;
      }
    }
    MORVIK_ne10_fft_generate_twiddles_int32(plan->twiddles, plan->factors, nfft);
    return plan;
  }
  if (!quarter || !morvik_fft::FactorsSupported(plan->factors)) {
    std::free(plan);
    return nullptr;
  }
  MORVIK_ne10_fft_generate_twiddles_int32(plan->twiddles, plan->factors, nfft / 4);
  morvik_fft::GenerateTwiddlesLineInt32(plan->last_twiddles, nfft / 4, 1, 4, nfft);
  plan->nfft = nfft;
  return plan;
}

void MORVIK_ne10_fft_c2c_1d_float32_simd(ne10_fft_cpx_float32_t* out,
                                         const ne10_fft_cpx_float32_t* in,
                                         ne10_fft_c2c_plan_float32_t* plan, int32_t inverse) {
  if (plan->nfft < kMinSimdLength) {
    MORVIK_ne10_fft_c2c_1d_float32_c(out, in, plan, inverse);
    return;
  }
  const int32_t alg = morvik_fft::AlgorithmFlag(plan->factors);
  if (alg == MORVIK_NE10_FFT_ALG_ANY) {
    if (inverse != 0) {
      MORVIK_ne10_mixed_radix_generic_butterfly_inverse_float32_simd(
          out, in, plan->factors, plan->twiddles, plan->buffer, plan->is_backward_scaled);
    } else {
      MORVIK_ne10_mixed_radix_generic_butterfly_float32_simd(
          out, in, plan->factors, plan->twiddles, plan->buffer, plan->is_forward_scaled);
    }
  } else if (alg == MORVIK_NE10_FFT_ALG_DEFAULT) {
    if (inverse != 0) {
      MORVIK_ne10_mixed_radix_fft_backward_float32_simd(out, in, plan->factors, plan->twiddles,
                                                        plan->buffer);
    } else {
      MORVIK_ne10_mixed_radix_fft_forward_float32_simd(out, in, plan->factors, plan->twiddles,
                                                       plan->buffer);
    }
  }
}

}  // extern "C"
