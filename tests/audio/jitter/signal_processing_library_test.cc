// Fixed-point primitives against hand-computed values from their formulas.
#include "audio/jitter/signal_processing_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace zvmorvik {
namespace {

// A zero divisor yields the largest value of the return type, and the numerator's sign plays no
// part: -12345 / 0 gives the positive maximum just as 12345 / 0 does. Callers that care about the
// sign must test the divisor themselves.
TEST(SplArithmetic, DivisionByZeroSaturates) {
  EXPECT_EQ(WebRtcSpl_DivW32W16(12345, 0), 2147483647);
  EXPECT_EQ(WebRtcSpl_DivW32W16(-12345, 0), 2147483647);
  EXPECT_EQ(WebRtcSpl_DivW32W16ResW16(12345, 0), 32767);
  EXPECT_EQ(WebRtcSpl_DivU32U16(12345u, 0), 4294967295u);
}

// Truncation means -7 / 2 is -3, where an arithmetic shift would give -4. The unsigned numerator
// 4000000000 lies above INT32_MAX, so it would turn negative if the division went through a signed
// 32-bit value.
TEST(SplArithmetic, DivisionTruncatesTowardZero) {
  EXPECT_EQ(WebRtcSpl_DivW32W16(-7, 2), -3);
  EXPECT_EQ(WebRtcSpl_DivW32W16(7, -2), -3);
  EXPECT_EQ(WebRtcSpl_DivW32W16ResW16(100000, 4), static_cast<int16_t>(25000));
  EXPECT_EQ(WebRtcSpl_DivU32U16(4000000000u, 3), 1333333333u);
  // The one quotient that does not fit saturates instead of trapping.
  EXPECT_EQ(WebRtcSpl_DivW32W16(INT32_MIN, -1), 2147483647);
}

TEST(SplArithmetic, DivResultInQ31) {
  EXPECT_EQ(WebRtcSpl_DivResultInQ31(0, 5), 0);
  EXPECT_EQ(WebRtcSpl_DivResultInQ31(1, 2), 1 << 30);
  EXPECT_EQ(WebRtcSpl_DivResultInQ31(-1, 4), -(1 << 29));
  EXPECT_EQ(WebRtcSpl_DivResultInQ31(3, -4), -(3 << 29));
}

TEST(SplArithmetic, DivW32HiLowApproximatesQ31Quotient) {
  // den = 0.75 in Q31 split into hi/low; num = 0.375 in Q31 -> 0.5 in Q31.
  const int32_t den = 1610612736;
  // The high half is 1610612736 >> 16 = 24576. Multiplying it back by 65536 leaves a remainder
  // below 65536, which is halved so that it fits the 15 value bits of an int16_t. Here the
  // remainder is 0, so low is 0 as well.
  const int16_t hi = static_cast<int16_t>(den >> 16);
  const int16_t low = static_cast<int16_t>((den - hi * 65536) >> 1);
  const int32_t q = WebRtcSpl_DivW32HiLow(805306368, hi, low);
  // The quotient is refined from an approximation, so a small error is allowed: 64 in Q31 is about
  // 3e-8.
  EXPECT_NEAR(q, 1 << 30, 64);
  // A normalised den_hi of exactly 16384 (0.5) must not overflow the first
  // approximation: 0.25 / 0.5 = 0.5.
  EXPECT_NEAR(WebRtcSpl_DivW32HiLow(1 << 29, 16384, 0), 1 << 30, 1 << 12);
}

// The last two cases sit on either side of the final step: 46340^2 is 2147395600, so 2147395599
// still gives 46339, while INT32_MAX gives 46340. Rounding to nearest would fail at 15, whose root
// 3.87 must come out as 3.
TEST(SplArithmetic, SqrtFloor) {
  struct Case {
    int32_t in;
    int32_t out;
  } cases[] = {{0, 0}, {1, 1}, {15, 3}, {16, 4}, {17, 4}, {1000000, 1000}, {2147395599, 46339}, {2147483647, 46340}};
  for (const auto& c : cases) EXPECT_EQ(WebRtcSpl_SqrtFloor(c.in), c.out) << c.in;
}

// The norm is how far a value can be shifted left before its sign bit would change. 1 can move 30
// places to 0x40000000 and -1 can move 31 places to INT32_MIN. 40000 << 15 is 1310720000, which
// fits, and one more shift would overflow. Zero has no such limit and is defined as 0.
TEST(SplArithmetic, NormAndScaling) {
  EXPECT_EQ(WebRtcSpl_NormW32(0), 0);
  EXPECT_EQ(WebRtcSpl_NormW32(1), 30);
  EXPECT_EQ(WebRtcSpl_NormW32(-1), 31);
  EXPECT_EQ(WebRtcSpl_NormW32(0x40000000), 0);
  EXPECT_EQ(WebRtcSpl_NormW32(INT32_MIN), 0);
  EXPECT_EQ(WebRtcSpl_NormW32(40000), 15);
  // The largest square is 200^2 = 40000 with norm 15, and a count of 2 needs only 2 bits. The
  // headroom already covers the sum, so the result is 0 and not a negative shift.
  const int16_t quiet[] = {100, -200};
  EXPECT_EQ(WebRtcSpl_GetScalingSquare(quiet, 2, 2), 0);
  // 32767^2 has 30 bits (norm 1); 1000 needs 10 bits: 10 - 1 = 9 shifts.
  const int16_t loud[] = {5, 32767};
  EXPECT_EQ(WebRtcSpl_GetScalingSquare(loud, 2, 1000), 9);
  // Zero is a case of its own: its norm is 0, so the bits-minus-norm rule would ask for 10 shifts
  // on a signal that cannot overflow.
  const int16_t zeros[4] = {};
  EXPECT_EQ(WebRtcSpl_GetScalingSquare(zeros, 4, 1000), 0);
}

TEST(SplArithmetic, EnergyDotProductAndCorrelation) {
  const int16_t v[] = {3, 4};
  // Starting from -1 shows that the scale is really written, since the expected value is 0.
  int scale = -1;
  EXPECT_EQ(WebRtcSpl_Energy(v, 2, &scale), 25);
  EXPECT_EQ(scale, 0);
  const int16_t a[] = {3, -5};
  const int16_t b[] = {7, 11};
  // Each product is shifted before summing: (21 >> 1) + (-55 >> 1) = 10 - 28.
  EXPECT_EQ(WebRtcSpl_DotProductWithScale(a, b, 2, 1), -18);
  // 64-bit accumulation of 4 x 32767^2 wraps to 32 bits only at the end.
  const int16_t big[] = {32767, 32767, 32767, 32767};
  // The expected value is -262140. A caller that needs the true sum has to pass a large enough
  // scaling shift.
  EXPECT_EQ(WebRtcSpl_DotProductWithScale(big, big, 4, 0), static_cast<int32_t>(4294705156LL - 4294967296LL));

  const int16_t s1[] = {1, 2};
  const int16_t s2[] = {1, 2, 3, 4};
  int32_t out[3];
  // Each output slides the two-sample window of s2 by one step: 1*1 + 2*2 = 5, 1*2 + 2*3 = 8, 1*3
  // + 2*4 = 11. The third window ends at s2[3], so s2 needs the window length plus two more
  // samples.
  WebRtcSpl_CrossCorrelationC(out, s1, s2, 2, 3, 0, 1);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 8);
  EXPECT_EQ(out[2], 11);
  // With step -1 the start pointer belongs to the highest window and the same three sums come out
  // in reverse order.
  WebRtcSpl_CrossCorrelationC(out, s1, s2 + 2, 2, 3, 0, -1);
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[1], 8);
  EXPECT_EQ(out[2], 5);
}

TEST(SplVector, ExtremaSaturateAndKeepEarliestIndex) {
  // 32768 has no int16_t representation, so the magnitude is limited to 32767. The 32-bit variant
  // does the same for INT32_MIN.
  const int16_t min16[] = {-32768};
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16C(min16, 1), 32767);
  const int32_t min32[] = {7, INT32_MIN};
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW32C(min32, 2), 2147483647);
  // The value 9 in magnitude occurs at indexes 1, 2 and 4, and -9 at 1 and 4. A search that
  // replaced its best on equality would report 4 for both the minimum and the absolute maximum.
  const int16_t v[] = {3, -9, 9, 1, -9};
  EXPECT_EQ(WebRtcSpl_MaxValueW16C(v, 5), 9);
  EXPECT_EQ(WebRtcSpl_MinValueW16C(v, 5), -9);
  EXPECT_EQ(WebRtcSpl_MaxIndexW16(v, 5), 2u);
  EXPECT_EQ(WebRtcSpl_MinIndexW16(v, 5), 1u);
  EXPECT_EQ(WebRtcSpl_MaxAbsIndexW16(v, 5), 1u);
  const int32_t w[] = {-4, 8, 8, -20};
  EXPECT_EQ(WebRtcSpl_MaxValueW32C(w, 4), 8);
  EXPECT_EQ(WebRtcSpl_MinValueW32C(w, 4), -20);
  EXPECT_EQ(WebRtcSpl_MaxIndexW32(w, 4), 1u);
  EXPECT_EQ(WebRtcSpl_MinIndexW32(w, 4), 3u);
  // An empty range gives index 0 rather than reading outside it.
  EXPECT_EQ(WebRtcSpl_MaxIndexW16(v, 0), 0u);
  // The maximum magnitude of no samples is 0, so callers can treat an empty block like silence.
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16C(v, 0), 0);
}

// The names without the C suffix are function pointers that callers go through. This pins each one
// to its portable function, so adding a platform-specific version means changing these
// expectations too.
TEST(SplVector, FunctionTableHoldsPortableImplementations) {
  WebRtcSpl_Init();
  WebRtcSpl_Init();  // a second call changes nothing
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16, &WebRtcSpl_MaxAbsValueW16C);
  EXPECT_EQ(WebRtcSpl_CrossCorrelation, &WebRtcSpl_CrossCorrelationC);
  EXPECT_EQ(WebRtcSpl_DownsampleFast, &WebRtcSpl_DownsampleFastC);
  EXPECT_EQ(WebRtcSpl_ScaleAndAddVectorsWithRound, &WebRtcSpl_ScaleAndAddVectorsWithRoundC);
}

// Detectors are created on several threads (each init runs WebRtcSpl_Init)
// while others call through the table: the table must never be written
// while it is read (run under ThreadSanitizer).
TEST(SplVector, TableIsSafeToReadWhileOtherThreadsInitialise) {
  // The threads spin on this flag so that they start together and their Init calls overlap with
  // the reads. Without it the first thread could finish before the last one is created.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is copied because the loop variable changes while the thread runs. The flag can be
    // taken by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&go, t] {
      while (!go.load()) std::this_thread::yield();
      // The last sample is at most 3, so the largest magnitude is 3 in every thread and one
      // expectation serves them all.
      const int16_t v[4] = {1, -3, 2, static_cast<int16_t>(t)};
      for (int i = 0; i < 2000; ++i) {
        WebRtcSpl_Init();
        EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(v, 4), 3);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
}

TEST(SplVector, ShiftsScalesAndAffine) {
  const int32_t in32[] = {1 << 30, -(1 << 30), 10000, -3};
  int16_t out[4];
  // A positive shift moves right and a negative one moves left, with saturation on the way to 16
  // bits. With shift 0 the value 1 << 30 is simply limited to 32767.
  WebRtcSpl_VectorBitShiftW32ToW16(out, 4, in32, 0);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], 10000);
  WebRtcSpl_VectorBitShiftW32ToW16(out + 2, 2, in32 + 2, -2);  // 40000 saturates, -12 stays
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[3], -12);
  const int16_t in16[] = {-5, 6};
  WebRtcSpl_VectorBitShiftW16(out, 2, in16, 1);
  EXPECT_EQ(out[0], -3);  // arithmetic shift rounds toward minus infinity
  EXPECT_EQ(out[1], 3);
  WebRtcSpl_VectorBitShiftW16(out, 2, in16, -2);
  EXPECT_EQ(out[0], -20);
  EXPECT_EQ(out[1], 24);

  const int16_t x[] = {20000, -20000};
  WebRtcSpl_ScaleVectorWithSat(x, out, 3, 2, 1);  // 30000 and -30000
  EXPECT_EQ(out[0], 30000);
  WebRtcSpl_ScaleVectorWithSat(x, out, 4, 2, 1);  // 40000 saturates
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  // Without saturation 20000 * 4 >> 1 = 40000 wraps to -25536, so this variant suits only gains
  // known to keep the result in range.
  WebRtcSpl_ScaleVector(x, out, 4, 2, 1);  // truncated to 16 bits
  EXPECT_EQ(out[0], static_cast<int16_t>(40000));

  const int16_t a[] = {3, 100};
  const int16_t b[] = {1, -100};
  // The 2 added before the shift is half of 1 << 2 and gives rounding to nearest.
  EXPECT_EQ(WebRtcSpl_ScaleAndAddVectorsWithRoundC(a, 3, b, 1, 2, out, 2), 0);
  EXPECT_EQ(out[0], 3);     // (9 + 1 + 2) >> 2
  EXPECT_EQ(out[1], 50);    // (300 - 100 + 2) >> 2
  // The three refusals are a negative shift, a zero length and a null input. Each reports -1,
  // where success reports 0.
  EXPECT_EQ(WebRtcSpl_ScaleAndAddVectorsWithRoundC(a, 3, b, 1, -1, out, 2), -1);
  EXPECT_EQ(WebRtcSpl_ScaleAndAddVectorsWithRoundC(a, 3, b, 1, 2, out, 0), -1);
  EXPECT_EQ(WebRtcSpl_ScaleAndAddVectorsWithRoundC(nullptr, 3, b, 1, 2, out, 2), -1);

  // In Q14 the gain 16384 is 1.0 and 8192 is the rounding half, so 3 gives (49152 + 8192) >> 14 =
  // 3.
  WebRtcSpl_AffineTransformVector(out, a, 16384, 8192, 14, 2);  // (x * 1.0 + 0.5) >> 14
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 100);
  int16_t acc[] = {10, 10};
  // The gain is 0.5 in Q14 and no rounding term is passed, so 3 contributes 24576 >> 14 = 1 and
  // the accumulator goes from 10 to 11.
  WebRtcSpl_AddAffineVectorToVector(acc, a, 8192, 0, 14, 2);  // += x / 2
  EXPECT_EQ(acc[0], 11);
  EXPECT_EQ(acc[1], 60);
  const int16_t win[] = {1, 2, 3};
  const int16_t ones[] = {10, 10, 10};
  // The window pointer must address the last element, because it is read backwards while the input
  // is read forwards: 10 * 3, then 10 * 2.
  WebRtcSpl_ReverseOrderMultArrayElements(out, ones, win + 2, 2, 0);
  EXPECT_EQ(out[0], 30);
  EXPECT_EQ(out[1], 20);
  WebRtcSpl_AddVectorsAndShift(out, a, b, 2, 1);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 0);
  int16_t rev[3] = {};
  // The destination pointer also names the last element, and writing runs downward from it.
  // Passing rev itself would write before the array.
  WebRtcSpl_MemCpyReversedOrder(rev + 2, win, 3);
  EXPECT_EQ(rev[0], 3);
  EXPECT_EQ(rev[2], 1);
  int16_t tail[2];
  WebRtcSpl_CopyFromEndW16(win, 3, 2, tail);
  EXPECT_EQ(tail[0], 2);
  EXPECT_EQ(tail[1], 3);
}

TEST(SplFilter, MovingAverageQ12WithoutHistory) {
  const int16_t in[] = {100, 200, 300};
  const int16_t b[] = {4096, 2048};
  int16_t out[3];
  WebRtcSpl_FilterMAFastQ12(in, out, b, 2, 3);
  // The filter treats samples before the start as absent, so a caller that filters block by block
  // must deal with the join itself.
  EXPECT_EQ(out[0], 100);  // (409600 + 2048) >> 12, no term before in[0]
  EXPECT_EQ(out[1], 250);  // (819200 + 204800 + 2048) >> 12
  EXPECT_EQ(out[2], 400);
  const int16_t loud[] = {32767, 32767};
  const int16_t two[] = {4096, 4096};
  WebRtcSpl_FilterMAFastQ12(loud, out, two, 2, 2);
  // Two products of 32767 * 4096 add up to 268427264. The limit is the largest sum that still
  // shifts to 32767 once 2048 is added: 134217727 >> 12 = 32767.
  EXPECT_EQ(out[1], 32767);  // sum limited to 134215679
  const int16_t neg[] = {-32768, -32768};
  WebRtcSpl_FilterMAFastQ12(neg, out, two, 2, 2);
  EXPECT_EQ(out[1], -32768);
}

TEST(SplFilter, AutoRegressiveQ12StartsFromZeroHistory) {
  int16_t data[] = {1000, 0, 0, 0};
  // Coefficients are Q12 and the feedback terms are subtracted, which is why -2048 acts as +0.5.
  // Working in place is fine because each output replaces an input that has already been used.
  const int16_t a[] = {4096, -2048};  // y[n] = x[n] + 0.5 y[n-1]
  WebRtcSpl_FilterARFastQ12(data, data, a, 2, 4);  // in place
  EXPECT_EQ(data[0], 1000);
  EXPECT_EQ(data[1], 500);
  EXPECT_EQ(data[2], 250);
  EXPECT_EQ(data[3], 125);
}

TEST(SplFilter, DownsampleFast) {
  int16_t in[10];
  for (int i = 0; i < 10; ++i) in[i] = static_cast<int16_t>(i + 1);
  const int16_t unit[] = {4096};
  int16_t out[6] = {-1, -1, -1, -1, -1, -1};
  // Output i reads in[1 + 2 * i], so the fifth reads in[9], the last sample available.
  EXPECT_EQ(WebRtcSpl_DownsampleFastC(in, 10, out, 5, unit, 1, 2, 1), 0);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[4], 10);
  // Six outputs would need in[11]: refused, nothing written.
  int16_t untouched[6] = {-7, -7, -7, -7, -7, -7};
  EXPECT_EQ(WebRtcSpl_DownsampleFastC(in, 10, untouched, 6, unit, 1, 2, 1), -1);
  for (int16_t v : untouched) EXPECT_EQ(v, -7);
  // Zero outputs and zero taps are refused in the same way as a range that is too long.
  EXPECT_EQ(WebRtcSpl_DownsampleFastC(in, 10, out, 0, unit, 1, 2, 1), -1);
  EXPECT_EQ(WebRtcSpl_DownsampleFastC(in, 10, out, 2, unit, 0, 2, 1), -1);
  // Two taps at delay 0: the term before in[0] is left out.
  const int16_t half[] = {2048, 2048};
  EXPECT_EQ(WebRtcSpl_DownsampleFastC(in, 10, out, 3, half, 2, 2, 0), 0);
  EXPECT_EQ(out[0], 1);  // (2048 * 1 + 2048) >> 12
  EXPECT_EQ(out[1], 3);  // (2048 * (3 + 2) + 2048) >> 12
  // Saturation to 16 bits.
  const int16_t loud[] = {32767, 32767};
  // The gain is 2.0 in Q12, so 32767 would become 65534.
  const int16_t gain2[] = {8192};
  EXPECT_EQ(WebRtcSpl_DownsampleFastC(loud, 2, out, 1, gain2, 1, 1, 0), 0);
  EXPECT_EQ(out[0], 32767);
}

// An order-2 call takes three correlations and fills three Q12 coefficients and two Q15 reflection
// coefficients. The first is -500 / 1000 = -0.5, hence -16384 and -2048. The second step has 250 -
// 0.5 * 500 = 0 left to predict, so its terms vanish. The result 1 means a stable filter, 0 an
// unstable one.
TEST(SplFilter, LevinsonDurbinOfFirstOrderProcess) {
  // Auto-correlation of an AR(1) process with coefficient 0.5.
  const int32_t r[] = {1000, 500, 250};
  int16_t a[3];
  int16_t k[2];
  EXPECT_EQ(WebRtcSpl_LevinsonDurbin(r, a, k, 2), 1);
  EXPECT_EQ(a[0], 4096);
  EXPECT_NEAR(a[1], -2048, 1);
  EXPECT_NEAR(a[2], 0, 1);
  EXPECT_NEAR(k[0], -16384, 2);
  EXPECT_NEAR(k[1], 0, 2);
}

TEST(SplFilter, LevinsonDurbinStability) {
  // A reflection coefficient of magnitude ~1 in the first place is not tested.
  const int32_t first_only[] = {1000, 999};
  int16_t a[3];
  int16_t k[2];
  EXPECT_EQ(WebRtcSpl_LevinsonDurbin(first_only, a, k, 1), 1);
  // r1 = 0.999, r2 = 0: k2 = (0 - 0.998) / 0.002, far beyond 32750 in Q15.
  const int32_t unstable[] = {1000, 999, 0};
  EXPECT_EQ(WebRtcSpl_LevinsonDurbin(unstable, a, k, 2), 0);
}

// Fractional stages: a constant input yields 16384 plus the row sums.
TEST(SplResample, FractionalStagesOnConstantInput) {
  std::vector<int32_t> in(64, 1000);
  std::vector<int32_t> out(64, 0);
  // The count is in blocks, three samples in and two out for this ratio. The output is Q15, where
  // a row sum of 32768 would be unity, so 32883 is a gain of about 1.0035.
  WebRtcSpl_Resample48khzTo32khz(in.data(), out.data(), 4);
  EXPECT_EQ(out[0], 16384 + 1000 * 32883);
  EXPECT_EQ(out[1], 16384 + 1000 * 32883);
  WebRtcSpl_Resample32khzTo24khz(in.data(), out.data(), 4);
  EXPECT_EQ(out[0], 16384 + 1000 * 32838);
  EXPECT_EQ(out[1], 16384 + 1000 * 32842);
  EXPECT_EQ(out[2], 16384 + 1000 * 32838);
  // Two blocks give 16 outputs. Each row of this stage sums to exactly 32768, so the constant
  // passes unchanged.
  WebRtcSpl_Resample44khzTo32khz(in.data(), out.data(), 2);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], (1000 << 15) + 16384) << i;
}

TEST(SplResample, FortyFourToThirtyTwoPicksSampleThreeForOutputZero) {
  std::vector<int32_t> in(40);
  for (int i = 0; i < 40; ++i) in[i] = i;
  int32_t out[8];
  WebRtcSpl_Resample44khzTo32khz(in.data(), out, 1);
  EXPECT_EQ(out[0], (3 << 15) + 16384);
  // Linear input: each output sits about 3 + 11k/8 samples in (the phases
  // carry up to half a sample of filter delay) and the outputs keep order.
  for (int k = 1; k < 8; ++k) {
    EXPECT_NEAR(out[k] / 32768.0, 3 + 11.0 * k / 8, 0.6) << k;
    EXPECT_GT(out[k], out[k - 1]) << k;
  }
}

// The first samples are skipped because the filters start from cleared state and need time to
// settle. The sampled peak can miss the true crest: at 16 samples per cycle by up to 1 - cos(pi /
// 16), about 2 percent, which the tolerances of the callers have to cover.
double ToneAmplitude(const std::vector<int16_t>& x, size_t skip) {
  double peak = 0;
  for (size_t i = skip; i < x.size(); ++i) peak = std::max(peak, std::abs(static_cast<double>(x[i])));
  return peak;
}

std::vector<int16_t> Tone(int fs, double hz, double amplitude, size_t n) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / fs)));
  }
  return x;
}

TEST(SplResample, FortyEightToSixteenPassesSpeechBandAndRejectsAliases) {
  // 12000 Hz lies above the 8000 Hz that the output rate can carry, and without filtering it would
  // fold down to 4000 Hz at full level.
  for (const auto& [hz, expect_pass] : {std::pair{1000.0, true}, std::pair{12000.0, false}}) {
    WebRtcSpl_State48khzTo16khz state;
    WebRtcSpl_ResetResample48khzTo16khz(&state);
    int32_t scratch[kWebRtcSplResample48khzTo16khzScratch];
    const auto in = Tone(48000, hz, 10000, 4800);
    std::vector<int16_t> out(1600);
    // Each call takes 10 ms, 480 samples in and 160 out. The state carries the filter history
    // across calls, so it is reset once per tone and not per block.
    for (int b = 0; b < 10; ++b) WebRtcSpl_Resample48khzTo16khz(&in[b * 480], &out[b * 160], &state, scratch);
    const double amp = ToneAmplitude(out, 320);
    if (expect_pass) {
      EXPECT_NEAR(amp, 10000, 300) << hz;
    } else {
      EXPECT_LT(amp, 1000) << hz;
    }
  }
}

TEST(SplResample, TenMillisecondChainsKeepLevelAndAreRepeatable) {
  // 500 Hz passes every chain at (close to) unit gain.
  const auto in48 = Tone(48000, 500, 8000, 4800);
  const auto in16 = Tone(16000, 500, 8000, 1600);
  const auto in8 = Tone(8000, 500, 8000, 800);
  int32_t scratch[kWebRtcSplResample48khzTo16khzScratch];

  std::vector<int16_t> to8(800), to8_again(800);
  // Both runs begin with a freshly reset state but the second finds the scratch buffer full of old
  // data. Equal outputs show that results depend on the input and the state alone.
  for (auto* out : {&to8, &to8_again}) {
    WebRtcSpl_State48khzTo8khz s;
    WebRtcSpl_ResetResample48khzTo8khz(&s);
    for (int b = 0; b < 10; ++b) WebRtcSpl_Resample48khzTo8khz(&in48[b * 480], &(*out)[b * 80], &s, scratch);
  }
  EXPECT_EQ(to8, to8_again);
  EXPECT_NEAR(ToneAmplitude(to8, 160), 8000, 250);

  std::vector<int16_t> from16(4800);
  WebRtcSpl_State16khzTo48khz s16;
  WebRtcSpl_ResetResample16khzTo48khz(&s16);
  for (int b = 0; b < 10; ++b) WebRtcSpl_Resample16khzTo48khz(&in16[b * 160], &from16[b * 480], &s16, scratch);
  EXPECT_NEAR(ToneAmplitude(from16, 960), 8000, 250);

  std::vector<int16_t> from8(4800);
  WebRtcSpl_State8khzTo48khz s8;
  WebRtcSpl_ResetResample8khzTo48khz(&s8);
  for (int b = 0; b < 10; ++b) WebRtcSpl_Resample8khzTo48khz(&in8[b * 80], &from8[b * 480], &s8, scratch);
  EXPECT_NEAR(ToneAmplitude(from8, 960), 8000, 250);
}

// Only the final outputs are checked, since each filter starts from zero state and approaches the
// constant gradually.
TEST(SplResample, HalfBandStagesHaveUnitGainAtDc) {
  const std::vector<int16_t> dc(400, 1000);
  int32_t state[16] = {};
  std::vector<int32_t> q15(200);
  WebRtcSpl_DownBy2ShortToInt(dc.data(), 400, q15.data(), state);
  // This stage delivers Q15, and the next one takes that format and returns plain 16-bit samples.
  // The low-pass and upsampling stages below keep the input's scale, so they are compared without
  // dividing.
  EXPECT_NEAR(q15.back() / 32768.0, 1000, 4);
  int32_t state2[8] = {};
  std::vector<int16_t> back(100);
  WebRtcSpl_DownBy2IntToShort(q15.data(), 200, back.data(), state2);
  EXPECT_NEAR(back.back(), 1000, 4);
  int32_t state3[16] = {};
  std::vector<int32_t> lp(400);
  WebRtcSpl_LPBy2ShortToInt(dc.data(), 400, lp.data(), state3);
  EXPECT_NEAR(lp.back(), 1000, 4);
  // The last two outputs cover one even and one odd index, so a gain error in just one of the two
  // phases shows up.
  EXPECT_NEAR(lp[lp.size() - 2], 1000, 4);
  int32_t state4[8] = {};
  std::vector<int32_t> up(800);
  WebRtcSpl_UpBy2ShortToInt(dc.data(), 400, up.data(), state4);
  EXPECT_NEAR(up.back(), 1000, 4);
  EXPECT_NEAR(up[up.size() - 2], 1000, 4);
}

}  // namespace
}  // namespace zvmorvik
