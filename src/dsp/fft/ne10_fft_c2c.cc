// Portable complex FFT: plan allocation and the radix-2/4/8 and any-radix
// routes.

#include <cmath>
#include <cstdlib>

#include "dsp/fft/ne10_fft.h"
#include "dsp/fft/ne10_fft_internal.h"
#include "dsp/fft/ne10_fft_kernels.h"

namespace morvik_fft {

// Everything the plan points to lives in this one zeroed allocation, in the order header, factor
// table, n twiddles, n / 2 super twiddles, n scratch values, extra bytes. A single free of the
// plan therefore releases it all, and the tables must not be freed on their own. Lengths below 1
// and a failed allocation give null. The tables are still zero on return, so the caller has to
// fill them.
ne10_fft_c2c_plan_float32_t* AllocC2cPlanBlock(int32_t nfft, size_t extra_bytes) {
  if (nfft < 1) return nullptr;
  const size_t n = static_cast<size_t>(nfft);
  const size_t head = AlignUp8(sizeof(ne10_fft_c2c_plan_float32_t));
  // n / 2 rounds down: for n = 15 the block has room for 15 + 7 + 15 = 37 complex values.
  const size_t size = head + sizeof(int32_t) * MORVIK_NE10_FACTOR_WORDS +
                      sizeof(Cpx) * (n + n / 2 + n) + extra_bytes;
  auto* block = static_cast<uint8_t*>(std::calloc(1, size));
  if (block == nullptr) return nullptr;
  auto* plan = reinterpret_cast<ne10_fft_c2c_plan_float32_t*>(block);
  plan->nfft = nfft;
  plan->factors = reinterpret_cast<int32_t*>(block + head);
  plan->twiddles = reinterpret_cast<Cpx*>(plan->factors + MORVIK_NE10_FACTOR_WORDS);
  plan->super_twiddles = plan->twiddles + n;
  plan->buffer = plan->super_twiddles + n / 2;
  plan->last_twiddles = nullptr;
  // By default a forward transform followed by an inverse one gives the input back, as only the
  // inverse divides by n. Only the any-radix route reads these two flags.
  plan->is_forward_scaled = 0;
  plan->is_backward_scaled = 1;
  return plan;
}

// Entry k - 1 holds e^(-i pi (k / nfft + 1/2)) for k = 1 .. nfft / 2. For nfft = 4, k = 1 gives a
// phase of -3 pi / 4, about (-0.707, -0.707), and k = 2 gives -pi, about (-1, 0). Phases are
// computed in double and rounded to float only when stored.
void FillC2cSuperTwiddles(Cpx* super_twiddles, int32_t nfft) {
  for (int32_t k = 1; k <= nfft / 2; ++k) {
    const double phase = -M_PI * (static_cast<double>(k) / nfft + 0.5);
    super_twiddles[k - 1] = Cpx{static_cast<float>(std::cos(phase)),
                                static_cast<float>(std::sin(phase))};
  }
}

}  // namespace morvik_fft

namespace {

using morvik_fft::Cpx;

void AnyRadixC(Cpx* out, const Cpx* in, const int32_t* factors, const Cpx* twiddles,
               Cpx* buffer, bool inverse, bool scaled) {
  // The length comes from the table itself: factors[0] counts the stages, factors[1] is the stride
  // of the first stage run, and the last pair holds that stage's radix. Two stages with factors[1]
  // = 4 and factors[4] = 8 give 32.
  const int32_t nfft = factors[1] * factors[2 * factors[0]];
  auto load = [in](int32_t idx) { return in[idx]; };
  morvik_fft::RunStages<Cpx>(out, buffer, load, factors, twiddles, inverse, scaled,
                             1.0f / static_cast<float>(nfft), morvik_fft::kSqrtHalfAnyRadix, 0);
}

// Radix-2/4/8 route: the inverse is always scaled by 1/n in its first stage.
void Radix248C(Cpx* out, const Cpx* in, const int32_t* factors, const Cpx* twiddles,
               Cpx* buffer, bool inverse) {
  const int32_t nfft = factors[1] * factors[2 * factors[0]];
  auto load = [in](int32_t idx) { return in[idx]; };
  // inverse is passed twice, as the direction and as the scaling switch.
  morvik_fft::RunStages<Cpx>(out, buffer, load, factors, twiddles, inverse, inverse,
                             1.0f / static_cast<float>(nfft), morvik_fft::kSqrtHalf, 0);
}

}  // namespace

extern "C" {

void MORVIK_ne10_mixed_radix_generic_butterfly_float32_c(ne10_fft_cpx_float32_t* out,
                                                         const ne10_fft_cpx_float32_t* in,
                                                         const int32_t* factors,
                                                         const ne10_fft_cpx_float32_t* twiddles,
                                                         ne10_fft_cpx_float32_t* buffer,
                                                         int32_t is_scaled) {
  AnyRadixC(out, in, factors, twiddles, buffer, false, is_scaled != 0);
}

void MORVIK_ne10_mixed_radix_generic_butterfly_inverse_float32_c(
    ne10_fft_cpx_float32_t* out, const ne10_fft_cpx_float32_t* in, const int32_t* factors,
    const ne10_fft_cpx_float32_t* twiddles, ne10_fft_cpx_float32_t* buffer, int32_t is_scaled) {
  AnyRadixC(out, in, factors, twiddles, buffer, true, is_scaled != 0);
}

// The caller owns the returned plan; any failure after allocation frees the block and returns
// null.
ne10_fft_c2c_plan_float32_t* MORVIK_ne10_fft_alloc_c2c_float32_c(int32_t nfft) {
  ne10_fft_c2c_plan_float32_t* plan = morvik_fft::AllocC2cPlanBlock(nfft);
  if (plan == nullptr) return nullptr;
  if (MORVIK_ne10_factor(nfft, plan->factors, MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE) != 0) {
    std::free(plan);
    return nullptr;
  }
  if (nfft >= 2) morvik_fft::FillC2cSuperTwiddles(plan->super_twiddles, nfft);
  // If the eight-first factoring ends in the any-radix algorithm, the table is factored again with
  // the default flags, overwriting the first result.
  if (morvik_fft::AlgorithmFlag(plan->factors) == MORVIK_NE10_FFT_ALG_ANY &&
      MORVIK_ne10_factor(nfft, plan->factors, MORVIK_NE10_FACTOR_DEFAULT) != 0) {
    std::free(plan);
    return nullptr;
  }
  if (!morvik_fft::FactorsSupported(plan->factors)) {
    std::free(plan);
    return nullptr;
  }
  // Twiddles depend on the final stage order, so they come after the last factoring.
  MORVIK_ne10_fft_generate_twiddles_float32(plan->twiddles, plan->factors, nfft);
  return plan;
}

// The transform writes to plan->buffer, so two calls must not share a plan at the same time. With
// any other algorithm flag, out is left untouched.
void MORVIK_ne10_fft_c2c_1d_float32_c(ne10_fft_cpx_float32_t* out, const ne10_fft_cpx_float32_t* in,
                                      ne10_fft_c2c_plan_float32_t* plan, int32_t inverse) {
  const int32_t alg = morvik_fft::AlgorithmFlag(plan->factors);
  if (alg == MORVIK_NE10_FFT_ALG_ANY) {
    if (inverse != 0) {
      MORVIK_ne10_mixed_radix_generic_butterfly_inverse_float32_c(
          out, in, plan->factors, plan->twiddles, plan->buffer, plan->is_backward_scaled);
    } else {
      MORVIK_ne10_mixed_radix_generic_butterfly_float32_c(
          out, in, plan->factors, plan->twiddles, plan->buffer, plan->is_forward_scaled);
    }
  } else if (alg == MORVIK_NE10_FFT_ALG_DEFAULT) {
    Radix248C(out, in, plan->factors, plan->twiddles, plan->buffer, inverse != 0);
  }
}

}  // extern "C"
