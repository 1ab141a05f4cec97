/*
 * Checks that the delay lines return their input a fixed number of samples later, however the
 * stream is cut into blocks. A test fills in the channel count and a delay in samples, or a time
 * and a sample rate, and the Calcu call turns these into one total `delay` over all channels,
 * limited to the history size. The Run calls then carry the newest input in `history` from one
 * block to the next. Calcu has to come before Run, except where a test writes `delay` itself. The
 * 32-bit line goes through the same steps with a shorter history.
 */
#include "dsp/queue/delay_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/base/adsp_log.h"

namespace {

std::vector<int16_t> Ramp(int32_t n, int start = 1) {
  std::vector<int16_t> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + i);
  return v;
}

// Reference: the whole stream shifted by d samples.
std::vector<int16_t> Shifted(const std::vector<int16_t>& stream, size_t d) {
  // The first d outputs are zero, as from an empty history. If d reaches past the stream, the loop
  // does not run and the whole result is zero.
  std::vector<int16_t> out(stream.size(), 0);
  for (size_t i = d; i < stream.size(); ++i) out[i] = stream[i - d];
  return out;
}

TEST(DelayLineTest, StereoFirstRun) {
  auto line = std::make_unique<MORVIK_DelayState>();
  line->channels = 2;
  // 48 samples for each of two channels make 96 interleaved samples.
  line->delay_per_channel = 48;
  MORVIK_DelayCalcu_API(line.get());
  EXPECT_EQ(line->delay, 96);
  const auto in = Ramp(480);
  std::vector<int16_t> out(480, 9);
  MORVIK_DelayRun_API(line.get(), in.data(), 480, out.data());
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 96, [](int16_t s) { return s == 0; }));
  EXPECT_TRUE(std::equal(out.begin() + 96, out.end(), in.begin()));
  // The last 96 inputs, from index 480 - 96 = 384, have to be kept for the start of the next run.
  EXPECT_TRUE(std::equal(line->history, line->history + 96, in.begin() + 384));
}

TEST(DelayLineTest, ZeroDelayCopies) {
  auto line = std::make_unique<MORVIK_DelayState>();
  // The record is zero-filled, so channels and delay are both 0 and the total delay is 0.
  MORVIK_DelayCalcu_API(line.get());
  const auto in = Ramp(10);
  std::vector<int16_t> out(10);
  MORVIK_DelayRun_API(line.get(), in.data(), 10, out.data());
  EXPECT_EQ(out, in);
  auto same = in;
  MORVIK_DelayRun_API(line.get(), same.data(), 10, same.data());
  EXPECT_EQ(same, in);
}

// Delays shorter and longer than the block, separate and in-place buffers,
// against the shifted stream.
struct StreamCase {
  int32_t delay;
  int32_t block;
  bool in_place;
};

class DelayStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DelayStreamTest, MatchesShiftedStream) {
  const StreamCase c = GetParam();
  auto line = std::make_unique<MORVIK_DelayState>();
  line->channels = 1;
  line->delay_per_channel = c.delay;
  MORVIK_DelayCalcu_API(line.get());
  // Twelve blocks of 1024 make 12,288 samples, more than the longest delay of 10,560, so real
  // samples come out there too. The ramp then ends at 9287 and never wraps in 16 bits.
  const auto stream = Ramp(c.block * 12, -3000);
  std::vector<int16_t> got;
  for (int b = 0; b < 12; ++b) {
    std::vector<int16_t> block(stream.begin() + b * c.block, stream.begin() + (b + 1) * c.block);
    std::vector<int16_t> out(c.block);
    if (c.in_place) {
      // Input and output are the same buffer here, so the run must save the samples it still needs
      // before it overwrites them.
      MORVIK_DelayRun_API(line.get(), block.data(), c.block, block.data());
      out = block;
    } else {
      MORVIK_DelayRun_API(line.get(), block.data(), c.block, out.data());
    }
    got.insert(got.end(), out.begin(), out.end());
  }
  EXPECT_EQ(got, Shifted(stream, static_cast<size_t>(c.delay)));
}

// The delays are shorter than the block, equal to it and longer than three blocks. 10,560 fills
// the history completely, and a block of one sample is the smallest step.
INSTANTIATE_TEST_SUITE_P(Cases, DelayStreamTest,
                         ::testing::Values(StreamCase{7, 160, false}, StreamCase{7, 160, true},
                                           StreamCase{160, 160, false}, StreamCase{160, 160, true},
                                           StreamCase{500, 160, false}, StreamCase{500, 160, true},
                                           StreamCase{10560, 1024, true}, StreamCase{1, 1, true}));

// The callback is a plain function without a context argument, so the messages are collected in a
// global. Each is copied into a string and does not depend on the caller's buffer.
std::vector<std::string> g_logs;
int32_t Capture(int32_t, const char*, const char* message) {
  g_logs.emplace_back(message);
  return 0;
}

TEST(DelayLineTest, OutOfRangeDelaysAreClampedAndLogged) {
  MORVIK_ulma_set_log_callback(Capture);
  auto line = std::make_unique<MORVIK_DelayState>();
  line->channels = 2;
  line->delay_per_channel = 6000;  // 12,000 > 10,560
  MORVIK_DelayCalcu_API(line.get());
  EXPECT_EQ(line->delay, MORVIK_DELAY_HISTORY);
  line->delay_per_channel = -5;
  MORVIK_DelayCalcu_API(line.get());
  EXPECT_EQ(line->delay, 0);
  line->channels = 2;
  line->delay_time = 1000.0f;  // 2 × 48,000
  line->sample_rate = 48000;
  MORVIK_DelayCalcu_API_timein(line.get());
  EXPECT_EQ(line->delay, MORVIK_DELAY_HISTORY);
  MORVIK_ulma_set_log_callback(nullptr);
  // Each of the three Calcu calls logs once: 12,000 and 96,000 are cut to the history size, and
  // -10 is raised to 0.
  EXPECT_EQ(g_logs.size(), 3u);

  // A delay written straight into the record still stays inside the history.
  line->delay = 50000;
  const auto in = Ramp(20000);
  std::vector<int16_t> out(20000);
  MORVIK_DelayRun_API(line.get(), in.data(), 20000, out.data());
  // The run itself limits the delay, so the first input sample appears at index 10,560 and not at
  // 50,000.
  EXPECT_EQ(out[MORVIK_DELAY_HISTORY], 1);
}

TEST(DelayLineTest, TimeInComputesPerChannelSamples) {
  auto line = std::make_unique<MORVIK_DelayState>();
  line->channels = 2;
  line->delay_time = 10.9f;
  line->sample_rate = 16000;
  MORVIK_DelayCalcu_API_timein(line.get());
  EXPECT_EQ(line->delay, 2 * 174);  // trunc(10.9 / 1000 × 16000) = 174
  line->history[0] = 5;
  MORVIK_DelayReset_API(line.get());
  EXPECT_EQ(line->history[0], 0);
  // The reset clears the stored samples but not the configured delay.
  EXPECT_EQ(line->delay, 348);
}

TEST(DelayIntLineTest, DelaysRawWordsWithin40) {
  auto line = std::make_unique<MORVIK_DelayIntState>();
  line->channels = 1;
  line->delay_per_channel = 3;
  MORVIK_DelayIntCalcu_API(line.get());
  const int32_t in[] = {-1, 2, 0x7FFFFFFF, 4, 5};
  int32_t out[5];
  MORVIK_DelayIntRun_API(line.get(), in, 5, out);
  EXPECT_EQ(std::vector<int32_t>(out, out + 5), (std::vector<int32_t>{0, 0, 0, -1, 2}));
  // This block is shorter than the delay. The two oldest stored words, 0x7FFFFFFF and 4, come out,
  // and the 5 has to stay stored ahead of the new input.
  MORVIK_DelayIntRun_API(line.get(), in, 2, out);
  EXPECT_EQ(out[0], 0x7FFFFFFF);
  EXPECT_EQ(out[1], 4);
  line->delay_per_channel = 41;
  MORVIK_DelayIntCalcu_API(line.get());
  EXPECT_EQ(line->delay, MORVIK_DELAY_INT_HISTORY);
  line->delay_time = 1.0f;
  line->sample_rate = 8000;
  MORVIK_DelayIntCalcu_API_timein(line.get());
  EXPECT_EQ(line->delay, 8);
  MORVIK_DelayIntReset_API(line.get());
  EXPECT_EQ(line->history[0], 0);
}

}  // namespace
