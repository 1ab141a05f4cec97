// A small mixed-radix complex FFT (radices 2, 3, 4 and 5) in single
// precision: a plan per length N holds the stage factors, the twiddles
// e^(-2 pi i k / N) (computed in double precision) and a digit-reversal
// table. Forward transforms carry 1/N, inverse ones are unscaled.
//
// Threading: a plan is read-only after allocation, so any number of threads
// may transform with one plan at once; allocation and free are the owner's.
// Transforms never allocate.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct {
  float r;
  float i;
} rnn_kiss_fft_cpx;

// At most this many stages (N up to 2^16 needs 8 radix-4 stages).
#define RNN_KISS_FFT_MAXFACTORS 8

typedef struct rnn_kiss_fft_state {
  int nfft;
  float scale;  // 1 / nfft
  // factors[2s] is stage s's radix, factors[2s + 1] the length left after it.
  int16_t factors[2 * RNN_KISS_FFT_MAXFACTORS];
  int16_t* bitrev;          // nfft digit-reversed output positions
  rnn_kiss_fft_cpx* twiddles;  // nfft values
} rnn_kiss_fft_state;

// A plan for length `nfft` (1 .. 32767), or null when it has a prime factor
// above 5 or memory runs out.
rnn_kiss_fft_state* rnn_opus_fft_alloc_twiddles(int nfft);
// X[k] = (1/N) sum_n x[n] e^(-2 pi i k n / N). `fin` and `fout` must not
// overlap.
void rnn_opus_fft_c(const rnn_kiss_fft_state* st, const rnn_kiss_fft_cpx* fin, rnn_kiss_fft_cpx* fout);
// x[n] = sum_k X[k] e^(2 pi i k n / N), unscaled. No overlap either.
void rnn_opus_ifft_c(const rnn_kiss_fft_state* st, const rnn_kiss_fft_cpx* fin, rnn_kiss_fft_cpx* fout);
void rnn_opus_fft_free(rnn_kiss_fft_state* st);

}  // extern "C"

namespace zvmorvik::kiss_fft {

// Splits `n` into stages: 4s first, then 2s, 3s and 5s; a 2 found from the
// third stage on swaps with the second stage's 4, and the list is reversed.
// False when a factor above 5 remains.
bool factor(int n, int16_t* factors, int* stages);

// Fills `f` with the output position of each input index for the factor
// list starting at `factors`.
void compute_bitrev_table(int fout, int16_t* f, size_t fstride, int in_stride, const int16_t* factors);

}  // namespace zvmorvik::kiss_fft
