// Echo removed from the start of any call on the route a call takes (the
// processor manager and its worker): whatever the room (one dominant tap or
// a diffuse tail), however loud the far voice starts, wherever the far end
// falls against the 20 ms frames. Double talk at the start is in
// audio_3a_call_double_talk_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "call_route.h"

namespace zvmorvik::audio {
namespace {

using namespace call_route;  // NOLINT
using kivo::test::Pcm;
using kivo::test::Room;

// ---- Echo from the start of any call ----------------------------------------
// Far-end speech from the first sample, echo only, at 16 kHz through the
// route: in a room with one dominant tap and in a diffuse one, with the far
// voice starting quietly (its recording's start) and at full level (from its
// loudest frame), over 40-120 ms paths, with the far end moved 0-40 ms
// against the frames. The aim for every call: echo removal over the first
// 0.5 s and over the call, at least 20 and 35 dB.
struct StartFigures {
  double first;  // echo removal over the first 0.5 s, dB
  double whole;  // over the call, dB
};

StartFigures EchoOnlyStart(Room room, bool loud, int phaseMs, int bulkMs) {
  const int rate = 16000;
  const Pcm v1 = Voice(1, rate);
  if (v1.empty()) {
    ADD_FAILURE() << "speech files missing";
    return {0, 0};
  }
  const size_t start = loud ? kivo::test::LoudestFrame(v1, rate) : 0;
  const Pcm far = FarFrom(v1, start + static_cast<size_t>(phaseMs * rate / 1000), rate);
  const Pcm capture = kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, rate, room), Pcm{}, rate, bulkMs);
  const Pcm out = RouteCall(far, capture, rate, rate);
  const StartFigures f{Erle(capture, out, 0, 0.5, rate), Erle(capture, out, 0, kSeconds, rate)};
  std::printf("%s room, far voice starting %s, phase %2d ms, %3d ms: ERLE first 0.5 s %.1f dB, call %.1f dB\n",
              room == Room::kDiffuse ? "diffuse" : "one-tap", loud ? "loud" : "quietly", phaseMs, bulkMs, f.first,
              f.whole);
  return f;
}

// Where the start stands, kept from falling back: a case of each room and
// start, at a good and at a poor phase and path. The bounds sit about 3 dB
// under today's figures (in brackets; before the start's echo bound, 49.6 /
// 62.4, 2.7 / 16.5, 38.8 / 49.6, 14.0 / 25.6, 23.3 / 36.0, 16.2 / 29.7,
// 57.8 / 50.8 and 15.1 / 26.0 dB).
TEST(Audio3aCallStartTest, EchoFromTheFirstSyllableHoldsWhereItStands) {
  struct Case {
    Room room;
    bool loud;
    int phaseMs, bulkMs;
    double minFirst, minWhole;
  };
  const Case cases[] = {
      {Room::kDominantTap, false, 0, 60, 48, 61},   // (51.7 / 64.5)
      {Room::kDominantTap, false, 40, 120, 31, 42}, // (34.6 / 45.4)
      {Room::kDominantTap, true, 0, 80, 36, 46},    // (39.0 / 49.8)
      {Room::kDominantTap, true, 40, 60, 44, 54},   // (47.8 / 57.7)
      {Room::kDiffuse, false, 10, 80, 23, 35},      // (26.4 / 38.8)
      {Room::kDiffuse, false, 30, 120, 31, 41},     // (34.3 / 44.7)
      {Room::kDiffuse, true, 0, 40, 71, 47},        // (74.6 / 50.8)
      {Room::kDiffuse, true, 20, 120, 42, 36},      // (45.8 / 39.3)
  };
  for (const Case& c : cases) {
    const StartFigures f = EchoOnlyStart(c.room, c.loud, c.phaseMs, c.bulkMs);
    const std::string where = std::string(c.room == Room::kDiffuse ? "diffuse" : "one-tap") +
                              (c.loud ? ", loud start" : ", quiet start") + ", phase " +
                              std::to_string(c.phaseMs) + " ms, " + std::to_string(c.bulkMs) + " ms";
    EXPECT_GE(f.first, c.minFirst) << where;
    EXPECT_GE(f.whole, c.minWhole) << where;
  }
}

// No echo path: a near talker alone, starting 0-0.25 s after a far voice
// that starts at three points of its recording. Wherever the coarse
// detector takes a near onset for an echo, the start's echo reference must
// not take the talker with it: over the first 2 s the talker comes out no
// more than 1 dB under its clean level (today 1.1 dB over to 0.8 dB under;
// 0.4 dB under at worst before the reference). The start's echo bound runs
// over the far end's first 0.2 s of talk and takes 0.3-0.4 dB of a talker
// who starts 0.1 s into it.
TEST(Audio3aCallStartTest, ANearTalkerWithoutEchoComesThrough) {
  const int rate = 16000;
  const Pcm v1 = Voice(1, rate), v2 = Voice(2, rate);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  for (double farFrom : {0.0, 0.5, 1.3})
    for (double nearAt : {0.0, 0.1, 0.25}) {
      const Pcm far = FarFrom(v1, At(farFrom, rate), rate);
      const Pcm near = FarFrom(v2, 0, rate, nearAt, kSeconds);
      const Pcm capture = kivo::test::CaptureFromEcho(std::vector<double>(far.size(), 0.0), near, rate, 60);
      const Pcm out = RouteCall(far, capture, rate, rate);
      const double level = TalkerLevel(out, near, 0, 2, rate);
      std::printf("far voice from %.1f s, talker from %.2f s: talker %.2f dB, kept %.2f dB (2 s)\n", farFrom, nearAt,
                  level, kivo::test::TalkerKeptDb(out, near, 0, 2, rate));
      EXPECT_GE(level, -1.0) << "far from " << farFrom << " s, talker from " << nearAt << " s";
    }
}

// Past the start, in a diffuse room: most of the echo lies beyond the linear
// filter's 64 ms span, and what the filter leaves (12-17 dB removed) must be
// taken by the residual-echo stage, in the far end's pauses as well as while
// it talks. Echo removal from 1 s to the end of the call, echo only, each
// start over 40-120 ms paths and two far-end phases: 27-44 dB per second
// (a call's worst 24 dB) while the late echo had no estimate.
TEST(Audio3aCallStartTest, DiffuseRoomsLateEchoIsTakenPastTheStart) {
  const int rate = 16000;
  const Pcm v1 = Voice(1, rate);
  ASSERT_FALSE(v1.empty()) << "speech files missing";
  for (bool loud : {false, true})
    for (int phaseMs : {0, 20})
      for (int bulkMs : {40, 80, 120}) {
        const size_t start = loud ? kivo::test::LoudestFrame(v1, rate) : 0;
        const Pcm far = FarFrom(v1, start + static_cast<size_t>(phaseMs * rate / 1000), rate);
        const Pcm capture =
            kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, rate, Room::kDiffuse), Pcm{}, rate, bulkMs);
        const Pcm out = RouteCall(far, capture, rate, rate);
        const double late = Erle(capture, out, 1.0, kSeconds, rate);
        std::printf("diffuse room, far voice starting %s, phase %2d ms, %3d ms: ERLE from 1 s %.1f dB\n",
                    loud ? "loud" : "quietly", phaseMs, bulkMs, late);
        EXPECT_GE(late, 36.0) << (loud ? "loud" : "quiet") << " start, phase " << phaseMs << " ms, " << bulkMs
                              << " ms";
      }
}

// The whole matrix against the aim: every call at least 20 dB over its
// first half second and 35 dB over the call. Before the start's echo bound
// (dsp/aec/start_bound.h) 39 of the 80 calls passed: at 20-40 ms far-end
// phases and 80-120 ms paths the first syllable's echo came in before the
// coarse detector placed the filter, and for a far voice starting loud the
// placed filter and the coarse reference took its first 0.1-0.2 s down by
// only 5-15 dB; a call's figure then followed its first half second. Per
// room and start (one-tap quiet / loud, diffuse quiet / loud), passing
// calls 10 / 9 / 12 / 8 -> 20 / 20 / 20 / 20; mean first half second 23.2 /
// 30.4 / 25.0 / 27.1 -> 42.4 / 53.8 / 40.5 / 51.0 dB; mean call 37.1 /
// 40.7 / 38.3 / 33.1 -> 55.3 / 57.9 / 51.9 / 44.3 dB; the worst call 24.2 /
// 32.7 / 23.8 / 25.7 dB over its first half second and 37.9 / 41.3 / 36.3 /
// 37.1 dB over the call.
struct StartCase {
  Room room;
  bool loud;
};

class Audio3aCallStartMatrixTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(Audio3aCallStartMatrixTest, EchoGoesFromTheFirstSyllable) {
  const StartCase sc = GetParam();
  double worstFirst = 200, worstWhole = 200;
  for (int phaseMs = 0; phaseMs <= 40; phaseMs += 10)
    for (int bulkMs : {40, 60, 80, 120}) {
      const StartFigures f = EchoOnlyStart(sc.room, sc.loud, phaseMs, bulkMs);
      worstFirst = std::min(worstFirst, f.first);
      worstWhole = std::min(worstWhole, f.whole);
      EXPECT_GE(f.first, 20.0) << bulkMs << " ms, phase " << phaseMs;
      EXPECT_GE(f.whole, 35.0) << bulkMs << " ms, phase " << phaseMs;
    }
  std::printf("worst: first 0.5 s %.1f dB, call %.1f dB\n", worstFirst, worstWhole);
}

INSTANTIATE_TEST_SUITE_P(RoomsAndStarts, Audio3aCallStartMatrixTest,
                         ::testing::Values(StartCase{Room::kDominantTap, false}, StartCase{Room::kDominantTap, true},
                                           StartCase{Room::kDiffuse, false}, StartCase{Room::kDiffuse, true}),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                           return std::string(info.param.room == Room::kDiffuse ? "Diffuse" : "OneTap") +
                                  (info.param.loud ? "LoudStart" : "QuietStart");
                         });

}  // namespace
}  // namespace zvmorvik::audio
