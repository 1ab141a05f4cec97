/*
 * Computes the outputs of two integer network kernels one row at a time. For each output, Dot16
 * gives the wrapped 32-bit sum of a matrix row with a vector, and Finish shifts that sum, adds the
 * bias and narrows it to 16 bits. The gate kernel adds the sums of its two matrices before the one
 * call to Finish. No state is kept between calls.
 */
#include "dsp/neural/ulma_fixed_kernels.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Σ a[i]·b[i] over n pairs, modulo 2^32 (returned as the bits of a uint32).
uint32_t Dot16(const int16_t* a, const int16_t* b, int32_t n) {
  uint32_t sum = 0;
  int32_t i = 0;
#if defined(__aarch64__)
  int32x4_t acc0 = vdupq_n_s32(0);
  int32x4_t acc1 = vdupq_n_s32(0);
  for (; i + 8 <= n; i += 8) {
    const int16x8_t va = vld1q_s16(a + i);
    const int16x8_t vb = vld1q_s16(b + i);
    acc0 = vmlal_s16(acc0, vget_low_s16(va), vget_low_s16(vb));
    acc1 = vmlal_high_s16(acc1, va, vb);
  }
  // vaddvq_s32 adds the four lanes with wrap-around, so the cast to unsigned keeps the same 32
  // bits.
  sum = static_cast<uint32_t>(vaddvq_s32(vaddq_s32(acc0, acc1)));
#elif defined(__SSE2__)
  // Two independent accumulators; madd forms pairwise 32-bit sums (its one
  // overflow, four times −32768, wraps like the plain sum does).
  __m128i acc0 = _mm_setzero_si128();
  __m128i acc1 = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
    acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 8))));
  }
  for (; i + 8 <= n; i += 8) {
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
  }
  const __m128i acc = _mm_add_epi32(acc0, acc1);
  // _mm_store_si128 needs a 16-byte aligned target. The lanes are unsigned so that adding them
  // wraps instead of being signed overflow.
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
  // Takes the pairs the vector loops left over, or all of them in the portable build. One product
  // is at most 2^30, so it fits int32_t; only the sum can wrap.
  for (; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return sum;
}

int16_t Finish(uint32_t sum, int16_t bias, int32_t shift) {
  // A C++ shift by a negative count or by 32 and more is undefined, hence the clamp.
  const int32_t s = shift < 0 ? 0 : (shift > 31 ? 31 : shift);
  // Arithmetic shift of the wrapped 32-bit sum, then a wrapping 16-bit add.
  const int32_t shifted = static_cast<int32_t>(sum) >> s;
  // With sum 1000, shift 3 and bias -200 the result is 125 - 200 = -75. Nothing saturates: 40000
  // with bias 0 is stored as -25536.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(shifted) + static_cast<uint16_t>(bias)));
}

}  // namespace

extern "C" {

void MORVIK_ulma_dense_neon(const int16_t* W, const int16_t* b, const int16_t* x, int32_t n, int32_t m,
                            int16_t* y, int32_t shift) {
  // W and x may be null when m < 1; each output is then just its bias. y must not overlap x,
  // because later rows still read x after y[o] is written.
  if (b == nullptr || y == nullptr || (m >= 1 && (W == nullptr || x == nullptr))) return;
  for (int32_t o = 0; o < n; ++o) {
    // The row offset is formed in 64 bits, since o * m can exceed int32_t for large matrices.
    const uint32_t sum = m >= 1 ? Dot16(W + static_cast<int64_t>(o) * m, x, m) : 0u;
    y[o] = Finish(sum, b[o], shift);
  }
}

void MORVIK_ulma_rnn_gate_neon(const int16_t* Wx, const int16_t* Wh, const int16_t* b, const int16_t* x,
                               const int16_t* h, int32_t n, int32_t m, int16_t* y, int32_t shift) {
  if (Wh == nullptr || b == nullptr || h == nullptr || y == nullptr) return;
  if (m >= 1 && (Wx == nullptr || x == nullptr)) return;
  for (int32_t o = 0; o < n; ++o) {
    uint32_t sum = m >= 1 ? Dot16(Wx + static_cast<int64_t>(o) * m, x, m) : 0u;
    sum += Dot16(Wh + static_cast<int64_t>(o) * n, h, n);
    // Both sums are joined before the shift, which keeps their low bits: 3 and 5 with shift 3 give
    // 1, while shifting each alone would give 0. h is read again for every row, so y must not
    // overlap it.
    y[o] = Finish(sum, b[o], shift);
  }
}

}  // extern "C"
