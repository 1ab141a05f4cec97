/*
 * Checks delay estimation by audio fingerprints from the bottom up: the bit-distance kernels, the
 * extractor that turns samples into words and levels, the matcher that locks on a lag, and the
 * echo score built for two inputs. Speech paired with a delayed copy of itself gives a known
 * answer. Lags are counted in frames of 64 samples at 5535 Hz, about 11.56 ms each, which is where
 * the expected milliseconds and tolerances come from. Each state gets its rates and mode first,
 * then the reset, then the calculation call where one is made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/aec/echo_delay.h"
#include "dsp/aec/fingerprint.h"
#include "dsp/kernels/vector_kernels.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

// Speech, looped to the needed length.
Pcm Speech(size_t n) {
  const Pcm s = kivo::test::LoadSpeech(16000);
  Pcm out(n);
  for (size_t i = 0; i < n; ++i) out[i] = s[i % s.size()];
  return out;
}

// Keeps the length of x: the first d samples are silent and the last d samples of x fall away.
Pcm Delayed(const Pcm& x, size_t d) {
  Pcm y(x.size(), 0);
  for (size_t i = d; i < x.size(); ++i) y[i] = x[i - d];
  return y;
}

// Owns one delay state from setup to close, so a test can leave early on a failed assertion
// without skipping the close.
struct Estimator {
  std::unique_ptr<MORVIK_ECDelayState> s = std::make_unique<MORVIK_ECDelayState>();
  explicit Estimator(int mode, int rate = 16000) {
    s->firstRate = rate;
    s->secondRate = rate;
    s->mode = mode;
    MORVIK_ECDelayReset_API(s.get());
    MORVIK_ECDelayCalcu_API(s.get());
  }
  ~Estimator() { MORVIK_ECDelayClose(s.get()); }
  // Runs 10 ms blocks; returns the last estimate.
  float Run(const Pcm& first, const Pcm& second, int block = 160) {
    // Input shorter than one block leaves the no-delay value in place. The loop is bounded by the
    // first input alone, so the second must be at least as long.
    float ms = MORVIK_FP_NO_DELAY;
    for (size_t i = 0; i + block <= first.size(); i += block)
      ms = MORVIK_ECDelayRun_API(s.get(), first.data() + i, block, second.data() + i, block);
    return ms;
  }
};

TEST(FingerprintKernels, FourLaneMatchesPortable) {
  std::mt19937 rng(7);
  std::vector<uint32_t> a(30), b(30 + 70);
  for (auto& w : a) w = rng();
  for (auto& w : b) w = rng();
  // S is the last offset, so S + 1 distances are written. These values give 1, 2, 4, 5, 6 and 70
  // distances, which covers whole groups of four as well as one or two left over.
  for (int S : {0, 1, 3, 4, 5, 69}) {
    std::vector<int32_t> c(S + 1), n(S + 1);
    MORVIK_ulma_vector_xor_popcnt_c(a.data(), b.data(), S, 30, c.data());
    MORVIK_ulma_vector_xor_popcnt_neon(a.data(), b.data(), S, 30, n.data());
    EXPECT_EQ(c, n) << S;
    EXPECT_EQ(MORVIK_ulma_calc_min_bits_c(a.data(), b.data(), S, 30),
              MORVIK_ulma_calc_min_bits_neon(a.data(), b.data(), S, 30));
  }
  // A planted copy is found at distance 0.
  std::copy(a.begin(), a.end(), b.begin() + 41);
  EXPECT_EQ(MORVIK_ulma_calc_min_bits_neon(a.data(), b.data(), 69, 30), 0);
  std::vector<int32_t> d(70);
  MORVIK_ulma_vector_xor_popcnt_c(a.data(), b.data(), 69, 30, d.data());
  EXPECT_EQ(d[41], 0);
  // Thirty words hold 960 bits, so unrelated words differ in about 480; 200 leaves a wide margin.
  EXPECT_GT(d[40], 200);  // random words differ in about half their bits
}

TEST(Fingerprint, ExtractorWordsStartAfterFourHops) {
  auto s = std::make_unique<MORVIK_AHRAFSState>();
  s->mode = 1;
  s->inputRate = MORVIK_FP_RATE;
  s->levelFlag = 1;
  MORVIK_AHRAFSReset_API(s.get());
  MORVIK_AHRAFSCalcu_API(s.get());
  // The edges fit f * 256 / 5535: 300 Hz gives 13.9 and 5500 Hz gives 254.4.
  EXPECT_EQ(s->bandEdges[0], 14);   // 300 Hz
  EXPECT_EQ(s->bandEdges[33], 254);  // 5500 Hz: past N/2, read from the mirrored half
  const Pcm x = Speech(64 * 10);
  uint32_t words[32];
  float levels[32];
  int32_t nw = 0, nl = 0;
  // 202 samples make three hops with 10 samples over: three levels, but no word yet.
  MORVIK_AHRAFSExtractionRun_API(s.get(), x.data(), 64 * 3 + 10, words, &nw, levels, &nl);
  EXPECT_EQ(nw, 0);
  EXPECT_EQ(nl, 3);
  // The 438 samples here join the 10 left from the call before to make 448, exactly seven hops.
  // Without that carry there would be six. Each of these hops, the fourth overall onwards, gives a
  // word.
  MORVIK_AHRAFSExtractionRun_API(s.get(), x.data() + 202, 64 * 7 - 10, words, &nw, levels, &nl);
  EXPECT_EQ(nw, 7);
  EXPECT_EQ(nl, 7);
  MORVIK_AHRAFSClose(s.get());
}

TEST(Fingerprint, IdenticalInputsGiveDelayZeroAndSimilarityOne) {
  auto m = std::make_unique<MORVIK_FPAUTHENTICATEState>();
  MORVIK_FPAUTHENTICATEecdelaySettings_API(m.get());
  m->firstRate = m->secondRate = 16000;
  MORVIK_FPAUTHENTICATEReset_API(m.get());
  MORVIK_FPAUTHENTICATECalcu_API(m.get());
  const Pcm x = Speech(16000 * 3);
  int instant = 0;
  for (size_t i = 0; i + 160 <= x.size(); i += 160)
    instant += MORVIK_FPAUTHENTICATERun_API_ecdelay(m.get(), x.data() + i, 160, x.data() + i, 160, 0);
  EXPECT_GT(instant, 0);
  EXPECT_EQ(m->locked, 1);
  EXPECT_EQ(m->lockedDelay, 0);
  EXPECT_FLOAT_EQ(MORVIK_FPAUTHENTICATE_samerate_API(m.get()), 1.0f);
  EXPECT_FLOAT_EQ(MORVIK_FPAUTHENTICATE_delay_API(m.get()), 0.0f);
  MORVIK_FPAUTHENTICATEClose(m.get());
}

TEST(Fingerprint, FindsTheLagOfTheSecondInput) {
  // 115 ms = 10 frames of 64 samples at 5535 Hz (115.6 ms).
  struct Case {
    int mode;
    int rate;
  };
  for (const Case c : {Case{0, 16000}, Case{2, 16000}, Case{0, 48000}}) {
    Estimator e(c.mode, c.rate);
    Pcm x = Speech(16000 * 6);
    if (c.rate != 16000) x = kivo::test::Resample(x, 16000, c.rate);
    // The delay is cut at the input rate, 1840 samples at 16 kHz or 5520 at 48 kHz, so the same 10
    // frames are expected. The 12 ms tolerance is about one frame.
    const Pcm y = Delayed(x, static_cast<size_t>(c.rate * 115 / 1000));
    const float ms = e.Run(x, y, c.rate / 100);
    EXPECT_NEAR(ms, 10 * 64 * 1000.0f / 5535, 12.0f) << c.mode << " " << c.rate;
  }
}

TEST(Fingerprint, QuietFirstInputNeverLocks) {
  Estimator e(0);
  Pcm x = Speech(16000 * 4);
  // Dividing by 400 leaves peaks of 81 at most, near -52 dB of full scale. Both inputs are the
  // same signal, so it is the level and not a poor match that prevents the lock.
  for (auto& v : x) v = static_cast<int16_t>(v / 400);  // well below -45 dB
  EXPECT_FLOAT_EQ(e.Run(x, x), MORVIK_FP_NO_DELAY);
  EXPECT_EQ(e.s->matcher.locked, 0);
}

TEST(Fingerprint, MaximumDelayGivesShifts) {
  Estimator e(0);
  MORVIK_ECDelayCalcu_Small_API(e.s.get(), 300.0f);
  // Whole frames, rounded down: 300 ms is 25.9 frames and gives 25, 780 ms is 67.5 and gives 67.
  EXPECT_EQ(e.s->matcher.maxShift, 25);
  MORVIK_ECDelayCalcu_API(e.s.get());
  EXPECT_EQ(e.s->matcher.maxShift, 67);  // 780 ms
}

TEST(Fingerprint, LargeJumpNeedsFiveUpdatedCalls) {
  auto m = std::make_unique<MORVIK_FPAUTHENTICATEState>();
  MORVIK_FPAUTHENTICATEecdelaySettings_API(m.get());
  MORVIK_FPAUTHENTICATEReset_API(m.get());
  m->lockedDelay = 10;
  EXPECT_NEAR(MORVIK_FPAUTHENTICATE_delayRealtime_API(m.get()), 115.6f, 0.1f);
  m->lockedDelay = 10 + 440;  // about 5090 ms later
  m->updated = 1;
  // Four calls still report the old 10 frames; the fifth, below, takes the new 450.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(MORVIK_FPAUTHENTICATE_delayRealtime_API(m.get()), 115.6f, 0.1f);
  EXPECT_NEAR(MORVIK_FPAUTHENTICATE_delayRealtime_API(m.get()), 450 * 64 * 1000.0f / 5535, 0.1f);
  // A smaller change is taken at once.
  m->lockedDelay = 12;
  // The step from 450 down to 12 frames is 438 frames, about 5064 ms, slightly less than the 440
  // that had to wait.
  EXPECT_NEAR(MORVIK_FPAUTHENTICATE_delayRealtime_API(m.get()), 138.7f, 0.1f);
}

TEST(EchoDetect, ScoresEchoAndNotSilence) {
  auto s = std::make_unique<MORVIK_EchoDetectState>();
  s->sampleRate = 16000;
  MORVIK_EchoDetectReset_API(s.get());
  MORVIK_EchoDetectCalcu_API(s.get());
  const Pcm x = Speech(16000 * 3);
  const Pcm echo = Delayed(x, 800);
  const Pcm other = [] {
    Pcm o;
    int rate = 0, ch = 0;
    EXPECT_TRUE(kivo::test::ReadWav(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data/speech_voice2_16k.wav", &o, &rate, &ch));
    return o;
  }();
  Pcm faint(x.size());
  // Samples reach 512 at most after the division.
  for (size_t i = 0; i < x.size(); ++i) faint[i] = static_cast<int16_t>(echo[i] / 64);  // under 601
  // Mean score after the first second, echo against an unrelated talker.
  auto mean_score = [&](const Pcm& second) {
    // Starting over for each signal keeps one run's history out of the next mean.
    MORVIK_EchoDetectReset_API(s.get());
    MORVIK_EchoDetectCalcu_API(s.get());
    double sum = 0;
    int n = 0;
    for (size_t i = 0; i + 160 <= x.size() && i + 160 <= second.size(); i += 160) {
      const float v = MORVIK_EchoDetectRun_API(s.get(), x.data() + i, 160, second.data() + i, 160);
      // The second input must run past the first second, or no score is counted and the mean is 0
      // / 0.
      if (i >= 16000) sum += v, ++n;
    }
    return sum / n;
  };
  const double echo_score = mean_score(echo);
  const double unrelated = mean_score(other);
  EXPECT_GT(echo_score, 0.7);
  EXPECT_LT(unrelated, echo_score - 0.1);
  EXPECT_EQ(MORVIK_EchoDetectRun_API(s.get(), x.data(), 160, faint.data(), 160), 0.0f);
  MORVIK_EchoDetectClose(s.get());
}

}  // namespace
