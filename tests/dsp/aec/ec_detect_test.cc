/*
 * Drives the echo detectors one call at a time and checks their verdicts, counters and log lines.
 * The tests write the talk flags, levels and far-activity count straight into the instance, so a
 * verdict turns on how many calls were made and not on audio passing through the voice detectors
 * first. Results come back through numbered reads, the det fields, and log lines counted by a
 * capture created ahead of the calls it counts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsp/aec/aecm_aec.h"
#include "dsp/aec/aec_front_fixture.h"
#include "dsp/aec/ec_detect.h"
#include "dsp/base/adsp_log.h"

namespace {

using Front = kivo::test::AecFront;
using LogCapture = kivo::test::AecLogCapture;

// Each round ends with the case's similarity, so the flag must rise in round 11 at 0.70 and in
// round 31 at 0.67, and read 0 in every round before.
TEST(EcDetectTest, IneffectiveCancellerNeedsElevenHighOrThirtyOneMidSimilarities) {
  struct Case {
    float similarity;
    int calls_to_flag;
    int mid_events;
  } cases[] = {{0.70f, 11, 0}, {0.67f, 31, 1}};
  for (const Case& c : cases) {
    Front f;
    LogCapture log;
    for (int i = 1; i <= c.calls_to_flag; ++i) {
      // Calls below both thresholds in between do not break the count, and a
      // delay beyond 300 ms counts as no similarity at all.
      MORVIK_EC_JudgeEcInvalid(f.a, 40.0f, 0.3f);
      MORVIK_EC_JudgeEcInvalid(f.a, 400.0f, 0.95f);
      MORVIK_EC_JudgeEcInvalid(f.a, 40.0f, c.similarity);
      ASSERT_EQ(f.Read(157), i == c.calls_to_flag ? 1 : 0) << c.similarity << " call " << i;
    }
    EXPECT_EQ(f.Read(159), 1);
    EXPECT_EQ(f.Read(313), c.mid_events);
    EXPECT_EQ(log.Count("Ec is invalid"), 1);
    MORVIK_EC_JudgeEcInvalid(f.a, 40.0f, 0.3f);
    EXPECT_EQ(f.Read(157), 0);  // the flag marks the detecting call only
    // Command 50 clears both event counts, 159 and 313.
    int32_t any = 0;
    EXPECT_EQ(MORVIK_ulma_aec_ctrl(f.a, 50, &any), 0);
    EXPECT_EQ(f.Read(159), 0);
    EXPECT_EQ(f.Read(313), 0);
  }
}

TEST(EcDetectTest, EchoScoreStaysZeroForTheFirstTwoHundredFarActiveBlocks) {
  Front f;
  f.a->farA = 1;
  f.a->farActivityCount = 199;
  MORVIK_EC_ScoreEcho(f.a, 0.9f);
  EXPECT_EQ(f.a->det.echoScore, 0);
  EXPECT_EQ(f.Read(161), 0);
  EXPECT_EQ(f.Read(311), 0);
  // One far-active block makes the difference: at 199 a similarity of 0.9 scores 0 and moves
  // neither counter, at 200 the same value scores 6.
  f.a->farActivityCount = 200;
  MORVIK_EC_ScoreEcho(f.a, 0.9f);
  EXPECT_EQ(f.a->det.echoScore, 6);
  MORVIK_EC_ScoreEcho(f.a, 0.67f);  // above 0.65 with far talk: 2, not an echo block
  EXPECT_EQ(f.a->det.echoScore, 2);
  f.a->farA = 0;
  MORVIK_EC_ScoreEcho(f.a, 0.9f);
  EXPECT_EQ(f.a->det.echoScore, 4);
  EXPECT_EQ(f.Read(161), 1);
  EXPECT_EQ(f.Read(311), 2);
}

// Marks the far detector's last block as loud far-end talk.
void FarTalks(MORVIK_AecmAecInst* a) {
  a->farVad.frame_decision = 1;
  a->farVad.frame_max = 8000.0f;
}

TEST(EcDetectTest, SilentCaptureDuringFarTalkJudgesHardwareCancellationOn) {
  Front f;
  LogCapture log;
  std::vector<int16_t> silence(160, 0);
  for (int i = 1; i <= 100; ++i) {
    FarTalks(f.a);
    MORVIK_EC_DetectLeakEcho(f.a, silence.data(), 160);
    ASSERT_EQ(f.a->det.hw3aState, i == 100 ? 1 : 0) << i;
  }
  EXPECT_EQ(f.Read(163), 1);
  EXPECT_EQ(log.Count("HW3A is on:0,0,0,0,0,0,0"), 1);
  EXPECT_EQ(f.a->det.farActive, 0);  // counters restart after an evaluation
  // Calls without far talk do not count.
  f.a->farVad.frame_decision = 0;
  MORVIK_EC_DetectLeakEcho(f.a, silence.data(), 160);
  EXPECT_EQ(f.a->det.farActive, 0);
}

TEST(EcDetectTest, NearAndOutputActiveWithoutCancellerJudgesItOff) {
  Front f;
  // Starts from on, so the 0 at the end has to come from the verdict and not from the initial
  // state.
  f.a->det.hw3aState = 1;
  f.a->ecOn = 0;
  std::vector<int16_t> loud(160);
  for (int i = 0; i < 160; ++i) loud[i] = static_cast<int16_t>((i % 8 < 4) ? 9000 : -9000);
  std::vector<int16_t> silence(160, 0);
  for (int i = 0; i < 100; ++i) {
    // Bursts after pauses keep the output detector's floor low; the pauses
    // have no far talk and do not count.
    f.a->farVad.frame_decision = 0;
    // A round is four calls of which one counts, so 100 rounds make 400 calls but a single
    // evaluation.
    for (int p = 0; p < 3; ++p) MORVIK_EC_DetectLeakEcho(f.a, silence.data(), 160);
    FarTalks(f.a);
    f.a->nearFlag = 1;
    f.a->nearVad.frame_max = 9000.0f;
    MORVIK_EC_DetectLeakEcho(f.a, loud.data(), 160);
  }
  EXPECT_EQ(f.a->det.rings[0][0], 100);  // Eng-Mic
  EXPECT_GE(f.a->det.rings[1][0], 71);   // Eng-Out
  EXPECT_EQ(f.a->det.hw3aState, 0);
}

TEST(EcDetectTest, DetectAllWithoutDetectorsDoesNothing) {
  Front f;
  std::vector<int16_t> x(320, 0);
  f.a->det.hw3aState = 1;
  FarTalks(f.a);
  // 150 calls with far talk set go past the 100 that an evaluation takes, so the untouched
  // farActive shows that none of them was counted.
  for (int i = 0; i < 150; ++i) EXPECT_EQ(MORVIK_EC_DetectAll(f.a, x.data(), 320), 0);
  EXPECT_EQ(f.a->det.hw3aState, 1);
  EXPECT_EQ(f.a->det.farActive, 0);
  EXPECT_EQ(MORVIK_EC_DetectAll(nullptr, x.data(), 320), -3);
}

TEST(EcDetectTest, CommandsCreateDetectorsOnce) {
  Front f;
  LogCapture log;
  ASSERT_EQ(f.a->det.ecInvalid, nullptr);
  f.Set(57, 3);  // out of range: ignored
  EXPECT_EQ(f.a->det.ecInvalid, nullptr);
  f.Set(57, 1);
  ASSERT_NE(f.a->det.ecInvalid, nullptr);
  MORVIK_ECDelayState* first = f.a->det.ecInvalid;
  f.Set(57, 2);
  f.Set(57, 0);
  f.Set(57, 1);
  EXPECT_EQ(f.a->det.ecInvalid, first);  // kept until close
  // The accepted commands 1, 2, 0 and 1 log one line each; the refused 3 logs none.
  EXPECT_EQ(log.Count("EnableEcInvalidToReport"), 4);
  f.Set(19, 1);
  ASSERT_NE(f.a->det.echo, nullptr);
  EXPECT_EQ(f.a->det.echo->sampleRate, 16000);
  EXPECT_EQ(log.Count("EnableEchoDetector=0,mode=1"), 1);
}

TEST(EcDetectTest, GetMaxAbs) {
  const int16_t x[] = {-3, 5, -32768, 7, 100, 2, -9};
  struct Case {
    int count, step, expect;
  } cases[] = {{1, 5, 3}, {2, 5, 5}, {7, 1, 32767}, {7, 3, 100}, {7, 4, 5}, {0, 1, 0}};
  for (const Case& c : cases) EXPECT_EQ(MORVIK_EC_GetMaxAbs(x, c.count, c.step), c.expect) << c.count << " " << c.step;
}

}  // namespace
