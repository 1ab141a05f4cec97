// Fingerprint distance kernels: Hamming distances between a window of 32-bit
// fingerprint words and every shifted window of a longer history.
#include <climits>
#include <cstdint>

#include "dsp/kernels/vector_kernels.h"

namespace {

inline int32_t Distance(const uint32_t* a, const uint32_t* b, int32_t W) {
  int32_t sum = 0;
  for (int32_t j = 0; j < W; ++j) sum += __builtin_popcount(a[j] ^ b[j]);
  return sum;
}

// Four neighbouring shifts share each word of a: four running sums.
inline void Distance4(const uint32_t* a, const uint32_t* b, int32_t W, int32_t* d) {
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

}  // namespace

extern "C" {

MORVIK_ulma_vector_xor_popcnt_fn MORVIK_ulma_vector_xor_popcnt = MORVIK_ulma_vector_xor_popcnt_c;
MORVIK_ulma_calc_min_bits_fn MORVIK_ulma_calc_min_bits = MORVIK_ulma_calc_min_bits_c;

void MORVIK_ulma_vector_xor_popcnt_c(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W,
                                     int32_t* out) {
  for (int32_t s = 0; s <= S; ++s) out[s] = Distance(a, b + s, W);
}

int32_t MORVIK_ulma_calc_min_bits_c(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W) {
  int32_t best = INT32_MAX;
  for (int32_t s = 0; s <= S; ++s) {
    const int32_t d = Distance(a, b + s, W);
    if (d < best) best = d;
  }
  return best;
}

void MORVIK_ulma_vector_xor_popcnt_neon(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W,
                                        int32_t* out) {
  int32_t s = 0;
  for (; s + 3 <= S; s += 4) Distance4(a, b + s, W, out + s);
  for (; s <= S; ++s) out[s] = Distance(a, b + s, W);
}

int32_t MORVIK_ulma_calc_min_bits_neon(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W) {
  int32_t best = INT32_MAX;
  int32_t d[4];
  int32_t s = 0;
  for (; s + 3 <= S; s += 4) {
    Distance4(a, b + s, W, d);
    for (int k = 0; k < 4; ++k)
      if (d[k] < best) best = d[k];
  }
  for (; s <= S; ++s) {
    const int32_t v = Distance(a, b + s, W);
    if (v < best) best = v;
  }
  return best;
}

}  // extern "C"
