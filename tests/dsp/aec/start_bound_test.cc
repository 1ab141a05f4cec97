// The cautious bound on a call's first echo: band gain caps that take the
// echo of the far end's first syllables down before any delay is known, end
// for a near talker louder than any echo, and end with the filter's work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/aec/aec_room.h"
#include "dsp/aec/start_bound.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;
using kivo::test::Room;
constexpr int kRate = 16000;
constexpr size_t kCall = 320;  // 20 ms

Pcm Voice(int voice) { return kivo::test::LoadTalker(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data", voice, kRate); }

Pcm Take(const Pcm& v, size_t from, double seconds) {
  Pcm x(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < x.size(); ++i) x[i] = v[(from + i) % v.size()];
  return x;
}

// `v` from sample `onset` on in a call of `samples`, silent before it.
Pcm FarFrom(const Pcm& v, size_t onset, size_t samples) {
  Pcm far(samples, 0);
  for (size_t i = onset; i < far.size(); ++i) far[i] = v[(i - onset) % v.size()];
  return far;
}

// The talker with the far end's echo through the one-tap room, 60 ms late.
Pcm OneTapCapture(const Pcm& far, const Pcm& talker) {
  return kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, kRate, Room::kDominantTap), talker, kRate, 60);
}

// Power of a 20 ms call in 500 Hz bands (a plain Hann-windowed DFT, 50 Hz
// apart), independent of the bound's own transform.
std::vector<double> CallBands(const int16_t* x) {
  std::vector<double> bands(MORVIK_START_BOUND_BANDS, 0.0);
  const double pi = 3.14159265358979323846;
  for (size_t k = 0; k < kCall / 2; ++k) {
    double re = 0, im = 0;
    for (size_t i = 0; i < kCall; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * pi * i / kCall);
      re += w * x[i] * std::cos(2 * pi * k * i / kCall);
      im -= w * x[i] * std::sin(2 * pi * k * i / kCall);
    }
    bands[std::min<size_t>(k / 10, MORVIK_START_BOUND_BANDS - 1)] += re * re + im * im;
  }
  return bands;
}

struct BoundRun {
  double takenDb;      // what the caps take off the capture while the bound runs, dB
  int callsCapped;     // calls with caps (the bound running)
  int firstCappedAt;   // first such call, -1 if none
};

// Runs the bound call by call over the capture, never placed; measures what
// its caps take off the capture over the calls it runs.
BoundRun RunBound(const Pcm& far, const Pcm& capture) {
  MORVIK_StartBound s{};
  EXPECT_EQ(MORVIK_StartBound_Init(&s, kRate), 0);
  double in = 1, kept = 1;
  BoundRun r{0, 0, -1};
  for (size_t p = 0, call = 0; p + kCall <= capture.size(); p += kCall, ++call) {
    const int32_t bands = MORVIK_StartBound_Process(&s, far.data() + p, capture.data() + p, kCall, 0, 0, -1.0f);
    if (bands == 0) continue;
    EXPECT_EQ(bands, MORVIK_START_BOUND_BANDS);
    ++r.callsCapped;
    if (r.firstCappedAt < 0) r.firstCappedAt = static_cast<int>(call);
    const std::vector<double> c = CallBands(capture.data() + p);
    for (int b = 0; b < bands; ++b) {
      in += c[b];
      kept += c[b] * s.cap[b] * s.cap[b];
    }
  }
  MORVIK_StartBound_Free(&s);
  r.takenDb = 10 * std::log10(in / kept);
  return r;
}

// Echo only, from the far end's first syllable, through both rooms (whose
// echo comes back 7.5 dB louder than the far end was played), with the far
// voice starting quietly and at full level, over a short and a long path:
// while the bound runs (the first 0.2 s of far-end talk, no delay found) its
// caps take at least 25 dB off the echo.
TEST(StartBoundTest, TakesTheFirstEchoDownBeforeADelayIsKnown) {
  const Pcm v = Voice(1);
  ASSERT_FALSE(v.empty()) << "speech files missing";
  for (Room room : {Room::kDominantTap, Room::kDiffuse})
    for (bool loud : {false, true})
      for (int bulkMs : {40, 120}) {
        const Pcm far = Take(v, loud ? kivo::test::LoudestFrame(v, kRate) : 0, 1.0);
        const Pcm capture = kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, kRate, room), Pcm{}, kRate, bulkMs);
        const BoundRun r = RunBound(far, capture);
        const std::string where = std::string(room == Room::kDiffuse ? "diffuse" : "one-tap") +
                                  (loud ? ", loud start, " : ", quiet start, ") + std::to_string(bulkMs) + " ms";
        EXPECT_GE(r.takenDb, 25.0) << where;
        EXPECT_GE(r.callsCapped, 8) << where;  // 0.2 s of far-end talk at least
        std::printf("%s: %.1f dB taken over %d calls\n", where.c_str(), r.takenDb, r.callsCapped);
      }
}

// A near talker louder than any echo the far end could raise so far: from
// the call's first moment (no far end heard before it) the bound ends at
// once and caps nothing; with no far end at all it never caps either.
TEST(StartBoundTest, ATalkerBeforeAnyEchoEndsIt) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  const Pcm far = Take(v1, kivo::test::LoudestFrame(v1, kRate), 1.0);
  const Pcm talker = Take(v2, kivo::test::LoudestFrame(v2, kRate), 1.0);
  const Pcm noFar(far.size(), 0);
  const Pcm capture = kivo::test::CaptureFromEcho(std::vector<double>(far.size(), 0.0), talker, kRate, 60);
  for (const Pcm* f : {&far, &noFar}) {
    const BoundRun r = RunBound(*f, capture);
    EXPECT_EQ(r.callsCapped, 0) << (f == &far ? "with a far end" : "without a far end");
  }
}

// A far end that starts over a near talker who spoke alone before it: the
// bound, ended by the talker, holds the echo again in the talker's pauses
// (the capture there is the echo alone). The onset here falls in a pause
// of the talker, so before the filter is placed the bound judges the
// capture as at the call's start, from the far end's 8th active block for
// 20 blocks (the echo of the far end's first syllables would pass
// otherwise; a talker under that bound is taken with it); once the filter
// is placed (0.15 s after the onset) it passes the talker's frames whole.
// With the far end starting soon after the talker (double talk from the
// talker's start) it stays off when the other estimators place the filter;
// placed by the coarse detector (which measured the echo's lag), it holds
// the pauses' echo for a second after the placement (the far end here from
// the call's first moment, placed 0.38 s in, as in a call).
TEST(StartBoundTest, AFarEndOnsetOverATalkerWhoSpokeFirst) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  const Pcm talker = Take(v2, 0, 2.5);
  struct Case {
    double onsetS;
    bool placedAfter;  // the filter placed `placeS` after the onset
    bool coarse;       // by the coarse detector (else by the other estimators)
    double placeS;
    // Calls the bound runs: 0.6 s past the placement, 0.5 s past the onset
    // without one, 1 s past a placement under double talk from the start.
    int minRuns, maxRuns;
    double minPauseDb, maxTalkDb;  // taken off the pauses at least, off the talker at most
  };
  const Case cases[] = {{1.0, true, false, 0.15, 36, 38, 15.0, 1.5},
                        {1.0, false, false, 0.15, 24, 26, 15.0, 2.0},
                        {0.2, true, false, 0.15, 0, 0, -1, 0.01},
                        {0.0, true, true, 0.38, 49, 51, 15.0, 1.5}};
  for (const Case& cs : cases) {
    const double onsetS = cs.onsetS;
    const size_t onset = static_cast<size_t>(onsetS * kRate);
    const Pcm far = FarFrom(v1, onset, talker.size());
    const Pcm capture = OneTapCapture(far, talker);
    MORVIK_StartBound s{};
    ASSERT_EQ(MORVIK_StartBound_Init(&s, kRate), 0);
    double pauseIn = 1, pauseKept = 1, talkIn = 1, talkKept = 1;
    int runs = 0, runsBefore = 0;
    for (size_t p = 0; p + kCall <= capture.size(); p += kCall) {
      const int32_t placed = cs.placedAfter && p >= onset + static_cast<size_t>(cs.placeS * kRate);
      MORVIK_StartBound_SetCoarsePlacement(&s, cs.coarse ? 1 : 0);
      const int32_t bands = MORVIK_StartBound_Process(&s, far.data() + p, capture.data() + p, kCall, placed, 0, -1.0f);
      runs += bands > 0;
      runsBefore += bands > 0 && p < onset;
      if (bands == 0) continue;
      // The bound under double talk from the first moment judges each block
      // one block late, as the suppressor's output lags the capture: its
      // caps fall on the call a block earlier.
      const size_t at = cs.coarse ? p - kCall / 2 : p;
      const bool pause = kivo::test::RmsDbfs(talker.data() + at, kCall) < -50.0;
      const std::vector<double> c = CallBands(capture.data() + at);
      for (int b = 0; b < MORVIK_START_BOUND_BANDS; ++b) {
        const double k = c[b] * s.cap[b] * s.cap[b];
        (pause ? pauseIn : talkIn) += c[b];
        (pause ? pauseKept : talkKept) += k;
      }
    }
    const double pauseDb = 10 * std::log10(pauseIn / pauseKept), talkDb = 10 * std::log10(talkIn / talkKept);
    std::printf("far end from %.1f s%s%s: the bound runs %d calls, %.1f dB taken in the pauses, %.2f dB of the talker\n",
                onsetS, cs.placedAfter ? ", placed" : "", cs.coarse ? " by the coarse detector" : "", runs, pauseDb, talkDb);
    EXPECT_EQ(runsBefore, 0);
    EXPECT_GE(runs, cs.minRuns);
    EXPECT_LE(runs, cs.maxRuns);
    EXPECT_LT(talkDb, cs.maxTalkDb);
    if (cs.minPauseDb >= 0)
      EXPECT_GT(pauseDb, cs.minPauseDb);
    else
      EXPECT_LT(pauseDb, 0.01);
    MORVIK_StartBound_Free(&s);
  }
}

// The far end starting in a pause of a talker who spoke alone (the second
// voice from 3.5 s: a 0.4 s pause from 1.04 s), at the pause's start and
// 0.16 s into it, the filter placed 0.15 s after the onset: the pause's
// echo is held whole until the talker is back, loud echo blocks within 13 dB
// of the bound too, and the talker's syllables after the pause pass.
TEST(StartBoundTest, APauseAFarEndStartsInIsHeldUntilTheTalkerIsBack) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  const Pcm talker = Take(v2, static_cast<size_t>(3.5 * kRate), 2.0);
  const size_t pauseEnd = static_cast<size_t>(1.44 * kRate);
  for (double onsetS : {1.04, 1.20}) {
    const size_t onset = static_cast<size_t>(onsetS * kRate), placedAt = onset + static_cast<size_t>(0.15 * kRate);
    const Pcm far = FarFrom(v1, onset, talker.size());
    const Pcm capture = OneTapCapture(far, talker);
    MORVIK_StartBound s{};
    ASSERT_EQ(MORVIK_StartBound_Init(&s, kRate), 0);
    double pauseIn = 1, pauseKept = 1, talkIn = 1, talkKept = 1;
    for (size_t p = 0; p + kCall <= capture.size(); p += kCall) {
      const int32_t placed = p >= placedAt ? 1 : 0;
      const int32_t bands = MORVIK_StartBound_Process(&s, far.data() + p, capture.data() + p, kCall, placed, 0, -1.0f);
      if (p < placedAt) continue;
      const bool pause = p + kCall <= pauseEnd;
      if (!pause && p < pauseEnd) continue;
      const std::vector<double> c = CallBands(capture.data() + p);
      for (int b = 0; b < MORVIK_START_BOUND_BANDS; ++b) {
        const double g = bands > 0 ? s.cap[b] : 1.0;
        (pause ? pauseIn : talkIn) += c[b];
        (pause ? pauseKept : talkKept) += c[b] * g * g;
      }
    }
    const double pauseDb = 10 * std::log10(pauseIn / pauseKept), talkDb = 10 * std::log10(talkIn / talkKept);
    std::printf("far end from %.2f s in a pause: %.1f dB taken off the pause after the placement, %.2f dB of the "
                "talker after it\n",
                onsetS, pauseDb, talkDb);
    EXPECT_GT(pauseDb, 30.0) << onsetS;
    EXPECT_LT(talkDb, 1.0) << onsetS;
    MORVIK_StartBound_Free(&s);
  }
}

// Double talk from the first moment (the far end 40 ms into its speech),
// placed by the coarse detector 0.38 s in: the pauses' echo stands within
// 20 dB of the bound, so those blocks are judged the talker and pass whole
// (2.4 dB taken) unless the coarse echo reference (here the echo itself,
// 6 dB over, as the reference stands over the measured gain) says the echo
// carries them (40 dB). The talker itself keeps all but 1.14 dB over the
// second the caps run; once the filter takes 10 dB off every call it
// leaves the reference unused.
TEST(StartBoundTest, ALoudPauseUnderDoubleTalkGoesWithTheEchoReference) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  const Pcm talker = Take(v2, 0, 2.0), far = Take(v1, static_cast<size_t>(0.04 * kRate), 2.0);
  const std::vector<double> echo = kivo::test::RoomEcho(far, kRate, Room::kDominantTap);
  const Pcm capture = kivo::test::CaptureFromEcho(echo, talker, kRate, 60);
  Pcm reference = kivo::test::CaptureFromEcho(echo, Pcm{}, kRate, 60);
  for (int16_t& x : reference) x = static_cast<int16_t>(std::clamp(2 * x, -32768, 32767));
  struct Figures {
    double pauseDb, talkDb;
  };
  const auto run = [&](bool withReference, bool filterLearnt) {
    MORVIK_StartBound s{};
    EXPECT_EQ(MORVIK_StartBound_Init(&s, kRate), 0);
    double pauseIn = 1, pauseKept = 1, talkIn = 1, talkKept = 1;
    for (size_t p = 0; p + kCall <= capture.size(); p += kCall) {
      const int32_t placed = p >= static_cast<size_t>(0.38 * kRate);
      MORVIK_StartBound_SetCoarsePlacement(&s, 1);
      if (filterLearnt) MORVIK_StartBound_SetFilterRemoval(&s, 1e9f, 1e8f);
      if (withReference) MORVIK_StartBound_SetReference(&s, reference.data() + p);
      if (MORVIK_StartBound_Process(&s, far.data() + p, capture.data() + p, kCall, placed, 0, -1.0f) == 0) continue;
      // Judged one block late: the caps fall on the call a block earlier.
      const size_t at = p - kCall / 2;
      const bool pause = kivo::test::RmsDbfs(talker.data() + at, kCall) < -50.0;
      // In a pause the capture is the echo; of a talker's call, what the
      // caps keep of the talker itself.
      const std::vector<double> c = CallBands((pause ? capture : talker).data() + at);
      for (int b = 0; b < MORVIK_START_BOUND_BANDS; ++b) {
        (pause ? pauseIn : talkIn) += c[b];
        (pause ? pauseKept : talkKept) += c[b] * s.cap[b] * s.cap[b];
      }
    }
    MORVIK_StartBound_Free(&s);
    return Figures{10 * std::log10(pauseIn / pauseKept), 10 * std::log10(talkIn / talkKept)};
  };
  const Figures without = run(false, false), with = run(true, false), learnt = run(true, true);
  const Figures learntWithout = run(false, true);
  std::printf("pauses / talker taken: %.1f / %.2f dB without the reference, %.1f / %.2f dB with it; "
              "the filter learnt: %.1f / %.2f dB (%.1f / %.2f without)\n",
              without.pauseDb, without.talkDb, with.pauseDb, with.talkDb, learnt.pauseDb, learnt.talkDb,
              learntWithout.pauseDb, learntWithout.talkDb);
  EXPECT_GE(with.pauseDb, without.pauseDb + 20.0);
  EXPECT_LE(with.talkDb, 1.5);
  EXPECT_NEAR(learnt.pauseDb, learntWithout.pauseDb, 0.01);
  EXPECT_NEAR(learnt.talkDb, learntWithout.talkDb, 0.01);
}

// A steady near tone (-30 dBFS) with no echo path, heard alone before a
// loud far end starts, the filter never placed: the onset falls under the
// tone, not in a pause, so nothing is judged before a placement; capped as
// at the call's start the tone, far under the bound, would lose up to 40 dB.
TEST(StartBoundTest, ASteadyNearToneBeforeAFarEndOnsetIsKept) {
  const Pcm v1 = Voice(1);
  ASSERT_FALSE(v1.empty()) << "speech files missing";
  for (double levelDb : {-30.0}) {
    const Pcm tone = kivo::test::MakeTone(kRate, 600.0, 2.5, levelDb);
    const size_t onset = static_cast<size_t>(1.0 * kRate);
    Pcm far(tone.size(), 0);
    for (size_t i = onset; i < far.size(); ++i) far[i] = v1[(i - onset) % v1.size()];
    MORVIK_StartBound s{};
    ASSERT_EQ(MORVIK_StartBound_Init(&s, kRate), 0);
    double in = 1, kept = 1;
    int runs = 0;
    for (size_t p = 0; p + kCall <= tone.size(); p += kCall) {
      const int32_t bands = MORVIK_StartBound_Process(&s, far.data() + p, tone.data() + p, kCall, 0, 0, -1.0f);
      if (bands == 0) continue;
      ++runs;
      const std::vector<double> c = CallBands(tone.data() + p);
      for (int b = 0; b < MORVIK_START_BOUND_BANDS; ++b) {
        in += c[b];
        kept += c[b] * s.cap[b] * s.cap[b];
      }
    }
    const double takenDb = 10 * std::log10(in / kept);
    std::printf("near tone at %.0f dBFS before a far-end onset: the bound runs %d calls, %.2f dB of the tone taken\n",
                levelDb, runs, takenDb);
    EXPECT_GT(runs, 10) << levelDb;  // armed at the onset
    EXPECT_LT(takenDb, 0.5) << levelDb;
    MORVIK_StartBound_Free(&s);
  }
}

// A filter placed at a near talker's onset with no echo path measures next
// to no echo gain there: from the placement on the bound stands at that
// gain (+6 dB) and lets the talker through, where with the gain unknown it
// takes the talker down as it would an echo. The talker starts 0.1 s into
// the far end's talk; the filter is placed 0.1 s later.
TEST(StartBoundTest, APlacementWithoutEchoGainLetsTheTalkerThrough) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  const Pcm far = Take(v2, static_cast<size_t>(0.5 * kRate), 1.0);
  Pcm talker(far.size(), 0);
  for (size_t i = static_cast<size_t>(0.1 * kRate); i < talker.size(); ++i) talker[i] = v1[i % v1.size()];
  const Pcm capture = kivo::test::CaptureFromEcho(std::vector<double>(far.size(), 0.0), talker, kRate, 60);
  for (float echoGain : {1e-4f, -1.0f}) {
    MORVIK_StartBound s{};
    ASSERT_EQ(MORVIK_StartBound_Init(&s, kRate), 0);
    double in = 1, kept = 1;
    for (size_t p = 0, call = 0; p + kCall <= capture.size(); p += kCall, ++call) {
      const int32_t placed = call >= 10;
      const int32_t bands = MORVIK_StartBound_Process(&s, far.data() + p, capture.data() + p, kCall, placed, 0,
                                                      placed ? echoGain : -1.0f);
      if (!placed) continue;
      const std::vector<double> c = CallBands(capture.data() + p);
      for (int b = 0; b < MORVIK_START_BOUND_BANDS; ++b) {
        in += c[b];
        kept += c[b] * (bands > 0 ? s.cap[b] * s.cap[b] : 1.0);
      }
    }
    const double lostDb = 10 * std::log10(in / kept);
    if (echoGain >= 0)
      EXPECT_LT(lostDb, 0.5) << "measured gain";
    else
      EXPECT_GT(lostDb, 1.5) << "gain unknown";
    MORVIK_StartBound_Free(&s);
  }
}

// When the bound ends: without a delay after 20 far-active blocks (the far
// end's pauses do not count); once the filter is placed, after 20 blocks in
// which the filter does not add to the capture (it has not learnt the path
// yet while it adds: the bound holds), 40 blocks after the placement at
// most; at once on a release, until the next reset.
TEST(StartBoundTest, EndsWithTheFilterOrAfterTheFirstFarEndTalk) {
  const Pcm v = Voice(1);
  ASSERT_FALSE(v.empty()) << "speech files missing";
  const Pcm far = Take(v, kivo::test::LoudestFrame(v, kRate), 2.0);
  const Pcm capture = kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, kRate, Room::kDominantTap), Pcm{}, kRate, 60);
  struct Case {
    const char* name;
    int placedFrom;  // call from which the filter is placed (-1 never)
    int addsUntil;   // calls before this one the placed filter adds to the capture
    int minCalls, maxCalls;
  };
  const Case cases[] = {
      {"never placed", -1, 0, 10, 14},
      {"placed at the second call", 1, 0, 10, 10},
      {"placed, adding for 5 calls", 1, 6, 15, 15},
      {"placed, adding throughout", 1, 1000, 20, 20},
  };
  for (const Case& c : cases) {
    MORVIK_StartBound s{};
    ASSERT_EQ(MORVIK_StartBound_Init(&s, kRate), 0);
    int calls = 0;
    for (size_t p = 0, call = 0; p + kCall <= capture.size(); p += kCall, ++call) {
      const int32_t placed = c.placedFrom >= 0 && static_cast<int>(call) >= c.placedFrom;
      const int32_t adds = static_cast<int>(call) < c.addsUntil;
      calls += MORVIK_StartBound_Process(&s, far.data() + p, capture.data() + p, kCall, placed, adds, -1.0f) > 0;
    }
    EXPECT_GE(calls, c.minCalls) << c.name;
    EXPECT_LE(calls, c.maxCalls) << c.name;
    MORVIK_StartBound_Free(&s);
  }
  MORVIK_StartBound s{};
  ASSERT_EQ(MORVIK_StartBound_Init(&s, kRate), 0);
  EXPECT_EQ(MORVIK_StartBound_Process(&s, far.data(), capture.data(), kCall, 0, 0, -1.0f), MORVIK_START_BOUND_BANDS);
  MORVIK_StartBound_Release(&s);
  EXPECT_EQ(MORVIK_StartBound_Process(&s, far.data() + kCall, capture.data() + kCall, kCall, 0, 0, -1.0f), 0);
  for (float cap : s.cap) EXPECT_EQ(cap, 1.0f);
  MORVIK_StartBound_Reset(&s);
  EXPECT_EQ(MORVIK_StartBound_Process(&s, far.data(), capture.data(), kCall, 0, 0, -1.0f), MORVIK_START_BOUND_BANDS);
  MORVIK_StartBound_Free(&s);
}

// The echo path's rates only; bad arguments cap nothing.
TEST(StartBoundTest, RatesAndArguments) {
  MORVIK_StartBound s{};
  EXPECT_EQ(MORVIK_StartBound_Init(&s, 32000), -1);
  EXPECT_EQ(MORVIK_StartBound_Init(nullptr, 16000), -1);
  ASSERT_EQ(MORVIK_StartBound_Init(&s, 8000), 0);
  const Pcm far = kivo::test::MakeNoise(8000, 0.02, -20.0, 3), capture = kivo::test::MakeNoise(8000, 0.02, -60.0, 4);
  EXPECT_EQ(MORVIK_StartBound_Process(&s, far.data(), capture.data(), 160, 0, 0, -1.0f), 8);
  EXPECT_EQ(MORVIK_StartBound_Process(&s, nullptr, capture.data(), 160, 0, 0, -1.0f), 0);
  MORVIK_StartBound_Free(&s);
  MORVIK_StartBound_Free(&s);  // twice is harmless
}

}  // namespace
