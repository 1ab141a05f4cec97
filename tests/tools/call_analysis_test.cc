// The call measurement on known signals: speech delayed, attenuated, with
// dropouts, on timelines that start apart, against an unrelated signal;
// and the per-second table the picture is drawn from.
#include "call-analyze/call_analysis.h"

#include <gtest/gtest.h>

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

TEST(CallAnalysisTest, AnUnrelatedSignalDoesNotCorrelate) {
  const auto sent = Speech(8);
  const kivo::test::Pcm other = kivo::test::MakeSweep(kRate, 300, 3000, 8, -12);
  PairOptions o;
  o.start_offset_ms = 0;
  const PairFigures f = AnalysePair(sent, other, o);
  ASSERT_TRUE(f.ok);
  EXPECT_LT(f.correlation, 0.2);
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
