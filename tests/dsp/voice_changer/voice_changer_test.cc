// The voice changer engine through its C API: kind codes, pass-through,
// suppression at the internal rate, pitch and tempo by voice kind (f0 and
// duration measured on harmonic bursts), the automatic controller driven by
// the real pitch tracker, environment chains and refused input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/voice_changer/voice_changer.h"
#include "dsp/voice_changer/voice_changer_engine.h"
#include "support/test_signals.h"
#include "support/voiced_signal.h"

namespace {

using kivo::test::MakeHarmonicBursts;
using kivo::test::MedianVoicedF0;

// Owns one voice changer handle for the length of a test. The constructor goes through Create,
// Reset and Calcu, and the destructor frees the handle. Copying is disabled because two owners
// would free it twice. The constructor uses EXPECT, since the ASSERT macros can't be used in a
// constructor.
class Engine {
 public:
  Engine(int32_t rate, int32_t channels, int32_t kind, int32_t environment) : rate_(rate), channels_(channels) {
    EXPECT_EQ(MORVIK_libVoiceChangerCreate_API(&h_), 0);
    EXPECT_EQ(MORVIK_libVoiceChangerReset_API(h_), 0);
    EXPECT_EQ(MORVIK_libVoiceChangerCalcu_API(h_, rate, channels, kind, environment), 0);
  }
  ~Engine() { MORVIK_libVoiceChangerFree_API(h_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void* handle() const { return h_; }
  // The handle is the engine's own memory block, so tests can look at internal state that the C
  // API does not expose.
  vc_channel_memory* memory() const { return static_cast<vc_channel_memory*>(h_); }

  // Holds the joined output together with the length and return code of each call, in call order.
  struct Result {
    std::vector<int16_t> out;
    std::vector<int32_t> out_lens;
    std::vector<int32_t> results;
  };
  // Runs `in` in frames of `len` samples (all channels).
  Result Run(const std::vector<int16_t>& in, int32_t len) {
    Result r;
    std::vector<int16_t> frame(len);
    // One call can release several chunks when the tempo is slowed, so the output buffer holds the
    // maximum number of them. The engine keeps its state between calls of Run, which lets a test
    // continue a signal with another frame length. Samples that don't fill a last frame are left
    // out.
    std::vector<int16_t> out(static_cast<size_t>(len) * VC_MAX_CHUNKS_PER_RUN);
    for (size_t pos = 0; pos + len <= in.size(); pos += len) {
      std::copy(in.begin() + pos, in.begin() + pos + len, frame.begin());
      int32_t n = -7;
      r.results.push_back(MORVIK_libVoiceChangerRun_API(h_, frame.data(), len, out.data(), &n));
      r.out_lens.push_back(n);
      r.out.insert(r.out.end(), out.begin(), out.begin() + n);
    }
    return r;
  }

 private:
  void* h_ = nullptr;
  int32_t rate_;
  int32_t channels_;
};

// Puts the left channel first. The length comes from l, so r must be at least as long.
std::vector<int16_t> Interleave(const std::vector<int16_t>& l, const std::vector<int16_t>& r) {
  std::vector<int16_t> s(l.size() * 2);
  for (size_t i = 0; i < l.size(); ++i) {
    s[2 * i] = l[i];
    s[2 * i + 1] = r[i];
  }
  return s;
}

TEST(VoiceChangerCodes, PackedKindCodesDecode) {
  float v[2] = {9, 9};
  // The lower 16 bits, FFF1, are -15 as a signed number, which is the pitch in tenths of a
  // semitone. The return value is the packed flag, and -1 means that the code is a plain kind.
  EXPECT_EQ(decodevoice(v, 0x2000FFF1), 0);
  EXPECT_FLOAT_EQ(v[0], -1.5f);
  EXPECT_FLOAT_EQ(v[1], 0.0f);
  for (int32_t plain : {-1, 0, 1, 6, 13, 40, 1111}) EXPECT_EQ(decodevoice(v, plain), -1) << plain;

  struct Case {
    float pitch, tempo;
    int32_t flag;
  };
  // The pitch is cut to tenths towards zero, so 0.25 comes back as 0.2. The tempo is kept in whole
  // numbers, and -8192 and 8191 are the two ends of a signed 14-bit range.
  for (const Case c : {Case{2.0f, 0.0f, 1}, Case{-1.5f, 0.0f, 0}, Case{3.7f, -27.0f, 0}, Case{-12.0f, 70.0f, 1},
                       Case{0.25f, -8192.0f, 0}, Case{0.0f, 8191.0f, 1}}) {
    const float pair[2] = {c.pitch, c.tempo};
    const int32_t word = encodevoice(pair, c.flag);
    float back[2] = {};
    EXPECT_EQ(decodevoice(back, word), c.flag);
    EXPECT_FLOAT_EQ(back[0], std::trunc(c.pitch * 10.0f) / 10.0f);
    EXPECT_FLOAT_EQ(back[1], c.tempo);
  }
  const float minus_one_and_a_half[2] = {-1.5f, 0.0f};
  EXPECT_EQ(encodevoice(minus_one_and_a_half, 0), 0x2000FFF1);
}

TEST(VoiceChangerCodes, StoredPitchOutputsByIndex) {
  Engine e(16000, 1, 6, -1);
  const float initial[6] = {9.05f, -3.79f, 6.03f, 9.05f, -4.53f, 5.4f};
  // The C functions count the slots from 1, while the controller's array starts at 0, so slot 6 is
  // stored[5]. Writing a different value to each slot exposes an index that is off by one.
  for (int32_t i = 1; i <= 6; ++i) {
    float v = 0;
    ASSERT_EQ(MORVIK_libVoiceChangerGetMEMpitch(e.handle(), &v, i), 0);
    EXPECT_FLOAT_EQ(v, initial[i - 1]);
    ASSERT_EQ(MORVIK_libVoiceChangerSetMEMpitch(e.handle(), i, 1.25f * i), 0);
    ASSERT_EQ(MORVIK_libVoiceChangerGetMEMpitch(e.handle(), &v, i), 0);
    EXPECT_FLOAT_EQ(v, 1.25f * i);
  }
  float v = 0;
  for (int32_t bad : {0, 7, -1}) {
    EXPECT_EQ(MORVIK_libVoiceChangerGetMEMpitch(e.handle(), &v, bad), -1);
    EXPECT_EQ(MORVIK_libVoiceChangerSetMEMpitch(e.handle(), bad, 1.0f), -1);
  }
  EXPECT_EQ(MORVIK_libVoiceChangerGetSamplerate(e.handle()), 16000);
}

TEST(VoiceChangerRefusals, NullHandlesBadFramesKindsAndEnvironments) {
  int16_t frame[320] = {};
  int16_t out[320 * VC_MAX_CHUNKS_PER_RUN];
  int32_t n = 5;
  float v = 0;
  EXPECT_EQ(MORVIK_libVoiceChangerCreate_API(nullptr), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerFree_API(nullptr), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerReset_API(nullptr), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerCalcu_API(nullptr, 16000, 1, 1, -1), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerCalcu_API2(nullptr, 16000, 1, 1, 1, -1, 2, 0, 0), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerRun_API(nullptr, frame, 320, out, &n), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerGetMEMpitch(nullptr, &v, 1), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerSetMEMpitch(nullptr, 1, 1.0f), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerGetSamplerate(nullptr), -1);

  Engine e(16000, 1, 6, 1);
  // Kinds 16..39, environments outside -1..55 and unsupported formats are
  // refused and change nothing.
  for (int32_t kind : {16, 20, 39, 41, 1000}) EXPECT_EQ(MORVIK_libVoiceChangerCalcu_API(e.handle(), 16000, 1, kind, 1), -1);
  for (int32_t env : {56, 100, -2}) EXPECT_EQ(MORVIK_libVoiceChangerCalcu_API(e.handle(), 16000, 1, 6, env), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerCalcu_API(e.handle(), 96000, 1, 6, 1), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerCalcu_API(e.handle(), 16000, 3, 6, 1), -1);
  // The refused calls above must leave the earlier settings in force, so that a caller can go on
  // running after a bad request.
  EXPECT_EQ(e.memory()->kind, 6);
  EXPECT_EQ(e.memory()->environment, 1);

  // Frames outside 10..20 ms are refused with nothing written.
  for (int32_t len : {0, 159, 321, 640, -160}) {
    // The buffer is filled again for every length, so a single written sample is noticed. n starts
    // at 99 to show that a refusal sets it to 0. At 16 kHz mono the accepted range is 160 to 320
    // samples, so 159 and 321 test both edges.
    std::fill(std::begin(out), std::end(out), int16_t{1234});
    n = 99;
    EXPECT_EQ(MORVIK_libVoiceChangerRun_API(e.handle(), frame, len, out, &n), -1) << len;
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](int16_t s) { return s == 1234; }));
  }
  EXPECT_EQ(MORVIK_libVoiceChangerRun_API(e.handle(), nullptr, 320, out, &n), -1);
  EXPECT_EQ(MORVIK_libVoiceChangerRun_API(e.handle(), frame, 320, nullptr, &n), -1);

  // Run before Reset and Calcu is refused.
  void* fresh = nullptr;
  ASSERT_EQ(MORVIK_libVoiceChangerCreate_API(&fresh), 0);
  // Calcu alone is not enough either: the second Run below is still refused because Reset has not
  // been called on this handle.
  EXPECT_EQ(MORVIK_libVoiceChangerRun_API(fresh, frame, 320, out, &n), -1);
  ASSERT_EQ(MORVIK_libVoiceChangerCalcu_API(fresh, 16000, 1, -1, -1), 0);
  EXPECT_EQ(MORVIK_libVoiceChangerRun_API(fresh, frame, 320, out, &n), -1);
  MORVIK_libVoiceChangerFree_API(fresh);
}

TEST(VoiceChangerEngine, NoKindAndNoEnvironmentPassFramesThroughUntouched) {
  for (int32_t env : {-1, 0}) {
    SCOPED_TRACE(env);
    Engine e(16000, 1, -1, env);
    const auto speech = kivo::test::LoadSpeech(16000);
    const auto r = e.Run(speech, 320);
    for (int32_t n : r.out_lens) ASSERT_EQ(n, 320);
    // The return code depends on the kind: -1 with no kind, 0 for a fixed pitch, and the tracked
    // lag for the automatic kinds.
    for (int32_t res : r.results) ASSERT_EQ(res, -1);
    if (env == -1) {
      // No suppression: bit exact.
      ASSERT_EQ(r.out.size(), speech.size() / 320 * 320);
      EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), speech.begin()));
    } else {
      // Environment 0 copies the suppressed frame: the speech is still there.
      EXPECT_GT(kivo::test::SnrAfterAlignmentDb(speech, r.out, 400), 10.0);
    }
  }
}

TEST(VoiceChangerEngine, SuppressesAt32kHzFor44kStereoAndKeepsTheFrameLength) {
  const int32_t rate = 44100;
  const auto tone = kivo::test::MakeTone(rate, 440.0, 4.0, -12.0);
  auto noisy_l = kivo::test::MakeNoise(rate, 4.0, -40.0, 3);
  auto noisy_r = kivo::test::MakeNoise(rate, 4.0, -40.0, 4);
  // The comparison yields 0 or 1 and switches the tone on and off each second at 44.1 kHz: it
  // sounds from 0 to 1 s and from 2 to 3 s. A steady tone could be learnt as noise and removed.
  for (size_t i = 0; i < tone.size(); ++i) noisy_l[i] = static_cast<int16_t>(noisy_l[i] + tone[i] * (i % 88200 < 44100));
  Engine e(rate, 2, -1, 0);
  // 1764 samples are 882 per channel, or 20 ms at 44.1 kHz.
  const auto r = e.Run(Interleave(noisy_l, noisy_r), 1764);
  for (int32_t n : r.out_lens) ASSERT_EQ(n, 1764);
  EXPECT_EQ(e.memory()->internalRate, 32000);
  EXPECT_EQ(e.memory()->memnsframelenms, 20);
  // The noise-only right channel is attenuated once the suppressor has learnt it.
  std::vector<int16_t> in_r(noisy_r.end() - rate, noisy_r.end());
  const auto out_r = kivo::test::TakeChannel(std::vector<int16_t>(r.out.end() - 2 * rate, r.out.end()), 2, 1);
  EXPECT_LT(kivo::test::RmsDbfs(out_r), kivo::test::RmsDbfs(in_r) - 6.0);
  // The tone in the left channel survives.
  const auto out_l = kivo::test::TakeChannel(r.out, 2, 0);
  // The measurement covers 2.0 to 2.5 s, inside the second stretch of tone.
  EXPECT_NEAR(kivo::test::DominantFrequency(out_l.data() + rate * 2, rate / 2, rate), 440.0, 5.0);
  EXPECT_GT(kivo::test::RmsDbfs(out_l.data() + rate * 2, rate / 2), -20.0);
}

TEST(VoiceChangerEngine, AFrameLengthChangeReinitialisesTheSuppressors) {
  Engine e(16000, 1, -1, 1);
  const auto speech = kivo::test::LoadSpeech(16000);
  std::vector<int16_t> first(speech.begin(), speech.begin() + 16000);
  std::vector<int16_t> second(speech.begin() + 16000, speech.begin() + 32000);
  e.Run(first, 320);
  EXPECT_EQ(e.memory()->memnsframelenms, 20);
  // The same engine carries on with 10 ms frames. The length must be picked up from the call
  // itself, as there is no Reset or Calcu in between.
  const auto r = e.Run(second, 160);
  EXPECT_EQ(e.memory()->memnsframelenms, 10);
  for (int32_t n : r.out_lens) ASSERT_EQ(n, 160);
  // The level check makes sure that the new start does not leave the output silent.
  EXPECT_GT(kivo::test::RmsDbfs(r.out), -45.0);
}

// One pitch case. len counts the samples of all channels, so 1920 at 48 kHz stereo is 20 ms, and
// tolerance is a fraction of ratio.
struct F0Case {
  int32_t rate;
  int32_t channels;
  int32_t len;
  int32_t kind;
  double ratio;
  double tolerance;
};

TEST(VoiceChangerEngine, FixedPitchKindsShiftF0AndKeepTheLength) {
  const float octave[2] = {12.0f, 0.0f};
  const int32_t up_octave = encodevoice(octave, 0);
  const F0Case cases[] = {
      {16000, 1, 320, 0x2000FFF1, 0.917, 0.01},  {48000, 1, 480, 0x2000FFF1, 0.917, 0.01},
      {48000, 2, 1920, 0x2000FFF1, 0.917, 0.01}, {16000, 1, 160, up_octave, 2.0, 0.02},
      {32000, 1, 640, up_octave, 2.0, 0.02},
  };
  for (const F0Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << " kind " << c.kind);
    Engine e(c.rate, c.channels, c.kind, -1);
    const auto mono = MakeHarmonicBursts(c.rate, 137.9, 4.0);
    const auto in = c.channels == 2 ? Interleave(mono, mono) : mono;
    const auto r = e.Run(in, c.len);
    for (int32_t n : r.out_lens) ASSERT_EQ(n, c.len);
    for (int32_t res : r.results) ASSERT_EQ(res, 0);
    // Stereo is judged on the second channel, which would be empty or wrong if only the first were
    // processed.
    const auto out = c.channels == 2 ? kivo::test::TakeChannel(r.out, 2, 1) : r.out;
    const double ratio = MedianVoicedF0(out, c.rate, c.rate / 2) / MedianVoicedF0(mono, c.rate);
    EXPECT_NEAR(ratio, c.ratio, c.ratio * c.tolerance);
  }
}

TEST(VoiceChangerEngine, TempoKindsChangeTheDurationInWholeChunks) {
  struct Case {
    int32_t kind;
    double duration_ratio;
  };
  const int32_t rate = 16000;
  const auto in = MakeHarmonicBursts(rate, 137.9, 5.0);
  // The ratios are those of the pitch stage at tempo -27 through three stretchers, at +70 and at
  // -40, here selected by kind number.
  for (const Case c : {Case{11, 1.0 / (0.73 * 0.73 * 0.73)}, Case{7, 1.0 / 1.7}, Case{8, 1.0 / 0.6}}) {
    SCOPED_TRACE(c.kind);
    Engine e(rate, 1, c.kind, -1);
    const auto r = e.Run(in, 320);
    // The stretched signal is cut into chunks of the input length again, so a call returns 0, 320
    // or a multiple of 320 and never a partial chunk.
    for (int32_t n : r.out_lens) ASSERT_EQ(n % 320, 0);
    const double ratio = static_cast<double>(r.out.size()) / (in.size() / 320 * 320);
    EXPECT_NEAR(ratio, c.duration_ratio, c.duration_ratio * 0.03);
    // The output is about 2.57 times as long as the input, so some calls must release two chunks
    // or more.
    if (c.kind == 11) {
      EXPECT_GT(std::count_if(r.out_lens.begin(), r.out_lens.end(), [](int32_t n) { return n >= 640; }), 0);
    }
    if (c.kind == 7) {
      EXPECT_GT(std::count(r.out_lens.begin(), r.out_lens.end(), 0), 0);
      // Kind 7 also raises the pitch by 2.5 semitones.
      EXPECT_NEAR(MedianVoicedF0(r.out, rate, rate / 2) / 137.9, std::pow(2.0, 2.5 / 12), 0.02);
    } else {
      EXPECT_NEAR(MedianVoicedF0(r.out, rate, rate / 2), 137.9, 137.9 * 0.02);
    }
  }
}

// The automatic kinds track the real pitch: 137.9 Hz is lag 58 at 8 kHz.
TEST(VoiceChangerEngine, AutomaticPitchFollowsTheTrackedLag) {
  for (const auto& [rate, len] : {std::pair{48000, 480}, std::pair{16000, 320}, std::pair{8000, 80}}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz, " << len << " samples");
    Engine e(rate, 1, 6, -1);
    const auto in = MakeHarmonicBursts(rate, 137.9, 6.0);
    const auto r = e.Run(in, len);
    for (int32_t n : r.out_lens) ASSERT_EQ(n, len);
    // Run returns the lag it tracked. It must be 58 at all three rates, because lags are counted
    // at 8 kHz: 8000 / 137.9 is about 58. The pauses between the bursts don't give that lag, so
    // only more than half of the calls are required.
    const auto voiced = std::count(r.results.begin(), r.results.end(), 58);
    EXPECT_GT(voiced, static_cast<long>(r.results.size() / 2));
    float o6 = 0;
    ASSERT_EQ(MORVIK_libVoiceChangerGetMEMpitch(e.handle(), &o6, 6), 0);
    EXPECT_NEAR(o6, (58 - 18) * 0.125f, 0.05f);
    const double ratio = MedianVoicedF0(r.out, rate, rate * 3) / 137.9;
    // Five semitones up is a ratio of 1.335, and the tolerance is 2 % of it.
    EXPECT_NEAR(ratio, std::pow(2.0, 5.0 / 12.0), 1.335 * 0.02);
  }
}

TEST(VoiceChangerEngine, PackedAutomaticKindAddsItsOffset) {
  const int32_t rate = 16000;
  const auto in = MakeHarmonicBursts(rate, 137.9, 5.0);
  float og_plain = 0, og_packed = 0;
  std::vector<int16_t> plain_out, packed_out;
  {
    Engine e(rate, 1, 1111, -1);
    plain_out = e.Run(in, 320).out;
    MORVIK_libVoiceChangerGetMEMpitch(e.handle(), &og_plain, 4);
  }
  {
    Engine e(rate, 1, -1, -1);
    // The engine is configured a second time without a Reset, which must replace the earlier kind.
    // The last argument is the offset of 2 semitones.
    ASSERT_EQ(MORVIK_libVoiceChangerCalcu_API2(e.handle(), rate, 1, 1, 0, -1, 2, 0.0f, 2.0f), 0);
    EXPECT_EQ(e.memory()->kind, 1111);
    packed_out = e.Run(in, 320).out;
    MORVIK_libVoiceChangerGetMEMpitch(e.handle(), &og_packed, 4);
    // Applied once it moved by a cent or more.
    EXPECT_NEAR(e.memory()->mVCST.pitch, std::clamp(og_packed, 7.2f, 10.9f) + 2.0f, 0.01f);
  }
  // The offset is added after the controller, so the stored value must match the run without one.
  // If the offset were stored, it would feed into the next update and grow.
  EXPECT_FLOAT_EQ(og_plain, og_packed);
  const double f_plain = MedianVoicedF0(plain_out, rate, rate * 3);
  const double f_packed = MedianVoicedF0(packed_out, rate, rate * 3);
  EXPECT_NEAR(f_packed / f_plain, std::pow(2.0, 2.0 / 12.0), 0.02);
}

TEST(VoiceChangerEngine, NoteSheetKindCyclesThroughTheMelody) {
  const int32_t rate = 16000;
  Engine e(rate, 1, 40, -1);
  // 4.2 s in 20 ms frames are 210 calls, exactly one pass through the sheet.
  const auto in = MakeHarmonicBursts(rate, 137.9, 4.2, 4200, 0);
  const auto r = e.Run(in, 320);
  for (int32_t n : r.out_lens) ASSERT_EQ(n, 320);
  EXPECT_EQ(e.memory()->noteSheet.note, 0) << "210 frames: back at the first note";
  EXPECT_EQ(e.memory()->noteSheet.frame, 0);
  // The third note (7 semitones) spans frames 60..79; judge its middle,
  // after the stretcher's lag.
  std::vector<int16_t> third(r.out.begin() + 66 * 320, r.out.begin() + 78 * 320);
  EXPECT_NEAR(MedianVoicedF0(third, rate) / 137.9, std::pow(2.0, 7.0 / 12.0), 0.03);
}

TEST(VoiceChangerEngine, VoiceGateDropsNonSpeechChunks) {
  const int32_t rate = 16000;
  // Environment 51 with no kind leaves the gate as the thing under test.
  Engine e(rate, 1, -1, 51);
  std::vector<int16_t> in(rate * 2, 0);
  const auto bursts = MakeHarmonicBursts(rate, 137.9, 2.0, 300, 700);
  for (size_t i = 0; i < in.size(); ++i) in[i] = bursts[i];
  const auto r = e.Run(in, 320);
  const auto dropped = std::count(r.out_lens.begin(), r.out_lens.end(), 0);
  const auto kept = std::count(r.out_lens.begin(), r.out_lens.end(), 320);
  // Each call must return a whole chunk or nothing. Any other length would make the two counts
  // fall short of the total.
  EXPECT_EQ(dropped + kept, static_cast<long>(r.out_lens.size()));
  EXPECT_GT(dropped, 20);
  EXPECT_GT(kept, 20);
}

TEST(VoiceChangerEngine, EnvironmentChainsAlterTheVoiceAudibly) {
  const int32_t rate = 16000;
  const auto speech = kivo::test::LoadSpeech(rate);
  std::vector<int16_t> dry;
  {
    // The reference is the output of environment 0, not the raw speech, so what the suppressor
    // changes does not count as an effect of the chain.
    Engine e(rate, 1, -1, 0);
    dry = e.Run(speech, 320).out;
  }
  for (int32_t env : {1, 2, 4, 5, 9, 20, 33, 49, 50, 55}) {
    SCOPED_TRACE(env);
    Engine e(rate, 1, -1, env);
    const auto r = e.Run(speech, 320);
    for (int32_t n : r.out_lens) ASSERT_EQ(n, 320);
    ASSERT_EQ(r.out.size(), dry.size());
    // Something was added or reshaped (not a copy), the voice is still there.
    EXPECT_LT(kivo::test::SnrAfterAlignmentDb(dry, r.out, 2000), 25.0);
    // This lower bound catches a chain that differs from the reference only because it has nearly
    // silenced the voice.
    EXPECT_GT(kivo::test::RmsDbfs(r.out), kivo::test::RmsDbfs(dry) - 20.0);
  }
}

// The LPC formant environments (and the packed pitch kind the effect chain's
// changer type 5 runs with environment 50) on speech in 10 ms chunks: no step
// at a fixed place of the 20 ms hop (at 44.1 and 48 kHz the 40 ms frame is
// filtered in two pieces of different lengths), and each preset's level on
// speech and on harmonic bursts (gain over the input, within 1 dB). A step in
// every frame is a buzz at the frame rate; on the smooth bursts it also
// carried most of the output's energy.
TEST(VoiceChangerEngine, LpcFormantEnvironmentsPutNoStepAtTheFrameBoundaries) {
  // The expected gains are measured levels for each preset and rate, so a deliberate change to a
  // preset has to update them here.
  struct Case {
    int32_t rate, channels, kind, environment;
    double speech_gain_db, bursts_gain_db;
  };
  const Case cases[] = {
      {16000, 1, -1, 50, 0.5, -14.5},         {16000, 1, -1, 52, -6.9, -11.2}, {16000, 1, -1, 55, -2.6, -9.5},
      {48000, 1, -1, 50, -4.6, -16.8},        {48000, 1, -1, 52, -10.8, -14.0}, {48000, 1, -1, 55, -6.8, -12.2},
      {44100, 1, -1, 52, -10.6, -13.1},       {48000, 2, -1, 55, -6.8, -12.2}, {16000, 1, 536936433, 50, 0.5, -15.8},
      {48000, 1, 536936433, 50, -5.3, -18.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz x" << c.channels << " kind " << c.kind << " env "
                                      << c.environment);
    const auto mono = kivo::test::LoadSpeech(c.rate);
    const auto speech = c.channels == 2 ? Interleave(mono, mono) : mono;
    // 10 ms over all channels, half of the 20 ms hop, so each hop is put together from two calls.
    const int32_t chunk = c.rate / 100 * c.channels;
    const auto bursts_mono = MakeHarmonicBursts(c.rate, 137.9, 4.0);
    const auto bursts = c.channels == 2 ? Interleave(bursts_mono, bursts_mono) : bursts_mono;
    Engine e(c.rate, c.channels, c.kind, c.environment);
    const auto r = e.Run(speech, chunk);
    // The bursts get an engine of their own, so that filter and suppressor state left by the
    // speech can't change their level.
    Engine e2(c.rate, c.channels, c.kind, c.environment);
    const auto rb = e2.Run(bursts, chunk);
    // Ratio and level would mean little on an almost empty output, so at least half of the input
    // length must have come out.
    ASSERT_GT(r.out.size(), speech.size() / 2);
    // The hop is counted per channel, 960 samples at 48 kHz. The channel count is passed on
    // separately.
    const size_t hop = static_cast<size_t>(c.rate) / 50;
    const double ratio =
        kivo::test::PeriodicStepRatio(r.out, static_cast<size_t>(c.rate) / 5, hop, static_cast<size_t>(c.channels));
    const double speech_gain = kivo::test::RmsDbfs(r.out) - kivo::test::RmsDbfs(speech);
    const double bursts_gain = kivo::test::RmsDbfs(rb.out) - kivo::test::RmsDbfs(bursts);
    RecordProperty("step_ratio", std::to_string(ratio));
    std::printf("rate %d x%d kind %d env %d: frame-phase step ratio %.2f, gain speech %.2f dB bursts %.2f dB\n",
                c.rate, c.channels, c.kind, c.environment, ratio, speech_gain, bursts_gain);
    EXPECT_LT(ratio, 2.0);
    EXPECT_NEAR(speech_gain, c.speech_gain_db, 1.0);
    EXPECT_NEAR(bursts_gain, c.bursts_gain_db, 1.0);
  }
}

// Speech at every level from -1 to -20 dBFS peak through the LPC presets at
// 16 kHz, alone and behind the packed pitch kind of the effect chain's type
// 5: no sample reaches full scale (environment 50's make-up gain clipped
// loud speech hard), and where there is headroom environment 50 keeps its
// full gain (the level over the input is the same at -12 as at -20 dBFS).
TEST(VoiceChangerEngine, LpcPresetsNeverClipSpeech) {
  const int32_t rate = 16000;
  const auto speech = kivo::test::LoadSpeech(rate);
  // The peak of the recording in dBFS, from which each pass works out its own scale.
  const double peak_db = 20.0 * std::log10(kivo::test::PeakAbs(speech.data(), speech.size()) / 32768.0);
  for (int32_t kind : {-1, 536936433}) {
    for (int32_t env : {50, 52, 55}) {
      double gain_at[2] = {0, 0};
      for (double level : {-1.0, -2.0, -3.0, -6.0, -12.0, -20.0}) {
        SCOPED_TRACE(::testing::Message() << "kind " << kind << " env " << env << " speech at " << level << " dBFS");
        // Moves the loudest sample to the wanted level. If the recording peaked at -3 dBFS, a
        // level of -20 would need 10^(-17/20), about 0.14.
        const double scale = std::pow(10.0, (level - peak_db) / 20.0);
        std::vector<int16_t> in(speech.size());
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(std::lround(speech[i] * scale));
        Engine e(rate, 1, kind, env);
        const auto r = e.Run(in, 320);
        ASSERT_GT(r.out.size(), in.size() / 2);
        // Both ends count as clipped, -32767 included, because a symmetric limiter stops there and
        // not at -32768.
        const auto clipped = std::count_if(r.out.begin(), r.out.end(), [](int16_t v) { return v >= 32767 || v <= -32767; });
        std::printf("kind %d env %d speech at %.0f dBFS: %ld samples at full scale\n", kind, env, level,
                    static_cast<long>(clipped));
        EXPECT_EQ(clipped, 0);
        const double gain = kivo::test::RmsDbfs(r.out) - kivo::test::RmsDbfs(in);
        if (level == -12.0) gain_at[0] = gain;
        if (level == -20.0) gain_at[1] = gain;
      }
      // Only the two quietest levels are compared. Closer to full scale a limiter may lower the
      // gain, but with headroom it must not depend on the input level.
      EXPECT_NEAR(gain_at[0], gain_at[1], 0.2) << "kind " << kind << " env " << env;
    }
  }
}

TEST(VoiceChangerEngine, ResetEmptiesTheFifosAndRestoresTheController) {
  Engine e(16000, 1, 11, -1);
  const auto in = MakeHarmonicBursts(16000, 137.9, 1.0);
  e.Run(in, 320);
  // Slot 6 is given a value that differs from its initial 5.4. Otherwise the last check would pass
  // even if Reset left the controller alone.
  MORVIK_libVoiceChangerSetMEMpitch(e.handle(), 6, 1.0f);
  ASSERT_EQ(MORVIK_libVoiceChangerReset_API(e.handle()), 0);
  EXPECT_EQ(e.memory()->reframe.count, 0);
  EXPECT_EQ(e.memory()->mVCST.fifo.count, 0);
  // -1 matches no frame length, so the next Run sets up the suppressors again whatever length it
  // is given.
  EXPECT_EQ(e.memory()->memnsframelenms, -1);
  float o6 = 0;
  MORVIK_libVoiceChangerGetMEMpitch(e.handle(), &o6, 6);
  EXPECT_FLOAT_EQ(o6, 5.4f);
}

}  // namespace
