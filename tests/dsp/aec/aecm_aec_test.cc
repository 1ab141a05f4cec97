/*
 * Drives the echo-cancelling front end through its C calls with tones, a sweep and speech, then
 * checks return codes, output samples, log lines and fields inside the opened handle `f.a`. Each
 * test builds its own Front, so no canceller state carries over from one test to another. A
 * processing step hands far-end audio to far_run first and then the microphone audio to near_run;
 * Talk::Step keeps that order for the longer runs. Settings go in through Set and results come
 * back through Read, both addressed by command number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dsp/aec/aecm_aec.h"
#include "dsp/aec/aec_front_fixture.h"
#include "dsp/base/adsp_log.h"
#include "dsp/ns/ns_inst.h"
#include "dsp/ns/ns_interface.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

using Front = kivo::test::AecFront;
using LogCapture = kivo::test::AecLogCapture;

// Counts samples after conversion to the echo path's rate: 480 samples of 48 kHz far-end audio
// show up here as 160.
size_t FarBuffered(const Front& f) { return MORVIK_UlmaWebRtc_available_read(f.a->align->farBuffer); }

TEST(AecFrontTest, RatePlan) {
  // The first four fields are the inputs to open, the rest the expected plan. An 8 kHz far end or
  // output pulls both processing rates down to 8000. Suppression at 32000 goes together with the
  // band split and appears only in rows with wide set; the 96000 row shows that wide alone is not
  // enough. A capture resampler is expected where the capture rate is not a whole multiple of the
  // echo rate: 24000 / 16000 = 1.5 needs one, 48000 / 16000 = 3 does not.
  struct Case {
    int far, cap, out, wide;
    int aec, ns, split;
    bool captureResampler;
  } cases[] = {
      {8000, 48000, 48000, 1, 8000, 8000, 0, false},   {48000, 48000, 8000, 1, 8000, 8000, 0, false},
      {48000, 48000, 48000, 1, 16000, 32000, 1, false}, {48000, 48000, 48000, 0, 16000, 16000, 0, false},
      {16000, 24000, 48000, 1, 16000, 16000, 0, true},  {16000, 22050, 48000, 1, 16000, 16000, 0, true},
      {16000, 44100, 44100, 1, 16000, 32000, 1, true},  {16000, 32000, 16000, 1, 16000, 16000, 0, false},
      {16000, 16000, 16000, 1, 16000, 16000, 0, false}, {44100, 96000, 96000, 1, 16000, 16000, 0, false},
  };
  for (const Case& c : cases) {
    Front f(c.far, c.cap, c.out, c.wide);
    ASSERT_NE(f.a, nullptr);
    EXPECT_EQ(f.a->aecRate, c.aec) << c.far << " " << c.cap << " " << c.out;
    EXPECT_EQ(f.a->nsRate, c.ns) << c.far << " " << c.cap << " " << c.out;
    EXPECT_EQ(f.a->bandSplit, c.split) << c.cap;
    EXPECT_EQ(f.a->captureToAec != nullptr, c.captureResampler) << c.cap;
    EXPECT_EQ(f.a->peakStep, c.ns == 32000 ? 10 : 5);
  }
  LogCapture log;
  // Each call has exactly one bad rate, so the single log line per message shows which argument
  // was refused.
  EXPECT_EQ(MORVIK_ulma_aec_open(11025, 16000, 16000, 0, 1, 0), nullptr);
  EXPECT_EQ(MORVIK_ulma_aec_open(16000, 12000, 16000, 0, 1, 0), nullptr);
  EXPECT_EQ(MORVIK_ulma_aec_open(16000, 16000, 0, 0, 1, 0), nullptr);
  EXPECT_EQ(log.Count("Wrong Ref SampleRateFreq"), 1);
  EXPECT_EQ(log.Count("Wrong Mic SampleRateFreq"), 1);
  EXPECT_EQ(log.Count("Wrong Out SampleRateFreq"), 1);
}

TEST(AecFrontTest, EchoPathInputDecimatesIntegerMultiplesAndResamplesOthers) {
  Front f(48000, 48000, 48000, 1);
  // 0.02 s at 48 kHz is 960 samples, exactly the one 20 ms call made below.
  Pcm cap = kivo::test::MakeTone(48000, 700, 0.02, -12);
  Pcm out(960);
  int32_t n = 0, flag = 0;
  ASSERT_EQ(MORVIK_ulma_aec_near_run(f.a, cap.data(), 960, out.data(), &n, 0, &flag, 1, 1, 1), 0);
  EXPECT_EQ(n, 960);
  // 48000 / 16000 = 3, so the echo-path copy takes samples 0, 3, 6 and so on unchanged. Exact
  // equality holds only while no filter runs before the decimation.
  for (int i = 0; i < 320; ++i) ASSERT_EQ(f.a->captureAec[i], cap[3 * i]) << i;

  Front g(44100, 44100, 44100, 1);
  Pcm tone = kivo::test::MakeTone(44100, 700, 1.0, -12);
  Pcm o(882);
  // 882 samples are 20 ms at 44.1 kHz. One second gives 50 calls, and the frequency check after
  // the loop sees only what the last one left, well past any start-up of the resampler.
  for (size_t p = 0; p + 882 <= tone.size(); p += 882)
    ASSERT_EQ(MORVIK_ulma_aec_near_run(g.a, tone.data() + p, 882, o.data(), &n, 0, &flag, 1, 1, 1), 0);
  EXPECT_EQ(n, 882);
  // The resampled 16 kHz echo-path copy still holds the 700 Hz tone.
  EXPECT_NEAR(kivo::test::DominantFrequency(g.a->captureAec, 320, 16000), 700.0, 10.0);
}

TEST(AecFrontTest, FarEndFraming) {
  Front f;
  Pcm tone = kivo::test::MakeTone(16000, 500, 0.1, -12);
  EXPECT_EQ(MORVIK_ulma_aec_far_run(f.a, tone.data(), 160), 0);
  EXPECT_EQ(FarBuffered(f), 160u);
  // New samples enter at the end of the 320-sample frame, so after one 10 ms call they sit in its
  // second half.
  EXPECT_TRUE(std::equal(tone.begin(), tone.begin() + 160, f.a->farFrame + 160));
  // 15 ms, more than 20 ms, or null: refused, and the stored frame stays.
  const Pcm before(f.a->farFrame, f.a->farFrame + 320);
  EXPECT_EQ(MORVIK_ulma_aec_far_run(f.a, tone.data() + 160, 240), -5);
  EXPECT_EQ(MORVIK_ulma_aec_far_run(f.a, tone.data() + 160, 480), -5);
  // A zero count is a bad length (-5), while a null handle or null data gives -3.
  EXPECT_EQ(MORVIK_ulma_aec_far_run(f.a, tone.data(), 0), -5);
  EXPECT_EQ(MORVIK_ulma_aec_far_run(f.a, nullptr, 160), -3);
  EXPECT_EQ(MORVIK_ulma_aec_far_run(nullptr, tone.data(), 160), -3);
  EXPECT_EQ(Pcm(f.a->farFrame, f.a->farFrame + 320), before);
  EXPECT_EQ(FarBuffered(f), 160u);
  // A second 10 ms frame follows the first in the stored 20 ms.
  EXPECT_EQ(MORVIK_ulma_aec_far_run(f.a, tone.data() + 160, 160), 0);
  EXPECT_TRUE(std::equal(tone.begin(), tone.begin() + 320, f.a->farFrame));
  EXPECT_EQ(MORVIK_ulma_aec_far_run(f.a, tone.data(), 320), 0);
  // The total adds up over the accepted calls: 160 + 160 + 320 = 640. The refused ones added
  // nothing.
  EXPECT_EQ(FarBuffered(f), 640u);
  // The far buffer holds 4000 samples: an overflow loses samples and says so.
  int r = 0;
  // From 640 samples, 21 calls of 160 fill the buffer to exactly 4000 and still return 0; the 22nd
  // finds no room and returns -1. The limit of 30 only keeps the loop finite.
  for (int i = 0; i < 30 && r == 0; ++i) r = MORVIK_ulma_aec_far_run(f.a, tone.data(), 160);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(FarBuffered(f), 4000u);

  Front g(48000, 16000, 16000);
  Pcm t48 = kivo::test::MakeTone(48000, 500, 0.1, -12);
  EXPECT_EQ(MORVIK_ulma_aec_far_run(g.a, t48.data(), 480), 0);
  EXPECT_EQ(FarBuffered(g), 160u);
  EXPECT_EQ(MORVIK_ulma_aec_far_run(g.a, t48.data(), 1), -1);  // converts to nothing
}

TEST(AecFrontTest, BadNearInputWritesNothing) {
  Front f;
  // 77 in the output and -9 in the count are marker values: if either changes, a refused call has
  // written something. The capture is a constant 1000, so a pass-through is easy to tell from the
  // markers.
  Pcm cap(2000, 1000), out(2000, 77);
  int32_t n = -9, flag = -9;
  struct Case {
    int count;
    int result;
  } cases[] = {{0, -5}, {-160, -5}, {480, -5}, {100, -5}, {160, -5} /* suppressor needs 20 ms */};
  // All five counts run on one instance with suppression on, so the pass-through call further down
  // also shows that refusals leave the handle usable.
  for (const Case& c : cases) {
    EXPECT_EQ(MORVIK_ulma_aec_near_run(f.a, cap.data(), c.count, out.data(), &n, 0, &flag, 1, 1, 1), c.result)
        << c.count;
  }
  EXPECT_EQ(MORVIK_ulma_aec_near_run(nullptr, cap.data(), 320, out.data(), &n, 0, &flag, 1, 1, 1), -3);
  EXPECT_EQ(MORVIK_ulma_aec_near_run(f.a, nullptr, 320, out.data(), &n, 0, &flag, 1, 1, 1), -3);
  EXPECT_EQ(MORVIK_ulma_aec_near_run(f.a, cap.data(), 320, nullptr, &n, 0, &flag, 1, 1, 1), -3);
  EXPECT_EQ(MORVIK_ulma_aec_near_run(f.a, cap.data(), 320, out.data(), nullptr, 0, &flag, 1, 1, 1), -3);
  for (int16_t v : out) ASSERT_EQ(v, 77);
  EXPECT_EQ(n, -9);
  // 48 kHz capture at 32 kHz suppression: 30 ms would need 960 + 480 samples.
  Front w(48000, 48000, 48000, 1);
  EXPECT_EQ(MORVIK_ulma_aec_near_run(w.a, cap.data(), 1440, out.data(), &n, 0, &flag, 1, 1, 1), -5);
  for (int16_t v : out) ASSERT_EQ(v, 77);
  // Without suppression a 10 ms call is fine.
  EXPECT_EQ(MORVIK_ulma_aec_near_run(f.a, cap.data(), 160, out.data(), &n, 0, &flag, 0, 0, 1), 0);
  EXPECT_EQ(n, 160);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], 1000);

  int32_t v = 1;
  EXPECT_EQ(MORVIK_ulma_aec_ctrl(nullptr, 52, &v), -1);
  EXPECT_EQ(MORVIK_ulma_aec_ctrl(f.a, 52, nullptr), -1);
  EXPECT_EQ(MORVIK_ulma_aec_ctrl(f.a, 4, &v), -1);
  EXPECT_EQ(MORVIK_ulma_aec_ctrl(f.a, 608, &v), -1);
  EXPECT_EQ(MORVIK_ulma_aec_ctrl(f.a, 100, &v), -1);
  // Command 52 sets this field, so -1 here means that the refused calls changed no delay.
  EXPECT_EQ(f.a->ctx.fixedDelay, -1);
}

TEST(AecFrontTest, QueriesHandTheSuppressorOut) {
  Front f;
  void* ns = nullptr;
  EXPECT_EQ(MORVIK_ulma_aec_query(f.a, 500, &ns), 0);
  // The query returns the address of the suppressor in use, not a copy, so whatever a caller does
  // through it acts on the running instance.
  EXPECT_EQ(ns, f.a->ns);
  int16_t* frame = nullptr;
  EXPECT_EQ(MORVIK_ulma_aec_query(f.a, 501, &frame), 0);
  EXPECT_EQ(frame, MORVIK_ULMA_Get_ProcessOutNoRNN(f.a->ns));
  EXPECT_EQ(MORVIK_ulma_aec_query(f.a, 502, &ns), -1);
  EXPECT_EQ(MORVIK_ulma_aec_query(nullptr, 500, &ns), -1);
}

// Far end = speech, capture = its echo 60 ms later; 20 ms near calls, far end
// in two 10 ms calls before each.
struct Talk {
  Pcm far = kivo::test::LoadSpeech(16000);
  Pcm near;
  Talk() {
    near.assign(far.size(), 0);
    // 960 samples are 60 ms at 16 kHz; the capture before that stays silent. Halving keeps the
    // echo within 16 bits.
    for (size_t i = 960; i < far.size(); ++i) near[i] = static_cast<int16_t>(far[i - 960] / 2);
  }
  // Runs one 20 ms step at position p; returns near_run's result.
  int Step(Front& f, size_t p, Pcm* out, int no_start_mute = 1, int aec = 1, int ns = 1) {
    MORVIK_ulma_aec_far_run(f.a, far.data() + p, 160);
    MORVIK_ulma_aec_far_run(f.a, far.data() + p + 160, 160);
    int32_t n = 0, flag = 0;
    out->resize(320);
    return MORVIK_ulma_aec_near_run(f.a, near.data() + p, 320, out->data(), &n, 0, &flag, aec, ns, no_start_mute);
  }
};

TEST(AecFrontTest, FixedDelayCommand) {
  Talk t;
  Front f;
  f.Set(52, 100);
  // The command takes milliseconds and the field holds 4 ms blocks: 100 / 4 = 25.
  EXPECT_EQ(f.a->ctx.fixedDelay, 25);
  Pcm out;
  for (size_t p = 0; p + 320 <= 16000; p += 320) ASSERT_EQ(t.Step(f, p, &out), 0);
  EXPECT_EQ(f.Read(152), 25);
  EXPECT_EQ(f.Read(155), 25);
  f.Set(52, -1);
  EXPECT_EQ(f.a->ctx.fixedDelay, -1);
  // Continues from where the first loop stopped, so the signal has no jump; the estimator gets
  // four more seconds, 200 steps, to settle.
  for (size_t p = 16000; p + 320 <= 5 * 16000; p += 320) ASSERT_EQ(t.Step(f, p, &out), 0);
  // Estimation again: 60 ms = 15 blocks, applied 2 to 6 blocks early (one
  // more for the fingerprint's 11.6 ms steps).
  EXPECT_GE(f.Read(152), 8);
  EXPECT_LE(f.Read(152), 13);
}

TEST(AecFrontTest, RunModeCommand) {
  Talk t;
  Front f;
  LogCapture log;
  f.Set(42, 0);
  EXPECT_EQ(f.Read(318), 0);
  Pcm out;
  // Ten steps, the last at p = 2880, which is why the output is compared with the capture from
  // there. That is past the silent first 960 samples.
  for (size_t p = 0; p + 320 <= 3200; p += 320) ASSERT_EQ(t.Step(f, p, &out, 1, 1, 0), 0);
  // Mode 0: the canceller does not run; with ns off the output is the capture.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), t.near.begin() + 2880));
  EXPECT_EQ(log.Count("run ulma_aec_reset"), 0);
  f.Set(42, 1);
  EXPECT_EQ(log.Count("run ulma_aec_reset"), 1);
  EXPECT_EQ(f.Read(318), 1);
  // -5 is also what a run without the canceller reads here: after the restart no delay has been
  // found yet.
  EXPECT_EQ(f.Read(152), -5);
  f.Set(42, 3);
  EXPECT_EQ(f.a->aec->level, 3);
  f.Set(42, 2);
  EXPECT_EQ(f.a->aec->level, 3);  // a lower mode leaves the block level
  f.Set(42, 9);                   // logged only
  EXPECT_EQ(f.Read(318), 2);
  // Five commands were sent since the capture began (0, 1, 3, 2 and 9), so the refused 9 is logged
  // like the others.
  EXPECT_EQ(log.Count("SET_AECNS_EC_INTERNAL_RUN_MODE"), 5);
  f.Set(42, 3);
  for (size_t p = 3200; p + 320 <= 3 * 16000; p += 320) {
    ASSERT_EQ(t.Step(f, p, &out), 0);
    // Checked after each step, because a brief switch-on in the middle of the run would not show
    // at the end. The delayReady check below the loop keeps this from passing merely because the
    // delay was never found.
    ASSERT_EQ(reinterpret_cast<ULMA_NsInst*>(f.a->ns)->nld_mode, 0);
    ASSERT_EQ(f.a->aec->hang, 0);
  }
  EXPECT_EQ(f.a->ctx.delayReady, 1);  // NLD would otherwise be on by now
}

TEST(AecFrontTest, StartMuteSilencesTheFirstSecondOfFarTalk) {
  Talk t;
  // Near-end talk over the echo: the suppressor alone would let it through.
  const Pcm talk = kivo::test::Resample(kivo::test::MakeSweep(8000, 200, 3000, 10.0, -12), 8000, 16000);
  // The sum is formed as int, so it cannot wrap before the clamp brings it back to 16 bits.
  for (size_t i = 0; i < t.near.size() && i < talk.size(); ++i)
    t.near[i] = static_cast<int16_t>(std::clamp(t.near[i] + talk[i], -32768, 32767));
  for (int no_start_mute : {0, 1}) {
    Front f;
    LogCapture log;
    Pcm out;
    int start_calls = 0, zero_calls = 0;
    for (size_t p = 0; p + 320 <= t.far.size(); p += 320) {
      ASSERT_EQ(t.Step(f, p, &out, no_start_mute), 0);
      // Picks the steps inside the mute window: far-end talk is present and its running count is
      // still at most 100. The state is read after the step, so it matches the output just
      // produced.
      if (f.a->aec->far_active != 0 && f.a->aec->far_total <= 100) {
        ++start_calls;
        zero_calls += kivo::test::PeakAbs(out.data(), out.size()) == 0;
      }
    }
    // The count stops at 101, one past the window, however long the speech goes on.
    EXPECT_EQ(f.a->aec->far_total, 101);
    // Guards the comparisons below, which would mean little with few or no steps in the window.
    EXPECT_GT(start_calls, 30);
    if (no_start_mute == 0) {
      EXPECT_EQ(zero_calls, start_calls);
      EXPECT_EQ(log.Count("ID=0:EC:mute data 1 second to avoid echo remained at the begining of each communication."),
                1);
    } else {
      EXPECT_LT(zero_calls, start_calls / 2);
      // With the mute declined, some steps may still be silent by themselves, so the output test
      // is a loose bound and the missing log line is the firm one.
      EXPECT_EQ(log.Count("EC:mute data"), 0);
    }
  }
}

TEST(AecFrontTest, AnOutOfRangeDelayArgumentEndsTheCall) {
  Talk t;
  Front f;
  Pcm out(320, 77);
  MORVIK_ulma_aec_far_run(f.a, t.far.data(), 320);
  int32_t n = -9, flag = 0;
  EXPECT_EQ(MORVIK_ulma_aec_near_run(f.a, t.near.data(), 320, out.data(), &n, 600, &flag, 1, 1, 1), -1);
  // near_run itself returns a plain -1; the reason is kept as an error code in the alignment part.
  EXPECT_EQ(MORVIK_iAecm_get_error_code(f.a->align), MORVIK_AECM_BAD_PARAMETER_WARNING);
  EXPECT_EQ(n, -9);
  for (int16_t v : out) ASSERT_EQ(v, 77);
  // Without the canceller the argument is not looked at.
  EXPECT_EQ(MORVIK_ulma_aec_near_run(f.a, t.near.data(), 320, out.data(), &n, 600, &flag, 0, 1, 1), 0);
  EXPECT_EQ(n, 320);
}

TEST(AecFrontTest, HeadsetFollowsTheHardwareFlagUntilTheRunModeIsFixed) {
  Front f;
  LogCapture log;
  f.Set(6, 1);  // the platform cancels echo itself
  f.Set(37, 1);
  EXPECT_EQ(f.Read(318), 0);
  EXPECT_EQ(f.Read(163), 10);
  EXPECT_EQ(reinterpret_cast<ULMA_NsInst*>(f.a->ns)->nld_mode, 0);
  f.Set(6, 0);
  f.Set(37, 0);  // back to the default mode: the canceller restarts
  EXPECT_EQ(f.Read(318), 1);
  // The count covers both uses of command 37, so switching to mode 0 and back logs one restart,
  // not two.
  EXPECT_EQ(log.Count("Due to set HeadsetOn:ulma_aec_reset"), 1);
  f.Set(42, 2);
  f.Set(37, 1);  // fixed now: the mode stays
  EXPECT_EQ(f.Read(318), 2);
}

TEST(AecFrontTest, DetectorsSeeEchoLeftInTheOutput) {
  Talk t;
  // Indexed by cancel: slot 0 is the run with canceller and suppressor both off, slot 1 the run
  // with both on.
  int events[2] = {0, 0}, peaks[2] = {0, 0};
  for (int cancel : {0, 1}) {
    Front f;
    f.Set(57, 1);
    f.Set(19, 1);
    Pcm out;
    for (size_t p = 0; p + 320 <= t.far.size(); p += 320) {
      ASSERT_EQ(t.Step(f, p, &out, 1, cancel, cancel), 0);
      // The similarity reading changes from step to step, so its maximum is kept; the event count
      // is read once after the run.
      peaks[cancel] = std::max(peaks[cancel], f.Read(156));
    }
    events[cancel] = f.Read(159);
    EXPECT_EQ(f.Read(163), f.a->det.hw3aState);
  }
  // The raw echo resembles the far end it came from; the cancelled output
  // does not.
  EXPECT_GE(peaks[0], 70);
  EXPECT_GE(events[0], 5);
  EXPECT_EQ(events[1], 0);
}

TEST(AecFrontTest, NonZeroIdNeverEvaluatesHardware3A) {
  Talk t;
  Front f;
  f.Set(57, 1);
  f.Set(28, 3);
  Pcm out;
  for (size_t p = 0; p + 320 <= 2 * 16000; p += 320) ASSERT_EQ(t.Step(f, p, &out), 0);
  EXPECT_EQ(f.Read(163), -1);
  // Two seconds of far-end speech went through, yet the detector's own activity flag is still 0:
  // with this id it is not fed at all.
  EXPECT_EQ(f.a->det.farActive, 0);
}

TEST(AecFrontTest, NsOnlyAndPassThroughWithoutCanceller) {
  Talk t;
  Front on, off;
  Pcm a, b;
  for (size_t p = 0; p + 320 <= 2 * 16000; p += 320) {
    ASSERT_EQ(t.Step(on, p, &a, 1, 0, 1), 0);
    ASSERT_EQ(t.Step(off, p, &b, 1, 0, 0), 0);
    // Compared at the same position p, so pass-through must add no delay as well as leave the
    // samples unchanged.
    ASSERT_TRUE(std::equal(b.begin(), b.end(), t.near.begin() + p)) << p;
  }
  // The far end is analysed either way.
  EXPECT_GT(on.a->farActivityCount, 20);
  EXPECT_EQ(on.a->farActivityCount, off.a->farActivityCount);
  EXPECT_EQ(on.Read(152), -5);  // no delay search without the canceller
}

}  // namespace
