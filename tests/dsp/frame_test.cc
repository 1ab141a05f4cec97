/*
 * Checks interleaving, mean removal and windowed overlap-add against results small enough to work
 * out by hand. The channel tests split a buffer and join it again, so an error in either direction
 * shows as a difference from the input. The mean-removal tests carry one state across blocks,
 * where the running mean of earlier blocks shapes the next output. The overlap tests pass each
 * frame from analysis to synthesis through the same state object, which holds the overlap between
 * calls, and expect the input back delayed by frame size minus hop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/frame/channel_convert.h"
#include "dsp/frame/dc_removal.h"
#include "dsp/frame/overlap_add.h"

namespace {

// The length counts samples of the input buffer: 6 for the interleaved source when splitting, but
// 3 per channel when joining. The first argument picks the direction, and the return value equals
// it in both calls.
TEST(ChannelConvertTest, SplitAndJoin) {
  const int16_t inter[] = {1, -1, 2, -2, 3, -3};
  int16_t left[3] = {}, right[3] = {};
  EXPECT_EQ(MORVIK_ChanelConvert(1, 2, 6, inter, nullptr, left, right), 1);
  EXPECT_EQ(std::vector<int16_t>(left, left + 3), (std::vector<int16_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<int16_t>(right, right + 3), (std::vector<int16_t>{-1, -2, -3}));
  int16_t joined[6] = {};
  EXPECT_EQ(MORVIK_ChanelConvert(2, 1, 3, left, right, joined, nullptr), 2);
  EXPECT_EQ(std::vector<int16_t>(joined, joined + 6), std::vector<int16_t>(inter, inter + 6));
}

// 100000 does not fit in 16 bits, so a detour through int16_t anywhere in this variant would
// change the values.
TEST(ChannelConvertTest, ThirtyTwoBitTwin) {
  const int32_t inter[] = {100000, -100000, 7, 8};
  int32_t a[2], b[2], joined[4];
  MORVIK_ChanelConvert_f(1, 2, 4, inter, nullptr, a, b);
  EXPECT_EQ(a[0], 100000);
  EXPECT_EQ(b[0], -100000);
  MORVIK_ChanelConvert_f(2, 2, 2, a, b, joined, nullptr);
  EXPECT_EQ(std::vector<int32_t>(joined, joined + 4), std::vector<int32_t>(inter, inter + 4));
}

// Split takes the total sample count while merge takes frames per channel, so for three channels
// the same data is 30 to one and 10 to the other.
TEST(ChannelConvertTest, SplitMergeRoundTrip) {
  for (int32_t c : {1, 3, 6}) {
    const int32_t frames = 10;
    std::vector<int16_t> inter(frames * c);
    for (size_t i = 0; i < inter.size(); ++i) inter[i] = static_cast<int16_t>(i * 7 - 100);
    std::vector<std::vector<int16_t>> planes(c, std::vector<int16_t>(frames));
    std::vector<int16_t*> ptrs;
    for (auto& p : planes) ptrs.push_back(p.data());
    MORVIK_ChannelSplit(inter.data(), frames * c, ptrs.data(), c);
    // Frame 1 of the last channel lies at 1 * c + (c - 1). With three channels that is index 5,
    // holding 5 * 7 - 100 = -65.
    EXPECT_EQ(planes[c - 1][1], inter[c + c - 1]);
    std::vector<int16_t> back(frames * c, 0);
    std::vector<const int16_t*> cptrs(ptrs.begin(), ptrs.end());
    MORVIK_ChannelMerge(back.data(), frames, cptrs.data(), c);
    EXPECT_EQ(back, inter) << c;
  }
}

// Each block moves the mean by 15 % of its distance to the block's own mean: 0 to 150, then 0.85 *
// 150 + 0.15 * 1000 = 277.5. The updated mean is taken off the same block that produced it, hence
// 1000 - 150 = 850 already in the first output.
TEST(DcRemovalTest, MonoConstantConverges) {
  MORVIK_DCCState s{};
  s.channels = 1;
  s.sample_rate = 16000;
  MORVIK_DCCCalcu_API(&s);
  MORVIK_DCCReset_API(&s);
  EXPECT_EQ(s.frame_length, 320);
  std::vector<int16_t> block(320, 1000);
  std::vector<int16_t> out(320);
  MORVIK_DCCRun_API(&s, block.data(), 320, out.data());
  EXPECT_FLOAT_EQ(s.mean1, 150.0f);
  EXPECT_EQ(out[0], 850);
  EXPECT_EQ(out[319], 850);
  MORVIK_DCCRun_API(&s, block.data(), 320, block.data());  // in place
  EXPECT_FLOAT_EQ(s.mean1, 277.5f);
  // 1000 - 277.5 is 722.5, and the stored sample is 722, so the half is not rounded up.
  EXPECT_EQ(block[0], 722);
}

// Left and right keep separate means. With one shared mean, +100 and -100 would cancel and nothing
// would be removed.
TEST(DcRemovalTest, StereoMeansAndSaturation) {
  MORVIK_DCCState s{};
  s.channels = 2;
  std::vector<int16_t> block(320);
  for (size_t i = 0; i < block.size(); i += 2) {
    block[i] = 100;
    block[i + 1] = -100;
  }
  std::vector<int16_t> out(320);
  MORVIK_DCCRun_API(&s, block.data(), 320, out.data());
  EXPECT_FLOAT_EQ(s.mean1, 15.0f);
  EXPECT_FLOAT_EQ(s.mean2, -15.0f);
  EXPECT_EQ(out[0], 85);
  EXPECT_EQ(out[1], -85);

  // A negative mean lifts a full-scale sample past 32767: saturated.
  MORVIK_DCCState m{};
  m.channels = 1;
  m.mean1 = -100000.0f;
  const int16_t loud[] = {32767, 32767};
  int16_t clipped[2];
  // The block pulls the mean only to 0.85 * -100000 + 0.15 * 32767, about -80085. Subtracting that
  // gives about 112852, which has to clamp to 32767.
  MORVIK_DCCRun_API(&m, loud, 2, clipped);
  EXPECT_EQ(clipped[0], 32767);
}

TEST(DcRemovalTest, UnsupportedChannelsAndEmptyBlocksChangeNothing) {
  MORVIK_DCCState s{};
  s.channels = 3;
  s.mean1 = 5.0f;
  const int16_t in[] = {10, 10, 10};
  int16_t out[3] = {7, 7, 7};
  MORVIK_DCCRun_API(&s, in, 3, out);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(s.mean1, 5.0f);
  s.channels = 1;
  MORVIK_DCCRun_API(&s, in, 0, out);
  EXPECT_EQ(s.mean1, 5.0f);
  // One sample in stereo makes no whole pair, so it counts as an empty block and both the mean and
  // the output stay as they were.
  s.channels = 2;
  MORVIK_DCCRun_API(&s, in, 1, out);
  EXPECT_EQ(s.mean1, 5.0f);
  EXPECT_EQ(out[0], 7);
}

// A hop must be positive and no larger than the frame. Close, analysis and synthesis must also
// accept the null handle that a refused open returns.
TEST(OverlapAddTest, OpenRefusesBadSizes) {
  EXPECT_EQ(MORVIK_OverlapOpen(0, 0), nullptr);
  EXPECT_EQ(MORVIK_OverlapOpen(256, 512), nullptr);
  EXPECT_EQ(MORVIK_ulma_overlap_open(256, -1), nullptr);
  MORVIK_OverlapClose(nullptr);
  MORVIK_ulma_overlap_close(nullptr);
  float frame[4];
  int16_t out[4];
  const int16_t in[4] = {};
  MORVIK_OverlapAnalysis(nullptr, in, frame);
  MORVIK_OverlapSynthesis(nullptr, frame, out);
}

TEST(OverlapAddTest, WindowShape) {
  MORVIK_OverlapState* s = MORVIK_OverlapOpen(512, 256);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->window[0], 0.0f);
  EXPECT_EQ(s->window[256], 1.0f);
  // The window is applied at analysis and again at synthesis, so the squares of two overlapping
  // points must add to 1 for the signal to come back at its own level.
  for (int i = 0; i < 256; ++i) {
    EXPECT_NEAR(s->window[i] * s->window[i] + s->window[i + 256] * s->window[i + 256], 1.0f, 1e-6f);
  }
  MORVIK_OverlapClose(s);
  // Hop above half: a flat middle.
  s = MORVIK_ulma_overlap_open(8, 6);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->window[0], 0.0f);
  // Size 8 with hop 6 overlaps by 2, so each ramp is two points long: 0 and sqrt(0.5) going up, 1
  // and sqrt(0.5) coming down. Points 1 and 7 overlap, and their squares give 0.5 + 0.5 = 1.
  EXPECT_EQ(s->window[2], 1.0f);
  EXPECT_EQ(s->window[5], 1.0f);
  EXPECT_EQ(s->window[6], 1.0f);
  EXPECT_NEAR(s->window[7], std::sqrt(0.5), 1e-6);
  MORVIK_ulma_overlap_close(s);
}

// Random samples over the full 16-bit range must return exactly, so the float error of windowing,
// scaling and adding has to stay below what rounding absorbs.
TEST(OverlapAddTest, AnalysisSynthesisReproducesInputDelayed) {
  constexpr int N = 512, H = 256;
  MORVIK_OverlapState* s = MORVIK_OverlapOpen(N, H);
  ASSERT_NE(s, nullptr);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dist(-32768, 32767);
  std::vector<int16_t> input(H * 20), output;
  for (auto& x : input) x = static_cast<int16_t>(dist(rng));
  std::vector<float> frame(N);
  std::vector<int16_t> hop(H);
  for (int b = 0; b < 20; ++b) {
    MORVIK_OverlapAnalysis(s, input.data() + b * H, frame.data());
    MORVIK_OverlapSynthesis(s, frame.data(), hop.data());
    output.insert(output.end(), hop.begin(), hop.end());
  }
  // The first hop can only contain the part of the frame that came before any input, so it is
  // zero. From then on the output trails by N - H = 256 samples, and the last input hop is still
  // held in the state at the end.
  for (int i = 0; i < H; ++i) ASSERT_EQ(output[i], 0) << i;
  for (size_t i = H; i < output.size(); ++i) ASSERT_EQ(output[i], input[i - H]) << i;
  MORVIK_OverlapClose(s);
}

TEST(OverlapAddTest, UnscaledFamilyReproducesFloats) {
  constexpr int N = 8, H = 4;
  MORVIK_OverlapState* s = MORVIK_ulma_overlap_open(N, H);
  ASSERT_NE(s, nullptr);
  const float in[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<float> frame(N), out;
  float hop[H];
  for (int b = 0; b < 3; ++b) {
    MORVIK_ulma_overlap_analysis(s, in + b * H, frame.data());
    MORVIK_ulma_overlap_synthesis(s, frame.data(), hop);
    out.insert(out.end(), hop, hop + H);
  }
  // Twelve inputs give only eight comparable outputs: the first hop is the delay, and 9 to 12 have
  // not had their second overlapping frame yet.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[i + 4], in[i], 1e-5f);
  MORVIK_ulma_overlap_close(s);
}

TEST(OverlapAddTest, ShortFamilyConvertsWithoutScaling) {
  // N = H: a flat window, so the frame passes unchanged.
  MORVIK_OverlapState* s = MORVIK_ulma_overlap_open(4, 4);
  ASSERT_NE(s, nullptr);
  const int16_t in[4] = {-3, 0, 5, 32767};
  float frame[4];
  MORVIK_ulma_overlap_analysis_short(s, in, frame);
  EXPECT_EQ(frame[0], -3.0f);
  EXPECT_EQ(frame[3], 32767.0f);
  const float processed[4] = {2.5f, -2.5f, 40000.0f, -2.49f};
  int16_t out[4];
  MORVIK_ulma_overlap_synthesis_short(s, processed, out);
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3, while -2.49 gives -2. 40000
  // clamps to the 16-bit limit.
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], -3);
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[3], -2);
  MORVIK_ulma_overlap_close(s);
}

TEST(OverlapAddTest, NormalisingSynthesisClampsAndRounds) {
  MORVIK_OverlapState* s = MORVIK_OverlapOpen(4, 4);
  ASSERT_NE(s, nullptr);
  const float processed[4] = {1.0f, -1.0f, 0.5f / 32768.0f, -2.0f};
  int16_t out[4];
  MORVIK_OverlapSynthesis(s, processed, out);
  // This family scales by 32768. 1.0 becomes 32768, one past the limit, and clamps; -1.0 fits
  // exactly; 0.5 / 32768 becomes 0.5 and rounds up to 1.
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], -32768);
  // The accumulator was emptied by the full hop.
  const float zeros[4] = {};
  MORVIK_OverlapSynthesis(s, zeros, out);
  EXPECT_EQ(out[0], 0);
  MORVIK_OverlapClose(s);
}

}  // namespace
