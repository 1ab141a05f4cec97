/*
 * Tests the block resampler from its set-up to its output, together with the channel and filter
 * helpers. A record is filled with rates, mode, order and channel count, and then initialised,
 * which works out the reduced ratio and picks a kernel. Run calls then turn blocks of samples into
 * output and a count. The record carries phase and history from one run to the next, so several
 * tests feed one stream in uneven pieces and expect no seam. Settings that cannot be used must
 * leave a record either as it was or doing nothing.
 */
#include "dsp/resample/block_resampler.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dsp/resample/resample_helpers.h"
#include "dsp/resample/resample_test_util.h"

namespace {

using kivo::test::Sine;
using kivo::test::SineSnrDb;
using kivo::test::ToneAmplitude;

// The record holds three 10,000-entry tables: keep it on the heap.
std::unique_ptr<MORVIK_ResampleState> NewRecord(int32_t in_rate, int32_t out_rate, int32_t mode, int32_t order = 8,
                                                int32_t channels = 1, int32_t direct = 0) {
  auto rec = std::make_unique<MORVIK_ResampleState>();
  *rec = MORVIK_ResampleState{};
  // The settings must be in place before the Init call below, because the ratio and the kernel are
  // worked out from them.
  rec->input_rate = in_rate;
  rec->output_rate = out_rate;
  rec->mode = mode;
  rec->filter_order = order;
  rec->channels = channels;
  rec->direct_decimation = direct;
  MORVIK_ResampleInit_API(rec.get());
  return rec;
}

TEST(BlockResamplerTest, RatioAndKernelByMode) {
  struct Case {
    int32_t in, out, mode, direct;
    int32_t up, down;
    MORVIK_ResampleKernel kernel;
  };
  // The ratio is the pair of rates divided by their greatest common divisor: 8000 and 44100 share
  // 100, giving 80 up and 441 down. In mode 0 the kernel depends on whether one factor is 1, and
  // the direct flag replaces the filter for 16000 to 8000. In modes 3 and 4 the same mode picks
  // different kernels for raising and lowering the rate.
  const Case cases[] = {
      {44100, 8000, 0, 0, 80, 441, MORVIK_I_D_Shannon}, {44100, 8000, 2, 0, 80, 441, MORVIK_D_I_Linear},
      {44100, 8000, 1, 0, 80, 441, MORVIK_D_I_Linear},  {8000, 44100, 1, 0, 441, 80, MORVIK_I_D_Linear},
      {8000, 48000, 0, 0, 6, 1, MORVIK_I_Shannon},      {48000, 8000, 0, 0, 1, 6, MORVIK_D_Shannon},
      {16000, 8000, 0, 1, 1, 2, MORVIK_DD_Resample},    {8000, 16000, 3, 0, 2, 1, MORVIK_D_ID_Linear},
      {16000, 8000, 3, 0, 1, 2, MORVIK_D_I_Linear},     {16000, 8000, 4, 0, 1, 2, MORVIK_D_ID_Linear},
      {8000, 16000, 4, 0, 2, 1, MORVIK_I_D_Linear},     {16000, 8000, 5, 0, 1, 2, MORVIK_D_ID_Linear},
  };
  for (const Case& c : cases) {
    auto rec = NewRecord(c.in, c.out, c.mode, 8, 1, c.direct);
    EXPECT_EQ(rec->up, c.up);
    EXPECT_EQ(rec->down, c.down);
    EXPECT_EQ(rec->kernel, c.kernel) << c.in << "->" << c.out << " mode " << c.mode;
    // The phase starts on its last step, for instance 79 when up is 80.
    EXPECT_EQ(rec->left.interp_phase, c.up - 1);
  }
}

TEST(BlockResamplerTest, CalcuRefusesOutOfRangeSettings) {
  // Starts from a valid 1/2 set-up, so the loop can show that a refused change keeps the old ratio
  // and kernel.
  auto rec = NewRecord(16000, 8000, 0);
  const MORVIK_ResampleKernel before = rec->kernel;
  const struct {
    // Each row spoils one setting. 10007 is prime, so it shares no factor with 8000 and the ratio
    // cannot be reduced below the 10,000 limit.
    int32_t in, out, order, mode;
  } bad[] = {{10007, 8000, 8, 0}, {8000, 10007, 8, 0}, {16000, 8000, 82, 0}, {16000, 8000, 7, 0},
             {16000, 8000, 8, 6}, {0, 8000, 8, 0},     {16000, -8000, 8, 0}};
  for (const auto& b : bad) {
    rec->input_rate = b.in;
    rec->output_rate = b.out;
    rec->filter_order = b.order;
    rec->mode = b.mode;
    MORVIK_ResampleCalcu_API(rec.get());
    EXPECT_EQ(rec->up, 1);
    EXPECT_EQ(rec->down, 2);
    EXPECT_EQ(rec->kernel, before);
  }
}

TEST(BlockResamplerTest, UnconfiguredRecordDoesNothing) {
  auto rec = std::make_unique<MORVIK_ResampleState>();
  *rec = MORVIK_ResampleState{};
  rec->channels = 1;
  rec->input_rate = 1;
  rec->output_rate = 20000;  // factor above 10,000: Calcu leaves no kernel
  rec->filter_order = 8;
  MORVIK_ResampleInit_API(rec.get());
  const int16_t in[4] = {1, 2, 3, 4};
  int16_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // The 77 and the nines are markers: the count must be overwritten with 0, while the output must
  // not be touched.
  uint32_t count = 77;
  MORVIK_ResampleRun_API(rec.get(), in, 4, out, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(out[0], 9);
}

TEST(BlockResamplerTest, DirectDecimationKeepsPhaseOverOddCalls) {
  auto rec = NewRecord(16000, 8000, 0, 8, 1, 1);
  std::vector<int16_t> in(15);
  for (int32_t i = 0; i < 15; ++i) in[i] = static_cast<int16_t>(i * 10);
  std::vector<int16_t> got;
  int32_t pos = 0;
  // The first call takes samples 0, 2 and 4. The second begins at sample 5, which must be skipped,
  // and yields just sample 6. The third begins at sample 8 and yields four. Restarting the phase
  // on every call would give 50 in place of 60.
  for (int32_t len : {5, 3, 7}) {
    int16_t out[8];
    uint32_t count = 0;
    MORVIK_ResampleRun_API(rec.get(), in.data() + pos, len, out, &count);
    got.insert(got.end(), out, out + count);
    pos += len;
  }
  EXPECT_EQ(got, (std::vector<int16_t>{0, 20, 40, 60, 80, 100, 120, 140}));
}

TEST(BlockResamplerTest, LinearFromResetStartsWithThePreviousSample) {
  auto rec = NewRecord(8000, 16000, 5);
  ASSERT_EQ(rec->kernel, MORVIK_D_ID_Linear);
  const int16_t in[3] = {100, 300, 500};
  int16_t out[8];
  uint32_t count = 0;
  MORVIK_ResampleRun_API(rec.get(), in, 3, out, &count);
  ASSERT_EQ(count, 6u);
  // At twice the rate, each input yields the sample before it and then the midpoint. The sample
  // before the first is 0, so 100 gives 0 and 50, and 300 gives 100 and 200. The output runs one
  // input sample late.
  EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{0, 50, 100, 200, 300, 400}));
  MORVIK_ResampleRun_API(rec.get(), in, 1, out, &count);  // continues from 500
  // The held 500 comes out first, followed by its midpoint with 100, which is 300.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(out[0], 500);
  EXPECT_EQ(out[1], 300);
}

TEST(BlockResamplerTest, LinearTables) {
  int32_t step[4];
  float frac[4], comp[4];
  MORVIK_CalcuLinearParameter(3, 4, step, frac, comp);  // r = 0.75
  // The place advances by 0.75 per output: 0.75, 1.5, 2.25, 3.0. The step is how many whole input
  // samples are crossed, the fraction is what remains, and the complement is one minus that.
  EXPECT_EQ(std::vector<int32_t>(step, step + 4), (std::vector<int32_t>{0, 1, 1, 1}));
  EXPECT_FLOAT_EQ(frac[0], 0.75f);
  EXPECT_FLOAT_EQ(frac[1], 0.5f);
  EXPECT_FLOAT_EQ(frac[3], 0.0f);
  EXPECT_FLOAT_EQ(comp[1], 0.5f);
  // The checked values of this form fit a start at 0 and not at 0.75. Entry 0 puts its whole
  // weight on one sample, and entry 2 lies at 2 * 0.75 = 1.5, one step on with equal weights.
  MORVIK_CalcuLinearParameter2(3, 4, step, frac, comp);
  EXPECT_EQ(step[0], 0);
  EXPECT_FLOAT_EQ(frac[0], 1.0f);
  EXPECT_FLOAT_EQ(comp[0], 0.0f);
  EXPECT_EQ(step[2], 1);
  EXPECT_FLOAT_EQ(frac[2], 0.5f);
  EXPECT_EQ(MORVIK_Gcd(44100, 8000), 100);
  EXPECT_EQ(MORVIK_Gcd(7, 5), 1);
}

// Tone through each kernel in 20 ms blocks: right output count, level kept,
// clean enough for the analysis paths that use it.
TEST(BlockResamplerTest, ToneThroughEachKernel) {
  struct Case {
    int32_t in, out, mode, order, direct;
    double min_snr;
  };
  const Case cases[] = {
      {44100, 8000, 0, 8, 0, 50},  {8000, 48000, 0, 10, 0, 60}, {48000, 16000, 0, 8, 0, 60},
      {16000, 8000, 0, 8, 1, 60},  {44100, 8000, 2, 8, 0, 60},  {8000, 44100, 1, 8, 0, 60},
      {16000, 32000, 5, 0, 0, 45},
  };
  for (const Case& c : cases) {
    auto rec = NewRecord(c.in, c.out, c.mode, c.order, 1, c.direct);
    const int32_t block = c.in / 50;
    const auto in = Sine(400, c.in, block * 10, 10000);
    std::vector<int16_t> out;
    for (int32_t k = 0; k < 10; ++k) {
      // The integer division drops the fraction of the ratio, so 2 is added back per input sample.
      // For 8000 to 44100 that gives 160 * 7 + 8 = 1128 places for about 882 samples.
      std::vector<int16_t> o(block * (c.out / c.in + 2) + 8);
      uint32_t count = 0;
      MORVIK_ResampleRun_API(rec.get(), in.data() + k * block, block, o.data(), &count);
      EXPECT_NEAR(static_cast<double>(count), static_cast<double>(block) * c.out / c.in, 1.0);
      out.insert(out.end(), o.begin(), o.begin() + count);
    }
    // The first fifth, two of the ten blocks, is left out so that the filter's start from empty
    // history does not count against the tone.
    const size_t skip = out.size() / 5;
    EXPECT_GT(SineSnrDb(out, 400, c.out, skip), c.min_snr) << c.in << "->" << c.out << " mode " << c.mode;
    EXPECT_NEAR(ToneAmplitude(out, 400, c.out, skip), 10000, 500) << c.in << "->" << c.out << " mode " << c.mode;
  }
}

// Work buffers are chunks of the record: any split of the input gives the
// same stream, including blocks much larger than the chunk.
TEST(BlockResamplerTest, SplitAndLargeBlocksGiveTheSameStream) {
  for (int32_t mode : {0, 1, 3}) {
    for (auto rates : {std::pair{8000, 48000}, std::pair{44100, 16000}}) {
      auto whole = NewRecord(rates.first, rates.second, mode);
      auto split = NewRecord(rates.first, rates.second, mode);
      const auto in = Sine(300, rates.first, 5000);
      // The largest ratio here is 6, so seven places per input sample leave room to spare.
      std::vector<int16_t> a(5000 * 7), b(5000 * 7);
      uint32_t na = 0;
      MORVIK_ResampleRun_API(whole.get(), in.data(), 5000, a.data(), &na);
      uint32_t nb = 0;
      // Block lengths run 1, 4, 13, 40, 121, 364, 96 and so on, never above 997, so the cuts fall
      // at irregular places in the stream.
      for (int32_t pos = 0, len = 1; pos < 5000; pos += len, len = len * 3 % 997 + 1) {
        const int32_t l = std::min(len, 5000 - pos);
        uint32_t c = 0;
        MORVIK_ResampleRun_API(split.get(), in.data() + pos, l, b.data() + nb, &c);
        nb += c;
        // The loop header advances by len, so the clamped length is written back to make the
        // position end exactly at 5000.
        len = l;
      }
      ASSERT_EQ(na, nb) << mode;
      a.resize(na);
      b.resize(nb);
      EXPECT_EQ(a, b) << "mode " << mode << " " << rates.first << "->" << rates.second;
    }
  }
}

TEST(BlockResamplerTest, StereoMatchesTwoMonoRuns) {
  auto stereo = NewRecord(48000, 16000, 0, 8, 2);
  auto left = NewRecord(48000, 16000, 0, 8, 1);
  auto right = NewRecord(48000, 16000, 0, 8, 1);
  const auto l = Sine(500, 48000, 960);
  // The right channel has another frequency and amplitude, so swapped or mixed channels would fail
  // the comparison.
  const auto r = Sine(1500, 48000, 960, 5000);
  std::vector<int16_t> inter(1920);
  for (int32_t i = 0; i < 960; ++i) {
    inter[2 * i] = l[i];
    inter[2 * i + 1] = r[i];
  }
  std::vector<int16_t> out(700), ol(350), orr(350);
  uint32_t count = 0, cl = 0, cr = 0;
  // Lengths and counts cover both channels together: 1920 samples are 960 pairs, and 640 out are
  // 320 per channel.
  MORVIK_ResampleRun_API(stereo.get(), inter.data(), 1920, out.data(), &count);
  MORVIK_ResampleRun_API(left.get(), l.data(), 960, ol.data(), &cl);
  MORVIK_ResampleRun_API(right.get(), r.data(), 960, orr.data(), &cr);
  ASSERT_EQ(count, 640u);
  ASSERT_EQ(cl, 320u);
  for (uint32_t i = 0; i < cl; ++i) {
    EXPECT_EQ(out[2 * i], ol[i]) << i;
    EXPECT_EQ(out[2 * i + 1], orr[i]) << i;
  }
  stereo->channels = 3;  // other channel counts do nothing
  MORVIK_ResampleRun_API(stereo.get(), inter.data(), 1920, out.data(), &count);
  EXPECT_EQ(count, 0u);
}

TEST(ResampleHelpersTest, ChannelLayouts) {
  const int16_t st[6] = {3, 4, -3, -4, 32767, 32767};
  int16_t mono[3];
  MORVIK_stero_to_mono(st, 6, mono);
  // The average drops its fraction toward zero: 3.5 gives 3 and -3.5 gives -3, where an arithmetic
  // shift would give -4. The last pair adds up to 65534, which does not fit in 16 bits, so the sum
  // needs a wider type.
  EXPECT_EQ(std::vector<int16_t>(mono, mono + 3), (std::vector<int16_t>{3, -3, 32767}));
  int16_t back[6];
  MORVIK_mono_to_stero(mono, 3, back);
  EXPECT_EQ(std::vector<int16_t>(back, back + 6), (std::vector<int16_t>{3, 3, -3, -3, 32767, 32767}));
  const int16_t inter[6] = {1, 10, 2, 20, 3, 30};
  int16_t planar[6];
  MORVIK_pcm_deinterleave(inter, 6, 2, planar);
  EXPECT_EQ(std::vector<int16_t>(planar, planar + 6), (std::vector<int16_t>{1, 2, 3, 10, 20, 30}));
  int16_t again[6];
  // The length here is per channel, 3, while the deinterleave call above takes the total of 6.
  MORVIK_pcm_interleave(planar, 3, 2, again);
  EXPECT_EQ(std::vector<int16_t>(again, again + 6), std::vector<int16_t>(inter, inter + 6));
}

TEST(ResampleHelpersTest, FixedTwinCascadesOnlyInPlace) {
  // Two identical one-pole sections y = 0.5 x + 0.5 y[-1].
  const float b[6] = {0.5f, 0, 0, 0.5f, 0, 0};
  const float a[6] = {1, -0.5f, 0, 1, -0.5f, 0};
  float fx[8] = {1000, 1000, 1000, 1000, 0, 0, 0, 0};
  float xh[6] = {}, yh[6] = {};
  MORVIK_filterc(b, a, 2, 2, fx, 8, xh, yh);
  int16_t buf[8] = {1000, 1000, 1000, 1000, 0, 0, 0, 0};
  // Each run gets its own zeroed history, because the filters carry state from call to call and
  // leftovers would alter the first outputs.
  int16_t xh16[6] = {};
  float yh2[6] = {};
  MORVIK_filtercfix(b, a, 2, 2, buf, buf, 8, xh16, yh2);  // in place: a cascade
  // The 16-bit version stores whole numbers between sections, so it may differ from the float
  // cascade by up to one.
  for (int32_t i = 0; i < 8; ++i) EXPECT_NEAR(buf[i], fx[i], 1.0) << i;
  const int16_t in[4] = {1000, 1000, 1000, 1000};
  int16_t out[4];
  int16_t xh3[6] = {};
  float yh3[6] = {};
  MORVIK_filtercfix(b, a, 2, 2, in, out, 4, xh3, yh3);  // separate arrays: the last section only
  // One section gives 500 and then 0.5 * 1000 + 0.5 * 500 = 750. A cascade of both would start
  // with 250 and 500.
  EXPECT_EQ(out[0], 500);
  EXPECT_EQ(out[1], 750);
}

}  // namespace
