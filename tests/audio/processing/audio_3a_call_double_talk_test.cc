// Echo removed under double talk on the route a call takes (the processor
// manager and its worker): a near talker from the first moment, the far end
// starting over a talking near end, and a delay step under continuous double
// talk. The talker must come through as well as the echo go.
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

// ---- Double talk ---------------------------------------------------------------
// A near talker from the first moment, the far end from the first moment
// moved 0-40 ms against the frames, a 60 ms path, at 16 kHz and at the
// device's 48 kHz (processed at 32 kHz): the echo left in the talker's pauses
// before 3.8 s (the aim: at least 20 dB at every phase), and the talker over
// the first 2 s (its level, and what the output keeps of the talker itself;
// the aim: no lower than now).
struct DoubleTalkFigures {
  double pauses;      // echo removal in the talker's pauses, dB
  double kept;        // what the output keeps of the talker over 2 s, dB
  double pausesLate;  // the pauses read at the route's latency, dB
};

DoubleTalkFigures DoubleTalkFromTheFirstMoment(Room room, int rate, int phaseMs) {
  const Pcm v1 = Voice(1, rate), v2 = Voice(2, rate);
  if (v1.empty() || v2.empty()) {
    ADD_FAILURE() << "speech files missing";
    return {0, -100, 0};
  }
  const Pcm near = FarFrom(v2, 0, rate);
  const Pcm far = FarFrom(v1, static_cast<size_t>(phaseMs * rate / 1000), rate);
  const Pcm capture = kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, rate, room), near, rate, 60);
  const Pcm out = RouteCall(far, capture, rate, std::min(rate, 32000));
  const DoubleTalkFigures f{PauseErle(capture, out, near, 0, 3.8, rate),
                            kivo::test::TalkerKeptDb(out, near, 0, 2, rate),
                            PauseErle(capture, out, near, 0, 3.8, rate, RouteLatency(out, near, 0, 3.8, rate))};
  std::printf("%s room, %d Hz, phase %2d ms: echo removal in the talker's pauses %.1f dB (%.1f dB at the route's "
              "latency); talker %.2f dB, kept %.2f dB (2 s)\n",
              room == Room::kDiffuse ? "diffuse" : "one-tap", rate, phaseMs, f.pauses, f.pausesLate,
              TalkerLevel(out, near, 0, 2, rate), f.kept);
  return f;
}

// Where double talk from the first moment stands, kept from falling back: a
// case of each room and rate at a good or a poor phase. The bounds sit 2-3 dB
// under today's echo removal and 1 dB under today's talker (in brackets:
// the pauses, the talker kept, the pauses read at the route's latency). Read
// at the latency, a loud pause whose echo passed whole shows (16 kHz, phases
// 20 and 40 ms: 5.7 and 4.7 dB before the coarse echo reference was taken
// off the blocks judged the talker, diffuse 40 ms 4.4 dB).
TEST(Audio3aCallDoubleTalkTest, FromTheFirstMomentHoldsWhereItStands) {
  struct Case {
    Room room;
    int rate, phaseMs;
    double minPauses, minKept, minPausesLate;
  };
  const Case cases[] = {
      {Room::kDominantTap, 16000, 0, 24, -3.5, 31},    // (26.5 / -2.48; 33.6)
      {Room::kDominantTap, 16000, 20, 18, -2.1, 24},   // (20.5 / -1.06; 26.6)
      {Room::kDominantTap, 16000, 40, 19.5, -2.9, 16},  // (21.5 / -1.83; 18.1)
      {Room::kDominantTap, 48000, 30, 20, -3.5, 18},   // (23.0 / -2.48; 20.0)
      {Room::kDiffuse, 16000, 40, 16, -3.0, 13},       // (18.7 / -2.02; 15.9)
      {Room::kDiffuse, 48000, 10, 23, -4.0, 24},       // (25.4 / -2.99; 26.6)
      {Room::kDiffuse, 48000, 40, 22, -3.9, 24},       // (24.6 / -2.84; 26.8)
  };
  for (const Case& c : cases) {
    const DoubleTalkFigures f = DoubleTalkFromTheFirstMoment(c.room, c.rate, c.phaseMs);
    const std::string where = std::string(c.room == Room::kDiffuse ? "diffuse" : "one-tap") + ", " +
                              std::to_string(c.rate) + " Hz, phase " + std::to_string(c.phaseMs) + " ms";
    EXPECT_GE(f.pauses, c.minPauses) << where;
    EXPECT_GE(f.kept, c.minKept) << where;
    EXPECT_GE(f.pausesLate, c.minPausesLate) << where;
  }
}

// Every phase against the aim. Not met yet, so run only when asked for. The
// coarse detector's likeness taken over the blocks the far end talked at each
// lag places the filter under the talker at 48 kHz too: 16.7-22.6 dB at every
// phase (6.1-21.1 before); at 16 kHz 7.5-21.7 dB (3.8-21.4 before). The
// filter is placed at the echo 0.36-0.4 s into the call at every phase; the
// poor phases pass the echo of a pause or two the filter, adapting under the
// talker, had not yet learnt (0.62 s at 20 ms, 1.0 s at 40 ms). With the
// filter's quicker start step held for a second after such a placement
// rather than half a second, the 40 ms phase at 16 kHz went from 7.8 / 8.2
// dB (one-tap / diffuse) to 17.1 / 16.4 dB, the rest within 1 dB or better;
// 20 ms stayed at 7.4 dB: the coarse estimate moved from the echo to a lag 4
// blocks later (0.52 against 0.47) and back within 25 ms as a pause's echo
// came. A nearby lag now replaces an estimate found over the talker only by
// the plain rule's margin over it or after 12 blocks: 16.5 dB, the talker
// kept -1.01 dB (-1.52). The filter's start step raised to 0.3 under a
// talker took more echo at some phases and far less at others (4.4 dB at 40
// ms). Measured against the echo itself, the filter removes -12 to +7 dB of
// it over the first 1.2 s under the talker (3-17 dB with no talker) and
// 10-15 dB by 2.3 s. The start bound, armed again for a second at the
// coarse detector's placement under the talker, now holds the echo of the
// pauses 0.2-1 s after it where the far end's echo stands 20 dB or more
// under its loudest: 15.3-22.6 dB (mean 18.8) went to 15.8-28.6 dB (mean
// 22.0), 14 of 20 phases at 20 dB or more, the talker kept -0.97 to -2.99
// dB over its first 2 s (-1.01 to -3.23 before; at most 0.27 dB lower in any
// call). What is left: a loud pause, whose echo comes within 20 dB of the
// bound as a quiet syllable of the talker does (the bound cannot tell them
// apart by level: judged at -13 dB it took up to 1 dB of the talker), the
// 20 ms phase at 16 kHz in the diffuse room, placed by the other estimators
// (armed there too, the bound took 15.8 to 23.3 dB, and 0.1-0.2 dB of other
// voices' talkers for no echo removed), and at 16 kHz a loud pause at 2.4 s
// that even the adapted filter leaves at about 22 dB. The figure here
// takes each output frame at its capture frame's place; the output comes
// 15 ms late, so a pause's frame holds the talker's last 15 ms before it and
// part of the pause's echo falls in the talker's next frame: taken at the
// output's lag, the echo left in the pauses at 16 kHz, phases 20-40 ms, is
// 4-6 dB (one loud pause at 0.62 s passes whole). The figure rests on a few
// 20 ms pauses of the near talker in its first 3.8 s (six).
// That pause's echo stands 8-18 dB under the bound and the filter removes
// -1.7 to -0.5 dB of it. Blocks judged the talker now lose the coarse echo
// reference (the far end at the measured lag times the measured gain) band
// by band where it carries half the capture and the filter has not taken
// 6 dB off: 15.8-28.6 dB (mean 22.0, 14 phases at 20 dB) went to 15.8-29.0
// dB (mean 22.9, 18 phases), read at the latency 3.1-41.9 (mean 18.9) to
// 3.1-48.7 dB (mean 24.3), the talker kept within 0.08 dB. What is left:
// the diffuse room at 16 kHz, 20 ms (15.8 dB), placed by the other
// estimators, which measure no lag (the bound and the reference stay off;
// its pause at 0.98 s passes whole), and 40 ms (18.7 dB), where what is
// left is the talker itself: read at the capture's time, the first frame
// of three pauses (0.60, 1.22, 2.38 s) holds the talker's last 15 ms, and
// without those frames the figure would stand 2.3 / 1.4 / 1.5 dB higher.
TEST(Audio3aCallDoubleTalkTest, DISABLED_FromTheFirstMomentAtEveryPhase) {
  for (Room room : {Room::kDominantTap, Room::kDiffuse})
    for (int rate : {16000, 48000})
      for (int phaseMs = 0; phaseMs <= 40; phaseMs += 10) {
        const DoubleTalkFigures f = DoubleTalkFromTheFirstMoment(room, rate, phaseMs);
        EXPECT_GE(f.pauses, 20.0) << rate << " Hz, phase " << phaseMs;
      }
}

// The far end from 5 s over a near talker who talks throughout (60 ms
// path): the echo removed in the talker's pauses over the first second after
// the onset and over the seconds after, at the capture's time and at the
// route's latency, and what the output keeps of the talker under the onset.
struct OverTalkerFigures {
  double pauses, later, pausesLate, laterLate;  // dB
  double kept;                                  // dB, the talker under the onset
};

OverTalkerFigures FarEndOnsetOverATalker(Room room, int rate) {
  const Pcm v1 = Voice(1, rate), v2 = Voice(2, rate);
  if (v1.empty() || v2.empty()) {
    ADD_FAILURE() << "speech files missing";
    return {0, 0, 0, 0, -100};
  }
  const Pcm near = FarFrom(v2, 0, rate), far = FarFrom(v1, 0, rate, 5, kSeconds);
  const Pcm capture = kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, rate, room), near, rate, 60);
  const Pcm out = RouteCall(far, capture, rate, std::min(rate, 32000));
  const size_t latency = RouteLatency(out, near, 3, 5, rate);
  int frames = 0;
  OverTalkerFigures f{};
  f.pauses = PauseErle(capture, out, near, 5, 6, rate);
  f.later = PauseErle(capture, out, near, 6, kSeconds, rate);
  f.pausesLate = PauseErle(capture, out, near, 5, 6, rate, latency, &frames);
  f.laterLate = PauseErle(capture, out, near, 6, kSeconds, rate, latency);
  f.kept = kivo::test::TalkerKeptDb(out, near, 5, 6, rate);
  std::printf("%s room, %d Hz: echo removal in the talker's pauses %.1f dB (first second, %d frames), %.1f dB "
              "(after); read %.1f ms late %.1f / %.1f dB; talker %.2f dB before, %.2f dB under the onset (kept "
              "%.2f / %.2f dB)\n",
              room == Room::kDiffuse ? "diffuse" : "one-tap", rate, f.pauses, frames, f.later,
              1000.0 * static_cast<double>(latency) / rate, f.pausesLate, f.laterLate, TalkerLevel(out, near, 3, 5, rate),
              TalkerLevel(out, near, 5, 6, rate), kivo::test::TalkerKeptDb(out, near, 3, 5, rate), f.kept);
  return f;
}

// The far end starts at 5 s over a near talker who talks throughout (60 ms
// path): the echo left in the talker's pauses over the first second after
// the onset (the aim: at least 30 dB) and over the seconds after, and the
// talker under the onset (what the output keeps of it).
//
// The aim is not met yet. The coarse detector's likeness, normalised by the
// capture's movement over the last half second (the talker's before the
// onset included), stayed under its levels and the filter waited for the
// other estimators, 0.7-1 s after the onset: 12.8 / 13.6 dB (one-tap room,
// 16 / 48 kHz) and 4.9 / 5.1 dB (diffuse room) in the first second's pauses,
// the talker kept -1.8 / -1.9 and -0.9 / -0.6 dB under the onset. Its
// likeness over the blocks the far end talked at each lag only places the
// filter 0.06-0.4 s after the onset. The first second's pauses are then
// limited by the filter's span (64 ms) against a diffuse tail and by its
// adaptation under the talker: with the delay given from the start (a test
// build) the one-tap room reached 24 / 22 dB, the diffuse one 9 / 10 dB.
// The start bound, armed again at the onset (capping the talker's pauses
// only), took the first second from 22.6 / 23.8 / 11.1 / 10.8 dB to the
// figures below, the talker 0.2-0.3 dB lower.
//
// Where the echo left sits. The first second holds two 20 ms pause frames
// of this talker (0.52 and 0.78 s after the onset; 0.62 and 0.64 s with
// the voices swapped), so its figure is theirs. The filter is placed 0.16 s
// after the onset; at the second pause it removes 8 dB (5-7 dB with the
// voices swapped), the bound has ended 0.04 s before it, and what passes is
// below 1 kHz: 13-19 dB off the 0-500 Hz band, 24-32 dB off 500-1000 Hz,
// 30-65 dB above, the suppressor's share there 10-15 dB (its nonlinear echo
// model starts at 500 Hz, the linear estimate under the talker is weighed
// down by its low coherence with the microphone). The route hands the
// output out 15 ms late, so read at the capture's time the first pause
// frame after a syllable holds the talker's end: over the seconds after the
// onset those frames set the figure (22.3 / 26.7 / 20.9 / 23.7 dB; read at
// the route's latency 32.1 / 35.4 / 25.6 / 29.0 dB, the rest the suppressor
// passing echo in pauses the filter, 10-20 dB by then, has not removed).
// Each change tried moved echo against talker: the nonlinear model taken
// down to 100 Hz, or no coherence weighting, for 0.8 s after the placement
// raised the first second to 35.6 / 57.5 / 39.0 / 32.7 dB and 31.4 / 57.5 /
// 40.3 / 29.0 dB, the talker 0.1-0.9 dB lower; the filter's start step
// scaled down in blocks louder than the echo's measured gain allowed kept
// 0.3-0.7 dB more of the talker and removed 0.3-1.6 dB less; the two
// together met the aim here (30.4 / 57.3 / 36.7 / 31.4 dB, talker -2.74 /
// -3.28 / -2.44 / -3.15 dB) but took 0.4-2.1 dB more of the talker on
// other stretches and voices and 6.5 dB off the later pauses of one; the
// bound's talker gate at -5 dB instead of -13 dB, 0.5-1.3 dB of the talker.
// Those two pause frames are gaps between the talker's words, the echo
// there 10-20 dB over the talker's level: the suppressor's echo estimate
// covered the whole input in every band, yet its gain rule carried the
// talker of the frame before into the gap and took 20 dB off. For a second
// from the placement a band so covered (in a frame where two thirds of the
// bands are) is now taken from that frame alone: 28.1 / 64.7 / 31.1 / 26.0
// -> 31.7 / 64.8 / 35.0 / 26.8 dB read at the latency, the talker within
// 0.03 dB. What is left in the diffuse room at 48 kHz is the second gap's
// 250-500 Hz band, whose estimate falls 1 dB short of covering it (taken
// as covered from -0.5 dB in half the bands: 30.9 dB, and up to 0.3 dB of
// other calls' talkers).
// The bounds keep where it stands from falling back: about 2-3 dB under
// today's figures, the talker 1 dB (in brackets: first second / after /
// talker kept; then both read at the route's latency).
TEST(Audio3aCallDoubleTalkTest, FarEndOnsetOverATalkingNearEndHoldsWhereItStands) {
  struct Case {
    Room room;
    int rate;
    double minPauses, minLater, minKept, minPausesLate, minLaterLate;
  };
  const Case cases[] = {
      {Room::kDominantTap, 16000, 27, 20, -3.3, 30, 30},  // (28.5 / 22.3 / -3.09; 31.7 / 32.1)
      {Room::kDominantTap, 48000, 30, 24, -4.3, 30, 33},  // (57.6 / 26.7 / -3.78; 64.8 / 35.4)
      {Room::kDiffuse, 16000, 29, 17, -3.0, 33, 23},      // (31.3 / 20.9 / -2.17; 35.0 / 25.6)
      {Room::kDiffuse, 48000, 25, 18, -3.5, 25, 26},      // (27.3 / 23.7 / -2.67; 26.8 / 29.0)
  };
  for (const Case& c : cases) {
    const OverTalkerFigures f = FarEndOnsetOverATalker(c.room, c.rate);
    const char* room = c.room == Room::kDiffuse ? "diffuse" : "one-tap";
    EXPECT_GE(f.pauses, c.minPauses) << room << ", " << c.rate << " Hz";
    EXPECT_GE(f.later, c.minLater) << room << ", " << c.rate << " Hz";
    EXPECT_GE(f.kept, c.minKept) << room << ", " << c.rate << " Hz";
    EXPECT_GE(f.pausesLate, c.minPausesLate) << room << ", " << c.rate << " Hz";
    EXPECT_GE(f.laterLate, c.minLaterLate) << room << ", " << c.rate << " Hz";
  }
}

// The aim: at least 30 dB off the echo of the talker's pauses over the first
// second after the onset (read at the route's latency), the talker under the
// onset kept no lower than before the suppressor took a band its echo
// estimate covers as echo alone (the table: those figures to their printed
// hundredth).
TEST(Audio3aCallDoubleTalkTest, DISABLED_FarEndOnsetOverATalkingNearEndRemovesTheFirstSecondsEcho) {
  struct Case {
    Room room;
    int rate;
    double talker;
  };
  const Case cases[] = {
      {Room::kDominantTap, 16000, -3.085},
      {Room::kDominantTap, 48000, -3.755},
      {Room::kDiffuse, 16000, -2.175},
      {Room::kDiffuse, 48000, -2.675},
  };
  for (const Case& c : cases) {
    const OverTalkerFigures f = FarEndOnsetOverATalker(c.room, c.rate);
    const char* room = c.room == Room::kDiffuse ? "diffuse" : "one-tap";
    EXPECT_GE(f.pausesLate, 30.0) << room << ", " << c.rate << " Hz";
    EXPECT_GE(f.kept, c.talker) << room << ", " << c.rate << " Hz";
  }
}

// The worst of the 0.2 s windows (0.1 s apart) in [t0, t1) holding at
// least four 20 ms frames of the talker: what the output keeps of it there.
double WorstTalkerKept(const Pcm& out, const Pcm& near, double t0, double t1, int rate) {
  const size_t w = static_cast<size_t>(rate / 50);
  double worst = 0;
  for (double t = t0; t + 0.2 <= t1 + 1e-9; t += 0.1) {
    int frames = 0;
    for (size_t p = At(t, rate); p + w <= At(t + 0.2, rate); p += w)
      if (kivo::test::RmsDbfs(near.data() + p, w) >= -45.0) ++frames;
    if (frames >= 4) worst = std::min(worst, kivo::test::TalkerKeptDb(out, near, t, t + 0.2, rate));
  }
  return worst;
}

// The echo path's bulk delay steps at 4 s under continuous double talk:
// longer (80 -> 200 ms, beyond the filter's span), shorter (200 -> 80 ms)
// and a little (80 -> 120 ms), at 16 kHz and at the device's 48 kHz. The
// talker's level over the second after the step (echo let through
// counting) and what the output keeps of the talker itself there, against
// the second before it.
struct StepFigures {
  double level;       // the talker's level after the step, dB
  double keptBefore;  // what the output keeps of the talker before / after, dB
  double keptAfter;
};

StepFigures DelayStepUnderDoubleTalk(int rate, int fromMs, int toMs) {
  const Pcm v1 = Voice(1, rate), v2 = Voice(2, rate);
  if (v1.empty() || v2.empty()) {
    ADD_FAILURE() << "speech files missing";
    return {-100, 0, -100};
  }
  const Pcm near = FarFrom(v2, 0, rate), far = FarFrom(v1, 0, rate);
  const Pcm capture = kivo::test::RoomCapture(far, near, rate, fromMs, toMs - fromMs, At(4, rate));
  const Pcm out = RouteCall(far, capture, rate, std::min(rate, 32000));
  const StepFigures f{TalkerLevel(out, near, 4, 5, rate), kivo::test::TalkerKeptDb(out, near, 3, 4, rate),
                      kivo::test::TalkerKeptDb(out, near, 4, 5, rate)};
  std::printf("%d Hz delay step %d -> %d ms under double talk: talker %.2f dB before, %.2f dB after (kept %.2f / "
              "%.2f dB; worst 0.2 s %.2f / %.2f dB); echo removal in its pauses %.1f dB\n",
              rate, fromMs, toMs, TalkerLevel(out, near, 3, 4, rate), f.level, f.keptBefore, f.keptAfter,
              WorstTalkerKept(out, near, 3, 4, rate), WorstTalkerKept(out, near, 4, 5, rate),
              PauseErle(capture, out, near, 4, 5, rate));
  return f;
}

struct StepCase {
  int rate, fromMs, toMs;
  double minKeptAfter;  // 1 dB under today's figure (in brackets: kept before / after)
  bool aimMet;          // the talker kept within 6 dB of the second before
};
const StepCase kSteps[] = {
    {16000, 80, 200, -7.5, true},    // (-0.93 / -6.53)
    {16000, 200, 80, -1.6, true},    // (1.25 / -0.55)
    {16000, 80, 120, -3.5, true},    // (-0.84 / -2.48)
    {48000, 80, 200, -12.0, false},  // (-2.74 / -10.99)
    {48000, 200, 80, -7.8, true},    // (-1.79 / -6.80)
    {48000, 80, 120, -7.0, true},    // (-2.63 / -6.02)
};

std::string StepName(const StepCase& c) {
  return std::to_string(c.rate) + " Hz, " + std::to_string(c.fromMs) + " -> " + std::to_string(c.toMs) + " ms";
}

// Where it stands, kept from falling back. The level holds within 6 dB
// (the echo let through props it up). Once the renewed search (or the
// settled estimators) move the filter, its taps from before the step fit at
// the new delay and it removes the echo at once, so the suppressor's widest
// echo estimate is not held after the move; what takes the talker now is
// the output's fade while the filter adds to the echo, from the first blocks
// after the step until the move (0.12-0.16 s): at 48 kHz, 80 -> 200 ms, the
// output keeps -2.74 dB of the talker before the step and -10.99 dB over the
// second after it (-12.19 with the filter restarted at the move and the
// hold; -20.2 dB in the worst 0.2 s).
TEST(Audio3aCallDoubleTalkTest, DelayStepUnderContinuousDoubleTalk) {
  for (const StepCase& c : kSteps) {
    const StepFigures f = DelayStepUnderDoubleTalk(c.rate, c.fromMs, c.toMs);
    EXPECT_GE(f.level, -6.0) << StepName(c);
    EXPECT_GE(f.keptAfter, c.minKeptAfter) << StepName(c);
  }
}

// The aim: what the output keeps of the talker over the second after the
// step within 6 dB of the second before it.
void ExpectTalkerKept(bool met) {
  for (const StepCase& c : kSteps) {
    if (c.aimMet != met) continue;
    const StepFigures f = DelayStepUnderDoubleTalk(c.rate, c.fromMs, c.toMs);
    EXPECT_GE(f.keptAfter, f.keptBefore - 6.0) << StepName(c);
  }
}

TEST(Audio3aCallDoubleTalkTest, DelayStepUnderContinuousDoubleTalkKeepsTheTalker) { ExpectTalkerKept(true); }

// Not met at 48 kHz, 80 -> 200 ms (8.3 dB down), so run only when asked
// for: the fade until the search moves the filter (0.14 s at -35 dB) takes
// the talker with the echo. The talker lies about 10 dB under the echo in
// these calls, so a bound on the echo from the far end's band powers (taking
// the capture down only where it is not clearly louder) either took the
// talker too or let the echo-only step's echo through; gated on the linear
// stage's echo removal before the loss it let a diffuse room's echo-only
// step through, as that removal ranged 8.4-16.7 dB in echo-only steps and
// -1.4-10 dB under a talker.
TEST(Audio3aCallDoubleTalkTest, DISABLED_DelayStepBeyondTheSpanAt48kHzKeepsTheTalker) {
  ExpectTalkerKept(false);
}


// The far end starting after a near talker who has talked alone since the
// call began (the second voice from 0 s, a 60 ms path), wherever the onset
// falls against the talker: at the start of a 0.4 s pause (4.54 s) or of
// another (7.18 s), 0.16 s into it (4.70 s), at a syllable's end (4.40 s),
// under a syllable (4.28 s, 8.96 s). The echo left in the talker's pauses
// over the first second after the onset, read at the route's latency (the
// aim: at least 20 dB, 30 dB where the onset falls in a pause), and what
// the output keeps of the talker over that second.
struct OnsetFigures {
  double pauses;  // echo removal in the talker's pauses, dB
  double kept;    // what the output keeps of the talker, dB
  double half;    // echo removal in the talker's pauses over the first 0.5 s, dB
};

OnsetFigures FarEndOnsetAfterATalker(Room room, int rate, double onsetS, int phaseMs) {
  const Pcm v1 = Voice(1, rate), v2 = Voice(2, rate);
  if (v1.empty() || v2.empty()) {
    ADD_FAILURE() << "speech files missing";
    return {0, -100, 0};
  }
  const Pcm near = FarFrom(v2, 0, rate);
  const Pcm far = FarFrom(v1, static_cast<size_t>(phaseMs * rate / 1000), rate, onsetS, kSeconds);
  const Pcm capture = kivo::test::CaptureFromEcho(kivo::test::RoomEcho(far, rate, room), near, rate, 60);
  const Pcm out = RouteCall(far, capture, rate, std::min(rate, 32000));
  const size_t latency = RouteLatency(out, near, 2, onsetS, rate);
  int frames = 0;
  const OnsetFigures f{PauseErle(capture, out, near, onsetS, onsetS + 1, rate, latency, &frames),
                       kivo::test::TalkerKeptDb(out, near, onsetS, onsetS + 1, rate),
                       PauseErle(capture, out, near, onsetS, onsetS + 0.5, rate, latency)};
  std::printf("%s room, %d Hz, far end from %.2f s, phase %2d ms: echo removal in the talker's pauses %.1f dB "
              "(%d frames, read %.1f ms late; first 0.5 s %.1f dB); talker kept %.2f dB\n",
              room == Room::kDiffuse ? "diffuse" : "one-tap", rate, onsetS, phaseMs, f.pauses, frames,
              1000.0 * static_cast<double>(latency) / rate, f.half, f.kept);
  return f;
}

// Where it stands, kept from falling back: onsets in a pause, at a
// syllable's end and under a syllable, both rooms and rates. Before the
// bound judged the capture ahead of the filter's placement at an onset in
// a pause, the echo of the far end's first syllables passed there; after
// the placement, the bound let through whatever came within 13 dB of it,
// which the echo of a loud far syllable alone does, while the filter's
// first blocks removed next to nothing of it. The pause is now held whole
// until the talker is back (the first pair in brackets: echo removal
// before the pause was judged -> before it was held -> now). The talker's
// next syllable after an onset at the start of a 0.4 s pause came out 6-28
// dB down over that second (capped as the pause's echo, being as far under
// the bound), and at 48 kHz the suppressor's widest estimate, held for
// half a second from the placement, took it too; the placed filter, once
// it has learnt the echo path, tells it apart, and the hold is dropped
// there (the second pair: talker kept before that -> then -> now). What is
// left of it goes in the residual-echo stage 0.6-1 s after the onset (its
// linear estimate), under a syllable too. The bounds sit about 2 dB under
// today's echo removal and 1 dB under today's talker. An onset under a
// syllable or at its end is left as it was.
TEST(Audio3aCallDoubleTalkTest, FarEndOnsetAfterATalkerHoldsWhereItStands) {
  struct Case {
    Room room;
    int rate;
    double onsetS;
    int phaseMs;
    double minPauses, minKept;
  };
  const Case cases[] = {
      {Room::kDominantTap, 16000, 4.54, 0, 36, -6.1},     // (3.8 -> 13.6 -> 38.8 / -8.89 -> -4.92 -> -5.11)
      {Room::kDominantTap, 16000, 7.18, 20, 22, -2.0},    // (3.4 -> 14.7 -> 24.5 / -1.64 -> -1.01 -> -1.04)
      {Room::kDominantTap, 16000, 4.70, 20, 19, -2.5},    // (1.6 -> 15.0 -> 21.5 / -1.28 -> -1.02 -> -1.47)
      {Room::kDominantTap, 16000, 4.28, 20, 10, -1.0},    // (12.4 -> 12.4 -> 12.4 / 0.03)
      {Room::kDominantTap, 48000, 4.70, 0, 33, -7.6},     // (4.2 -> 5.4 -> 35.2 / -6.73 -> -6.48 -> -6.60)
      {Room::kDiffuse, 16000, 4.54, 20, 26, -7.8},        // (6.0 -> 11.4 -> 28.7 / -15.33 -> -6.59 -> -6.75)
      {Room::kDiffuse, 16000, 7.18, 0, 38, -2.3},         // (6.1 -> 13.9 -> 40.7 / -2.13 -> -1.27 -> -1.28)
      {Room::kDiffuse, 16000, 4.40, 0, 8, -3.5},          // (9.9 -> 9.9 -> 9.9 / -2.47)
      {Room::kDiffuse, 48000, 4.54, 20, 9, -8.1},         // (3.7 -> 6.9 -> 11.2 / -27.91 -> -7.06 -> -7.06)
  };
  for (const Case& c : cases) {
    const OnsetFigures f = FarEndOnsetAfterATalker(c.room, c.rate, c.onsetS, c.phaseMs);
    const std::string where = std::string(c.room == Room::kDiffuse ? "diffuse" : "one-tap") + ", " +
                              std::to_string(c.rate) + " Hz, far end from " + std::to_string(c.onsetS) +
                              " s, phase " + std::to_string(c.phaseMs) + " ms";
    EXPECT_GE(f.pauses, c.minPauses) << where;
    EXPECT_GE(f.kept, c.minKept) << where;
  }
}

// The aim where it is met: the far end starting at a pause's start with
// the far voice from its first sample, at 16 kHz in both rooms: at least 20
// dB off the pauses' echo over the first 0.5 s after the onset and 30 dB
// over the first second (13.6-14.6 dB over the second before the pause
// was held, now 30.6-40.7 dB).
TEST(Audio3aCallDoubleTalkTest, FarEndOnsetAtAPausesStartMeetsTheAim) {
  for (Room room : {Room::kDominantTap, Room::kDiffuse})
    for (double onsetS : {4.54, 7.18}) {
      const OnsetFigures f = FarEndOnsetAfterATalker(room, 16000, onsetS, 0);
      const std::string where = std::string(room == Room::kDiffuse ? "diffuse" : "one-tap") + ", far end from " +
                                std::to_string(onsetS) + " s";
      EXPECT_GE(f.half, 20.0) << where;
      EXPECT_GE(f.pauses, 30.0) << where;
    }
}

// Every onset position and phase against the aim. Not met yet, so run only
// when asked for. Onsets in a pause, first second: 5.0-17.2 dB before the
// pause was held, now 7.0-40.7 dB (30 dB or more at phase 0 at 16 kHz where
// the onset starts the pause, and in three 48 kHz rows); the others 0-22 dB
// as before. What is left there: at the 40 ms phase (and 20 ms, 0.16 s into
// a pause) one band of the pause's echo stands 3.5 dB over its bound at the
// placement, where the bound's gain is still the unmeasured +10 dB, and the
// hold ends as if the talker were back (counting the band rule only while
// the far end talks gave these rows 6-19 dB and changed nothing with other
// voices); at 48 kHz the echo stands louder against the bound. Under a
// syllable nothing says the talker is absent, and the bound lets through
// what comes within 13 dB of it. The talker under an onset in a pause
// comes out 1-17 dB down as before (the suppressor takes the syllables
// after the pause, 0.4 s past the onset; the hold moved it 0-1.4 dB).
TEST(Audio3aCallDoubleTalkTest, DISABLED_FarEndOnsetAfterATalkerAtEveryPosition) {
  struct Position {
    double onsetS;
    bool inPause;
  };
  const Position positions[] = {{4.54, true}, {7.18, true}, {4.70, true}, {4.40, false}, {4.28, false}, {8.96, false}};
  for (Room room : {Room::kDominantTap, Room::kDiffuse})
    for (int rate : {16000, 48000})
      for (const Position& p : positions)
        for (int phaseMs : {0, 20, 40}) {
          const OnsetFigures f = FarEndOnsetAfterATalker(room, rate, p.onsetS, phaseMs);
          EXPECT_GE(f.pauses, p.inPause ? 30.0 : 20.0) << rate << " Hz, far end from " << p.onsetS << " s, phase "
                                                       << phaseMs;
          if (p.inPause) {
            EXPECT_GE(f.half, 20.0) << rate << " Hz, far end from " << p.onsetS << " s, phase " << phaseMs;
          }
        }
}

}  // namespace
}  // namespace zvmorvik::audio
