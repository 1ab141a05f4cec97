// Echo at the start of a call, through the default 3A processor as a device
// drives it (one 20 ms played block, then one 20 ms captured block): the far
// talker speaks from the first block, the room returns it after a bulk
// delay through a decaying tail, and the near talker joins for a stretch of
// double talk. What the far talker would hear back is judged as ERLE over
// the first 0.5 s of far speech and over every far-only second of the call;
// the near talker must come through double talk as clean as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/processing/audio_3a_processor_adsp.h"
#include "dsp/aec/aec_room.h"
#include "dsp/base/adsp_log.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::Energy;
using kivo::test::Pcm;

constexpr double kSeconds = 14.0, kNearFrom = 8.0, kNearTo = 11.0;

struct Scene {
  int rate;
  Pcm far, nearClean, capture;
  size_t At(double t) const { return static_cast<size_t>(t * rate); }
};

// Far speech from the first sample (the test kit's talker, looped), near
// speech (the second dsp talker) only in [kNearFrom, kNearTo).
Scene MakeScene(int rate, int bulk_ms) {
  Scene s{rate, {}, {}, {}};
  const Pcm far = kivo::test::LoadSpeech(rate);
  const Pcm near = kivo::test::LoadTalker(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data", 2, rate);
  if (far.empty() || near.empty()) return s;
  // Start the far talker at its first word, so the first block carries speech.
  size_t onset = 0;
  while (onset < far.size() && std::abs(far[onset]) < 1000) ++onset;
  onset -= std::min<size_t>(onset, static_cast<size_t>(rate / 50));
  const size_t n = s.At(kSeconds);
  s.far.resize(n);
  s.nearClean.assign(n, 0);
  for (size_t i = 0; i < n; ++i) s.far[i] = far[onset + i % (far.size() - onset)];
  for (size_t i = s.At(kNearFrom); i < s.At(kNearTo); ++i) s.nearClean[i] = near[(i - s.At(kNearFrom)) % near.size()];
  s.capture = kivo::test::RoomCapture(s.far, s.nearClean, rate, bulk_ms, 0, n);
  return s;
}

double ErleDb(const Pcm& raw, const Pcm& out, size_t from, size_t to) {
  return 10 * std::log10((Energy(raw, from, to) + 1.0) / (Energy(out, from, to) + 1.0));
}

struct Figures {
  double erleFirst = 0, erleCall = 0, nearSnr = 0;
};

// The scene through one processor with AEC, ANS and AGC at 100.
Figures RunCall(const Scene& s) {
  MORVIK_ulma_set_log_callback(nullptr);
  Audio3aProcessorAdsp p;
  const Audio3aConfig config{100, 100, 100, nullptr};
  Pcm out = s.capture;
  const size_t b = static_cast<size_t>(s.rate / 50);
  for (size_t at = 0; at + b <= out.size(); at += b) {
    p.SetConfig(config);
    p.ProcessPlayedData(s.far.data() + at, static_cast<int32_t>(b * 2), s.rate, 1);
    p.ProcessCapturedData(out.data() + at, static_cast<int32_t>(b * 2), s.rate, 1);
  }
  Figures f;
  f.erleFirst = ErleDb(s.capture, out, 0, s.At(0.5));
  // Whole call: every sample of far talk alone, from the first one.
  f.erleCall = 10 * std::log10((Energy(s.capture, 0, s.At(kNearFrom)) + Energy(s.capture, s.At(kNearTo), out.size()) + 1) /
                               (Energy(out, 0, s.At(kNearFrom)) + Energy(out, s.At(kNearTo), out.size()) + 1));
  // The near talker in double talk, after alignment and gain, past the
  // first half second of it.
  const size_t a = s.At(kNearFrom + 0.5), len = s.At(kNearTo - kNearFrom - 0.6);
  f.nearSnr = kivo::test::SnrAfterAlignmentDb(s.nearClean.data() + a, len, out.data() + a, len + s.At(0.05),
                                              static_cast<int>(s.At(0.05)));
  std::printf("rate %d: ERLE first 0.5 s %.1f dB, whole call %.1f dB; near talker in double talk SNR %.1f dB\n",
              s.rate, f.erleFirst, f.erleCall, f.nearSnr);
  return f;
}

// Before played audio reached the canceller from the first block and the
// suppressor's echo path worked without a known delay, the same scene gave
// (first 0.5 s / whole call / near talker): 3.5 / 16.8 / 3.7 dB at 16 kHz,
// 6.7 / 17.7 / 2.6 dB at 32 kHz (the rate the device processes mono at).
struct Case {
  int rate;
  double minFirst, minCall, minNearSnr;
};

class Audio3aEchoStartTest : public ::testing::TestWithParam<Case> {};

TEST_P(Audio3aEchoStartTest, EchoIsCancelledFromTheFirstSyllable) {
  const Case c = GetParam();
  const Scene s = MakeScene(c.rate, 60);
  ASSERT_FALSE(s.far.empty()) << "speech files missing";
  const Figures f = RunCall(s);
  EXPECT_GE(f.erleFirst, c.minFirst);
  EXPECT_GE(f.erleCall, c.minCall);
  // Double talk as before: the near talker is not cut harder.
  EXPECT_GE(f.nearSnr, c.minNearSnr);
}

INSTANTIATE_TEST_SUITE_P(Rates, Audio3aEchoStartTest,
                         ::testing::Values(Case{16000, 20.0, 30.0, 3.2}, Case{32000, 11.0, 21.0, 2.1}));

}  // namespace
}  // namespace zvmorvik::audio
