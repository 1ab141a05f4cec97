// The default 3A processor on the route a call takes: the processor manager
// hands each captured frame with its config, and each played frame, to its
// worker, which runs the processor. The route must give what the processor
// gives on its own.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zvmorvik::audio
