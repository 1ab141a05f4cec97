// The two 16-bit fixed-point network kernels against a plain integer loop:
// every length around the vector widths, the extremes (−32768 products that
// wrap the 32-bit sum), every shift and its clamping, wrapping 16-bit
// results, and the rnn gate without an input part.
#include "dsp/neural/ulma_fixed_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The rule written out with 64-bit sums reduced to 32 bits at the end.
int16_t Reference(int64_t sum, int16_t bias, int32_t shift) {
  // Shifts outside 0 to 31 are clamped, so −3 acts as 0 and 40 as 31.
  const int32_t s = shift < 0 ? 0 : (shift > 31 ? 31 : shift);
  // Keeps the low 32 bits. Two products of −32768 by −32768 add to 2^31, which becomes −2147483648
  // and shifts as a negative number.
  const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
  const int64_t shifted = wrapped >> s;
  // The result wraps to 16 bits and does not saturate: 32767 plus a bias of 1 gives −32768.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(shifted + bias)));
}

std::vector<int16_t> Random(size_t n, std::mt19937& rng, bool extremes) {
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::vector<int16_t> v(n);
  // With extremes, two of every three values are −32768, so weights and inputs meet in products of
  // 2^30 and a few of them overflow 32 bits.
  for (size_t i = 0; i < n; ++i) v[i] = extremes && i % 3 != 2 ? int16_t{-32768} : static_cast<int16_t>(any(rng));
  return v;
}

TEST(UlmaFixedKernels, DenseEqualsThePlainLoop) {
  std::mt19937 rng(11);
  for (const bool extremes : {false, true}) {
    // At m = 0 the sum is empty and the output is the bias alone.
    for (int32_t m = 0; m <= 41; ++m) {
      for (const int32_t n : {1, 3, 8}) {
        const auto W = Random(static_cast<size_t>(n) * m, rng, extremes);
        const auto x = Random(static_cast<size_t>(m), rng, extremes);
        const auto b = Random(static_cast<size_t>(n), rng, false);
        for (const int32_t shift : {-3, 0, 1, 7, 15, 31, 40}) {
          // One element more than the kernel may write, holding a marker that is checked after the
          // call.
          std::vector<int16_t> y(static_cast<size_t>(n) + 1, 1234);
          MORVIK_ulma_dense_neon(W.data(), b.data(), x.data(), n, m, y.data(), shift);
          for (int32_t o = 0; o < n; ++o) {
            int64_t sum = 0;
            // Widening before the multiplication keeps the reference sum exact; Reference then
            // does the wrapping in one place.
            for (int32_t i = 0; i < m; ++i) sum += int64_t{W[static_cast<size_t>(o * m + i)]} * x[static_cast<size_t>(i)];
            ASSERT_EQ(y[static_cast<size_t>(o)], Reference(sum, b[static_cast<size_t>(o)], shift))
                << "m " << m << " n " << n << " shift " << shift << " extremes " << extremes;
          }
          EXPECT_EQ(y[static_cast<size_t>(n)], 1234);  // nothing past n
        }
      }
    }
  }
}

// Shifting each part alone would lose carries: sums of 7 and 1 at shift 3 give 8 >> 3 = 1
// together, but 0 + 0 separately.
TEST(UlmaFixedKernels, RnnGateSumsBothPartsBeforeTheOneShift) {
  std::mt19937 rng(12);
  for (const bool extremes : {false, true}) {
    for (const int32_t n : {1, 5, 8, 17, 33}) {
      for (const int32_t m : {0, 1, 7, 16, 24}) {
        const auto Wx = Random(static_cast<size_t>(n) * m, rng, extremes);
        const auto Wh = Random(static_cast<size_t>(n) * n, rng, extremes);
        const auto x = Random(static_cast<size_t>(m), rng, extremes);
        const auto h = Random(static_cast<size_t>(n), rng, extremes);
        const auto b = Random(static_cast<size_t>(n), rng, false);
        for (const int32_t shift : {0, 3, 14, 31}) {
          std::vector<int16_t> y(static_cast<size_t>(n));
          // Without inputs both input pointers are null, and the recurrent part must still be
          // computed.
          MORVIK_ulma_rnn_gate_neon(m >= 1 ? Wx.data() : nullptr, Wh.data(), b.data(), m >= 1 ? x.data() : nullptr,
                                    h.data(), n, m, y.data(), shift);
          for (int32_t o = 0; o < n; ++o) {
            int64_t sum = 0;
            for (int32_t i = 0; i < m; ++i) sum += int64_t{Wx[static_cast<size_t>(o * m + i)]} * x[static_cast<size_t>(i)];
            for (int32_t k = 0; k < n; ++k) sum += int64_t{Wh[static_cast<size_t>(o * n + k)]} * h[static_cast<size_t>(k)];
            ASSERT_EQ(y[static_cast<size_t>(o)], Reference(sum, b[static_cast<size_t>(o)], shift))
                << "n " << n << " m " << m << " shift " << shift << " extremes " << extremes;
          }
        }
      }
    }
  }
}

TEST(UlmaFixedKernels, NothingForNoOutputsOrMissingArrays) {
  const int16_t w[4] = {1, 2, 3, 4};
  int16_t y[2] = {7, 7};
  // A zero or negative output count, or a missing weight array, has to return before the first
  // write, so both sevens survive.
  MORVIK_ulma_dense_neon(w, w, w, 0, 4, y, 0);
  MORVIK_ulma_dense_neon(w, w, w, -1, 4, y, 0);
  MORVIK_ulma_dense_neon(nullptr, w, w, 1, 4, y, 0);
  MORVIK_ulma_rnn_gate_neon(w, nullptr, w, w, w, 1, 1, y, 0);
  EXPECT_EQ(y[0], 7);
  EXPECT_EQ(y[1], 7);
  // A Q12 example: 0.5·0.5 + 0.25·1.0 = 0.5 (2048), plus a bias of 100.
  const int16_t W[2] = {2048, 1024};
  const int16_t x[2] = {2048, 4096};
  const int16_t b[1] = {100};
  // In integers: 2048·2048 + 1024·4096 = 8388608, and shifting right by 12 gives 2048 before the
  // bias.
  MORVIK_ulma_dense_neon(W, b, x, 1, 2, y, 12);
  EXPECT_EQ(y[0], 2048 + 100);
}

}  // namespace
