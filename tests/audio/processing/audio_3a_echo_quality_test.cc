// The default 3A processor as a call hears it, at the call's capture rate:
// far-end speech handed to the render side and a microphone carrying a
// steady near-end tone, with or without an echo of the far end. What the
// near end says must pass unchanged whatever the far end does; echo must go
// from the first syllable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/processing/audio_3a_processor_adsp.h"
#include "base/time/zvc_clock.h"
#include "dsp/aec/aec_room.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::Pcm;

constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 50;  // 20 ms
constexpr size_t kWindow = kRate / 10;  // 100 ms

size_t At(double seconds) { return static_cast<size_t>(seconds * kRate); }

Pcm Voice(int voice) { return kivo::test::LoadTalker(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data", voice, kRate); }

// Far talker 1 from `from` seconds to the end of `seconds`, silence before.
Pcm FarSpeech(double seconds, double from) {
  const Pcm v = Voice(1);
  Pcm far(At(seconds), 0);
  if (v.empty()) return {};
  for (size_t i = At(from); i < far.size(); ++i) far[i] = v[(i - At(from)) % v.size()];
  return far;
}

// Runs the processor as the device does: each 20 ms the played block, then
// the captured block (processed in place). Returns the processed capture.
Pcm RunCall(Audio3aConfig config, const Pcm& far, const Pcm& mic, int rate = kRate) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  Audio3aProcessorAdsp p;
  Pcm out = mic;
  const size_t block = static_cast<size_t>(rate) / 50;
  for (size_t at = 0; at + block <= out.size(); at += block) {
    p.SetConfig(config);
    if (at + block <= far.size()) p.ProcessPlayedData(far.data() + at, static_cast<int32_t>(block * 2), rate, 1);
    p.ProcessCapturedData(out.data() + at, static_cast<int32_t>(block * 2), rate, 1);
    clock.AdvanceMs(20);
  }
  SetClockSourceForTesting(nullptr);
  return out;
}

// Level (dB) of `hz` in `x` over [from, to): the RMS of the signal's
// projection on the tone, per 100 ms window.
std::vector<double> ToneLevels(const Pcm& x, double hz, size_t from, size_t to) {
  std::vector<double> out;
  for (size_t w = from; w + kWindow <= to; w += kWindow) {
    double c = 0, s = 0;
    for (size_t i = w; i < w + kWindow; ++i) {
      const double ph = 2 * M_PI * hz * static_cast<double>(i) / kRate;
      c += x[i] * std::cos(ph);
      s += x[i] * std::sin(ph);
    }
    const double amp = 2 * std::sqrt(c * c + s * s) / kWindow;
    out.push_back(20 * std::log10(amp / std::sqrt(2.0) / 32768.0 + 1e-12));
  }
  return out;
}

// The room peer's switches: echo canceller and gain control, no noise
// suppressor (which learns a steady tone as noise within two seconds).
const Audio3aConfig kCall{100, 0, 100, nullptr};

// With no echo path at all, far-end speech must not suppress a steady
// near-end tone. Against the tone's level while the far end is silent, over
// ten seconds of far talk in 100 ms windows: none more than 10 dB down, and
// at most one in ten more than 3 dB down (the linear filter, which adapts on
// whatever the microphone holds, still moves the tone by a few dB at times).
// The suppressor used to take the whole tone for echo: windows 77 dB down,
// 24 of 100 more than 3 dB down.
TEST(Audio3aEchoQualityTest, NearToneWithoutEchoPassesWhileTheFarEndSpeaks) {
  const Pcm far = FarSpeech(14.0, 4.0);
  ASSERT_FALSE(far.empty()) << "speech files missing";
  const Pcm tone = kivo::test::MakeTone(kRate, 600.0, 14.0, -9.0);
  const Pcm out = RunCall(kCall, far, tone);
  const std::vector<double> quiet = ToneLevels(out, 600.0, At(2.0), At(4.0));
  double ref = 0;
  for (double l : quiet) ref += l / static_cast<double>(quiet.size());
  const std::vector<double> talk = ToneLevels(out, 600.0, At(4.0), At(14.0));
  int low = 0;
  double worst = 0;
  for (double l : talk) {
    worst = std::min(worst, l - ref);
    if (l < ref - 3.0) ++low;
  }
  std::printf("tone %.1f dBFS before the far talk; worst window %.1f dB, %d of %zu windows > 3 dB down\n", ref, worst,
              low, talk.size());
  EXPECT_GT(worst, -10.0);
  EXPECT_LE(low, static_cast<int>(talk.size()) / 10);
}


double EnergyDb(const Pcm& x, size_t from, size_t to) {
  double e = 1.0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(e);
}

// Echo from the first syllable: a room echo (40 ms bulk delay and a decaying
// tail) of far-end speech that starts with the call. Echo only: what is left of it over the first 0.5 s
// and over the whole call. Double talk from the first moment: the near
// talker's level at the output against its clean level, in the first 2 s
// and over the call.
TEST(Audio3aEchoQualityTest, EchoFromTheFirstSyllableAndNearTalkerFromTheFirstMoment) {
  constexpr double kSeconds = 10.0;
  const Pcm far = FarSpeech(kSeconds, 0.0), v2 = Voice(2);
  ASSERT_FALSE(far.empty() || v2.empty()) << "speech files missing";
  const Audio3aConfig config{100, 100, 0, nullptr};
  // The loudspeaker reaches the microphone 12 dB down (before the room's
  // own path), the near talker speaks at the far talker's level.
  Pcm played(far.size());
  for (size_t i = 0; i < far.size(); ++i) played[i] = static_cast<int16_t>(far[i] / 4);
  const Pcm none;
  const Pcm echo = kivo::test::RoomCapture(played, none, kRate, 40, 0, far.size());
  const Pcm out = RunCall(config, far, echo);
  const double first = EnergyDb(echo, 0, At(0.5)) - EnergyDb(out, 0, At(0.5));
  const double whole = EnergyDb(echo, 0, At(kSeconds)) - EnergyDb(out, 0, At(kSeconds));
  Pcm near(At(kSeconds), 0);
  for (size_t i = 0; i < near.size(); ++i) near[i] = v2[i % v2.size()];
  const Pcm talk = RunCall(config, far, kivo::test::RoomCapture(played, near, kRate, 40, 0, far.size()));
  const double nearFirst = EnergyDb(talk, 0, At(2.0)) - EnergyDb(near, 0, At(2.0));
  const double nearWhole = EnergyDb(talk, 0, At(kSeconds)) - EnergyDb(near, 0, At(kSeconds));
  std::printf("ERLE first 0.5 s %.1f dB, whole call %.1f dB; near talker in double talk %.1f dB (first 2 s), %.1f dB (call)\n",
              first, whole, nearFirst, nearWhole);
  // Dropping the first 200 ms of played audio left 7.3 dB over the first
  // 0.5 s and 20.6 dB over the call; 20.7 and 34.4 dB with the filter at
  // delay 0 until the delay estimator locked; now 45.3 and 59.0 dB.
  EXPECT_GE(first, 14.0);
  EXPECT_GE(whole, 28.0);
  // The near talker keeps its level: -3.4 and -1.9 dB with the warm-up;
  // -3.1 and -1.9 dB while the suppressor took the linear stage's output even
  // where that stage added more than it removed; now -0.4 and -1.3 dB.
  EXPECT_GE(nearFirst, -2.0);
  EXPECT_GE(nearWhole, -2.5);
}

// The room peer's capture rate.
constexpr int kCallRate = 16000;

// Steps of a steady tone's phase from `from` on: 10 ms pieces whose phase
// departs from the previous piece's (advanced by the tone) by more than half
// a radian. A tone played on without a cut has none; each splice of two
// signals that are not in step makes one (a click, and the 100 ms window it
// falls in is no longer a clean tone).
int PhaseSteps(const Pcm& x, int rate, double hz, size_t from) {
  const size_t piece = static_cast<size_t>(rate) / 100;
  const double advance = 2 * M_PI * hz * static_cast<double>(piece) / rate;
  int steps = 0;
  double previous = 0;
  bool have = false;
  for (size_t at = from; at + piece <= x.size(); at += piece) {
    double c = 0, s = 0;
    for (size_t i = 0; i < piece; ++i) {
      const double ph = 2 * M_PI * hz * static_cast<double>(i) / rate;
      c += x[at + i] * std::cos(ph);
      s += x[at + i] * std::sin(ph);
    }
    const double phase = std::atan2(-s, c);
    if (have && std::abs(std::remainder(phase - previous - advance, 2 * M_PI)) > 0.5) ++steps;
    previous = phase;
    have = true;
  }
  return steps;
}

// Far-end speech from the first moment and a steady near-end tone, no echo
// path. The suppressor takes the linear stage's output, or the capture while
// that stage adds more than it removes, and the decision flips now and then;
// the two must be in step, or every flip cuts the tone. The capture used to
// run ahead of the linear stage's output by the stage's re-blocking: 26 phase
// steps in 9.5 s, 6 now (none at a flip).
TEST(Audio3aEchoQualityTest, NearToneKeepsItsPhaseWhenTheSuppressorChangesItsInput) {
  const Pcm voice = kivo::test::LoadTalker(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data", 1, kCallRate);
  ASSERT_FALSE(voice.empty()) << "speech files missing";
  Pcm far(static_cast<size_t>(kCallRate) * 10);
  for (size_t i = 0; i < far.size(); ++i) far[i] = voice[i % voice.size()];
  const Pcm tone = kivo::test::MakeTone(kCallRate, 600.0, 10.0, -6.0);
  const Pcm out = RunCall(kCall, far, tone, kCallRate);
  const int steps = PhaseSteps(out, kCallRate, 600.0, kCallRate / 2);
  const auto windows = kivo::test::CountToneWindows(out.data() + kCallRate / 2, out.size() - kCallRate / 2,
                                                    kCallRate, 600.0);
  std::printf("near tone: %d phase steps, %d of %d windows clean\n", steps, windows.clean, windows.audible);
  EXPECT_LE(steps, 10);
}

// Both ends play a steady tone and the other side's canceller returns a
// faint copy of the near end's tone with its far end (40 dB down, 150 ms
// late). A steady tone is predicted exactly from any copy of itself, and the
// linear filter fitted a +40 dB path to it and subtracted the near end: 1 of
// the 75 windows of 100 ms kept the tone audible. No echo path returns much
// more than is played, so the estimate is held near the far end's level:
// all 75 windows clean now, none more than 3 dB down.
TEST(Audio3aEchoQualityTest, NearToneSurvivesAFaintCopyOfItselfInTheFarEnd) {
  const Pcm tone = kivo::test::MakeTone(kCallRate, 600.0, 8.0, -6.0);
  Pcm far = kivo::test::MakeTone(kCallRate, 1000.0, 8.0, -8.0);
  const size_t late = kCallRate * 150 / 1000;
  for (size_t i = late; i < far.size(); ++i) far[i] = static_cast<int16_t>(far[i] + 0.01 * tone[i - late]);
  const Pcm out = RunCall(kCall, far, tone, kCallRate);
  const auto windows = kivo::test::CountToneWindows(out.data() + kCallRate / 2, out.size() - kCallRate / 2,
                                                    kCallRate, 600.0);
  const double in = kivo::test::RmsDbfs(tone.data() + kCallRate / 2, tone.size() - kCallRate / 2);
  std::vector<double> levels;
  for (size_t at = kCallRate / 2; at + kCallRate / 10 <= out.size(); at += kCallRate / 10) {
    levels.push_back(kivo::test::RmsDbfs(out.data() + at, kCallRate / 10) - in);
  }
  const double worst = levels.empty() ? -200.0 : *std::min_element(levels.begin(), levels.end());
  std::printf("near tone: %d of %d windows clean, worst window %.1f dB\n", windows.clean, windows.audible, worst);
  EXPECT_EQ(windows.audible, static_cast<int>(levels.size()));
  EXPECT_GE(windows.clean * 10, windows.audible * 9);
  EXPECT_GT(worst, -3.0);
}

}  // namespace
}  // namespace zvmorvik::audio
