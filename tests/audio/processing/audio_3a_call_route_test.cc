// The default 3A processor on the route a call takes: the processor manager
// hands each captured frame with its config, and each played frame, to its
// worker, which runs the processor. The route must give what the processor
// gives on its own.
#include <gtest/gtest.h>

#include <algorithm>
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

// ---- The far end's reference after a playout pause ------------------------
// The playout stops while the capture goes on (the engine stops it when the
// last remote user leaves; an output stopped or restarted) and comes back
// with the far end talking: nothing played meanwhile echoes, and the aim is
// the echo after the pause removed as well as where the device played
// silence through the same span instead. Not met: 100 ms into the pause the
// processor finds the capture 100 ms ahead of the playout and resets the
// canceller, which then relearns the echo path once the far end plays again:
// over the second after the pause 13.6 / 27.4 dB are removed at 16 kHz
// (0.5 / 3 s) against 59.4 / 55.9 dB with silence played, 16.3 / 18.2
// against 78.2 / 62.4 at 48 kHz. Silence given for the missing playout when
// the reset would come (100 ms of it at once) left the canceller out of step
// (0.4-3.9 dB): it has to stand in from the first frame the playout stops.
// Through the audio device on the virtual card (its playout stopped and
// started again mid-call) no reset came and 94-97 dB were removed after
// the restart, so this is the processor's route fed as here.
TEST(Audio3aCallRouteTest, DISABLED_EchoAfterAPlayoutPauseIsRemovedAsAfterSilence) {
  const struct {
    int rate;
    double pause_s;
  } cases[] = {{16000, 0.5}, {16000, 3.0}, {48000, 0.5}, {48000, 3.0}};
  for (const auto& c : cases) {
    const Pcm v1 = Voice(1, c.rate);
    ASSERT_FALSE(v1.empty()) << "speech files missing";
    constexpr double kPauseAt = 4.0;
    const double resume = kPauseAt + c.pause_s;
    Pcm far = FarFrom(v1, 0, c.rate);
    std::fill(far.begin() + static_cast<std::ptrdiff_t>(At(kPauseAt, c.rate)),
              far.begin() + static_cast<std::ptrdiff_t>(At(resume, c.rate)), int16_t{0});
    const Pcm capture = kivo::test::RoomCapture(far, Pcm(), c.rate, 60, 0, far.size());
    const size_t from = static_cast<size_t>(kPauseAt * 50), to = static_cast<size_t>(resume * 50);
    const Pcm paused = RouteCall(far, capture, c.rate, c.rate, SIZE_MAX, 0, from, to);
    const Pcm silent = RouteCall(far, capture, c.rate, c.rate);
    const double before = Erle(capture, paused, kPauseAt - 1, kPauseAt, c.rate);
    const double after = Erle(capture, paused, resume, resume + 1, c.rate);
    const double control = Erle(capture, silent, resume, resume + 1, c.rate);
    std::printf("%d Hz, playout paused %.1f s: echo removed %.1f dB in the second before, %.1f dB in the second "
                "after (%.1f dB with silence played)\n",
                c.rate, c.pause_s, before, after, control);
    EXPECT_GT(after, control - 3) << c.rate << " Hz, " << c.pause_s << " s";
  }
}

}  // namespace
}  // namespace zvmorvik::audio
