/*
 * Checks that a playback loop is found in a single signal, by the delay at which the signal
 * repeats itself. The looped speech goes in as 10 ms blocks, through the one-call entry or through
 * the split pair, and the delay and similarity left by the last block are judged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "dsp/aec/loop_detect.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

// The 300 ms loop of the tests lies between the two delays set here, 100 and 1000 ms. They are set
// before the reset and the calculation call.
struct Detector {
  std::unique_ptr<MORVIK_LOOP_DETECTState> s = std::make_unique<MORVIK_LOOP_DETECTState>();
  Detector() {
    s->sampleRate = 16000;
    s->loopDelayMs = 100.0f;
    s->maxDelayMs = 1000.0f;
    MORVIK_LOOP_DETECTReset_API(s.get());
    MORVIK_LOOP_DETECTCalcu_API(s.get());
  }
  ~Detector() { MORVIK_LOOP_DETECTClose(s.get()); }
};

// Speech fed back into itself 300 ms later at gain 0.9 (a playback loop).
Pcm LoopedSpeech() {
  const Pcm speech = kivo::test::LoadSpeech(16000);
  Pcm x(speech.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // Reads the output and not the speech, so the echo returns every 4800 samples at 0.9, 0.81,
    // 0.73 and so on. The clamp keeps the growing sum within 16 bits.
    const double back = i >= 4800 ? 0.9 * x[i - 4800] : 0.0;
    x[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, speech[i] * 0.5 + back)));
  }
  return x;
}

TEST(LoopDetect, FindsTheLoopDelay) {
  Detector d;
  const Pcm x = LoopedSpeech();
  float sim = 0, ms = 0;
  for (size_t i = 0; i + 160 <= x.size(); i += 160)
    ASSERT_EQ(MORVIK_LOOP_DETECTRun_API(d.s.get(), x.data() + i, 160, &sim, &ms), 0);
  EXPECT_NEAR(ms, 300.0f, 12.0f);
  EXPECT_GT(sim, 0.6f);
}

TEST(LoopDetect, SplitFeedingGivesTheSameDelay) {
  Detector d;
  Pcm x = LoopedSpeech();
  float sim = 0, ms = 0;
  for (size_t i = 0; i + 160 <= x.size(); i += 160) {
    // Both halves get the same block, the one without outputs first.
    ASSERT_EQ(MORVIK_LOOP_DETECTRun_API_2(d.s.get(), x.data() + i, 160), 0);
    ASSERT_EQ(MORVIK_LOOP_DETECTRun_API_1(d.s.get(), x.data() + i, 160, &sim, &ms), 0);
  }
  EXPECT_NEAR(ms, 300.0f, 12.0f);
}

TEST(LoopDetect, RefusesBadArguments) {
  Detector d;
  Pcm x(4000, 0);
  float sim = 0, ms = 0;
  // The buffer holds 4000 samples, so it is the count of 1921 itself that is refused.
  EXPECT_EQ(MORVIK_LOOP_DETECTRun_API(d.s.get(), x.data(), 1921, &sim, &ms), -1);
  EXPECT_EQ(MORVIK_LOOP_DETECTRun_API(d.s.get(), nullptr, 160, &sim, &ms), -1);
  EXPECT_EQ(MORVIK_LOOP_DETECTRun_API_2(d.s.get(), x.data(), 0), -1);
  // Silence never produces a delay.
  for (int i = 0; i < 100; ++i) MORVIK_LOOP_DETECTRun_API(d.s.get(), x.data(), 160, &sim, &ms);
  EXPECT_FLOAT_EQ(ms, MORVIK_FP_NO_DELAY);
}

}  // namespace
