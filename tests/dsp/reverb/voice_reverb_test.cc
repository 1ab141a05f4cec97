/*
 * Drives the voice reverb through its C calls in the order it needs: create, reset, parse a
 * preset, then process frame by frame. A fixture owns the handle and keeps create and reset
 * together, so a test only picks presets and feeds samples. The parser chooses between a room
 * reverb and an echo-and-network path; an exciter has already written the output when the room
 * reverb refuses a frame. Checks rest on return codes, state fields and the energy left after the
 * speech stops.
 */
#include "dsp/reverb/voice_reverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_signals.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame = 960;

// A voice reverb reset for 48 kHz mono 20 ms frames, freed at the end.
class Reverb {
 public:
  explicit Reverb(int32_t channels = 1) {
    EXPECT_EQ(MORVIK_libVoiceReverbCreate(&h_), 0);
    EXPECT_EQ(MORVIK_libVoiceReverbReset(h_, kRate, channels, kFrame, 1.0f), 0);
  }
  ~Reverb() {
    // Free refuses a handle whose room reverb was lost in a failed reset. The block is then still
    // allocated and is released here; a handle that Free accepted must not reach std::free.
    if (h_ != nullptr && MORVIK_libVoiceReverbFree(h_) != 0) std::free(h_);
  }
  Reverb(const Reverb&) = delete;
  Reverb& operator=(const Reverb&) = delete;

  VoiceReverbState* get() { return h_; }

  // A null u stands for seven zeros. Returns what the parser printed, so a test can require that
  // it prints nothing.
  std::string Parse(uint32_t preset, const float u[7] = nullptr) {
    static const float kZero[7] = {};
    const float* v = u ? u : kZero;
    testing::internal::CaptureStdout();
    EXPECT_EQ(MORVIK_libVoiceReverbParser(h_, kRate, preset, v[0], v[1], v[2], v[3], v[4], v[5], v[6]), 0);
    return testing::internal::GetCapturedStdout();
  }

  // Runs x frame by frame; every frame must succeed.
  std::vector<float> Run(const std::vector<float>& x) {
    std::vector<float> y(x.size());
    // Only whole frames are run; samples after the last full frame stay 0 in y. The 72000 samples
    // of SpeechThenSilence make exactly 75 frames.
    for (size_t off = 0; off + kFrame <= x.size(); off += kFrame) {
      EXPECT_EQ(MORVIK_libVoiceReverbProc(h_, x.data() + off, y.data() + off, kFrame), 0);
    }
    return y;
  }

 private:
  VoiceReverbState* h_ = nullptr;
};

// Half a second of speech at 48 kHz in −1..1, then one second of silence.
std::vector<float> SpeechThenSilence() {
  const kivo::test::Pcm pcm = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, kRate);
  std::vector<float> x(kRate * 3 / 2, 0.0f);
  for (size_t i = 0; i < static_cast<size_t>(kRate / 2) && i < pcm.size(); ++i) x[i] = pcm[i] / 32768.0f;
  return x;
}

double Energy(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// Normalised correlation at lag 0 over the first n samples.
double Correlation(const std::vector<float>& a, const std::vector<float>& b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  // If either signal is silent this is 0/0, a NaN, and an EXPECT_GT on it fails.
  return ab / std::sqrt(aa * bb);
}

bool AllFinite(const std::vector<float>& x) {
  for (float v : x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

TEST(VoiceReverb, RefusesNullArgumentsAndTouchesNothing) {
  EXPECT_EQ(MORVIK_libVoiceReverbCreate(nullptr), -1);
  EXPECT_EQ(MORVIK_libVoiceReverbFree(nullptr), -1);
  EXPECT_EQ(MORVIK_libVoiceReverbReset(nullptr, kRate, 1, kFrame, 1.0f), -1);
  EXPECT_EQ(MORVIK_libVoiceReverbParser(nullptr, kRate, 2, 0, 0, 0, 0, 0, 0, 0), -1);
  std::vector<float> in(kFrame, 0.25f), out(kFrame, 7.0f);
  EXPECT_EQ(MORVIK_libVoiceReverbProc(nullptr, in.data(), out.data(), kFrame), -1);
  Reverb r;
  EXPECT_EQ(MORVIK_libVoiceReverbProc(r.get(), nullptr, out.data(), kFrame), -1);
  // 7.0 marks an untouched buffer: the null input is refused before anything is written, unlike
  // the stereo refusal tested below.
  EXPECT_EQ(out[0], 7.0f);
}

TEST(VoiceReverb, PresetChoosesTheEngine) {
  // With the room reverb reset for two channels, the room-reverb path
  // refuses the frame (−1) while the echo-and-network path runs (0).
  struct Case {
    uint32_t preset;
    int32_t room;
  };
  // Presets 1, 4 and 5 take the echo-and-network path; 12 and 1000 lie beyond row 8 and still
  // choose the room reverb.
  const Case cases[] = {{0, 1}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 1}, {7, 1}, {8, 1}, {12, 1}, {1000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    Reverb r(2);
    EXPECT_EQ(r.Parse(c.preset), "");
    EXPECT_EQ(r.get()->useRoomReverb, c.room);
    std::vector<float> in(kFrame, 0.1f), out(kFrame);
    EXPECT_EQ(MORVIK_libVoiceReverbProc(r.get(), in.data(), out.data(), kFrame), c.room ? -1 : 0);
  }
}

TEST(VoiceReverb, HighPresetNumbersShareTheLastRow) {
  const auto x = SpeechThenSilence();
  Reverb a, b;
  a.Parse(8);
  b.Parse(12);
  const auto ya = a.Run(x);
  const auto yb = b.Run(x);
  EXPECT_EQ(std::memcmp(ya.data(), yb.data(), ya.size() * sizeof(float)), 0);
  // Two silent outputs would also match byte for byte, so the tail must carry energy.
  EXPECT_GT(Energy(ya, kRate / 2, ya.size()), 0.0);
}

TEST(VoiceReverb, UserPresetWithZeroValuesIsAPlainRoomReverb) {
  Reverb r;
  r.Parse(0);
  EXPECT_EQ(r.get()->useRoomReverb, 1);
  EXPECT_EQ(r.get()->exciter.mix, 0.0f);
  // The exciter's corners are 20 and 220 Hz (high-pass sections).
  const float corners[2] = {20.0f, 220.0f};
  for (int i = 0; i < 2; ++i) {
    ApeqFredivState ref;
    // The reference comes from a filter design call with the expected corner, so the coefficients
    // can be compared exactly.
    const ApeqFredivParams p{MORVIK_APEQ_FREDIV_HIGHPASS, corners[i], static_cast<float>(kRate), 200.0f, 200.0f};
    MORVIK_ApeqFredivSet(&ref, &p);
    EXPECT_EQ(r.get()->exciter.filter[i].b0, ref.b0);
    EXPECT_EQ(r.get()->exciter.filter[i].a1, ref.a1);
    EXPECT_EQ(r.get()->exciter.filter[i].a2, ref.a2);
  }
  // −300 dB echo feedback and network level: both silent.
  EXPECT_LT(r.get()->echoFeedbackGain, 1e-14f);
  EXPECT_LT(r.get()->fdnOutputGain, 1e-14f);
}

TEST(VoiceReverb, StereoRoomReverbIsRefusedAfterTheExciterWrote) {
  Reverb r(2);
  r.Parse(2);
  const auto x = SpeechThenSilence();
  // Copied before the frame runs, so the reference pass starts from the same filter state as the
  // handle's own exciter.
  VrebExcState exciter = r.get()->exciter;
  std::vector<float> expected(kFrame), out(kFrame, 7.0f);
  MORVIK_VrebExcFbProc(&exciter, x.data() + 4800, expected.data(), kFrame);
  EXPECT_EQ(MORVIK_libVoiceReverbProc(r.get(), x.data() + 4800, out.data(), kFrame), -1);
  EXPECT_EQ(std::memcmp(out.data(), expected.data(), sizeof(float) * kFrame), 0);
}

TEST(VoiceReverb, BothEnginesLeaveATailAfterTheVoice) {
  const auto x = SpeechThenSilence();
  for (uint32_t preset : {1u, 2u, 4u, 5u}) {
    SCOPED_TRACE(preset);
    Reverb r;
    r.Parse(preset);
    const auto y = r.Run(x);
    ASSERT_TRUE(AllFinite(y));
    // The dry voice is still there, undelayed.
    EXPECT_GT(Correlation(x, y, kRate / 2), 0.5);
    const double voice = Energy(y, 0, kRate / 2);
    // The window covers 10 to 100 ms after the voice ends, samples 24480 to 28800. It must hold
    // more than a hundred-thousandth (−50 dB) of the voice's energy, yet less than the voice
    // itself.
    const double tail = Energy(y, kRate / 2 + kRate / 100, kRate / 2 + kRate / 10);
    EXPECT_GT(tail, voice * 1e-5);
    EXPECT_LT(tail, voice);
  }
}

TEST(VoiceReverb, ParserKeepsTheRoomReverbTail) {
  const auto x = SpeechThenSilence();
  Reverb r;
  r.Parse(2);
  const std::vector<float> voice(x.begin(), x.begin() + kRate / 2);
  r.Run(voice);
  r.Parse(3);  // a new preset between frames
  const std::vector<float> silence(kRate, 0.0f);
  const auto y = r.Run(silence);
  // The input is silent, so this energy can only come from state kept across the parse; the fresh
  // reverb below is the control.
  EXPECT_GT(Energy(y, 0, y.size()), 1e-6);

  // A reverb that never heard the voice stays silent.
  Reverb fresh;
  fresh.Parse(3);
  const auto z = fresh.Run(silence);
  EXPECT_EQ(Energy(z, 0, z.size()), 0.0);
}

TEST(VoiceReverb, FailedReopenLeavesAHandleThatRefusesToRun) {
  Reverb r;
  // Preset 1 takes the echo-and-network path, yet processing still fails below once the room
  // reverb is gone.
  r.Parse(1);
  // Three channels cannot be opened: the room reverb is gone.
  EXPECT_EQ(MORVIK_libVoiceReverbReset(r.get(), kRate, 3, kFrame, 1.0f), -1);
  EXPECT_EQ(r.get()->roomReverb, nullptr);
  std::vector<float> in(kFrame, 0.1f), out(kFrame, 7.0f);
  EXPECT_EQ(MORVIK_libVoiceReverbProc(r.get(), in.data(), out.data(), kFrame), -1);
  EXPECT_NE(out[0], 7.0f);  // the exciter ran
  EXPECT_EQ(MORVIK_libVoiceReverbReset(r.get(), kRate, 1, kFrame, 1.0f), -1);
  // Free refuses it too; the fixture releases the block itself.
}

}  // namespace
