/*
 * Feeds the pitch tracker, the pitch averager and the statistics helpers inputs whose answer is
 * known beforehand. Tracker tests push 16-bit samples through one state frame by frame, so history
 * carries over between calls, and the tone and sweep checks skip the first three frames while it
 * builds up. On speech, the tracker is judged against an autocorrelation estimate worked out
 * separately from the raw samples. Averager tests pass in bare period numbers, which lets the gate
 * and the running mean be followed step by step without audio. The helper tests need no state.
 */
#include "dsp/voice_changer_blocks/pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/voice_changer_blocks/zubo_stats.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;
constexpr int32_t kFrame = MORVIK_PITCH_FRAME;

// The thresholds are written after the reset, so it cannot replace them, and before Calcu, so that
// call sees the final settings.
std::unique_ptr<PitchNccState> NewTracker(float energy_db, float confidence) {
  auto p = std::make_unique<PitchNccState>();
  MORVIK_pitch_NCCReset_API(p.get());
  p->energyThresholdDb = energy_db;
  p->confidenceThreshold = confidence;
  MORVIK_pitch_NCCCalcu_API(p.get());
  return p;
}

// The period is in samples and need not be whole. The amplitude must stay within 16 bits, because
// the cast truncates and does not clamp.
Pcm PeriodicTone(double period, size_t n, double amp = 8000) {
  Pcm x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * double(i) / period));
  return x;
}

// Runs whole frames and ignores a shorter remainder at the end. Confidence is copied right after
// its frame, since the state holds a single value.
std::vector<int32_t> Track(PitchNccState* p, const Pcm& x, std::vector<float>* confidence = nullptr) {
  std::vector<int32_t> periods;
  for (size_t f = 0; f + kFrame <= x.size(); f += kFrame) {
    periods.push_back(MORVIK_pitch_NCCRun_API(p, x.data() + f));
    if (confidence != nullptr) confidence->push_back(p->confidence);
  }
  return periods;
}

TEST(PitchTrackerTest, SteadyTonesGiveTheirPeriodNotAMultiple) {
  // A tone of period 50 also repeats at 100, and one of 30 at 60, 90 and 120, so an exact match
  // shows that the shortest repeat was chosen.
  for (int32_t period : {50, 100, 30, 140}) {
    auto p = NewTracker(35.0f, 1.0f);
    std::vector<float> conf;
    const std::vector<int32_t> got = Track(p.get(), PeriodicTone(period, 20 * kFrame), &conf);
    for (size_t f = 3; f < got.size(); ++f) {
      ASSERT_EQ(got[f], period) << "frame " << f;
      if (period == 50) {
        EXPECT_GT(conf[f], 1.5f);
      }
      EXPECT_LE(conf[f], 2.0f);
    }
  }
}

TEST(PitchTrackerTest, FollowsASweep) {
  // 57 to 200 Hz at 8 kHz: periods from 140 down to 40.
  const int32_t rate = 8000;
  const Pcm sweep = kivo::test::MakeSweep(rate, 57.0, 200.0, 3.0, -10.0);
  auto p = NewTracker(35.0f, 1.0f);
  const std::vector<int32_t> got = Track(p.get(), sweep);
  int agree = 0, total = 0;
  for (size_t f = 3; f < got.size(); ++f) {
    // The pitch moves within a frame, so the expected value is taken at its midpoint. The sweep is
    // exponential: halfway, at 1.5 s, it is at √(57 × 200) ≈ 106.8 Hz, a period of about 75
    // samples.
    const double t = (double(f) * kFrame + kFrame / 2.0) / rate;
    const double hz = 57.0 * std::pow(200.0 / 57.0, t / 3.0);
    ++total;
    agree += std::abs(got[f] - rate / hz) <= 2.0;
  }
  EXPECT_GE(agree, total * 9 / 10);
}

TEST(PitchTrackerTest, DisabledSilentAndDcFramesGiveNoPitch) {
  auto off = NewTracker(35.0f, 1.0f);
  auto on = NewTracker(35.0f, 1.0f);
  off->enabled = 0;
  const Pcm tone = PeriodicTone(50, 5 * kFrame);
  for (size_t f = 0; f < 5; ++f) {
    EXPECT_EQ(MORVIK_pitch_NCCRun_API(off.get(), tone.data() + f * kFrame), 0);
    MORVIK_pitch_NCCRun_API(on.get(), tone.data() + f * kFrame);
    // A disabled tracker reports 0 but must still move its frame history on exactly as an enabled
    // one does, so enabling it later starts from current samples.
    ASSERT_EQ(std::vector<int16_t>(off->currentFrame, off->currentFrame + kFrame),
              std::vector<int16_t>(on->currentFrame, on->currentFrame + kFrame));
    ASSERT_EQ(std::vector<int16_t>(off->previousFrame, off->previousFrame + kFrame),
              std::vector<int16_t>(on->previousFrame, on->previousFrame + kFrame));
  }
  auto p = NewTracker(35.0f, 1.0f);
  const Pcm silence(kFrame, 0), dc(kFrame, 12000);
  EXPECT_EQ(MORVIK_pitch_NCCRun_API(p.get(), silence.data()), 0);
  // A constant signal has plenty of level but no variation, so level alone must not produce a
  // pitch.
  EXPECT_EQ(MORVIK_pitch_NCCRun_API(p.get(), dc.data()), 0);
  EXPECT_EQ(p->confidence, 0.0f);
}

// Independent estimate: normalised autocorrelation of the raw signal over a
// 320-sample window in double precision, taking the shortest lag whose score
// is within 0.9 of the best (the usual guard against period doubling).
int32_t ReferencePeriod(const Pcm& x, size_t end) {
  const size_t n = 320;
  // The earliest sample read is end − 320 − 147. Without this check the unsigned index would wrap
  // round for the first frames.
  if (end < n + 147) return 0;
  // Indexed directly by lag. The fill of −2 lies below any correlation, so entry 19 can serve as
  // the lower neighbour when lag 20 is tested.
  std::vector<double> r(148, -2.0);
  double best = -2;
  for (int32_t k = 20; k <= 147; ++k) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = end - n; i < end; ++i) {
      xy += double(x[i]) * x[i - k];
      xx += double(x[i]) * x[i];
      yy += double(x[i - k]) * x[i - k];
    }
    r[static_cast<size_t>(k)] = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    best = std::max(best, r[static_cast<size_t>(k)]);
  }
  for (int32_t k = 20; k <= 147; ++k) {
    const double v = r[static_cast<size_t>(k)];
    // Scanning upward returns the shortest strong peak: a period of 50 scores nearly the same at
    // 50 and 100, and 50 is met first. At lag 147 there is no upper neighbour to read, so that
    // half of the peak test is skipped.
    if (v >= 0.9 * best && v >= r[static_cast<size_t>(k - 1)] && (k == 147 || v >= r[static_cast<size_t>(k + 1)])) {
      return k;
    }
  }
  return 0;
}

TEST(PitchTrackerTest, AgreesWithAnAutocorrelationEstimateOnSpeech) {
  const Pcm speech = kivo::test::LoadSpeech(8000);
  auto p = NewTracker(35.0f, 1.0f);  // the gain control's thresholds
  int reported = 0, agree = 0;
  for (size_t f = 0; f + kFrame <= speech.size(); f += kFrame) {
    const int32_t period = MORVIK_pitch_NCCRun_API(p.get(), speech.data() + f);
    if (period == 0) continue;
    ++reported;
    const int32_t ref = ReferencePeriod(speech, f + kFrame);
    agree += ref != 0 && std::abs(ref - period) <= 2;
  }
  // Without this minimum, a tracker that reported nothing would pass the ratio check with 0 of 0.
  EXPECT_GT(reported, 50);
  EXPECT_GE(agree, reported * 9 / 10) << agree << " of " << reported;
}

std::unique_ptr<PitchAvgState> NewAverager(bool agc_settings) {
  auto a = std::make_unique<PitchAvgState>();
  MORVIK_PitchAVGReset_API(a.get());
  MORVIK_PitchAVGCalcu_API(a.get());
  if (agc_settings) {
    // Written after Calcu, so these values replace whatever defaults the two calls above left in
    // the record.
    a->delay = a->lookBack = a->window = 1;
    a->minRun = 2;
    a->maxBelowNext = 20;
  }
  return a;
}

// The gated value that entered the window on each step.
std::vector<int32_t> Gate(PitchAvgState* a, const std::vector<int32_t>& periods, std::vector<int32_t>* runs) {
  std::vector<int32_t> gated;
  for (int32_t p : periods) {
    MORVIK_PitchAVGRun_API(a, p);
    gated.push_back(a->accepted[MORVIK_PITCH_AVG_ACCEPTED - 1]);
    runs->push_back(a->runLength);
  }
  return gated;
}

TEST(PitchAverageTest, DropsAnIsolatedOutlier) {
  auto a = NewAverager(false);
  std::vector<int32_t> runs;
  // The period fed at one step is judged at the next. Step 2 judges the first 60, which has no
  // valid predecessor, and gives 0. Step 5 feeds 90 and so rejects the 60 of step 4, and step 6
  // rejects the 90 itself.
  const auto gated = Gate(a.get(), {60, 60, 60, 60, 90, 60, 60, 60}, &runs);
  // Judged one frame late: the outlier (and the frame before it, whose next
  // neighbour jumps) are dropped, the run restarts.
  EXPECT_EQ(gated, (std::vector<int32_t>{0, 0, 60, 60, 0, 0, 60, 60}));
  EXPECT_EQ(runs, (std::vector<int32_t>{0, 0, 1, 2, 0, 0, 1, 2}));
}

TEST(PitchAverageTest, AcceptsALastingStep) {
  auto a = NewAverager(false);
  std::vector<int32_t> runs;
  const auto gated = Gate(a.get(), {60, 60, 60, 60, 90, 90, 90, 90}, &runs);
  // The frame before the step is dropped (its next neighbour jumps); the step
  // itself is accepted because the previous candidate was just rejected.
  EXPECT_EQ(gated, (std::vector<int32_t>{0, 0, 60, 60, 0, 90, 90, 90}));
}

TEST(PitchAverageTest, AverageWaitsForALongEnoughRun) {
  auto a = NewAverager(false);
  for (int i = 0; i < 11; ++i) {
    MORVIK_PitchAVGRun_API(a.get(), 80);
    EXPECT_EQ(a->average, 0.0f) << i;  // runLength reaches 9 at step 11
  }
  // The first accepted period comes at step 3, so the run length is the step number minus 2. This
  // twelfth call brings it to 10, the first length that yields an average.
  MORVIK_PitchAVGRun_API(a.get(), 80);
  EXPECT_EQ(a->runLength, 10);
  EXPECT_FLOAT_EQ(a->average, 80.0f);  // the window of 8 holds eight 80s
  EXPECT_FLOAT_EQ(a->longTermMean, 80.0f);
  EXPECT_EQ(a->averageCount, 1u);
}

TEST(PitchAverageTest, GainControlSettingsReportTheTruncatedValue) {
  auto a = NewAverager(true);
  for (int i = 0; i < 8; ++i) {
    // Once the average is ready, the third argument comes back rather than the period, cut to four
    // decimals: 0.123456 × 10000 = 1234.56, truncated to 1234.
    const float got = MORVIK_PeriodAVGRun_API(a.get(), 70, 0.123456f);
    if (i < 4) {
      EXPECT_EQ(got, 0.0f) << i;
    } else {
      EXPECT_FLOAT_EQ(got, 1234.0f / 10000.0f) << i;
    }
  }
}

TEST(PitchAverageTest, OutOfRangeSettingsStayInsideTheRecord) {
  for (auto [window, delay, look_back] : {std::tuple{60, 1, 1}, std::tuple{8, 6, 1}, std::tuple{0, 0, 9},
                                          std::tuple{-3, -1, -1}}) {
    auto a = NewAverager(false);
    a->window = window;
    a->delay = delay;
    a->lookBack = look_back;
    // Periods 50, 51 and 52 differ by at most 2, so the input itself is harmless and the odd
    // settings are what gets tested.
    for (int i = 0; i < 100; ++i) MORVIK_PitchAVGRun_API(a.get(), 50 + (i % 3));
    EXPECT_TRUE(std::isfinite(a->average));
    EXPECT_EQ(a->window, window);  // the record keeps what the caller wrote
  }
}

TEST(StatsHelpersTest, MomentsAndCorrelations) {
  const Pcm x = kivo::test::MakeTone(8000, 310, 0.05, -12.0);
  Pcm neg(x.size()), flat(x.size(), 7);
  for (size_t i = 0; i < x.size(); ++i) neg[i] = static_cast<int16_t>(-x[i]);
  const int32_t n = static_cast<int32_t>(x.size());
  EXPECT_EQ(MORVIK_ZUBO_EX(flat.data(), n), 7.0f);
  EXPECT_EQ(MORVIK_ZUBO_DX(flat.data(), n), 0.0f);
  EXPECT_NEAR(MORVIK_ZUBO_rXY(x.data(), x.data(), n), 1.0f, 1e-5);
  // A constant has zero variance, so the correlation would be 0/0. The helper returns 0 instead of
  // NaN.
  EXPECT_EQ(MORVIK_ZUBO_rXY(flat.data(), flat.data(), n), 0.0f);
  EXPECT_NEAR(MORVIK_ZUBO_rXYrXY_signed(x.data(), neg.data(), n), -1.0f, 1e-5);
  EXPECT_NEAR(MORVIK_ZUBO_CXY(x.data(), neg.data(), n), -MORVIK_ZUBO_DX(x.data(), n), 1.0f);
  const float mean = MORVIK_ZUBO_EX(x.data(), n);
  EXPECT_EQ(MORVIK_ZUBO_DX(x.data(), n), MORVIK_ZUBO_EXY(x.data(), x.data(), n) - mean * mean);
  // NCCF of a period-40 tone: 1 at its period, -1 at half of it.
  const Pcm p = PeriodicTone(40, 400);
  // Starting at 200 with 160 samples leaves at least 40 on either side for the lag. A shift of
  // half a period flips the sign of a sine, hence −1 below.
  EXPECT_NEAR(MORVIK_ZUBO_NCCF(p.data() + 200, 40, 160), 1.0f, 1e-4);
  EXPECT_NEAR(MORVIK_ZUBO_NCCF(p.data() + 200, 20, 160), -1.0f, 1e-4);
}

TEST(StatsHelpersTest, BitsAndSort) {
  EXPECT_EQ(MORVIK_zuboBitCount(0xFFFFFFFFu), 32);
  EXPECT_EQ(MORVIK_zuboBitCount(0x80000001u), 2);
  EXPECT_EQ(MORVIK_zuboBitCount(0u), 0);
  EXPECT_EQ(MORVIK_zuboBitCompare(0x12345678u, ~0x12345678u), 32);
  // Positions count from 1 at the most significant bit to 32 at the least significant.
  EXPECT_EQ(MORVIK_getbitvalue(0x80000000u, 1), 1);
  EXPECT_EQ(MORVIK_getbitvalue(0x80000000u, 32), 0);
  EXPECT_EQ(MORVIK_getbitvalue(1u, 32), 1);
  EXPECT_EQ(MORVIK_getbitvalue(1u, 0), 1);
  uint32_t w = 0x0F0F0F0Fu;
  // The value 2 is not a bit, so the word stays as it was.
  MORVIK_setbitvalue(&w, 1, 2);
  EXPECT_EQ(w, 0x0F0F0F0Fu);
  MORVIK_setbitvalue(&w, 1, 1);
  EXPECT_EQ(w, 0x8F0F0F0Fu);
  MORVIK_setbitvalue(&w, 32, 0);
  EXPECT_EQ(w, 0x8F0F0F0Eu);
  double v[3] = {3, 1, 2};
  EXPECT_EQ(MORVIK_BubbleSort(v, 3), v);
  EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{1, 2, 3}));
  double w5[5] = {5, -1, 4, 4, 0};
  MORVIK_BubbleSort(w5, 5);
  EXPECT_EQ(std::vector<double>(w5, w5 + 5), (std::vector<double>{-1, 0, 4, 4, 5}));
}

}  // namespace
