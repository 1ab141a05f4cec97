/*
 * Computes means, covariances and correlations of 16-bit blocks, and offers bit and sort helpers.
 * The variance, covariance and the two covariance-based correlations are all built from the two
 * plain means, so a change in how those accumulate or round reaches every one of them.
 */
#include "dsp/voice_changer_blocks/zubo_stats.h"

#include <cmath>

namespace {

// Bit index from the least significant end for position k (mod 32, taken
// non-negative so that any k names a bit of the word).
uint32_t BitIndex(int32_t k) {
  // The remainder lies in −31..31, so the sum is 1..63 and the index 0..31, a valid shift. k = 1
  // gives 31, k = −1 gives 1.
  const int32_t i = (32 - (k % 32)) % 32;
  return static_cast<uint32_t>(i);
}

}  // namespace

extern "C" {

float MORVIK_ZUBO_EX(const int16_t* x, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += static_cast<float>(x[i]);
  return sum / static_cast<float>(n);
}

float MORVIK_ZUBO_EXY(const int16_t* x, const int16_t* y, int32_t n) {
  float sum = 0.0f;
  // The largest product, (−32768)², is 2^30 and fits in 32 bits.
  for (int32_t i = 0; i < n; ++i) sum += static_cast<float>(static_cast<int32_t>(x[i]) * y[i]);
  return sum / static_cast<float>(n);
}

float MORVIK_ZUBO_DX(const int16_t* x, int32_t n) {
  const float m = MORVIK_ZUBO_EX(x, n);
  return MORVIK_ZUBO_EXY(x, x, n) - m * m;
}

float MORVIK_ZUBO_CXY(const int16_t* x, const int16_t* y, int32_t n) {
  return MORVIK_ZUBO_EXY(x, y, n) - MORVIK_ZUBO_EX(x, n) * MORVIK_ZUBO_EX(y, n);
}

float MORVIK_ZUBO_rXY(const int16_t* x, const int16_t* y, int32_t n) {
  const float c = MORVIK_ZUBO_CXY(x, y, n);
  // The small term keeps the root above zero when a block is constant; a covariance of 0 then
  // yields 0 instead of NaN.
  const float energy = MORVIK_ZUBO_DX(x, n) * MORVIK_ZUBO_DX(y, n) + 1e-10f;
  return static_cast<float>(static_cast<double>(c) / std::sqrt(static_cast<double>(energy)));
}

float MORVIK_ZUBO_rXYrXY_signed(const int16_t* x, const int16_t* y, int32_t n) {
  const float c = MORVIK_ZUBO_CXY(x, y, n);
  const float r2 = c * c / (MORVIK_ZUBO_DX(x, n) * MORVIK_ZUBO_DX(y, n));
  // Squaring lost the sign, so it is put back here.
  return c >= 0.0f ? r2 : -r2;
}

// No mean is removed, so a constant offset raises the result. Silence in either block gives 0/0, a
// NaN.
float MORVIK_ZUBO_NCCF(const int16_t* x, int32_t lag, int32_t n) {
  float xy = 0.0f, xx = 0.0f, yy = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t a = x[i];
    const int32_t b = x[i - lag];
    xy += static_cast<float>(a * b);
    xx += static_cast<float>(a * a);
    yy += static_cast<float>(b * b);
  }
  const float energy = xx * yy;
  return static_cast<float>(static_cast<double>(xy) / std::sqrt(static_cast<double>(energy)));
}

int32_t MORVIK_zuboBitCount(uint32_t v) {
  // Three-bit groups, folded into six-bit fields, summed by the modulus.
  const uint32_t t = v - ((v >> 1) & 033333333333u) - ((v >> 2) & 011111111111u);
  // 64 leaves remainder 1 modulo 63, so the modulus adds up the six-bit fields; the total is at
  // most 32, so it never wraps. For v = 7, t is 7 − 3 − 1 = 3.
  return static_cast<int32_t>(((t + (t >> 3)) & 030707070707u) % 63u);
}

int32_t MORVIK_zuboBitCompare(uint32_t u, uint32_t v) { return MORVIK_zuboBitCount(u ^ v); }

int32_t MORVIK_getbitvalue(uint32_t v, int32_t k) { return static_cast<int32_t>((v >> BitIndex(k)) & 1u); }

void MORVIK_setbitvalue(uint32_t* word, int32_t k, int32_t value) {
  if (word == nullptr) return;
  const uint32_t mask = 1u << BitIndex(k);
  if (value == 1) {
    *word |= mask;
  } else if (value == 0) {
    *word &= ~mask;
  }
}

double* MORVIK_BubbleSort(double* x, int32_t n) {
  if (x == nullptr || n < 2) return x;
  for (int32_t pass = 0; pass < n - 1; ++pass) {
    bool swapped = false;
    for (int32_t i = 0; i < n - 1 - pass; ++i) {
      // The strict comparison leaves equal values in place, so a run of duplicates cannot keep the
      // passes going.
      if (x[i] > x[i + 1]) {
        const double t = x[i];
        x[i] = x[i + 1];
        x[i + 1] = t;
        swapped = true;
      }
    }
    if (!swapped) break;
  }
  return x;
}

}  // extern "C"
