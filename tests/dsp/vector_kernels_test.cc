/*
 * Checks the spectral and energy kernels on values worked out by hand, then compares their
 * four-lane forms with the portable ones on random data. The complex kernels add to their output
 * array instead of overwriting it, so the tests start from nonzero outputs to catch a lost
 * accumulation. The bit-count kernels at the end are compared with a plain loop over the bits.
 */
#include "dsp/kernels/vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

TEST(VectorKernelsTest, EnergyEdgeCases) {
  const float x[] = {3.0f, 4.0f};
  EXPECT_EQ(MORVIK_vector_energy_c(x, 2), 25.0f);
  EXPECT_EQ(MORVIK_vector_energy_neon(x, 2), 25.0f);
  EXPECT_EQ(MORVIK_vector_energy_c(x, 0), 0.0f);
  EXPECT_EQ(MORVIK_vector_energy_neon(x, 0), 0.0f);
  // A negative length must give 0 as well, and the input must not be read.
  EXPECT_EQ(MORVIK_vector_energy_neon(x, -3), 0.0f);
}

TEST(VectorKernelsTest, FirConvOneBin) {
  // X = 1 + 2j, H = 3 + 4j: product -5 + 10j added to Y.
  const float X[] = {1.0f, 2.0f};
  const float H[] = {3.0f, 4.0f};
  for (auto fn : {MORVIK_fir_conv_cpx_c, MORVIK_fir_conv_cpx_neon}) {
    float Y[] = {1.0f, 1.0f};
    fn(X, H, 1, 1, Y);
    // Complex values are stored as real, imaginary pairs: 1 - 5 = -4 and 1 + 10 = 11.
    EXPECT_EQ(Y[0], -4.0f);
    EXPECT_EQ(Y[1], 11.0f);
  }
}

TEST(VectorKernelsTest, MulConjOneBinUsesNextBlock) {
  // Two far blocks: block 0 must be ignored, block 1 = 1 + 2j; E = 3 + 4j.
  // conj(1 + 2j)(3 + 4j) = 11 - 2j, times g = mu × w = 0.5 × 2.
  const float X[] = {100.0f, 100.0f, 1.0f, 2.0f};
  const float E[] = {3.0f, 4.0f};
  const float w[] = {2.0f};
  const float mu[] = {0.5f};
  for (auto fn : {MORVIK_mul_conj_c, MORVIK_mul_conj_neon}) {
    float G[] = {1.0f, 1.0f};
    fn(X, E, G, w, mu, 1, 1);
    // The gain is 0.5 × 2 = 1, so 11 - 2j is added unscaled to 1 + 1j, giving 12 - 1j.
    EXPECT_EQ(G[0], 12.0f);
    EXPECT_EQ(G[1], -1.0f);
  }
}

// The four-lane forms against the portable ones on odd sizes (tail paths).
class VectorKernelsAgreeTest : public ::testing::TestWithParam<int> {};

TEST_P(VectorKernelsAgreeTest, LaneFormsMatchPortable) {
  const int n = GetParam();
  const int P = 3;
  std::mt19937 rng(1234 + n);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  auto fill = [&](std::vector<float>& v) {
    for (float& f : v) f = dist(rng);
  };
  // X has one block more than H because the conjugate multiply reads blocks 1 to P, while the
  // convolution reads P blocks from the start.
  std::vector<float> x(n), X((P + 1) * 2 * n), H(P * 2 * n), E(2 * n), w(n), mu(P);
  fill(x);
  fill(X);
  fill(H);
  fill(E);
  fill(w);
  fill(mu);

  const float ec = MORVIK_vector_energy_c(x.data(), n);
  const float en = MORVIK_vector_energy_neon(x.data(), n);
  // The energy needs a tolerance because four partial sums round differently from one running sum.
  EXPECT_NEAR(en, ec, 1e-5f * std::max(1.0f, ec));

  std::vector<float> yc(2 * n, 0.25f), yn(2 * n, 0.25f);
  MORVIK_fir_conv_cpx_c(X.data(), H.data(), P, n, yc.data());
  MORVIK_fir_conv_cpx_neon(X.data(), H.data(), P, n, yn.data());
  // Exact equality holds only while both forms do the same operations in the same order for each
  // bin. Fusing a multiply and an add in one of them would break it.
  EXPECT_EQ(yc, yn);

  std::vector<float> gc(P * 2 * n, -0.5f), gn(P * 2 * n, -0.5f);
  MORVIK_mul_conj_c(X.data(), E.data(), gc.data(), w.data(), mu.data(), P, n);
  MORVIK_mul_conj_neon(X.data(), E.data(), gn.data(), w.data(), mu.data(), P, n);
  EXPECT_EQ(gc, gn);
}

// Sizes 1 and 3 run the tail alone, 4 has no tail, and 7, 65 and 129 mix full groups of four with
// three or one leftover elements.
INSTANTIATE_TEST_SUITE_P(Sizes, VectorKernelsAgreeTest, ::testing::Values(1, 3, 4, 7, 65, 129));

}  // namespace

// The popcount kernels run the processor's popcnt instruction where it has
// one; every build counts the same bits as a plain bit loop.
TEST(PopcountKernels, CountTheBitsOfEveryWord) {
  auto bits = [](uint32_t x) {
    int32_t n = 0;
    for (; x != 0; x >>= 1) n += static_cast<int32_t>(x & 1);
    return n;
  };
  std::vector<uint32_t> words = {0u, 0xFFFFFFFFu, 0x80000001u, 0x55555555u, 0xAAAAAAAAu};
  uint32_t x = 12345u;
  // Five edge patterns and 95 generated words make 100. The unsigned arithmetic wraps, so the
  // sequence is the same on every platform.
  for (int i = 0; i < 95; ++i) words.push_back(x = x * 1664525u + 1013904223u);
  for (uint32_t near : {0u, 0xFFFFFFFFu, 0x0F0F0F0Fu}) {
    // No bit count is negative, so an entry left at -1 shows up as a failure.
    std::vector<int32_t> got(words.size(), -1);
    MORVIK_ulma_xor_popcnt_each(near, words.data(), static_cast<int32_t>(words.size()), got.data());
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(got[i], bits(near ^ words[i])) << i;
  }
  const int32_t S = static_cast<int32_t>(words.size()) - 30;
  // With 100 words and a pattern of 30, S is 70. The kernel writes the distances for offsets 0 to
  // 70 inclusive, so the array needs S + 1 entries.
  std::vector<int32_t> d(static_cast<size_t>(S) + 1);
  MORVIK_ulma_vector_xor_popcnt_neon(words.data(), words.data(), S, 30, d.data());
  for (int32_t s = 0; s <= S; ++s) {
    int32_t want = 0;
    for (int32_t j = 0; j < 30; ++j) want += bits(words[j] ^ words[s + j]);
    EXPECT_EQ(d[s], want) << s;
  }
}
