// The wide complex route for powers of two (shared by the four-lane complex
// FFT and the four-lane real FFT, which runs it at half its length): its
// shape, its twiddle tables and the eight-float vector helpers its passes and
// the real FFT's split steps are built from. Not part of the library's
// interface.
//
// The data stay interleaved (re, im, re, im, ...), four complex values to an
// eight-float vector: every pass after the first runs over four consecutive
// k at a time with plain loads and stores, and only the first pass reorders
// (a 4x4 transpose of complex values). Two radix-4 stages run as one radix-16
// pass with all sixteen values in registers, so 1024 = 4 * 16 * 16 and
// 512 = 8 * 4 * 16 are three passes over memory. Twiddles are laid out per
// pass in the order the pass reads them, each as the vectors (re, re, ...)
// and (-im, im, ...): a product is then two multiplies, an add and an
// in-pair swap. Element-wise operations only, no fused multiply-add, so the
// AVX2 and the plain build give the same bits.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/fft/ne10_fft_kernels.h"

// The helpers below take and return eight-lane vectors by value. They are
// always inlined into the routines that use them, whose AVX2 and plain forms
// are each flattened, so no call ever crosses between the two calling
// conventions that the compiler warns about.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#if defined(__clang__)
#define KIVO_V8_SHUFFLE1(a, ...) __builtin_shufflevector((a), (a), __VA_ARGS__)
#define KIVO_V8_SHUFFLE2(a, b, ...) __builtin_shufflevector((a), (b), __VA_ARGS__)
#else
#define KIVO_V8_SHUFFLE1(a, ...) __builtin_shuffle((a), V8i{__VA_ARGS__})
#define KIVO_V8_SHUFFLE2(a, b, ...) __builtin_shuffle((a), (b), V8i{__VA_ARGS__})
#endif

namespace morvik_fft {

// Shortest complex length the complex FFT runs on the wide route.
constexpr int32_t kWideMinLength = 128;
// Floats of one twiddle (two eight-float vectors for four values of k).
constexpr int32_t kWideTwiddleFloats = 16;

// Passes of the wide route for n = 2^bits: a first pass of radix 4 or 8, at
// most one radix-4 pass, then radix-16 passes.
struct WideShape {
  int32_t first;
  int32_t fours;
  int32_t sixteens;
};

inline bool WideLength(int32_t n) { return n >= kWideMinLength && (n & (n - 1)) == 0; }

// Shape of the route for a power of two n >= 16.
WideShape WideShapeOf(int32_t n);

// Twiddle floats of the passes after the first.
size_t WideTwiddleFloats(int32_t n);

// e^(-2 pi i * num / den) for four consecutive num (step `step`) as one
// twiddle of the route (kWideTwiddleFloats floats at t).
void PutWideTwiddle(float* t, int64_t num, int64_t step, int64_t den);

// Fills the tables of length n in pass order.
void FillWideTwiddles(float* t, int32_t n);

// Complex DFT of n values (a power of two >= 16) from `in` to `out` with the
// tables of FillWideTwiddles; the inverse is scaled by 1/n. `buffer` holds n
// values of scratch; none of the three may overlap.
void WideRoute(Cpx* out, const Cpx* in, int32_t n, const float* tw, Cpx* buffer, bool inverse);

KIVO_FFT_INLINE V8 LoadW(const Cpx* p) {
  V8 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

KIVO_FFT_INLINE V8 LoadW(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

KIVO_FFT_INLINE void StoreW(Cpx* p, V8 v) { std::memcpy(p, &v, sizeof(v)); }

KIVO_FFT_INLINE V8 SwapPairs(V8 v) { return KIVO_V8_SHUFFLE1(v, 1, 0, 3, 2, 5, 4, 7, 6); }

// Conjugate: the sign of every imaginary part flipped.
KIVO_FFT_INLINE V8 ConjW(V8 v) {
  constexpr int32_t kSign = INT32_MIN;
  return reinterpret_cast<V8>(reinterpret_cast<V8i>(v) ^ V8i{0, kSign, 0, kSign, 0, kSign, 0, kSign});
}

KIVO_FFT_INLINE V8 MulNegIW(V8 v) { return ConjW(SwapPairs(v)); }  // v * (-i)

// v times the twiddle at t.
KIVO_FFT_INLINE V8 TwiddleW(V8 v, const float* t) { return v * LoadW(t) + SwapPairs(v) * LoadW(t + 8); }

// v times the conjugate of the twiddle at t.
KIVO_FFT_INLINE V8 TwiddleConjW(V8 v, const float* t) { return v * LoadW(t) - SwapPairs(v) * LoadW(t + 8); }

}  // namespace morvik_fft
