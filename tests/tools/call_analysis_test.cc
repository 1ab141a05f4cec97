// The call measurement on known signals: speech delayed, attenuated, with
// dropouts, on timelines that start apart, against an unrelated signal;
// and the per-second table the picture is drawn from.
#include "call-analyze/call_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/test_signals.h"

namespace callanalyze {
namespace {

constexpr int kRate = 16000;

std::vector<int16_t> Speech(double seconds) {
  kivo::test::Pcm s = kivo::test::LoadSpeech(kRate);
  s.resize(static_cast<size_t>(seconds * kRate));
  return s;
}

// What the other party's speaker wrote: its timeline starts `offset_ms`
// after the sender's, the sound arrives `delay_ms` after it was sent, at
// `gain_db`, with optional white noise.
std::vector<int16_t> Heard(const std::vector<int16_t>& sent, double offset_ms, double delay_ms, double gain_db,
                           double noise_dbfs = -200) {
  const int64_t shift = std::llround((delay_ms - offset_ms) * kRate / 1000.0);
  std::vector<int16_t> out(sent.size(), 0);
  const double g = std::pow(10.0, gain_db / 20.0);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, noise_dbfs / 20.0));
  for (size_t t = 0; t < out.size(); ++t) {
    const int64_t j = static_cast<int64_t>(t) - shift;
    double v = (j >= 0 && j < static_cast<int64_t>(sent.size())) ? g * sent[static_cast<size_t>(j)] : 0.0;
    v += noise(rng);
    out[t] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return out;
}

struct DelayCase {
  double offset_ms;
  double delay_ms;
  double gain_db;
};

class PairDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(PairDelayTest, FindsTheDelayAndTheLevelOfACleanLink) {
  const auto c = GetParam();
  const auto sent = Speech(8);
  PairOptions o;
  o.start_offset_ms = c.offset_ms;
  const PairFigures f = AnalysePair(sent, Heard(sent, c.offset_ms, c.delay_ms, c.gain_db, -60), o);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(f.delay_ms.has_value());
  EXPECT_NEAR(c.delay_ms, *f.delay_ms, 0.2);
  EXPECT_GT(f.correlation, 0.95);
  EXPECT_NEAR(c.gain_db, f.level_diff_db, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, PairDelayTest,
                         ::testing::Values(DelayCase{0, 0, 0}, DelayCase{0, 120, -6}, DelayCase{800, 350, -12},
                                           DelayCase{-1500, 60, 0}, DelayCase{2500, 1900, -3}));

TEST(CallAnalysisTest, WithoutAnOffsetReportsTheLagEitherWayButNoDelay) {
  const auto sent = Speech(8);
  for (double lag : {-700.0, 450.0}) {
    const PairFigures f = AnalysePair(sent, Heard(sent, 0, lag, 0), PairOptions{});
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_FALSE(f.delay_ms.has_value());
    EXPECT_NEAR(lag, f.lag_ms, 0.2);
    EXPECT_GT(f.correlation, 0.95);
  }
}

TEST(CallAnalysisTest, DropoutsLowerTheCorrelationButKeepTheDelay) {
  const auto sent = Speech(8);
  std::vector<int16_t> heard = Heard(sent, 0, 200, -3);
  // Every 20 ms frame lost with probability 10 % (seeded), then 30 %.
  double previous = 1.0;
  for (double loss : {0.1, 0.3}) {
    std::vector<int16_t> lossy = heard;
    std::mt19937 rng(7);
    std::bernoulli_distribution lost(loss);
    for (size_t at = 0; at < lossy.size(); at += 320)
      if (lost(rng)) std::fill(lossy.begin() + at, lossy.begin() + std::min(lossy.size(), at + 320), 0);
    PairOptions o;
    o.start_offset_ms = 0;
    const PairFigures f = AnalysePair(sent, lossy, o);
    ASSERT_TRUE(f.ok);
    EXPECT_NEAR(200, *f.delay_ms, 0.2) << loss;
    EXPECT_LT(f.correlation, previous) << loss;
    EXPECT_GT(f.correlation, loss < 0.2 ? 0.85 : 0.7) << loss;
    previous = f.correlation;
  }
}

// What a receiver's buffer does to the timeline: nothing heard before the
// first packet, then a delay that grows in 20 ms steps while the buffer
// fills, then moves by up to 10 ms at each later time-scale step. Built by
// copying 10 ms blocks of the sent signal at the delay of their moment.
std::vector<int16_t> HeardThroughABuffer(const std::vector<int16_t>& sent, double silent_ms) {
  std::vector<int16_t> out(sent.size(), 0);
  const size_t block = kRate / 100;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> wobble(-10, 10);
  int step = -1, step_wobble = 0;
  for (size_t at = static_cast<size_t>(silent_ms * kRate / 1000); at + block <= out.size(); at += block) {
    const double since = static_cast<double>(at) * 1000.0 / kRate - silent_ms;
    const int now = static_cast<int>(since / 400);
    if (since >= 2000 && now != step) {
      step = now;
      step_wobble = wobble(rng);
    }
    const double delay_ms = since < 2000 ? 80.0 + 20.0 * std::floor(since / 235.0) : 250.0 + step_wobble;
    const int64_t from = static_cast<int64_t>(at) - std::llround(delay_ms * kRate / 1000.0);
    for (size_t i = 0; i < block; ++i) {
      const int64_t j = from + static_cast<int64_t>(i);
      if (j >= 0 && j < static_cast<int64_t>(sent.size())) out[at + i] = sent[static_cast<size_t>(j)];
    }
  }
  return out;
}

TEST(CallAnalysisTest, FollowsADelayThatMovesAndSkipsTheSilenceBeforeTheFirstPacket) {
  const auto sent = Speech(8);
  PairOptions o;
  o.start_offset_ms = 0;
  const PairFigures f = AnalysePair(sent, HeardThroughABuffer(sent, 700), o);
  ASSERT_TRUE(f.ok) << f.error;
  // The audio itself is intact: window by window it matches.
  EXPECT_GT(f.correlation, 0.85);
  // At one delay for the whole call it does not.
  EXPECT_LT(f.correlation_one_delay, f.correlation - 0.2);
  EXPECT_NEAR(250, *f.delay_ms, 16);
  EXPECT_LT(*f.delay_min_ms, 130);
  EXPECT_LE(*f.delay_max_ms, 270);
  EXPECT_NEAR(0, f.level_diff_db, 1.0);
}

TEST(CallAnalysisTest, AGapInTheMiddleCountsAgainstTheCall) {
  const auto sent = Speech(8);
  PairOptions o;
  o.start_offset_ms = 0;
  std::vector<int16_t> heard = Heard(sent, 0, 150, 0);
  const PairFigures whole = AnalysePair(sent, heard, o);
  // Two seconds of nothing in the middle of speech: not left out like the
  // silence before the first packet, but heard as the dropout it is.
  std::fill(heard.begin() + 3 * kRate, heard.begin() + 5 * kRate, 0);
  const PairFigures gap = AnalysePair(sent, heard, o);
  ASSERT_TRUE(whole.ok && gap.ok);
  EXPECT_GT(whole.correlation, 0.95);
  EXPECT_LT(gap.correlation, whole.correlation - 0.15);
  EXPECT_NEAR(150, *gap.delay_ms, 0.2);
}

TEST(CallAnalysisTest, AnUnrelatedSignalDoesNotCorrelate) {
  const auto sent = Speech(8);
  const kivo::test::Pcm other = kivo::test::MakeSweep(kRate, 300, 3000, 8, -12);
  PairOptions o;
  o.start_offset_ms = 0;
  const PairFigures f = AnalysePair(sent, other, o);
  ASSERT_TRUE(f.ok);
  EXPECT_LT(f.correlation, 0.2);
  EXPECT_LT(f.correlation_one_delay, 0.2);
  // Nor does another voice, short windows and all.
  kivo::test::Pcm voice = kivo::test::LoadSpeech(kRate);
  std::reverse(voice.begin(), voice.end());
  voice.resize(sent.size());
  const PairFigures g = AnalysePair(sent, voice, o);
  ASSERT_TRUE(g.ok);
  EXPECT_LT(g.correlation, 0.2);
}

TEST(CallAnalysisTest, RefusesAHeardSignalTooShortToMeasure) {
  const auto sent = Speech(4);
  const PairFigures f = AnalysePair(sent, std::vector<int16_t>(kRate, 100), PairOptions{});
  EXPECT_FALSE(f.ok);
  EXPECT_FALSE(f.error.empty());
  EXPECT_FALSE(AnalysePair({}, sent, PairOptions{}).ok);
}

TEST(CallAnalysisTest, StatsTableKeepsStatsLinesAndMarksMissingFields) {
  const std::string lines =
      "{\"type\":\"message\",\"t\":0.01,\"text\":\"entering\"}\n"
      "{\"type\":\"stats\",\"t\":1.5,\"rtt_ms\":12,\"loss_up_pct\":0,\"loss_down_pct\":3,"
      "\"jitter_buffer_ms\":60,\"send_kbps\":32,\"recv_kbps\":null,\"conceal_pct\":1.5}\n"
      "not json at all\n"
      "{\"type\":\"stats\",\"t\":2.5}\n";
  EXPECT_EQ(
      "# t rtt_ms loss_up_pct loss_down_pct jitter_buffer_ms send_kbps recv_kbps conceal_pct\n"
      "1.5 12 0 3 60 32 ? 1.5\n"
      "2.5 ? ? ? ? ? ? ?\n",
      StatsTable(lines));
}

TEST(CallAnalysisTest, WaveTableGivesThePeaksOfEachBlockOnTheShiftedTime) {
  std::vector<int16_t> pcm(480, 0);
  pcm[10] = 16384;
  pcm[200] = -8192;
  EXPECT_EQ("0.250 0.5000 0.0000\n0.260 0.0000 -0.2500\n0.270 0.0000 0.0000\n", WaveTable(pcm, kRate, 10, 250));
}

}  // namespace
}  // namespace callanalyze
