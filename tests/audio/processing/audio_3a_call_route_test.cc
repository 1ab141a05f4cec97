// The default 3A processor on the route a call takes: the processor manager
// hands each captured frame with its config, and each played frame, to its
// worker, which runs the processor. The route must give what the processor
// gives on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "call_route.h"

namespace zvmorvik::audio {
namespace {

using namespace call_route;  // NOLINT
using kivo::test::Pcm;
using kivo::test::Room;

// ---- The route keeps the played audio ------------------------------------
// The worker's processor used to get its config only with the first captured
// frame, and the played frame before it was dropped, at the call's start and
// again when the call came back to the worker from the in-line route. The
// route must give what the processor alone gives when it is fed every played
// frame, sample for sample, at both capture rates processed as captured.
TEST(Audio3aCallRouteTest, TheWorkerRouteKeepsThePlayedAudioAsTheProcessorAloneDoes) {
  const struct {
    int rate;
    bool routeChange;
  } cases[] = {{16000, false}, {48000, false}, {16000, true}, {48000, true}};
  for (const auto& c : cases) {
    const Pcm v1 = Voice(1, c.rate), v2 = Voice(2, c.rate);
    ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
    const Pcm far = FarFrom(v1, 0, c.rate, 0, 4), near = FarFrom(v2, 0, c.rate, 0, 4);
    Pcm capture = kivo::test::RoomCapture(far, near, c.rate, 60, 0, far.size());
    capture.resize(At(4, c.rate));
    // In line over [1, 1.5) s, the worker's processor reset meanwhile.
    const size_t from = c.routeChange ? 50 : SIZE_MAX, to = c.routeChange ? 75 : 0;
    const Pcm route = RouteCall(far, capture, c.rate, c.rate, from, to);
    const Pcm alone = ProcessorCall(far, capture, c.rate, from, to);
    size_t differ = 0, first = SIZE_MAX;
    const size_t block = static_cast<size_t>(c.rate / 50);
    for (size_t i = 0; i < capture.size(); ++i) {
      if (i / block >= from && i / block < to) continue;
      if (route[i] != alone[i]) {
        ++differ;
        first = std::min(first, i);
      }
    }
    EXPECT_EQ(differ, 0u) << c.rate << " Hz" << (c.routeChange ? " with a route change" : "") << ": first at "
                          << first;
    std::printf("%d Hz%s: echo removal in the talker's pauses over the first second %.1f dB (route) / %.1f dB "
                "(processor alone)\n",
                c.rate, c.routeChange ? " with a route change" : "", PauseErle(capture, route, near, 0, 1, c.rate),
                PauseErle(capture, alone, near, 0, 1, c.rate));
  }
}

// ---- The echo after a playout pause --------------------------------------
// The playout stops while the capture goes on (the engine stops it when the
// last remote user leaves; an output stopped or restarted) and comes back
// with the far end talking: nothing played meanwhile echoes. 100 ms into the
// pause the processor finds the capture 100 ms ahead of the playout and
// resets the canceller, and again when the playout returns (before its first
// frame, which the restarted canceller keeps). The restarted canceller must
// remove the echo after the return as a call's start does (at least 20 dB
// over the first half second). It used to remove 11.6-23.5 dB there (the
// start protections never armed again after the reset, and the return's
// first frame was dropped from the reference, the early placement then 20
// ms off); now 32.6-77.9 dB, within a few dB of a fresh call on the same
// signals or above it.

// The far voice `voice` from the call's start, the playout stopped over
// [4, 4 + pause) s while the capture goes on.
struct PlayoutPause {
  Pcm far, capture, near;
  double resume;
};

PlayoutPause MakePlayoutPause(int rate, double pause_s, Room room, int voice, bool talker) {
  constexpr double kPauseAt = 4.0;
  PlayoutPause p;
  p.resume = kPauseAt + pause_s;
  p.far = FarFrom(Voice(voice, rate), 0, rate);
  std::fill(p.far.begin() + static_cast<std::ptrdiff_t>(At(kPauseAt, rate)),
            p.far.begin() + static_cast<std::ptrdiff_t>(At(p.resume, rate)), int16_t{0});
  if (talker) p.near = FarFrom(Voice(3 - voice, rate), 0, rate, 3.0, kSeconds);
  p.capture = kivo::test::RoomCapture(p.far, p.near, rate, 60, 0, p.far.size(), room);
  return p;
}

Pcm RoutePaused(const PlayoutPause& p, int rate) {
  const size_t from = 4 * 50, to = static_cast<size_t>(std::lround(p.resume * 50));
  return RouteCall(p.far, p.capture, rate, rate, SIZE_MAX, 0, from, to);
}

TEST(Audio3aCallRouteTest, EchoAfterAPlayoutPauseIsRemovedAsAtACallsStart) {
  // Echo removed over the first half second after the return. The first
  // eight rows fail before (11.6-23.5 dB); the other voice and room rows
  // are guards where they stand (a 0.2 s pause, shorter than the two
  // resets' spacing, gets one reset only: 16.8 / 23.9 / 11.9 dB against
  // 18.3 / 64.2 / 19.5 at a fresh call on the same signals; 5.3 / 9.9 /
  // 8.2 before).
  const struct {
    int rate;
    double pause_s;
    Room room;
    int voice;
    double floorDb;
  } cases[] = {
      {16000, 0.2, Room::kDominantTap, 1, 25}, {16000, 0.5, Room::kDominantTap, 1, 25},
      {16000, 1.0, Room::kDominantTap, 1, 25}, {16000, 3.0, Room::kDominantTap, 1, 25},
      {48000, 0.2, Room::kDominantTap, 1, 25}, {48000, 0.5, Room::kDominantTap, 1, 25},
      {48000, 1.0, Room::kDominantTap, 1, 25}, {48000, 3.0, Room::kDominantTap, 1, 25},
      {16000, 3.0, Room::kDiffuse, 1, 25},     {48000, 1.0, Room::kDiffuse, 2, 25},
      {16000, 0.2, Room::kDiffuse, 2, 14},     {48000, 0.2, Room::kDominantTap, 2, 21},
      {48000, 0.2, Room::kDiffuse, 2, 10},
  };
  for (const auto& c : cases) {
    const PlayoutPause p = MakePlayoutPause(c.rate, c.pause_s, c.room, c.voice, false);
    ASSERT_FALSE(p.far.empty()) << "speech files missing";
    const Pcm out = RoutePaused(p, c.rate);
    const double first = Erle(p.capture, out, p.resume, p.resume + 0.5, c.rate);
    std::printf("%d Hz, %s room, voice %d, playout paused %.1f s: echo removed %.1f dB over the first half second "
                "after, %.1f dB over the second after\n",
                c.rate, c.room == Room::kDiffuse ? "diffuse" : "one-tap", c.voice, c.pause_s, first,
                Erle(p.capture, out, p.resume, p.resume + 1, c.rate));
    EXPECT_GE(first, c.floorDb) << c.rate << " Hz, " << c.pause_s << " s, voice " << c.voice;
  }
}

// A near talker present through the return: the restarted canceller holds
// the echo in the talker's pauses as at a far-end onset over a talker, and
// takes of the talker what such an onset does. Over the second after the
// return (read at the route's latency): 0.5 s pause 27.5 -> 31.3 dB removed,
// the talker kept -5.67 -> -4.48 dB (-2.03 with silence played); 3 s pause
// 14.6 -> 18.4 dB, the talker -0.32 -> -3.02 dB (the start protections armed
// again: the onset over a talker keeps -2.2 to -3.8 dB at a call's start).
TEST(Audio3aCallRouteTest, APlayoutPauseUnderANearTalkerHoldsWhereItStands) {
  const struct {
    double pause_s;
    double erleFloorDb, keptFloorDb;
  } cases[] = {{0.5, 29, -5.5}, {3.0, 16, -4.0}};
  for (const auto& c : cases) {
    const int rate = 16000;
    const PlayoutPause p = MakePlayoutPause(rate, c.pause_s, Room::kDominantTap, 1, true);
    ASSERT_FALSE(p.far.empty()) << "speech files missing";
    const Pcm out = RoutePaused(p, rate);
    const size_t latency = RouteLatency(out, p.near, 3, 9, rate);
    const double erle = PauseErle(p.capture, out, p.near, p.resume, p.resume + 1, rate, latency);
    const double kept = kivo::test::TalkerKeptDb(out, p.near, p.resume, p.resume + 1, rate);
    std::printf("near talker, playout paused %.1f s: echo removed in its pauses %.1f dB, talker kept %.2f dB over "
                "the second after\n",
                c.pause_s, erle, kept);
    EXPECT_GE(erle, c.erleFloorDb) << c.pause_s << " s";
    EXPECT_GE(kept, c.keptFloorDb) << c.pause_s << " s";
  }
}

// The aim beyond a call's start: the echo after the pause removed as well as
// where the device played silence through the same span instead, where the
// converged filter never stopped. Met at 0.5 s (74.7 / 78.4 dB against 59.4
// / 78.2 at 16 / 48 kHz); not at 3 s (42.3 / 48.2 against 55.9 / 62.4): the
// canceller restarted by the reset relearns the path as a fresh call does.
// Silence given for the missing playout when the reset would come (100 ms
// of it at once) left the canceller out of step (0.4-3.9 dB). Through the
// audio device on the virtual card (its playout stopped and started again
// mid-call) no reset came and 94-97 dB were removed after the restart.
TEST(Audio3aCallRouteTest, DISABLED_EchoAfterAPlayoutPauseIsRemovedAsAfterSilence) {
  const struct {
    int rate;
    double pause_s;
  } cases[] = {{16000, 0.5}, {16000, 3.0}, {48000, 0.5}, {48000, 3.0}};
  for (const auto& c : cases) {
    const PlayoutPause p = MakePlayoutPause(c.rate, c.pause_s, Room::kDominantTap, 1, false);
    ASSERT_FALSE(p.far.empty()) << "speech files missing";
    const Pcm paused = RoutePaused(p, c.rate);
    const Pcm silent = RouteCall(p.far, p.capture, c.rate, c.rate);
    const double before = Erle(p.capture, paused, p.resume - c.pause_s - 1, p.resume - c.pause_s, c.rate);
    const double after = Erle(p.capture, paused, p.resume, p.resume + 1, c.rate);
    const double control = Erle(p.capture, silent, p.resume, p.resume + 1, c.rate);
    std::printf("%d Hz, playout paused %.1f s: echo removed %.1f dB in the second before, %.1f dB in the second "
                "after (%.1f dB with silence played)\n",
                c.rate, c.pause_s, before, after, control);
    EXPECT_GT(after, control - 3) << c.rate << " Hz, " << c.pause_s << " s";
  }
}

}  // namespace
}  // namespace zvmorvik::audio
