/*
 * Exercises the zv_SKP_Silk_* resampler calls both by their output and by the fields they leave in
 * the caller's state record. Init turns a rate pair into a conversion function, tables and
 * optional outer stages held in that record, and each later resampler call works from it. A
 * refused init leaves a record that the resampler rejects, so a successful init has to come first.
 * Tests declare their own records and share no state; Tone and WrittenCount supply input and
 * measure output length.
 */
#include "dsp/resample/silk_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The cast truncates toward zero instead of rounding. The default peak of 10000 keeps samples well
// away from the -12345 guard value used below.
std::vector<int16_t> Tone(int rate, int n, double amplitude = 10000.0) {
  std::vector<int16_t> out(n);
  for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440.0 * i / rate));
  return out;
}

// Samples written by one call into a guarded buffer.
int WrittenCount(int in_rate, int out_rate, int n) {
  zv_SKP_Silk_resampler_state_struct s;
  // A refused rate pair yields -1, which can't match an expected count.
  if (zv_SKP_Silk_resampler_init(&s, in_rate, out_rate) != 0) return -1;
  const auto in = Tone(in_rate, n);
  std::vector<int16_t> out(n * 16 + 64, -12345);
  EXPECT_EQ(zv_SKP_Silk_resampler(&s, out.data(), in.data(), n), 0);
  // Scanning back from the end finds the last overwritten sample, so a guard value in mid-stream
  // would not shorten the count.
  int last = static_cast<int>(out.size()) - 1;
  while (last >= 0 && out[last] == -12345) --last;
  return last + 1;
}

TEST(SilkResamplerApiTest, RateRangeAndUnconfiguredRecord) {
  zv_SKP_Silk_resampler_state_struct s;
  EXPECT_EQ(zv_SKP_Silk_resampler_init(&s, 8000, 192000), 0);
  EXPECT_EQ(s.magic, ZV_SKP_SILK_RESAMPLER_MAGIC);
  EXPECT_EQ(zv_SKP_Silk_resampler_init(&s, 192000, 8000), 0);
  // Each pair is one hertz outside the range on one side. The record was configured successfully
  // just before, so the -1 below also shows that a refused init disables the earlier setup.
  for (auto rates : {std::pair{7999, 16000}, std::pair{16000, 192001}, std::pair{192001, 16000},
                     std::pair{16000, 7999}}) {
    EXPECT_EQ(zv_SKP_Silk_resampler_init(&s, rates.first, rates.second), -1);
    int16_t in[10] = {1, 2, 3}, out[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(zv_SKP_Silk_resampler(&s, out, in, 10), -1);
    for (int16_t v : out) EXPECT_EQ(v, 7);
  }
  EXPECT_EQ(zv_SKP_Silk_resampler_init(nullptr, 16000, 16000), -1);
}

TEST(SilkResamplerApiTest, OutputCounts) {
  const struct {
    int in_rate, out_rate, n, expect;
  } cases[] = {{16000, 32000, 320, 640}, {48000, 16000, 480, 160}, {32000, 8000, 320, 80},
               {44100, 48000, 441, 480}, {16000, 16000, 333, 333}, {96000, 48000, 960, 480}};
  for (const auto& c : cases) {
    EXPECT_EQ(WrittenCount(c.in_rate, c.out_rate, c.n), c.expect) << c.in_rate << "->" << c.out_rate;
  }
}

TEST(SilkResamplerApiTest, EqualRatesCopyAndClearKeepsTheConfiguration) {
  zv_SKP_Silk_resampler_state_struct s;
  ASSERT_EQ(zv_SKP_Silk_resampler_init(&s, 16000, 16000), 0);
  const auto in = Tone(16000, 160);
  std::vector<int16_t> out(160);
  ASSERT_EQ(zv_SKP_Silk_resampler(&s, out.data(), in.data(), 160), 0);
  EXPECT_EQ(out, in);

  // clear: same output as a fresh record for the same input.
  zv_SKP_Silk_resampler_state_struct a, b;
  // This pair runs through filters with memory, so the first call on a leaves history behind.
  // Unless clear drops it, the second call's samples would differ from those of the untouched b.
  zv_SKP_Silk_resampler_init(&a, 48000, 44100);
  zv_SKP_Silk_resampler_init(&b, 48000, 44100);
  const auto x = Tone(48000, 480);
  std::vector<int16_t> ya(500), yb(500);
  zv_SKP_Silk_resampler(&a, ya.data(), x.data(), 480);
  EXPECT_EQ(zv_SKP_Silk_resampler_clear(&a), 0);
  EXPECT_EQ(a.magic, ZV_SKP_SILK_RESAMPLER_MAGIC);
  zv_SKP_Silk_resampler(&a, ya.data(), x.data(), 480);
  zv_SKP_Silk_resampler(&b, yb.data(), x.data(), 480);
  EXPECT_EQ(ya, yb);
}

TEST(SilkResamplerApiTest, CalculateOutBufferSizeAndBatchSizes) {
  zv_SKP_Silk_resampler_state_struct s;
  zv_SKP_Silk_resampler_init(&s, 44100, 48000);
  EXPECT_EQ(zv_SKP_Silk_calculateOutBufferSize(&s, 441), 480);
  EXPECT_EQ(zv_SKP_Silk_calculateOutBufferSize(&s, 512), 557);  // truncated
  EXPECT_EQ(s.batch_size, 441);
  zv_SKP_Silk_resampler_init(&s, 11025, 8000);
  // At 11025 Hz, 10 ms would be 110.25 samples; 441 samples give exactly 441 × 8000 / 11025 = 320
  // outputs.
  EXPECT_EQ(s.batch_size, 441);
  // A refused record has no rates.
  zv_SKP_Silk_resampler_init(&s, 100, 48000);
  EXPECT_EQ(zv_SKP_Silk_calculateOutBufferSize(&s, 100), -1);
  // With just the output rate filled in, the result equals 100 × 16000 / 8000, as for an 8000 Hz
  // input.
  s.output_rate = 16000;
  EXPECT_EQ(zv_SKP_Silk_calculateOutBufferSize(&s, 100), 200);
}

TEST(SilkResamplerApiTest, MethodChoiceByRatePair) {
  using Fn = MORVIK_icm_resampler_fn;
  using Stage = MORVIK_icm_resampler_stage_fn;
  const struct {
    int in, out;
    Fn resample;
    // In the IIR_FIR rows input2x goes with an up2 stage. For 32000->8000 there is none: the 1_2
    // table covers one factor of two and the flag marks the other.
    int fracs, input2x;
    const int16_t* coefs;
    Stage up2;
    // These count factors of two, not calls: 192000->48000 has pre = 2 with a single down4
    // function, leaving equal rates for the copy.
    int pre, post;
    Stage pre_fn, post_fn;
  } cases[] = {
      {44100, 16000, zv_SKP_Silk_resampler_private_IIR_FIR, 0, 0, zv_SKP_Silk_Resampler_160_441_ARMA4_COEFS,
       nullptr, 0, 0, nullptr, nullptr},
      {48000, 44100, zv_SKP_Silk_resampler_private_IIR_FIR, 0, 1, nullptr, zv_SKP_Silk_resampler_up2, 0, 0,
       nullptr, nullptr},
      {16000, 44100, zv_SKP_Silk_resampler_private_IIR_FIR, 0, 1, nullptr, zv_SKP_Silk_resampler_private_up2_HQ,
       0, 0, nullptr, nullptr},
      {96000, 48000, zv_SKP_Silk_resampler_private_copy, 0, 0, nullptr, nullptr, 1, 0,
       zv_SKP_Silk_resampler_down2, nullptr},
      {192000, 48000, zv_SKP_Silk_resampler_private_copy, 0, 0, nullptr, nullptr, 2, 0,
       zv_SKP_Silk_resampler_private_down4, nullptr},
      {48000, 192000, zv_SKP_Silk_resampler_private_copy, 0, 0, nullptr, nullptr, 0, 2, nullptr,
       zv_SKP_Silk_resampler_private_up4},
      {48000, 16000, zv_SKP_Silk_resampler_private_down_FIR, 1, 0, zv_SKP_Silk_Resampler_1_3_COEFS, nullptr, 0,
       0, nullptr, nullptr},
      {48000, 32000, zv_SKP_Silk_resampler_private_down_FIR, 2, 0, zv_SKP_Silk_Resampler_2_3_COEFS, nullptr, 0,
       0, nullptr, nullptr},
      {32000, 8000, zv_SKP_Silk_resampler_private_down_FIR, 1, 1, zv_SKP_Silk_Resampler_1_2_COEFS, nullptr, 0, 0,
       nullptr, nullptr},
      {16000, 32000, zv_SKP_Silk_resampler_private_up2_HQ_wrapper, 0, 0, nullptr, nullptr, 0, 0, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    // Left uninitialised on purpose of the check: init itself must write the nulls and zeros
    // expected for unused fields.
    zv_SKP_Silk_resampler_state_struct s;
    ASSERT_EQ(zv_SKP_Silk_resampler_init(&s, c.in, c.out), 0);
    SCOPED_TRACE(::testing::Message() << c.in << "->" << c.out);
    EXPECT_EQ(s.resample_function, c.resample);
    EXPECT_EQ(s.fir_fracs, c.fracs);
    EXPECT_EQ(s.input2x, c.input2x);
    EXPECT_EQ(s.coefs, c.coefs);
    EXPECT_EQ(s.up2_function, c.up2);
    EXPECT_EQ(s.pre_downsamplers, c.pre);
    EXPECT_EQ(s.post_upsamplers, c.post);
    EXPECT_EQ(s.pre_down_function, c.pre_fn);
    EXPECT_EQ(s.post_up_function, c.post_fn);
    // The record keeps the caller's rates even when an outer stage changes the rate, so 96000
    // stays 96000 here.
    EXPECT_EQ(s.input_rate, c.in);
    EXPECT_EQ(s.output_rate, c.out);
  }
}

TEST(SilkResamplerApiTest, InterpolationTableRowsAndSums) {
  const auto& t = zv_SKP_Silk_resampler_frac_FIR_144;
  EXPECT_EQ(t[0][0], -647);
  EXPECT_EQ(t[36][1], -2041);
  EXPECT_EQ(t[72][2], 19194);
  EXPECT_EQ(t[143][2], 2207);
  for (int p = 0; p < 144; ++p) {
    // Six taps come from row p and the mirrored row 143 - p. For p = 0: -647 + 1884 + 30078 + 2207
    // - 851 + 73 = 32744, just under 32768.
    const int sum = t[p][0] + t[p][1] + t[p][2] + t[143 - p][2] + t[143 - p][1] + t[143 - p][0];
    EXPECT_GE(sum, 32744) << p;
    EXPECT_LE(sum, 32751) << p;
  }
}

TEST(SilkResamplerApiTest, FullScaleSquareNeverWraps) {
  zv_SKP_Silk_resampler_state_struct s;
  ASSERT_EQ(zv_SKP_Silk_resampler_init(&s, 44100, 48000), 0);
  // One 20 ms period: 441 high samples, then 441 low, giving 480 outputs each.
  std::vector<int16_t> in(882);
  for (int i = 0; i < 882; ++i) in[i] = i < 441 ? 32767 : -32768;
  std::vector<int16_t> out(1000);
  // Filter state carries over, so later rounds also begin with a low-to-high edge.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(zv_SKP_Silk_resampler(&s, out.data(), in.data(), 882), 0);
    // Well inside each plateau the sign and size hold.
    for (int i = 100; i < 380; ++i) EXPECT_GT(out[i], 30000) << round << ":" << i;
    // The low plateau spans outputs 480 to 959; 100 samples are skipped at either end for ringing.
    // A wrapped value would change sign and fail.
    for (int i = 580; i < 860; ++i) EXPECT_LT(out[i], -30000) << round << ":" << i;
  }
}

}  // namespace
