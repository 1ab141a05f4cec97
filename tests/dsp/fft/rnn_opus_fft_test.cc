// The small mixed-radix complex FFT: its stage factors, its digit-reversal
// table and both directions against a double-precision DFT.
#include "dsp/fft/rnn_opus_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fft_reference.h"

namespace {

using kivo::test::CplxD;

// Flattens the plan into (radix, length left) pairs and stops after the pair whose length left is
// 1, because the slots past it belong to no stage. For n = 8 it returns 2, 4, 4, 1.
std::vector<int> Factors(const rnn_kiss_fft_state* st) {
  std::vector<int> out;
  for (int s = 0; s < RNN_KISS_FFT_MAXFACTORS; ++s) {
    out.push_back(st->factors[2 * s]);
    out.push_back(st->factors[2 * s + 1]);
    if (st->factors[2 * s + 1] == 1) break;
  }
  return out;
}

TEST(RnnOpusFft, StageFactors) {
  struct {
    int n;
    std::vector<int> factors;  // (radix, length left) per stage
  } cases[] = {
      // 4·4·2 becomes 4·2·4 before the list is reversed.
      {160, {5, 32, 4, 8, 2, 4, 4, 1}},
      {320, {5, 64, 4, 16, 4, 4, 4, 1}},
      {640, {5, 128, 4, 32, 4, 8, 2, 4, 4, 1}},
      {960, {5, 192, 3, 64, 4, 16, 4, 4, 4, 1}},
      {8, {2, 4, 4, 1}},
      {6, {3, 2, 2, 1}},
  };
  for (const auto& c : cases) {
    rnn_kiss_fft_state* st = rnn_opus_fft_alloc_twiddles(c.n);
    ASSERT_NE(st, nullptr) << c.n;
    EXPECT_EQ(Factors(st), c.factors) << c.n;
    // The digit-reversal table is a permutation.
    std::vector<int16_t> table(st->bitrev, st->bitrev + c.n);
    std::sort(table.begin(), table.end());
    // Once sorted, a true permutation reads 0, 1, ..., n-1; a repeated or out-of-range index would
    // break the match at some i.
    for (int i = 0; i < c.n; ++i) ASSERT_EQ(table[i], i) << c.n;
    rnn_opus_fft_free(st);
  }
  // 7, 14 and 22 contain a prime other than 2, 3 and 5. 40000 = 2^6 · 5^4 factors well, so it must
  // be refused for its size: its indices would not fit in int16_t.
  for (int n : {7, 14, 22, 0, -4, 40000}) EXPECT_EQ(rnn_opus_fft_alloc_twiddles(n), nullptr) << n;
  rnn_opus_fft_free(nullptr);
}

TEST(RnnOpusFft, MatchesTheDftBothWays) {
  for (int n : {1, 2, 3, 4, 5, 6, 12, 15, 20, 30, 48, 100, 160, 320, 640, 960}) {
    rnn_kiss_fft_state* st = rnn_opus_fft_alloc_twiddles(n);
    ASSERT_NE(st, nullptr) << n;
    const std::vector<float> re = kivo::test::RandomFloats(n, 11 + n), im = kivo::test::RandomFloats(n, 99 + n);
    std::vector<rnn_kiss_fft_cpx> in(n), out(n), back(n);
    std::vector<CplxD> x(n);
    for (int i = 0; i < n; ++i) {
      in[i] = {re[i], im[i]};
      x[i] = CplxD(re[i], im[i]);
    }
    rnn_opus_fft_c(st, in.data(), out.data());
    const std::vector<CplxD> want = kivo::test::DirectDft(x, -1);
    double worst = 0;
    // DirectDft is unscaled, so its result is divided by n here to match the forward transform's
    // 1/N.
    for (int k = 0; k < n; ++k) worst = std::max(worst, std::abs(CplxD(out[k].r, out[k].i) - want[k] / double(n)));
    EXPECT_LT(worst, 2e-6) << n << ": forward carries 1/N";
    // The inverse takes the float output of the forward pass, so its bound is ten times looser to
    // cover the rounding of both passes.
    rnn_opus_ifft_c(st, out.data(), back.data());
    worst = 0;
    for (int i = 0; i < n; ++i) worst = std::max(worst, std::abs(CplxD(back[i].r, back[i].i) - x[i]));
    EXPECT_LT(worst, 2e-5) << n << ": the unscaled inverse undoes it";
    rnn_opus_fft_free(st);
  }
}

}  // namespace
