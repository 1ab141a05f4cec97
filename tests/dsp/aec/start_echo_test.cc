// The coarse echo reference of a call's first moments: the far end at the
// echo's lag, as loud as its echo comes back, on speech through both rooms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "dsp/aec/aec_room.h"
#include "dsp/aec/start_echo.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;
using kivo::test::Room;
constexpr int kRate = 16000;
constexpr size_t kCall = 320;  // 20 ms

Pcm Voice(int voice) { return kivo::test::LoadTalker(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data", voice, kRate); }

Pcm Take(const Pcm& v, double seconds) {
  Pcm x(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < x.size(); ++i) x[i] = v[i % v.size()];
  return x;
}

// Runs the reference call by call with the far end handed `leadBlocks`
// blocks ahead of its echo; returns the reference.
Pcm Reference(const Pcm& far, const Pcm& capture, int32_t leadBlocks) {
  MORVIK_StartEcho s;
  MORVIK_StartEcho_Reset(&s);
  Pcm ref(capture.size(), 0);
  for (size_t p = 0; p + kCall <= capture.size(); p += kCall)
    MORVIK_StartEcho_Process(&s, far.data() + p, capture.data() + p, kCall, leadBlocks, ref.data() + p);
  return ref;
}

// Correlation of the 10 ms frame levels (dB) of a and b over [from, to).
double EnvelopeCorrelation(const Pcm& a, const Pcm& b, size_t from, size_t to) {
  std::vector<double> la, lb;
  for (size_t p = from; p + 160 <= to; p += 160) {
    la.push_back(kivo::test::RmsDbfs(a.data() + p, 160));
    lb.push_back(kivo::test::RmsDbfs(b.data() + p, 160));
  }
  double ma = 0, mb = 0;
  for (size_t i = 0; i < la.size(); ++i) {
    ma += la[i] / la.size();
    mb += lb[i] / lb.size();
  }
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < la.size(); ++i) {
    ab += (la[i] - ma) * (lb[i] - mb);
    aa += (la[i] - ma) * (la[i] - ma);
    bb += (lb[i] - mb) * (lb[i] - mb);
  }
  return ab / std::sqrt(aa * bb + 1e-9);
}

double LevelDb(const Pcm& x, size_t from, size_t to) {
  double e = 1;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(e);
}

// Echo only, 80 ms path, the far end handed 5 blocks (20 ms) ahead of it: the
// reference follows the echo's envelope (it is the far end at the echo's
// lag; a diffuse room keeps nothing of the waveform) and stands about at the
// echo's level (the quietest echo against its far end, lifted 6 dB), in a
// room with a dominant tap and in a diffuse one.
TEST(StartEchoTest, FollowsTheEchoAtItsLevel) {
  const Pcm v = Voice(1);
  ASSERT_FALSE(v.empty()) << "speech files missing";
  const Pcm far = Take(v, 3.0);
  for (Room room : {Room::kDominantTap, Room::kDiffuse}) {
    const Pcm capture = kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, kRate, room), Pcm{}, kRate, 80);
    // The filter's far end: the far end 60 ms late, 20 ms ahead of the echo.
    Pcm aligned(far.size(), 0);
    for (size_t i = 960; i < far.size(); ++i) aligned[i] = far[i - 960];
    const Pcm ref = Reference(aligned, capture, 5);
    const size_t from = kRate / 2, to = far.size();
    const double over = LevelDb(ref, from, to) - LevelDb(capture, from, to);
    const double like = EnvelopeCorrelation(ref, capture, from, to);
    std::printf("%s room: reference %.1f dB over the echo, envelope correlation %.2f\n",
                room == Room::kDiffuse ? "diffuse" : "one-tap", over, like);
    EXPECT_GE(over, -3.0);
    EXPECT_LE(over, 9.0);
    EXPECT_GE(like, 0.4);
  }
}

// A near talker over the echo (double talk throughout) lifts the gain only
// while the talker speaks: the quietest echo against its far end sets it, so
// the reference stands no more than a few dB over the echo-only one.
TEST(StartEchoTest, ANearTalkerDoesNotRaiseIt) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  const Pcm far = Take(v1, 3.0), near = Take(v2, 3.0);
  const std::vector<double> echo = kivo::test::RoomEcho(far, kRate, Room::kDominantTap);
  const Pcm alone = kivo::test::CaptureFromEcho(echo, Pcm{}, kRate, 20);
  const Pcm talked = kivo::test::CaptureFromEcho(echo, near, kRate, 20);
  const Pcm a = Reference(far, alone, 5), t = Reference(far, talked, 5);
  const size_t from = kRate, to = far.size();
  const double lift = LevelDb(t, from, to) - LevelDb(a, from, to);
  std::printf("reference under a near talker: %.1f dB over the echo-only one\n", lift);
  EXPECT_LE(lift, 6.0);
}

// No delay found (negative lead) or no far end heard: the reference is
// silence and says it holds no estimate.
TEST(StartEchoTest, NothingWithoutADelayOrAFarEnd) {
  const Pcm v = Voice(1);
  ASSERT_FALSE(v.empty()) << "speech files missing";
  const Pcm far = Take(v, 1.0), silence(far.size(), 0);
  const Pcm capture = kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, kRate, Room::kDominantTap), Pcm{}, kRate, 20);
  for (const auto& [f, lead] : {std::pair{&far, -1}, std::pair{&silence, 5}}) {
    MORVIK_StartEcho s;
    MORVIK_StartEcho_Reset(&s);
    Pcm ref(kCall, 1);
    int32_t any = 0;
    for (size_t p = 0; p + kCall <= capture.size(); p += kCall) {
      any |= MORVIK_StartEcho_Process(&s, f->data() + p, capture.data() + p, kCall, lead, ref.data());
      for (int16_t x : ref) ASSERT_EQ(x, 0) << "lead " << lead;
    }
    EXPECT_EQ(any, 0) << "lead " << lead;
  }
}

}  // namespace
