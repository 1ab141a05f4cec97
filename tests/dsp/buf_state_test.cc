/*
 * Checks the 16-bit and 32-bit sample queues, whose records can work as a linear buffer or as a
 * ring. The linear calls are followed through `count`, with the oldest sample at index 0, and the
 * `_loop` calls through `read` and `write`, so each record here is used in one of the two modes
 * only. The tests put known samples in, take them out and compare both the samples and the return
 * value. For a plain take that value is the number of samples that were short; for a reframe take
 * it is 1 for a full frame and 0 for none.
 */
#include "dsp/queue/buf_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

namespace {

// 105,600 slots. The linear mode can fill them all, the ring one fewer.
constexpr int32_t kSize = MORVIK_BUF_SIZE;

// Rising values make a lost, repeated or misplaced sample visible, and the default start of 1
// keeps short ramps apart from zero padding.
std::vector<int16_t> Ramp(int32_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + i);
  return v;
}

// The framework builds a new fixture for each test, so no queue state passes between them. The
// record lives on the heap because its samples alone take over 200 KB.
class BufStateTest : public ::testing::Test {
 protected:
  std::unique_ptr<MORVIK_BufState> q_ = std::make_unique<MORVIK_BufState>();  // zero-filled
};

TEST_F(BufStateTest, LinearPutoutZeroPadsAndEmpties) {
  const auto in = Ramp(100);
  MORVIK_putinAPI(q_.get(), in.data(), 100);
  std::vector<int16_t> out(160, 7);
  // 160 samples are asked for and 100 are held, so 60 are reported short. The prefill of 7 proves
  // that the tail is really written with zeros.
  EXPECT_EQ(MORVIK_putoutAPI(q_.get(), out.data(), 160), 60);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(q_->count, 0);
}

TEST_F(BufStateTest, LinearTakeMovesRestToFront) {
  const auto in = Ramp(10);
  MORVIK_putinAPI(q_.get(), in.data(), 10);
  std::vector<int16_t> out(4);
  EXPECT_EQ(MORVIK_putoutAPI(q_.get(), out.data(), 4), 0);
  EXPECT_EQ(out, Ramp(4));
  EXPECT_EQ(q_->count, 6);
  EXPECT_EQ(q_->data[0], 5);
  MORVIK_putoutAPI_onlymove(q_.get(), 2);
  EXPECT_EQ(q_->data[0], 7);
  // Dropping more than is held stops at empty, so the count cannot go negative.
  MORVIK_putoutAPI_onlymove(q_.get(), 100);
  EXPECT_EQ(q_->count, 0);
}

TEST_F(BufStateTest, LinearPutinDropsWhatDoesNotFit) {
  // Setting the count directly leaves room for ten samples. Of the twenty offered, the first ten
  // are kept and the later ones dropped.
  q_->count = kSize - 10;
  const auto in = Ramp(20);
  MORVIK_putinAPI(q_.get(), in.data(), 20);
  EXPECT_EQ(q_->count, kSize);
  EXPECT_EQ(q_->data[kSize - 10], 1);
  EXPECT_EQ(q_->data[kSize - 1], 10);
}

TEST_F(BufStateTest, ReframeTakesExactlyOrNothing) {
  const auto in = Ramp(479);
  MORVIK_putinAPI(q_.get(), in.data(), 479);
  std::vector<int16_t> out(480, 9);
  // 479 is one short of a frame. This variant then leaves the output alone, while the `_0` variant
  // below fills it with zeros; both keep the queued samples for the next try.
  EXPECT_EQ(MORVIK_putoutAPI_ForReframe(q_.get(), out.data(), 480), 0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 9; }));
  EXPECT_EQ(q_->count, 479);
  EXPECT_EQ(MORVIK_putoutAPI_ForReframe_0(q_.get(), out.data(), 480), 0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(q_->count, 479);
  // One more sample completes the frame. It is in[0], so the value 1 follows 479 at the end of the
  // output.
  MORVIK_putinAPI(q_.get(), in.data(), 1);
  EXPECT_EQ(MORVIK_putoutAPI_ForReframe(q_.get(), out.data(), 480), 1);
  EXPECT_EQ(out[478], 479);
  EXPECT_EQ(out[479], 1);
  EXPECT_EQ(q_->count, 0);
  // A request for zero samples counts as a full frame even when the queue is empty.
  EXPECT_EQ(MORVIK_putoutAPI_ForReframe(q_.get(), out.data(), 0), 1);
  EXPECT_EQ(MORVIK_putoutAPI_ForReframe_0(q_.get(), out.data(), 0), 1);
}

TEST_F(BufStateTest, ResetKeepsCountAndZeroesSamples) {
  const auto in = Ramp(300);
  MORVIK_putinAPI(q_.get(), in.data(), 300);
  MORVIK_BufresetAPI(q_.get());
  // The 300 positions stay occupied, so a queue used as a delay keeps its length and plays
  // silence.
  EXPECT_EQ(q_->count, 300);
  std::vector<int16_t> out(300, 5);
  EXPECT_EQ(MORVIK_putoutAPI(q_.get(), out.data(), 300), 0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(BufStateTest, BufDelayRunDelaysByBacklog) {
  const auto pre = Ramp(3, 100);
  MORVIK_putinAPI(q_.get(), pre.data(), 3);
  const auto in = Ramp(5);
  std::vector<int16_t> out(5);
  EXPECT_EQ(MORVIK_BufDelayRun_API(q_.get(), in.data(), 5, out.data()), 0);
  // The three queued samples come out first, then the first two of the new block. The samples 3, 4
  // and 5 stay behind, so the backlog, and with it the delay, is unchanged.
  EXPECT_EQ(out, (std::vector<int16_t>{100, 101, 102, 1, 2}));
  EXPECT_EQ(q_->count, 3);
}

TEST(SampleConvertTest, NormalisingPutSaturatesAndTruncates) {
  auto q = std::make_unique<MORVIK_BufState>();
  // Samples are scaled by 32768. 1.0 would become 32768 and is held at 32767, ±1.5 / 32768 becomes
  // ±1.5 and is cut to ±1, and NaN must come out as 0.
  const float in[] = {1.0f, -1.0f, -2.0f, 0.5f, 1.5f / 32768.0f, -1.5f / 32768.0f,
                      std::numeric_limits<float>::quiet_NaN()};
  MORVIK_putin_iNormalizeAPI(q.get(), in, 7);
  ASSERT_EQ(q->count, 7);
  EXPECT_EQ(q->data[0], 32767);
  EXPECT_EQ(q->data[1], -32768);
  EXPECT_EQ(q->data[2], -32768);
  EXPECT_EQ(q->data[3], 16384);
  EXPECT_EQ(q->data[4], 1);
  EXPECT_EQ(q->data[5], -1);
  EXPECT_EQ(q->data[6], 0);
  auto c = std::make_unique<MORVIK_BufState>();
  // The ring's converting put must follow the same rules, so the same input and the same expected
  // values are used.
  MORVIK_putin_iNormalizeAPI_loop(c.get(), in, 7);
  std::vector<int16_t> out(7);
  MORVIK_putoutAPI_loop(c.get(), out.data(), 7);
  EXPECT_EQ(out, (std::vector<int16_t>{32767, -32768, -32768, 16384, 1, -1, 0}));
}

TEST_F(BufStateTest, CircularFullAt105599) {
  const int16_t one = 1;
  for (int32_t i = 0; i < kSize - 1; ++i) MORVIK_putinAPI_loop(q_.get(), &one, 1);
  EXPECT_EQ(MORVIK_queuehave_API(q_.get()), kSize - 1);
  const int16_t two = 2;
  // One slot stays free, since equal positions mean an empty ring. The ring is full at kSize - 1,
  // and a further put must change nothing.
  MORVIK_putinAPI_loop(q_.get(), &two, 1);
  EXPECT_EQ(MORVIK_queuehave_API(q_.get()), kSize - 1);
  std::vector<int16_t> out(kSize);
  // Asking for kSize samples leaves one short, which is padded with zero in the last place.
  EXPECT_EQ(MORVIK_putoutAPI_loop(q_.get(), out.data(), kSize), 1);
  EXPECT_EQ(out[kSize - 2], 1);
  EXPECT_EQ(out[kSize - 1], 0);
}

TEST_F(BufStateTest, CircularWrapsAndPads) {
  // Starting three slots before the end splits the six samples: three fill the end, three go to
  // the start, and write lands on 3.
  q_->read = q_->write = kSize - 3;
  const auto in = Ramp(6);
  MORVIK_putinAPI_loop(q_.get(), in.data(), 6);
  EXPECT_EQ(q_->write, 3);
  std::vector<int16_t> out(8);
  EXPECT_EQ(MORVIK_putoutAPI_loop(q_.get(), out.data(), 8), 2);
  EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 0, 0}));
}

TEST_F(BufStateTest, CircularLeftChannelOnly) {
  const int16_t in[] = {10, 20, 11, 21, 12};
  // The length counts interleaved values, not pairs. Indexes 0, 2 and 4 are taken, so the unpaired
  // last value is kept as well.
  MORVIK_putinAPI_loop_onlychannelLin(q_.get(), in, 5);
  std::vector<int16_t> out(3);
  EXPECT_EQ(MORVIK_putoutAPI_loop(q_.get(), out.data(), 3), 0);
  EXPECT_EQ(out, (std::vector<int16_t>{10, 11, 12}));
}

TEST_F(BufStateTest, CircularReframe) {
  const auto in = Ramp(5);
  MORVIK_putinAPI_loop(q_.get(), in.data(), 5);
  std::vector<int16_t> out(6, 9);
  EXPECT_EQ(MORVIK_putoutAPI_ForReframe_loop(q_.get(), out.data(), 6), 0);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(MORVIK_putoutAPI_ForReframe_0_loop(q_.get(), out.data(), 6), 0);
  EXPECT_EQ(out, std::vector<int16_t>(6, 0));
  EXPECT_EQ(MORVIK_queuehave_API(q_.get()), 5);
  EXPECT_EQ(MORVIK_putoutAPI_ForReframe_loop(q_.get(), out.data(), 0), 1);
  // Four of the five samples leave. The move by 10 that follows drops the last one and stops at
  // empty.
  EXPECT_EQ(MORVIK_putoutAPI_ForReframe_0_loop(q_.get(), out.data(), 4), 1);
  EXPECT_EQ(out[3], 4);
  MORVIK_putoutAPI_onlymove_loop(q_.get(), 10);
  EXPECT_EQ(MORVIK_queuehave_API(q_.get()), 0);
  std::vector<int16_t> delayed(3);
  // With no backlog there is no delay, so the block comes straight back.
  EXPECT_EQ(MORVIK_BufDelayRun_API_loop(q_.get(), in.data(), 3, delayed.data()), 0);
  EXPECT_EQ(delayed, Ramp(3));
}

TEST_F(BufStateTest, FastmoveThereAndBackIsNeutral) {
  q_->read = q_->write = kSize - 5;  // the held samples straddle the end
  const auto in = Ramp(20);
  MORVIK_putinAPI_loop(q_.get(), in.data(), 20);
  EXPECT_EQ(MORVIK_fastmoveAPI_loop(q_.get(), 10), 0);
  // kSize - 5 + 10 wraps round to 5. The held count stays at 20, so write has moved by the same
  // distance as read.
  EXPECT_EQ(q_->read, kSize + 5 - kSize);
  EXPECT_EQ(MORVIK_queuehave_API(q_.get()), 20);
  EXPECT_EQ(MORVIK_fastmoveAPI_loop(q_.get(), -10), 0);
  EXPECT_EQ(q_->read, kSize - 5);
  std::vector<int16_t> out(20);
  EXPECT_EQ(MORVIK_putoutAPI_loop(q_.get(), out.data(), 20), 0);
  EXPECT_EQ(out, in);
}

TEST_F(BufStateTest, FastmoveAndInsertsRefuseWhenTooFull) {
  q_->read = 0;
  // 105,589 + 10 gives 105,599, which is refused, while 9 gives 105,598 and passes below. A
  // backward move is judged by its size, and a refused call must leave the positions alone.
  q_->write = kSize - 11;  // holds 105,589
  EXPECT_EQ(MORVIK_fastmoveAPI_loop(q_.get(), 10), -1);
  EXPECT_EQ(MORVIK_fastmoveAPI_loop(q_.get(), -10), -1);
  EXPECT_EQ(MORVIK_insert0frontAPI_loop(q_.get(), 10), -1);
  EXPECT_EQ(MORVIK_insert0behindAPI_loop(q_.get(), 10), -1);
  EXPECT_EQ(q_->write, kSize - 11);
  EXPECT_EQ(MORVIK_fastmoveAPI_loop(q_.get(), 9), 0);
  // A negative length is an error for an insert, although a move accepts one as a direction.
  EXPECT_EQ(MORVIK_insert0frontAPI_loop(q_.get(), -1), -1);
}

TEST_F(BufStateTest, InsertsWriteMarkerValues) {
  const int16_t in[] = {7, 8};
  MORVIK_putinAPI_loop(q_.get(), in, 2);
  EXPECT_EQ(MORVIK_insert0frontAPI_loop(q_.get(), 3), 0);
  EXPECT_EQ(MORVIK_insert0behindAPI_loop(q_.get(), 2), 0);
  EXPECT_EQ(MORVIK_queuehave_API(q_.get()), 7);
  std::vector<int16_t> out(7);
  MORVIK_putoutAPI_loop(q_.get(), out.data(), 7);
  // The inserted samples are not zeros: those put in front are -440 and those behind are -40, so
  // the two kinds can be told apart in the output.
  EXPECT_EQ(out, (std::vector<int16_t>{-440, -440, -440, 7, 8, -40, -40}));
}

TEST_F(BufStateTest, CopyLoopTakesPositionsAndHeldSlots) {
  // The held samples run over the end of the ring. The copy keeps the same positions instead of
  // starting again at 0, so it has to wrap in the same way.
  q_->read = q_->write = kSize - 2;
  const auto in = Ramp(5);
  MORVIK_putinAPI_loop(q_.get(), in.data(), 5);
  auto copy = std::make_unique<MORVIK_BufState>();
  EXPECT_EQ(MORVIK_copyAPI_loop(copy.get(), q_.get()), 0);
  EXPECT_EQ(copy->read, q_->read);
  EXPECT_EQ(copy->write, q_->write);
  std::vector<int16_t> out(5);
  EXPECT_EQ(MORVIK_putoutAPI_loop(copy.get(), out.data(), 5), 0);
  EXPECT_EQ(out, in);
}

TEST(Buf32StateTest, LinearAndCircular) {
  auto q = std::make_unique<MORVIK_Buf32State>();
  const uint32_t in[] = {1, 2, 3, 0xFFFFFFFFu};
  MORVIK_putin_32uint_API(q.get(), in, 4);
  EXPECT_EQ(q->count, 4);
  MORVIK_putout_32uint_API_nottooutput(q.get(), 1);
  EXPECT_EQ(q->count, 3);
  EXPECT_EQ(q->data[0], 2u);
  EXPECT_EQ(q->data[2], 0xFFFFFFFFu);
  MORVIK_putout_32uint_API_nottooutput(q.get(), 10);
  EXPECT_EQ(q->count, 0);
  // Two slots are left for four values, so the count stops at kSize. The reset then clears the
  // values but keeps that count.
  q->count = kSize - 2;
  MORVIK_putin_32uint_API(q.get(), in, 4);
  EXPECT_EQ(q->count, kSize);
  MORVIK_Buf_32uint_resetAPI(q.get());
  EXPECT_EQ(q->count, kSize);
  EXPECT_EQ(q->data[kSize - 1], 0u);

  auto c = std::make_unique<MORVIK_Buf32State>();
  MORVIK_putin_32uint_API_loop(c.get(), in, 4);
  EXPECT_EQ(c->write, 4);
  MORVIK_putout_32uint_API_nottooutput_loop(c.get(), 3);
  EXPECT_EQ(c->read, 3);
  EXPECT_EQ(c->data[c->read + 1], 0xFFFFFFFFu);
  // Only one value is left, so a drop of ten stops read at write.
  MORVIK_putout_32uint_API_nottooutput_loop(c.get(), 10);
  EXPECT_EQ(c->read, 4);
}

}  // namespace
