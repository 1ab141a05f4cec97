// Fingerprint distance kernels: Hamming distances between a window of 32-bit
// fingerprint words and every shifted window of a longer history.
#include <climits>
#include <cstdint>

#include "dsp/kernels/vector_kernels.h"

// Each kernel is built twice from one body: the portable build, and on
// x86-64 a build with the processor's popcnt instruction (libgcc's software
// count otherwise), chosen at run time. Integer counts: both give the same
// numbers.
#if defined(__x86_64__)
#define MORVIK_POPCNT_TARGET __attribute__((target("popcnt")))
#else
#define MORVIK_POPCNT_TARGET
#endif

namespace {

// The processor is queried once, on the first call, and the answer is kept. Elsewhere than x86-64
// the result is false, so the entry points below take the plain bodies.
bool HasPopcnt() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
#else
  return false;
#endif
}

// Inlining is forced so that the loop is compiled inside its caller and takes on that caller's
// target; as a separate function it would keep the baseline instruction set. Words 1010 and 0110
// differ by 1100, which adds 2. A window of no words gives 0.
__attribute__((always_inline)) inline int32_t Distance(const uint32_t* a, const uint32_t* b,
                                                       int32_t W) {
  int32_t sum = 0;
  for (int32_t j = 0; j < W; ++j) sum += __builtin_popcount(a[j] ^ b[j]);
  return sum;
}

// Four neighbouring shifts share each word of a: four running sums.
__attribute__((always_inline)) inline void Distance4(const uint32_t* a, const uint32_t* b,
                                                     int32_t W, int32_t* d) {
  // Reads b[0] through b[W + 2], so all four shifts must lie within the history. The sums stay in
  // locals until the end, so no store to d can force a and b to be read again inside the loop.
  int32_t d0 = 0, d1 = 0, d2 = 0, d3 = 0;
  for (int32_t j = 0; j < W; ++j) {
    const uint32_t x = a[j];
    d0 += __builtin_popcount(x ^ b[j]);
    d1 += __builtin_popcount(x ^ b[j + 1]);
    d2 += __builtin_popcount(x ^ b[j + 2]);
    d3 += __builtin_popcount(x ^ b[j + 3]);
  }
  d[0] = d0;
  d[1] = d1;
  d[2] = d2;
  d[3] = d3;
}

// S is the last shift, not the count: S + 1 values are written, and none for a negative S.
__attribute__((always_inline)) inline void XorPopcntOneByOne(const uint32_t* a, const uint32_t* b,
                                                             int32_t S, int32_t W, int32_t* out) {
  for (int32_t s = 0; s <= S; ++s) out[s] = Distance(a, b + s, W);
}

__attribute__((always_inline)) inline int32_t MinBitsOneByOne(const uint32_t* a,
                                                              const uint32_t* b, int32_t S,
                                                              int32_t W) {
  // Starting from the largest value lets the first real distance replace it.
  int32_t best = INT32_MAX;
  for (int32_t s = 0; s <= S; ++s) {
    const int32_t d = Distance(a, b + s, W);
    if (d < best) best = d;
  }
  return best;
}

__attribute__((always_inline)) inline void XorPopcntByFour(const uint32_t* a, const uint32_t* b,
                                                           int32_t S, int32_t W, int32_t* out) {
  int32_t s = 0;
  // The group needs shifts s to s + 3, all at most S. With S = 5 one group covers shifts 0 to 3
  // and the loop below does 4 and 5; with S = 2 the group loop does not run at all.
  for (; s + 3 <= S; s += 4) Distance4(a, b + s, W, out + s);
  for (; s <= S; ++s) out[s] = Distance(a, b + s, W);
}

__attribute__((always_inline)) inline int32_t MinBitsByFour(const uint32_t* a, const uint32_t* b,
                                                            int32_t S, int32_t W) {
  int32_t best = INT32_MAX;
  int32_t d[4];
  int32_t s = 0;
  for (; s + 3 <= S; s += 4) {
    // d is refilled for each group, so its four values have to be folded into best before the next
    // one.
    Distance4(a, b + s, W, d);
    for (int k = 0; k < 4; ++k)
      if (d[k] < best) best = d[k];
  }
  // Up to three shifts remain here, and skipping them could miss the minimum.
  for (; s <= S; ++s) {
    const int32_t v = Distance(a, b + s, W);
    if (v < best) best = v;
  }
  return best;
}

// One word is compared with each history word on its own, without a window, so n is a plain count
// and n < 1 writes nothing.
__attribute__((always_inline)) inline void XorEach(uint32_t x, const uint32_t* words, int32_t n,
                                                   int32_t* out) {
  for (int32_t i = 0; i < n; ++i) out[i] = __builtin_popcount(x ^ words[i]);
}

// This wrapper and the ones below exist to give the inlined body the popcnt target. On x86-64 they
// may be called only after HasPopcnt returned true, as the instruction faults on a processor
// without it.
MORVIK_POPCNT_TARGET void XorPopcntOneByOneFast(const uint32_t* a, const uint32_t* b, int32_t S,
                                                int32_t W, int32_t* out) {
  XorPopcntOneByOne(a, b, S, W, out);
}
MORVIK_POPCNT_TARGET int32_t MinBitsOneByOneFast(const uint32_t* a, const uint32_t* b, int32_t S,
                                                 int32_t W) {
  return MinBitsOneByOne(a, b, S, W);
}
MORVIK_POPCNT_TARGET void XorPopcntByFourFast(const uint32_t* a, const uint32_t* b, int32_t S,
                                              int32_t W, int32_t* out) {
  XorPopcntByFour(a, b, S, W, out);
}
MORVIK_POPCNT_TARGET int32_t MinBitsByFourFast(const uint32_t* a, const uint32_t* b, int32_t S,
                                               int32_t W) {
  return MinBitsByFour(a, b, S, W);
}
MORVIK_POPCNT_TARGET void XorEachFast(uint32_t x, const uint32_t* words, int32_t n, int32_t* out) {
  XorEach(x, words, n, out);
}

}  // namespace

extern "C" {

// Function addresses are constants, so both slots are already valid before any dynamic initialiser
// runs.
MORVIK_ulma_vector_xor_popcnt_fn MORVIK_ulma_vector_xor_popcnt = MORVIK_ulma_vector_xor_popcnt_c;
MORVIK_ulma_calc_min_bits_fn MORVIK_ulma_calc_min_bits = MORVIK_ulma_calc_min_bits_c;

void MORVIK_ulma_vector_xor_popcnt_c(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W,
                                     int32_t* out) {
  if (HasPopcnt()) return XorPopcntOneByOneFast(a, b, S, W, out);
  XorPopcntOneByOne(a, b, S, W, out);
}

int32_t MORVIK_ulma_calc_min_bits_c(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W) {
  if (HasPopcnt()) return MinBitsOneByOneFast(a, b, S, W);
  return MinBitsOneByOne(a, b, S, W);
}

// Despite the suffix there are no NEON intrinsics here: this is the four-shift body with the same
// run-time popcnt choice as the _c form.
void MORVIK_ulma_vector_xor_popcnt_neon(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W,
                                        int32_t* out) {
  if (HasPopcnt()) return XorPopcntByFourFast(a, b, S, W, out);
  XorPopcntByFour(a, b, S, W, out);
}

int32_t MORVIK_ulma_calc_min_bits_neon(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W) {
  if (HasPopcnt()) return MinBitsByFourFast(a, b, S, W);
  return MinBitsByFour(a, b, S, W);
}

// Has no slot of its own; callers use it directly and the popcnt choice is made on each call.
void MORVIK_ulma_xor_popcnt_each(uint32_t x, const uint32_t* words, int32_t n, int32_t* out) {
  if (HasPopcnt()) return XorEachFast(x, words, n, out);
  XorEach(x, words, n, out);
}

}  // extern "C"
