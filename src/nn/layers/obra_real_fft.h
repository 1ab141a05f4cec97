// Single-precision real forward FFT of any size, unnormalised, in the
// half-complex order the spectrogram layer reads:
//   out[0] = Re X0; out[2m-1] = Re Xm, out[2m] = Im Xm for m = 1 .. (n-1)/2;
//   for even n, out[n-1] = Re X(n/2);  with Xm = sum_t x[t] e^(-2 pi i m t / n).
// The size is split into factors tried in the order 4, 2, 3, 5, 7, 9, 11, ...
// (a factor 2 moved to the front of the list); each stage is a radix-4,
// radix-2 or general odd-radix pass over the already transformed shorter
// sequences. Every cosine and sine comes from a table made by kiss_fft_init.
//
// Threading: a plan is read-only after kiss_fft_init except for its work
// space, so one plan serves one thread at a time. kiss_fft2 allocates nothing
// and calls no trigonometric function.
#pragma once

#include <cstdint>

namespace obra {

struct kft_t {
  int32_t n = 0;
  // 3n floats: n of work space, then the 2n twiddles cos(2 pi q / n),
  // sin(2 pi q / n) for q = 0 .. n-1, interleaved (2 pi as the float
  // 6.2831855).
  float* table = nullptr;
  // n, the number of factors, then the factors in list order.
  int32_t factors[32] = {};
};

// A plan for `n` real inputs; null for n < 1 or when memory runs out.
kft_t* kiss_fft_init(int32_t n);
// Releases a plan made by kiss_fft_init (null is ignored).
void kiss_fft_uninit(kft_t* plan);
// Copies n floats from `in` to `out`, then transforms `out` in place. `in`
// and `out` may be the same array.
void kiss_fft2(kft_t* plan, const float* in, float* out);

// Factorisation and twiddles of a plan whose n and arrays are set.
void kiss_drft_init(kft_t* plan);
// The forward transform of `data` (n floats) in place, using the plan's work
// space; n = 1 leaves the value unchanged.
void kiss_drft_forward(kft_t* plan, float* data);

}  // namespace obra
