/*
 * Runs the block filters on short signals whose output can be worked out by hand or by a reference
 * recursion. A test fills a zeroed record with a kind, counts and coefficients, usually resets it,
 * then feeds it blocks; the record holds the history, so many tests split one signal over several
 * calls to show that nothing is lost at the joins. Refusals are detected by pre-filling the output
 * with a marker and checking that it survives. The 16-bit record, the float record, the bare IIR
 * kernels and the moving sum are covered in turn.
 */
#include "dsp/filter/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "dsp/filter/agc_highpass_tables.h"
#include "dsp/filter/filter_design.h"
#include "dsp/filter/shuzhi_filter.h"
#include "support/test_signals.h"

namespace {

// The record is large (about 40 KB): keep it off the test's stack.
std::unique_ptr<MORVIK_FilterState> NewFilter(int32_t kind, int32_t channels) {
  // The record starts out zeroed, so a test sets only the fields it uses, and those that skip the
  // reset still begin with silent history.
  auto f = std::make_unique<MORVIK_FilterState>();
  *f = MORVIK_FilterState{};
  f->kind = kind;
  f->channels = channels;
  return f;
}

// Starting at 1 by default keeps the first sample distinct from the zeros of an empty history.
std::vector<int16_t> Ramp(int32_t n, int32_t start = 1) {
  std::vector<int16_t> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + i);
  return v;
}

TEST(FilterRunTest, FirIdentityAndDelayAcrossBlocks) {
  struct Case {
    float taps[3];
    int32_t delay;
  };
  // The second case puts its only tap at index 2, so y[i] = x[i-2] and the output begins 0, 0, 1,
  // 2.
  for (const Case c : {Case{{1, 0, 0}, 0}, Case{{0, 0, 1}, 2}}) {
    auto f = NewFilter(MORVIK_FILTER_FIR, 1);
    std::copy(c.taps, c.taps + 3, f->b);
    f->b_count = 3;
    MORVIK_FilterReset_API(f.get());
    const std::vector<int16_t> input = Ramp(40);
    std::vector<int16_t> output;
    // With a delay of 2, output[10] must be input[8], which was passed in the previous call, so
    // the record has to keep the tail of each block.
    for (int32_t block = 0; block < 4; ++block) {
      int16_t out[10];
      MORVIK_FilterRun_API(f.get(), input.data() + block * 10, 10, out);
      output.insert(output.end(), out, out + 10);
    }
    for (int32_t i = 0; i < 40; ++i) {
      EXPECT_EQ(output[i], i >= c.delay ? input[i - c.delay] : 0) << "delay " << c.delay << " at " << i;
    }
  }
}

TEST(FilterRunTest, FirSaturatesAndNoTapsGivesZeros) {
  auto f = NewFilter(MORVIK_FILTER_FIR, 1);
  // A gain of 4 takes 20000 to 80000 and -20000 to -80000, both outside int16_t, so they must
  // clamp and not wrap; 100 becomes 400 and is untouched.
  f->b[0] = 4.0f;
  f->b_count = 1;
  const int16_t in[3] = {20000, -20000, 100};
  int16_t out[3];
  MORVIK_FilterRun_API(f.get(), in, 3, out);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], 400);
  // With no taps the run still writes its output, as zeros. That differs from a refused call,
  // which leaves the buffer alone.
  f->b_count = 0;
  MORVIK_FilterRun_API(f.get(), in, 3, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 0);
}

TEST(FilterRunTest, MovingAverageOfConstant) {
  auto f = NewFilter(MORVIK_FILTER_MOVING_AVERAGE, 1);
  // For this kind b_count is the window length and no coefficients are needed. The sum is divided
  // by 4 from the start, giving 25, 50, 75 while the window fills, and the fourth sample falls in
  // the second call.
  f->b_count = 4;
  MORVIK_FilterReset_API(f.get());
  const std::vector<int16_t> in(3, 100);
  std::vector<int16_t> got;
  for (int32_t call = 0; call < 2; ++call) {  // position carries across calls
    int16_t out[3];
    MORVIK_FilterRun_API(f.get(), in.data(), 3, out);
    got.insert(got.end(), out, out + 3);
  }
  EXPECT_EQ(got, (std::vector<int16_t>{25, 50, 75, 100, 100, 100}));
}

TEST(FilterRunTest, DirectIirMatchesRecursion) {
  // y[i] = x[i] + 0.5 y[i-1], over blocks of equal length.
  auto f = NewFilter(MORVIK_FILTER_IIR, 1);
  f->b[0] = 1.0f;
  f->a[0] = 1.0f;
  // Feedback terms are subtracted, so -0.5 adds half of the previous output: 100, then 101 + 50 =
  // 151.
  f->a[1] = -0.5f;
  f->b_count = 1;
  f->a_count = 2;
  MORVIK_FilterReset_API(f.get());
  const std::vector<int16_t> in = Ramp(32, 100);
  double y = 0.0;
  for (int32_t block = 0; block < 4; ++block) {
    int16_t out[8];
    MORVIK_FilterRun_API(f.get(), in.data() + block * 8, 8, out);
    for (int32_t i = 0; i < 8; ++i) {
      y = in[block * 8 + i] + 0.5 * y;
      // The reference stays in double and is never rounded, while the filter writes integers,
      // hence the tolerance of one step.
      EXPECT_NEAR(out[i], y, 1.0) << block * 8 + i;
    }
  }
}

TEST(FilterRunTest, AgcHighPassTableFoldsToThreeSections) {
  auto f = NewFilter(0, 1);
  // The record starts with kind 0, and this call has to set the kind, counts and coefficients.
  // Order 6 folds into three sections of order 2, while b_count keeps the unfolded count, 6 + 1 =
  // 7.
  MORVIK_FilterCalcu_API_FromMatlabTable(f.get(), MORVIK_NUM16, MORVIK_DEN16, 6, 1);
  EXPECT_EQ(f->kind, MORVIK_FILTER_SOS);
  EXPECT_EQ(f->section_count, 3);
  EXPECT_EQ(f->section_order, 2);
  EXPECT_EQ(f->b_count, 7);
  // Each numerator is g·(1, -2, 1) = g·(1 - z^-1)², a double zero at DC, so the section gain g
  // fixes all three values.
  const float gains[3] = {0.929995f, 0.846459f, 0.804726f};
  for (int32_t s = 0; s < 3; ++s) {
    EXPECT_FLOAT_EQ(f->b[3 * s], gains[s]);
    EXPECT_FLOAT_EQ(f->b[3 * s + 1], -2.0f * gains[s]);
    EXPECT_FLOAT_EQ(f->b[3 * s + 2], gains[s]);
    EXPECT_FLOAT_EQ(f->a[3 * s], 1.0f);
  }
  EXPECT_FLOAT_EQ(f->a[1], -1.833933f);
  // Index 8 is 3·2 + 2, the last feedback coefficient of the third section.
  EXPECT_FLOAT_EQ(f->a[8], 0.631999f);
  MORVIK_FilterReset_API(f.get());
  const std::vector<int16_t> dc(320, 10000);
  int16_t out[320];
  // Ten frames give the start-up transient 3,200 samples to die out; after that a constant input
  // must round to exactly 0.
  for (int32_t frame = 0; frame < 10; ++frame) MORVIK_FilterRun_API(f.get(), dc.data(), 320, out);
  EXPECT_EQ(out[319], 0);
  // A tone well above the corner passes almost unchanged.
  MORVIK_FilterReset_API(f.get());
  std::vector<int16_t> tone(320);
  double in_energy = 0;
  double out_energy = 0;
  for (int32_t frame = 0; frame < 5; ++frame) {
    for (int32_t i = 0; i < 320; ++i) {
      // The phase counts samples over all frames, so the 2 kHz tone runs on without a jump at
      // frame edges.
      tone[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 2000.0 * (frame * 320 + i) / 16000.0));
    }
    MORVIK_FilterRun_API(f.get(), tone.data(), 320, out);
    // Only the fifth frame is measured, which keeps the start-up transient out of the energy
    // ratio.
    if (frame == 4) {
      for (int32_t i = 0; i < 320; ++i) {
        in_energy += static_cast<double>(tone[i]) * tone[i];
        out_energy += static_cast<double>(out[i]) * out[i];
      }
    }
  }
  EXPECT_NEAR(10 * std::log10(out_energy / in_energy), 0.0, 0.05);
}

TEST(FilterRunTest, EveryHighPassTableIsUnityAtNyquistAndZeroAtDc) {
  const float* tables[][2] = {{MORVIK_NUM8, MORVIK_DEN8},   {MORVIK_NUM16, MORVIK_DEN16},
                              {MORVIK_NUM24, MORVIK_DEN24}, {MORVIK_NUM32, MORVIK_DEN32},
                              {MORVIK_NUM441, MORVIK_DEN441}, {MORVIK_NUM48, MORVIK_DEN48}};
  for (auto& t : tables) {
    float b[9];
    float a[9];
    MORVIK_SecOrSecMatlab(b, a, t[0], t[1], 3);
    // Each section is checked by itself, because a gain error in one could be cancelled by another
    // in the cascade.
    for (int32_t s = 0; s < 3; ++s) {
      EXPECT_LT(MORVIK_Aejw_dB(b + 3 * s, a + 3 * s, 2, 2, 0.0f), -100.0f);
      EXPECT_NEAR(MORVIK_Aejw_dB(b + 3 * s, a + 3 * s, 2, 2, 0.5f), 0.0f, 0.01f);
    }
  }
}

TEST(FilterRunTest, StereoKeepsChannelsApart) {
  auto f = NewFilter(MORVIK_FILTER_FIR, 2);
  f->b[0] = 0.0f;
  f->b[1] = 1.0f;  // one-sample delay per channel
  f->b_count = 2;
  MORVIK_FilterReset_API(f.get());
  // Samples are interleaved and the count of 8 covers both channels, so this is four frames.
  // Delaying by one interleaved sample instead of one frame would give 0, 1, -1, 2 and mix the
  // channels.
  const int16_t in[8] = {1, -1, 2, -2, 3, -3, 4, -4};
  int16_t out[8];
  MORVIK_FilterRun_API(f.get(), in, 8, out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 8), (std::vector<int16_t>{0, 0, 1, -1, 2, -2, 3, -3}));
  MORVIK_FilterRun_API(f.get(), in, 8, out);
  // The second call opens with the last frame of the first, 4 and -4, so history is kept per
  // channel.
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], -4);
}

TEST(FilterRunTest, StereoMovingAverageAndUnknownKindWriteNothing) {
  for (int32_t kind : {MORVIK_FILTER_MOVING_AVERAGE, 7}) {
    // Kind 7 runs in mono so that only the unknown kind can stop it; the moving average gets two
    // channels, the layout it does not handle.
    auto f = NewFilter(kind, kind == 7 ? 1 : 2);
    f->b_count = 2;
    const int16_t in[4] = {5, 5, 5, 5};
    int16_t out[4] = {-9, -9, -9, -9};
    MORVIK_FilterRun_API(f.get(), in, 4, out);
    EXPECT_EQ(out[0], -9) << kind;
    EXPECT_EQ(out[3], -9) << kind;
  }
}

// Calls that would run past the record's arrays are refused, not executed.
TEST(FilterRunTest, OversizedCallsAreRefused) {
  struct Case {
    int32_t kind;
    int32_t channels;
    int32_t b_count;
    int32_t a_count;
    int32_t n;
  };
  const Case cases[] = {
      {MORVIK_FILTER_FIR, 1, 3, 0, 1057},    // block above 1,056
      {MORVIK_FILTER_FIR, 1, 601, 0, 100},   // more taps than coefficients
      {MORVIK_FILTER_IIR, 1, 2, 700, 1000},  // more feedback taps than coefficients
      {MORVIK_FILTER_FIR, 2, 3, 0, 2114},    // 1,057 frames of stereo
      {MORVIK_FILTER_MOVING_AVERAGE, 1, 0, 0, 10},
      {MORVIK_FILTER_MOVING_AVERAGE, 1, 1657, 0, 10},
  };
  // The buffers hold 2,200 samples, more than the longest request of 2,114, so the test's own
  // arrays are large enough for every case.
  std::vector<int16_t> in(2200, 1000);
  for (const Case& c : cases) {
    auto f = NewFilter(c.kind, c.channels);
    f->b_count = c.b_count;
    f->a_count = c.a_count;
    // With a first tap of 1 and an input of 1000, an FIR that ran would overwrite the -7 marker.
    f->b[0] = 1.0f;
    std::vector<int16_t> out(2200, -7);
    MORVIK_FilterRun_API(f.get(), in.data(), c.n, out.data());
    EXPECT_EQ(out[0], -7) << c.kind << " " << c.b_count << " " << c.n;
  }
  auto f = NewFilter(MORVIK_FILTER_SOS, 1);
  f->section_order = 2;
  f->section_count = 121;  // 363 values, beyond what Reset clears
  std::vector<int16_t> out(10, -7);
  MORVIK_FilterRun_API(f.get(), in.data(), 10, out.data());
  EXPECT_EQ(out[0], -7);
  f->section_order = 3;  // only orders 2 and 4 exist
  // The count goes back to 1 so that only the order can cause the refusal.
  f->section_count = 1;
  MORVIK_FilterRun_API(f.get(), in.data(), 10, out.data());
  EXPECT_EQ(out[0], -7);
}

TEST(IirKernelTest, IirTmpMatchesZuboIirAndRefusesOversize) {
  const float b[3] = {0.2f, 0.3f, 0.1f};
  const float a[3] = {1.0f, -0.6f, 0.2f};
  // ZUBOiir gets history buffers with room for two past samples plus a whole block, while
  // MORVIK_iirtmp gets just the two past samples. All four buffers live outside the loop, since
  // they carry the state from block to block.
  std::vector<float> yh_big(2 + 64, 0.0f);
  std::vector<int16_t> xh_big(2 + 64, 0);
  float yh_small[2] = {};
  int16_t xh_small[2] = {};
  const std::vector<int16_t> in = Ramp(64 * 3, -3000);
  for (int32_t block = 0; block < 3; ++block) {
    int16_t o1[64];
    int16_t o2[64];
    ZUBOiir(o1, in.data() + 64 * block, 64, yh_big.data(), xh_big.data(), b, 3, a, 3);
    MORVIK_iirtmp(o2, in.data() + 64 * block, 64, yh_small, xh_small, b, 3, a, 3);
    // Both kernels round to integers, so one step of difference is allowed.
    for (int32_t i = 0; i < 64; ++i) EXPECT_NEAR(o1[i], o2[i], 1) << block << ":" << i;
  }
  std::vector<int16_t> big(1100, 5);
  std::vector<int16_t> out(1100, -7);
  MORVIK_iirtmp(out.data(), big.data(), 1089, yh_small, xh_small, b, 3, a, 3);  // 2 + 1,089 > 1,090
  EXPECT_EQ(out[0], -7);
}

TEST(FilterfTest, FirAndIirFloatRecords) {
  auto f = std::make_unique<MORVIK_FilterfState>();
  *f = MORVIK_FilterfState{};
  f->kind = -1;
  // Two equal taps average neighbouring samples: 2, 4, 6, 8 after silence gives 1, 3, 5, 7.
  f->b[0] = 0.5;
  f->b[1] = 0.5;
  f->b_count = 2;
  const float in[4] = {2, 4, 6, 8};
  float out[4];
  MORVIK_FilterfRun_API(f.get(), in, 4, out);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[3], 7.0f);
  MORVIK_FilterfRun_API(f.get(), in, 4, out);
  EXPECT_FLOAT_EQ(out[0], 5.0f);  // (8 + 2) / 2 across the call boundary

  // Without this reset the 8 left over from the last call would still be in the history when the
  // recursive filter starts.
  MORVIK_FilterfReset_API(f.get());
  f->kind = 0;
  f->b[0] = 1.0;
  f->b_count = 1;
  // a[0] is not set in this test, so the expected 8, 4, 2 also requires that the run does not
  // divide by it.
  f->a[1] = -0.5;
  f->a_count = 2;
  const int16_t s[3] = {8, 0, 0};
  // This entry takes 16-bit input but writes floats, so the output is not rounded or clamped to
  // integers.
  MORVIK_FilterfRun_API_shortin(f.get(), s, 3, out);
  EXPECT_FLOAT_EQ(out[0], 8.0f);
  EXPECT_FLOAT_EQ(out[1], 4.0f);
  EXPECT_FLOAT_EQ(out[2], 2.0f);

  std::vector<int16_t> big(1057, 1);
  std::vector<float> bout(1057, -7.0f);
  // One sample more than the 1,056 that a single pass accepts, so nothing may be written.
  MORVIK_FilterfRun_API_shortin(f.get(), big.data(), 1057, bout.data());
  EXPECT_EQ(bout[0], -7.0f);
  f->kind = 3;  // other kinds do nothing
  MORVIK_FilterfRun_API(f.get(), in, 4, bout.data());
  EXPECT_EQ(bout[0], -7.0f);
}

TEST(FilterfTest, BlocksOfMixedLengthsFilterLikeOneCall) {
  // A long IIR and a long FIR over a sweep, cut into blocks of changing
  // length (as a caller splitting frames longer than one pass does): the
  // histories carry over exactly, so the output equals one call's.
  const kivo::test::Pcm sweep = kivo::test::MakeSweep(16000, 100, 6000, 0.25);
  std::vector<float> x(sweep.begin(), sweep.end());
  for (const int32_t kind : {MORVIK_FILTER_IIR, MORVIK_FILTER_FIR}) {
    SCOPED_TRACE(kind);
    auto whole = std::make_unique<MORVIK_FilterfState>();
    *whole = MORVIK_FilterfState{};
    whole->kind = kind;
    whole->b_count = kind == MORVIK_FILTER_FIR ? 40 : 3;
    for (int k = 0; k < whole->b_count; ++k) whole->b[k] = 1.0 / (k + 2);
    whole->a_count = 3;  // resonator r = 0.99 at 1 kHz
    whole->a[0] = 1.0;
    // The pole pair 0.99·e^(±jπ/8) gives a[1] of about -1.829 and a[2] = 0.9801. It rings for
    // hundreds of samples, so a slip in the carried history stays visible long after a join.
    whole->a[1] = -2.0 * 0.99 * std::cos(2 * M_PI * 1000.0 / 16000.0);
    whole->a[2] = 0.99 * 0.99;
    auto pieces = std::make_unique<MORVIK_FilterfState>();
    // The copy must be made before either record runs, so that both start with the same
    // coefficients and the same empty history.
    std::memcpy(pieces.get(), whole.get(), sizeof(MORVIK_FilterfState));
    const int32_t len = 3000;
    std::vector<float> expected(len);
    // 3,000 samples are too many for one pass, so the reference is itself run in three calls of
    // 1,000. Its inner joins, at 1000 and 2000, fall at other places than those of the pieces.
    MORVIK_FilterfRun_API(whole.get(), x.data(), 1000, expected.data());
    MORVIK_FilterfRun_API(whole.get(), x.data() + 1000, 1000, expected.data() + 1000);
    MORVIK_FilterfRun_API(whole.get(), x.data() + 2000, 1000, expected.data() + 2000);
    std::vector<float> got(len);
    // The lengths add up to 3,000 and include the largest block, 1,056. Blocks of 1 and 37 are
    // shorter than the 39 past samples that 40 taps need, so history has to be gathered from more
    // than one earlier block.
    const int32_t blocks[] = {1056, 864, 1, 37, 1042};
    int32_t done = 0;
    for (const int32_t b : blocks) {
      MORVIK_FilterfRun_API(pieces.get(), x.data() + done, b, got.data() + done);
      done += b;
    }
    ASSERT_EQ(done, len);
    // The tolerance scales with the expected value because the resonator can make the output
    // large.
    for (int32_t i = 0; i < len; ++i) ASSERT_NEAR(got[i], expected[i], 1e-3f * (1.0f + std::fabs(expected[i]))) << i;
  }
}

TEST(ShuzhiFilterTest, MovingSumAndOneSampleForm) {
  MORVIK_shuzhiFilterState s{};
  s.length = 3;
  MORVIK_shuzhiFilterCalcu_API(&s);
  MORVIK_shuzhiFilterReset_API(&s);
  const int16_t in[5] = {3, 6, 9, 12, 0};
  int16_t out[5];
  // The window sum is divided by the full length of 3 even while it fills: 3/3 = 1, 9/3 = 3, 18/3
  // = 6, then 27/3 = 9 and 21/3 = 7.
  MORVIK_shuzhiFilterRun_API(&s, in, 5, out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 5), (std::vector<int16_t>{1, 3, 6, 9, 7}));
  // The one-sample form continues the same window but returns the undivided sum, 42.
  EXPECT_EQ(MORVIK_shuzhiFilterRun_API_inonesampleoutsum(&s, 30), 12 + 0 + 30);
  // Reset drops the stored samples but keeps the length, so the next sum is just the new sample,
  // 5.
  MORVIK_shuzhiFilterReset_API(&s);
  EXPECT_EQ(s.length, 3);
  EXPECT_EQ(MORVIK_shuzhiFilterRun_API_inonesampleoutsum(&s, 5), 5);
  s.length = 0;  // unconfigured: nothing happens, no division by zero
  EXPECT_EQ(MORVIK_shuzhiFilterRun_API_inonesampleoutsum(&s, 5), 0);
}

}  // namespace
