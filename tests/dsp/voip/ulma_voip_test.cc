// The VoIP engine's frame plan, DC high-pass, voice decision, gain-control
// paths, command table and input checks.
#include "dsp/voip/ulma_voip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/aec/aec_front_fixture.h"
#include "dsp/neural/vrqe_writer.h"
#include "dsp/voip/ulma_voip_internal.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace {

using kivo::test::AecLogCapture;
using kivo::test::Pcm;
using kivo::test::VoipEngine;

Pcm Concat(std::initializer_list<Pcm> parts) {
  Pcm out;
  for (const Pcm& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

double Mean(const Pcm& x, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += x[i];
  return s / static_cast<double>(to - from);
}

TEST(VoipEngineTest, VersionAndOpenLog) {
  EXPECT_STREQ(MORVIK_ulma_get_version(), "3.0.0.0.@AudioDSP@local");
  AecLogCapture log;
  VoipEngine v(16000);
  ASSERT_NE(v.e, nullptr);
  EXPECT_EQ(log.Count("version: 3.0.0.0.@AudioDSP@local commit: local branch: local"), 1);
  EXPECT_EQ(log.Count("This is a linux platform"), 1);
  EXPECT_EQ(v.Get(151), 1);
  // The switches the engine opens with: AEC and NS on, AGC, VAD, mic-off off.
  EXPECT_EQ(v.Get(201), 1);
  EXPECT_EQ(v.Get(203), 1);
  EXPECT_EQ(v.Get(202), 0);
  EXPECT_EQ(v.Get(204), 0);
  EXPECT_EQ(MORVIK_ulma_voip_open(4000, 1), nullptr);
  EXPECT_EQ(log.Count("error_ulma_voip_open"), 1);
}

// Which rate the pipeline runs at: 48 kHz and 22050 Hz go through 32 kHz (a
// 20 kHz tone does not survive it, a 1 kHz tone comes back clean), 16 kHz
// stays at its own rate.
TEST(VoipEngineTest, FramePlanByInputRate) {
  struct Case {
    int rate, processing, resampling;
  } cases[] = {{8000, 8000, 0}, {16000, 16000, 0}, {32000, 32000, 0}, {22050, 32000, 1}, {44100, 32000, 1},
               {48000, 32000, 1}};
  for (const Case& c : cases) {
    VoipEngine v(c.rate);
    ASSERT_NE(v.e, nullptr) << c.rate;
    EXPECT_EQ(v.e->processRate, c.processing) << c.rate;
    EXPECT_EQ(v.e->resampling, c.resampling) << c.rate;
    v.AllOff();
    const Pcm tone = kivo::test::MakeTone(c.rate, 1000.0, 1.0, -12.0);
    const Pcm out = v.Run(tone);
    const size_t skip = c.rate / 5;
    EXPECT_NEAR(kivo::test::DominantFrequency(out.data() + skip, out.size() - skip, c.rate), 1000.0, 2.0) << c.rate;
    EXPECT_LT(kivo::test::ThdNDb(out.data() + skip, out.size() - skip, c.rate, 1000.0), -40.0) << c.rate;
  }
  VoipEngine v(48000);
  v.AllOff();
  const Pcm high = kivo::test::MakeTone(48000, 20000.0, 1.0, -12.0);
  const Pcm out = v.Run(high);
  EXPECT_LT(kivo::test::RmsDbfs(out.data() + 9600, out.size() - 9600), kivo::test::RmsDbfs(high) - 30.0);
}

// With every switch off the DC high-pass is skipped; any switch turns it on.
TEST(VoipEngineTest, DcRemovalFollowsTheSwitches) {
  Pcm in = kivo::test::MakeTone(16000, 440.0, 2.0, -20.0);
  for (int16_t& s : in) s = static_cast<int16_t>(s + 2000);
  {
    VoipEngine v(16000);
    v.AllOff();
    const Pcm out = v.Run(in);
    EXPECT_NEAR(Mean(out, 16000, 32000), 2000.0, 20.0);
  }
  {
    VoipEngine v(16000);
    v.AllOff();
    v.Set(18, 1);  // the VAD alone
    const Pcm out = v.Run(in);
    EXPECT_NEAR(Mean(out, 16000, 32000), 0.0, 20.0);
  }
}

// The high-pass itself: DC and rumble go, speech frequencies stay, and a
// full-scale step saturates instead of wrapping.
TEST(VoipEngineTest, DcHighPassResponse) {
  for (int rate : {8000, 16000, 32000}) {
    VoipEngine v(rate);
    ASSERT_NE(v.e, nullptr);
    MORVIK_ulma_voip_dc_remove_init(v.e, 1);
    const double expected_a = rate == 8000 ? 0.9 : rate == 16000 ? 0.982 : 0.992;
    EXPECT_NEAR(v.e->dcA, expected_a, 1e-6);
    EXPECT_NEAR(v.e->dcB, expected_a * expected_a + 0.7 * (1 - expected_a) * (1 - expected_a), 1e-6);
    for (double hz : {20.0, 1000.0}) {
      Pcm x = kivo::test::MakeTone(rate, hz, 2.0, -10.0);
      for (int16_t& s : x) s = static_cast<int16_t>(s / 2 + 3000);
      const double in_db = kivo::test::RmsDbfs(kivo::test::MakeTone(rate, hz, 1.0, -16.0206));
      MORVIK_ulma_voip_dc_remove_run(v.e, x.data(), static_cast<int32_t>(x.size()));
      const size_t half = x.size() / 2;
      EXPECT_NEAR(Mean(x, half, x.size()), 0.0, 5.0) << rate << " " << hz;
      const double out_db = kivo::test::RmsDbfs(x.data() + half, half);
      if (hz == 1000.0) {
        EXPECT_NEAR(out_db, in_db, 0.5) << rate;
      } else if (rate == 8000) {
        EXPECT_LT(out_db, in_db - 2.0);
      }
    }
    MORVIK_ulma_voip_dc_remove_init(v.e, 1);
    Pcm step(400, 0);
    for (size_t i = 200; i < step.size(); ++i) step[i] = (i % 2) ? 32767 : -32768;
    MORVIK_ulma_voip_dc_remove_run(v.e, step.data(), static_cast<int32_t>(step.size()));
    for (size_t i = 201; i < step.size(); ++i) {
      EXPECT_EQ(step[i] > 0, i % 2 == 1) << rate << " sample " << i;  // saturated, not wrapped
    }
  }
}

// The voice decision: the first voiced block after silence fades in over
// 10 ms; later blocks do not; the flag stays up for the hangover length.
TEST(VoipEngineTest, VoiceOnsetFadeAndHangover) {
  const Pcm silence(16000 * 2, 0);
  const Pcm tone = kivo::test::MakeTone(16000, 500.0, 1.0, -10.0);
  const Pcm in = Concat({silence, tone, silence});
  auto run = [&](int hang, std::vector<int>* flags) {
    VoipEngine v(16000);
    v.AllOff();
    v.Set(18, 1);
    v.Set(3, hang);
    return v.Run(in, {}, flags);
  };
  std::vector<int> flags;
  const Pcm out = run(50, &flags);
  const size_t tone_block = silence.size() / 320;
  ASSERT_EQ(flags[tone_block - 1], 0) << "silence ends the voice flag";
  size_t onset = tone_block;
  while (onset < flags.size() && flags[onset] != 1) ++onset;
  ASSERT_LT(onset, tone_block + 10) << "the tone is judged voiced";
  const int16_t* b = out.data() + onset * 320;
  EXPECT_EQ(b[0], 0);
  // First 2.5 ms well below the same span 7.5 ms later; full level at 10 ms on.
  EXPECT_LT(kivo::test::RmsDbfs(b, 40), kivo::test::RmsDbfs(b + 120, 40) - 10.0);
  EXPECT_NEAR(kivo::test::RmsDbfs(b + 160, 160), kivo::test::RmsDbfs(in.data() + onset * 320 + 160, 160), 0.5);
  const int16_t* later = out.data() + (onset + 5) * 320;
  EXPECT_NEAR(kivo::test::RmsDbfs(later, 40), kivo::test::RmsDbfs(later + 120, 40), 1.0);

  // Hangover: a shorter length drops the flag exactly that many blocks sooner.
  auto drop = [&](const std::vector<int>& f) {
    for (size_t i = tone_block + 50; i < f.size(); ++i)
      if (f[i] == 0) return static_cast<int>(i);
    return -1;
  };
  std::vector<int> short_flags;
  run(10, &short_flags);
  const int long_drop = drop(flags), short_drop = drop(short_flags);
  ASSERT_GT(long_drop, 0);
  ASSERT_GT(short_drop, 0);
  EXPECT_EQ(long_drop - short_drop, 40);
  EXPECT_GE(long_drop - static_cast<int>(tone_block + 50), 50);
}

// The mic-off switch with AGC mode 0 runs the AGC on a copy: a quiet talker
// keeps its level, while AGC mode 1 lifts it.
TEST(VoipEngineTest, MicOffWithoutAgcKeepsTheLevel) {
  Pcm speech = kivo::test::LoadSpeech(16000);
  for (int16_t& s : speech) s = static_cast<int16_t>(s / 10);
  const Pcm in = Concat({speech, speech});
  const size_t tail = speech.size();
  VoipEngine copy_only(16000);
  copy_only.AllOff();
  copy_only.Set(32, 1);  // no model path: the switch is stored, the stage is skipped
  EXPECT_EQ(copy_only.Get(324), 0);
  const Pcm kept = copy_only.Run(in);
  VoipEngine lifted(16000);
  lifted.AllOff();
  lifted.Set(17, 1);
  lifted.SetF(44, 9.0f);
  lifted.SetF(43, 4.0f);
  const Pcm gained = lifted.Run(in);
  const double in_db = kivo::test::RmsDbfs(in.data() + tail, tail);
  EXPECT_NEAR(kivo::test::RmsDbfs(kept.data() + tail, tail), in_db, 0.5);
  EXPECT_GT(kivo::test::RmsDbfs(gained.data() + tail, tail), in_db + 3.0);
}

TEST(VoipEngineTest, SpeechReportsWaitForFiveHundredBlocks) {
  VoipEngine v(16000);
  v.AllOff();
  v.Set(17, 1);
  const Pcm speech = kivo::test::LoadSpeech(16000);
  Pcm in;
  while (in.size() < 16000u * 40) in.insert(in.end(), speech.begin(), speech.end());
  for (size_t p = 0; p + 320 <= in.size(); p += 320) {
    MORVIK_ulma_voip_process_capture(v.e, in.data() + p, 320);
    if (p / 320 < 500) {
      ASSERT_EQ(v.Get(300), 0) << p / 320;
      ASSERT_EQ(v.Get(301), 0) << p / 320;
    }
  }
  EXPECT_NE(v.Get(300), 0);
  EXPECT_NE(v.Get(301), 0);
}

// Counts other than the 20 ms block of the input rate would overrun the
// working buffers: refused, block unchanged.
TEST(VoipEngineTest, WrongBlockSizesAreRefused) {
  for (int rate : {16000, 48000}) {
    VoipEngine v(rate);
    v.Defaults100();
    Pcm big = kivo::test::MakeTone(rate, 700.0, 1.0, -6.0);
    const Pcm before = big;
    for (int count : {0, -1, v.block() - 1, v.block() + 1, 2 * v.block(), 30000}) {
      EXPECT_EQ(MORVIK_ulma_voip_process_capture(v.e, big.data(), static_cast<int16_t>(count)), -1) << count;
      MORVIK_ulma_voip_process_render(v.e, big.data(), static_cast<int16_t>(count));
    }
    EXPECT_EQ(big, before);
    EXPECT_EQ(MORVIK_ulma_voip_process_capture(v.e, nullptr, static_cast<int16_t>(v.block())), -1);
    EXPECT_GE(MORVIK_ulma_voip_process_capture(v.e, big.data(), static_cast<int16_t>(v.block())), 0);
  }
  int16_t x[320] = {};
  EXPECT_EQ(MORVIK_ulma_voip_process_capture(nullptr, x, 320), -1);
  MORVIK_ulma_voip_process_render(nullptr, x, 320);
  MORVIK_ulma_voip_aec_reset(nullptr);
  MORVIK_ulma_voip_agc_reset(nullptr);
  MORVIK_ulma_voip_close(nullptr);
}

class VoipCommandTest : public ::testing::Test {
 protected:
  std::string Write(const vrqe::Model& model) {
    const std::string path = dir_.path() + "/m" + std::to_string(count_++) + ".vrqe";
    EXPECT_TRUE(vrqe::WriteFile(path, vrqe::Serialize(model)));
    return path;
  }
  kivo::test::TempDir dir_;
  int count_ = 0;
  AecLogCapture log_;
  VoipEngine v_{16000};
};

TEST_F(VoipCommandTest, IdsWithoutACase) {
  for (int id : {0, -1, 41, 71, 100, 150, 153, 164, 200, 210, 221, 234, 299, 326, 328, 1000}) {
    int32_t value = 1;
    EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, id, &value), -1) << id;
    EXPECT_EQ(log_.Count("Not find identification: " + std::to_string(id) + "\n"), 1) << id;
  }
  int32_t value = 1;
  const int before = log_.Count("");
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(nullptr, 15, &value), -1);
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, 15, nullptr), -1);
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, 41, nullptr), -1);
  EXPECT_EQ(log_.Count(""), before) << "a null engine or argument logs nothing";
}

TEST_F(VoipCommandTest, SwitchesAndTheirLogs) {
  struct Case {
    int id, value, query, expected;
    const char* line;  // nullptr: no line expected
  } cases[] = {
      {15, 0, 201, 0, "aec:0"}, {15, 2, 201, 0, nullptr},   {16, 0, 203, 0, "ns:0"},
      {17, 3, 202, 3, "agc:1"}, {17, 4, 202, 3, nullptr},   {18, 2, 204, 0, "vad:1"},
      {18, 1, 204, 1, "vad:1"}, {20, 4, 213, 0, "ns scene_mode = 4"}, {20, 2, 213, 2, "ns scene_mode = 2"},
      {22, 11, 205, 0, nullptr}, {13, 1, 206, 0, "hardcode close nw:0"},
  };
  for (const Case& c : cases) {
    const int before = c.line ? log_.Count(c.line) : 0;
    EXPECT_EQ(v_.Set(c.id, c.value), 0) << c.id;
    EXPECT_EQ(v_.Get(c.query), c.expected) << c.id << "=" << c.value;
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), before + 1) << c.line;
    }
  }
  EXPECT_EQ(v_.Set(21, -5), 0);
  EXPECT_EQ(log_.Count("ns policy = -5"), 1);
  EXPECT_EQ(v_.Set(28, 7), 0);
  EXPECT_EQ(log_.Count("aec-ns handle id=7"), 1);
}

TEST_F(VoipCommandTest, LeakEchoModeOutOfRangeSendsNothing) {
  EXPECT_EQ(v_.Set(5, 3), 0);
  EXPECT_EQ(v_.e->leakEchoMode, 0);
  EXPECT_EQ(log_.Count("SET_LSTM_LEAKECHO_MODE"), 0);
  EXPECT_EQ(log_.Count("ULMA_Ns_Set_LeakEcho_Mode"), 0) << "the suppressor is not asked";
  // In range, the suppressor is asked; without its model files it refuses,
  // and the echo canceller hears nothing either.
  EXPECT_EQ(v_.Set(5, 1), 0);
  EXPECT_EQ(log_.Count("ULMA_Ns_Set_LeakEcho_Mode error-model"), 1);
  EXPECT_EQ(log_.Count("SET_LSTM_LEAKECHO_MODE"), 0);
  EXPECT_EQ(v_.e->leakEchoMode, 0);
}

TEST_F(VoipCommandTest, Queries) {
  uint8_t hist[8];
  std::memset(hist, 0xAB, sizeof(hist));
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, 162, hist), 0);
  for (uint8_t b : hist) EXPECT_EQ(b, 0);
  for (auto [level, expected] : {std::pair{-2.5f, -3}, {2.5f, 3}, {-2.4f, -2}, {0.0f, 0}}) {
    v_.e->captureLevel = level;
    EXPECT_EQ(v_.Get(211), expected) << level;
  }
  float four[4] = {1.5f, 2.5f, -3.0f, 4.0f};
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, 25, four), 0);
  float back[4] = {};
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, 305, back), 0);
  EXPECT_EQ(0, std::memcmp(four, back, sizeof(four)));
  EXPECT_EQ(v_.Get(219), 0);
  EXPECT_EQ(v_.Get(302), 0);
  // Commands passed to the AGC reach it.
  EXPECT_EQ(v_.SetF(44, 9.0f), 0);
  float max_gain = 0.0f;
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, 215, &max_gain), 0);
  EXPECT_FLOAT_EQ(max_gain, 9.0f);
}

// The mic-off model opens on the switch's rising edge only; the path is the
// engine's own copy, so the caller's string may be gone by then.
TEST_F(VoipCommandTest, MicOffModelOpensOnceFromAnOwnedPath) {
  {
    std::string path = Write(vrqe::PassThrough(24));
    EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, 51, path.data()), 0);
    EXPECT_EQ(log_.Count("liteGRU_micoff_file = " + path), 1);
    std::fill(path.begin(), path.end(), 'x');
  }
  EXPECT_EQ(v_.Set(32, 1), 0);
  EXPECT_EQ(v_.Set(32, 1), 0);
  EXPECT_EQ(log_.Count("ulma_micoff_grulite16k open"), 1);
  EXPECT_EQ(v_.Get(324), 1);
  EXPECT_EQ(log_.Count("spk enable Y"), 2);
  // The stage runs: speech passes through the pass-through model.
  const Pcm speech = kivo::test::LoadSpeech(16000);
  v_.AllOff();
  const Pcm out = v_.Run(speech);
  EXPECT_GT(kivo::test::CorrelationAtBestLag(speech.data(), speech.size(), out.data(), out.size(), 800), 0.9);
  EXPECT_EQ(v_.Set(32, 0), 0);
  EXPECT_EQ(v_.Get(324), 0);
  EXPECT_EQ(log_.Count("spk enable N"), 1);
  EXPECT_EQ(v_.Set(32, 5), 0);  // above 1: changes nothing
  EXPECT_EQ(v_.Get(324), 0);
}

TEST_F(VoipCommandTest, HowlingOpensOnlyFromAStoredZero) {
  const std::string path = Write(vrqe::Dense(44, 24, 0.0f, 1.0f, "actn_none"));
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, 68, const_cast<char*>(path.c_str())), 0);
  EXPECT_EQ(v_.Set(69, 2), 0);
  EXPECT_EQ(v_.Get(327), 0);
  EXPECT_EQ(v_.Set(69, 1), 0);  // stored 2 is not 0: no open
  EXPECT_EQ(v_.Get(327), 0);
  EXPECT_EQ(v_.Set(69, 0), 0);
  EXPECT_EQ(v_.Set(69, 1), 0);
  EXPECT_EQ(v_.Get(327), 1);
  EXPECT_EQ(log_.Count("ulma_howling_grulite16k open"), 1);
  // A path that names no file leaves the stage closed.
  VoipEngine other(16000);
  char missing[] = "/nonexistent/howling.vrqe";
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(other.e, 68, missing), 0);
  EXPECT_EQ(other.Set(69, 1), 0);
  EXPECT_EQ(other.Get(327), 0);
}

// The dither in front of the howling stage: a silent block picks up a few
// units (at most 31 before the stage).
TEST_F(VoipCommandTest, HowlingDitherStaysSmall) {
  const std::string path = Write(vrqe::Dense(44, 24, 0.0f, 1.0f, "actn_none"));
  EXPECT_EQ(MORVIK_ulma_voip_ctrl(v_.e, 68, const_cast<char*>(path.c_str())), 0);
  v_.AllOff();
  v_.Set(69, 1);
  ASSERT_EQ(v_.Get(327), 1);
  const Pcm silent(16000, 0);
  const Pcm out = v_.Run(silent);
  EXPECT_LE(kivo::test::PeakAbs(out.data(), out.size()), 40);
  EXPECT_GT(kivo::test::PeakAbs(out.data(), out.size()), 0);
}

}  // namespace
