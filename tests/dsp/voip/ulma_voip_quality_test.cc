// The VoIP engine on real speech, set up as the default 3A processor sets it
// for AEC 100, ANS 100 and AGC 100: a far talker played into a room (80 ms
// bulk delay plus a seeded decaying tail), a near talker in a marked segment
// and white noise 20 dB below that talker throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/aec/aec_room.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/test_signals.h"
#if KIVO_COUNT_ALLOCATIONS
#include "support/alloc_counter.h"
#endif

namespace {

using kivo::test::Pcm;
using kivo::test::VoipEngine;

Pcm LoadVoice(int voice, int rate) {
  return kivo::test::LoadTalker(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data", voice, rate);
}

// Far talk everywhere but [nearFrom, nearTo), where only the near talker
// speaks.
struct Call {
  int rate;
  double seconds = 25.0, nearFrom = 10.0, nearTo = 17.5;
  Pcm far, nearClean, noise, capture;

  explicit Call(int r) : rate(r) {
    const Pcm v1 = LoadVoice(1, rate), v2 = LoadVoice(2, rate);
    const size_t n = At(seconds);
    far.assign(n, 0);
    nearClean.assign(n, 0);
    if (v1.empty() || v2.empty()) return;
    for (size_t i = 0; i < n; ++i) {
      if (i < At(nearFrom) || i >= At(nearTo)) far[i] = v1[i % v1.size()];
      if (i >= At(nearFrom) && i < At(nearTo)) nearClean[i] = v2[(i - At(nearFrom)) % v2.size()];
    }
    const double talkDb = kivo::test::RmsDbfs(v2.data(), At(nearTo - nearFrom));
    noise = kivo::test::MakeNoise(rate, seconds + 1, talkDb - 20.0, 1);
    Pcm talk(n);
    for (size_t i = 0; i < n; ++i) talk[i] = static_cast<int16_t>(std::clamp(nearClean[i] + noise[i], -32768, 32767));
    capture = kivo::test::RoomCapture(far, talk, rate, 80, 0, n);
  }
  size_t At(double t) const { return static_cast<size_t>(t * rate); }
};

double Energy(const Pcm& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

int LongestFullScaleRun(const Pcm& x) {
  int longest = 0, run = 0;
  for (int16_t s : x) {
    run = (s == 32767 || s == -32768 || s == -32767) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

struct Figures {
  double minErle = 99, pauseDrop = 0, envelope = 0;
  int windows = 0, pauseFrames = 0, clippedRun = 0, lag = 0;
  long long allocations = -1;
};

Figures Measure(int rate) {
  const Call c(rate);
  Figures f;
  EXPECT_GT(kivo::test::PeakAbs(c.far.data(), c.far.size()), 1000) << "speech files missing";
  VoipEngine v(rate);
  EXPECT_NE(v.e, nullptr);
  if (v.e == nullptr) return f;
  v.Defaults100();
  Pcm out = c.capture;
  const size_t b = static_cast<size_t>(v.block());
  // Warm up once so the counted run sees only the steady per-block path.
  MORVIK_ulma_voip_process_render(v.e, c.far.data(), static_cast<int16_t>(b));
  MORVIK_ulma_voip_process_capture(v.e, out.data(), static_cast<int16_t>(b));
#if KIVO_COUNT_ALLOCATIONS
  kivo_bench::SetCountingThisThread(true);
  const int64_t before = kivo_bench::g_allocations.load();
#endif
  for (size_t p = b; p + b <= out.size(); p += b) {
    MORVIK_ulma_voip_process_render(v.e, c.far.data() + p, static_cast<int16_t>(b));
    MORVIK_ulma_voip_process_capture(v.e, out.data() + p, static_cast<int16_t>(b));
  }
#if KIVO_COUNT_ALLOCATIONS
  f.allocations = kivo_bench::g_allocations.load() - before;
  kivo_bench::SetCountingThisThread(false);
#endif
  // Far-end-only 1 s windows after 5 s (skipping pauses of the far talker).
  for (double t = 5.0; t + 1.0 <= c.seconds + 1e-9; t += 1.0) {
    if (t + 1.0 > c.nearFrom && t < c.nearTo + 1.0) continue;
    const size_t a = c.At(t), e = c.At(t + 1.0);
    if (kivo::test::RmsDbfs(c.capture.data() + a, e - a) < -40.0) continue;
    f.minErle = std::min(f.minErle, 10 * std::log10(Energy(c.capture, a, e) / (Energy(out, a, e) + 1.0)));
    ++f.windows;
  }
  // Near talk alone: output lag, noise in the talker's pauses, envelope.
  const size_t a = c.At(c.nearFrom), e = c.At(c.nearTo);
  f.lag = kivo::test::FindDelay(c.nearClean.data() + a, e - a, out.data() + a, e - a, rate / 20);
  const size_t w = rate / 50;
  double pauseIn = 0, pauseOut = 0;
  const size_t from = a + c.At(0.5);
  f.envelope = kivo::test::RmsEnvelopeCorrelation(c.nearClean.data() + from, out.data() + from + f.lag,
                                                  e - from - f.lag, w);
  for (size_t p = from; p + w + f.lag <= e; p += w) {
    // A pause: the talker is silent from two frames before to two after.
    if (p >= a + 2 * w && p + 3 * w <= e && kivo::test::RmsDbfs(c.nearClean.data() + p - 2 * w, 5 * w) < -70.0) {
      pauseIn += Energy(c.capture, p, p + w);
      pauseOut += Energy(out, p + f.lag, p + f.lag + w);
      ++f.pauseFrames;
    }
  }
  f.pauseDrop = 10 * std::log10((pauseIn + 1.0) / (pauseOut + 1.0));
  f.clippedRun = LongestFullScaleRun(out);
  std::printf("rate %d: ERLE min %.1f dB over %d windows, pause noise -%.1f dB, envelope r %.3f, lag %d, "
              "longest full-scale run %d, allocations %lld\n",
              rate, f.minErle, f.windows, f.pauseDrop, f.envelope, f.lag, f.clippedRun, f.allocations);
  return f;
}

class VoipQualityTest : public ::testing::TestWithParam<int> {};

TEST_P(VoipQualityTest, EchoNoiseAndTalkerOnSpeech) {
  const Figures f = Measure(GetParam());
  EXPECT_GE(f.windows, 6);
  EXPECT_GE(f.minErle, 25.0);
  EXPECT_GE(f.pauseFrames, 20);
  EXPECT_GE(f.pauseDrop, 10.0);
  EXPECT_GE(f.envelope, 0.9);
  EXPECT_LT(f.clippedRun, 3);
#if KIVO_COUNT_ALLOCATIONS
  EXPECT_EQ(f.allocations, 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Rates, VoipQualityTest, ::testing::Values(16000, 48000));

}  // namespace
