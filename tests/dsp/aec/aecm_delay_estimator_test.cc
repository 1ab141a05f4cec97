/*
 * Checks delay estimation at three levels: the spectral front end, the block-wise estimator fed by
 * it, and the smoother that turns raw candidates into the delay applied. Estimates are in blocks
 * of 64 samples, and -2 means that none is known yet. The smoother is tested by itself with
 * hand-picked candidates, since its result depends on the run of earlier calls kept in its state.
 * Its log output is caught through a callback that writes to a global list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/base/adsp_log.h"

#include "dsp/aec/aecm_delay_estimator.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

// Runs far and near through the spectral front end block by block; returns
// the estimates, one per 64-sample block.
std::vector<int32_t> Estimate(MORVIK_AecmaecDelayEstimator* e, const Pcm& far, const Pcm& near) {
  // Each transform spans 128 samples, the previous block followed by the new one, and gives 65
  // magnitudes. The first block is therefore preceded by zeros. The work and spectrum buffers are
  // shared by both signals because only the magnitudes are kept.
  std::vector<int16_t> farBuf(128, 0), nearBuf(128, 0), work(256), spectrum(130);
  std::vector<uint16_t> farMag(65), nearMag(65);
  std::vector<int32_t> out;
  // The loop is bounded by the far end alone, so the near end must be at least as long. A last
  // partial block is dropped.
  for (size_t i = 0; i + 64 <= far.size(); i += 64) {
    std::copy(farBuf.begin() + 64, farBuf.end(), farBuf.begin());
    std::copy(nearBuf.begin() + 64, nearBuf.end(), nearBuf.begin());
    std::copy(far.begin() + i, far.begin() + i + 64, farBuf.begin() + 64);
    std::copy(near.begin() + i, near.begin() + i + 64, nearBuf.begin() + 64);
    uint32_t sum = 0;
    // The returned shift says how far the spectrum was scaled up. It differs from block to block
    // and between the two signals, so each one goes to the estimator with its own magnitudes.
    const int32_t fq = AecmaecTimeToFrequencyDomain(work.data(), farBuf.data(), spectrum.data(), farMag.data(), &sum);
    const int32_t nq = AecmaecTimeToFrequencyDomain(work.data(), nearBuf.data(), spectrum.data(), nearMag.data(), &sum);
    out.push_back(MORVIK_AecmaecDelayEstimatorProcessFix(e, farMag.data(), nearMag.data(), 65, fq, nq));
  }
  return out;
}

struct Estimator {
  MORVIK_AecmaecDelayEstimator* e = MORVIK_AecmaecCreateDelayEstimator(65, 300, 0);
  explicit Estimator(int rate) { EXPECT_EQ(MORVIK_AecmaecInitDelayEstimator(e, rate), 0); }
  ~Estimator() { MORVIK_AecmaecFreeDelayEstimator(e); }
};

TEST(AecmDelayEstimator, FindsTheEchoDelayInBlocks) {
  struct Case {
    int rate;
    int blocks;
  };
  // In time, 30 blocks at 16 kHz are 1920 samples or 120 ms, 7 blocks are 28 ms, and 15 blocks at
  // 8 kHz are 120 ms again.
  for (const Case c : {Case{16000, 30}, Case{16000, 7}, Case{8000, 15}}) {
    Estimator est(c.rate);
    const Pcm far = kivo::test::LoadSpeech(c.rate);
    Pcm near(far.size(), 0);
    // Echo: delayed, attenuated, with a little noise.
    const Pcm noise = kivo::test::MakeNoise(c.rate, far.size() / double(c.rate) + 1, -60.0, 3);
    for (size_t i = 0; i < far.size(); ++i) {
      const int v = (i >= size_t(c.blocks * 64) ? far[i - c.blocks * 64] / 3 : 0) + noise[i];
      near[i] = static_cast<int16_t>(v);
    }
    const std::vector<int32_t> d = Estimate(est.e, far, near);
    // Only the last estimate counts; earlier ones may still be unknown or unsettled.
    EXPECT_EQ(d.back(), c.blocks) << c.rate;
  }
}

TEST(AecmDelayEstimator, AllZeroFarEndStaysUnknown) {
  Estimator est(16000);
  const Pcm near = kivo::test::LoadSpeech(16000);
  const Pcm far(near.size(), 0);
  for (int32_t d : Estimate(est.e, far, near)) ASSERT_EQ(d, -2);
}

TEST(AecmDelayEstimator, RefusesBadArguments) {
  EXPECT_EQ(MORVIK_ULMA_iCreateBinaryDelayEstimator(-1, 0), nullptr);
  EXPECT_EQ(MORVIK_ULMA_iCreateBinaryDelayEstimator(1, 0), nullptr);
  EXPECT_EQ(MORVIK_AecmaecCreateDelayEstimator(42, 300, 0), nullptr);
  Estimator est(16000);
  EXPECT_EQ(MORVIK_AecmaecInitDelayEstimator(est.e, 44100), -1);
  std::vector<uint16_t> s(65, 100);
  EXPECT_EQ(MORVIK_AecmaecDelayEstimatorProcessFix(est.e, s.data(), s.data(), 65, 16, 0), -1);
  EXPECT_EQ(MORVIK_AecmaecDelayEstimatorProcessFix(est.e, s.data(), s.data(), 64, 0, 0), -1);
  EXPECT_EQ(MORVIK_AecmaecDelayEstimatorProcessFix(est.e, nullptr, s.data(), 65, 0, 0), -1);
  int32_t mean = 100;
  MORVIK_ULMA_iMeanEstimatorFix(50, 4, &mean);  // -50 >> 4 on the magnitude: -3
  // Shifting the signed difference would round down: -50 >> 4 is -4 and would give 96. Shifting
  // the magnitude treats both directions alike.
  EXPECT_EQ(mean, 97);
  MORVIK_ULMA_iMeanEstimatorFix(150, 4, &mean);
  // The difference is now 150 - 97 = 53, and 53 >> 4 = 3 leads back to 100.
  EXPECT_EQ(mean, 100);
}

TEST(AecmDelayEstimator, SpectrumOfAToneIsNormalisedAndPeaksAtItsBin) {
  // 1 kHz at 16 kHz is bin 8 of 128; a quiet tone gets a large shift.
  const Pcm tone = kivo::test::MakeTone(16000, 1000.0, 0.01, -40.0);
  std::vector<int16_t> work(256), spectrum(130);
  std::vector<uint16_t> mag(65);
  uint32_t sum = 0;
  const int32_t q = AecmaecTimeToFrequencyDomain(work.data(), tone.data(), spectrum.data(), mag.data(), &sum);
  EXPECT_GE(q, 5);
  int peak = 0;
  for (int k = 1; k < 65; ++k)
    if (mag[k] > mag[peak]) peak = k;
  EXPECT_EQ(peak, 8);
  uint32_t total = 0;
  for (uint16_t m : mag) total += m;
  EXPECT_EQ(total, sum);
}

// The log callback takes no user pointer, so the list is reached through this global. It points at
// a local of the running test and has to be cleared before that local goes away; Capture drops
// messages while it is null.
std::vector<std::string>* g_lines = nullptr;
int32_t Capture(int32_t, const char*, const char* message) {
  if (g_lines) g_lines->push_back(message);
  return 0;
}

TEST(AecmDelaySmoother, LeadHysteresisAndReset) {
  std::vector<std::string> lines;
  g_lines = &lines;
  MORVIK_ulma_set_log_callback(Capture);
  MORVIK_AecmDelaySmoother s{};
  // A binary estimate of 3 gives 0 (the 5-block lead), of 40 gives 35.
  EXPECT_EQ(MORVIK_AecmSmoothDelay(&s, 3, 0, 120, 40, 300, 1), 0);
  EXPECT_EQ(s.current, 0);
  EXPECT_EQ(MORVIK_AecmSmoothDelay(&s, 40, 0, 120, 40, 300, 2), 1);
  EXPECT_EQ(s.current, 35);
  EXPECT_EQ(s.applied, 35);
  ASSERT_EQ(lines.size(), 1u);
  // The time is the last argument in blocks times 4 ms: 2 * 4 = 8.
  EXPECT_EQ(lines[0], "AEC_filter_reset1:last_delay=0,delay=35.timeInMs=8\n");
  // From applied 30: 28 is held; 26 and 31 reset.
  struct Case {
    int candidate;
    int applied_after;
    int changed;
  };
  // With the lead of 5 taken off, the candidates become 28, 26 and 31. The hysteresis is
  // one-sided: two blocks earlier is tolerated, while one block later already moves the delay.
  for (const Case c : {Case{33, 30, 0}, Case{31, 26, 1}, Case{36, 31, 1}}) {
    MORVIK_AecmDelaySmoother t{};
    t.applied = 30;
    EXPECT_EQ(MORVIK_AecmSmoothDelay(&t, c.candidate, 0, 120, 40, 300, 10), c.changed) << c.candidate;
    EXPECT_EQ(t.applied, c.applied_after) << c.candidate;
  }
  // Converged: a new binary candidate waits for more than 120 stable blocks.
  MORVIK_AecmDelaySmoother u{};
  // The first call sets the candidate and the 41 after it repeat it, which passes the convergence
  // limit of 40.
  for (int i = 0; i < 42; ++i) MORVIK_AecmSmoothDelay(&u, 20, 0, 120, 40, 300, i);
  EXPECT_EQ(u.converged, 1);
  EXPECT_EQ(u.applied, 15);
  // The first of these calls brings the new candidate and 120 repeat it, which is not yet more
  // than 120. The call after the loop is the 121st repeat and moves the delay to 50 - 5 = 45.
  for (int i = 0; i < 121; ++i) MORVIK_AecmSmoothDelay(&u, 50, 0, 120, 40, 300, i);
  EXPECT_EQ(u.applied, 15);
  MORVIK_AecmSmoothDelay(&u, 50, 0, 120, 40, 300, 0);
  EXPECT_EQ(u.applied, 45);
  // "None found" (negative candidates) never moves a delay, before or after
  // convergence, and a run of them does not converge.
  for (int converged : {0, 1}) {
    MORVIK_AecmDelaySmoother w{};
    // Three calls leave the smoother unconverged, 43 converge it. The 200 negative candidates that
    // follow outlast both the 40 and the 120 limit.
    for (int i = 0; i < 3 + 40 * converged; ++i) MORVIK_AecmSmoothDelay(&w, 20, 0, 120, 40, 300, i);
    ASSERT_EQ(w.converged, converged);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(MORVIK_AecmSmoothDelay(&w, -1, 0, 120, 40, 300, i), 0);
    EXPECT_EQ(w.applied, 15) << converged;
    EXPECT_EQ(w.converged, converged);
  }
  // A delay beyond the history falls back to 0.
  MORVIK_AecmDelaySmoother v{};
  MORVIK_AecmSmoothDelay(&v, 400, 0, 120, 40, 300, 0);
  EXPECT_EQ(v.applied, 0);
  // The callback is removed before the list pointer is cleared, so no later message reaches this
  // test's vector.
  MORVIK_ulma_set_log_callback(nullptr);
  g_lines = nullptr;
}

}  // namespace
