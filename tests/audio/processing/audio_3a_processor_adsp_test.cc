// The default 3A processor over the real VoIP engine: which blocks it takes,
// the engine commands behind each level, the model folder, the overload
// cap, the capture/render pacing and the state print. The engine's state is
// read back from its record; its own log lines show which commands reached
// the suppressor.
#include "audio/processing/audio_3a_processor_adsp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <tuple>
#include <string>
#include <vector>

#include "base/time/zvc_clock.h"
#include "dsp/base/adsp_log.h"
#include "dsp/ns/ns_inst.h"
#include "dsp/voip/ulma_voip_internal.h"
#include "recording_3a.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#if KIVO_COUNT_ALLOCATIONS
#include "support/alloc_counter.h"
#endif

namespace zvmorvik::audio {
namespace {

using kivo::test::LogCapture;
using kivo::test::Pcm;
using kivo::test::DspLines;
using kivo::test::SteppingClock;

class Audio3aProcessorAdspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    Audio3aProcessorAdsp::ResetModelsFilesForTesting();
  }
  void TearDown() override {
    SetClockSourceForTesting(nullptr);
    Audio3aProcessorAdsp::ResetModelsFilesForTesting();
  }
  // One 20 ms captured block of a tone at `rate` (config given first).
  void Capture(Audio3aConfig config, int rate = 16000, int blocks = 1) {
    for (int i = 0; i < blocks; ++i) {
      Pcm block = kivo::test::MakeTone(rate, 440.0, 0.02, -20.0);
      p_.SetConfig(config);
      p_.ProcessCapturedData(block.data(), static_cast<int32_t>(block.size() * 2), rate, 1);
    }
  }
  void Play(int rate, int channels, int ms) {
    Pcm block = kivo::test::MakeTone(rate, 440.0, ms / 1000.0, -20.0, channels);
    p_.ProcessPlayedData(block.data(), static_cast<int32_t>(block.size() * 2), rate, channels);
  }
  MORVIK_ulma_voip* e() { return p_.engine(); }
  float NsLevel() { return static_cast<ULMA_NsInst*>(e()->ns)->level; }

  SteppingClock clock_;
  LogCapture log_;
  DspLines dsp_;
  Audio3aProcessorAdsp p_;
  kivo::test::TempDir dir_;
};

const Audio3aConfig k100{100, 100, 100, nullptr};

TEST_F(Audio3aProcessorAdspTest, BlocksItDoesNotTakeStayUnchanged) {
  struct Case {
    int rate, channels, ms;
    Audio3aConfig config;
  } cases[] = {{16000, 2, 20, k100}, {16000, 1, 10, k100}, {22050, 1, 20, k100}, {16000, 1, 20, {0, 0, 0, nullptr}}};
  for (const Case& c : cases) {
    Audio3aProcessorAdsp p;
    Pcm block = kivo::test::MakeTone(c.rate, 440.0, c.ms / 1000.0, -6.0, c.channels);
    const Pcm before = block;
    p.SetConfig(c.config);
    p.ProcessCapturedData(block.data(), static_cast<int32_t>(block.size() * 2), c.rate, c.channels);
    EXPECT_EQ(block, before) << c.rate << " " << c.channels << " " << c.ms;
    EXPECT_EQ(p.engine(), nullptr);
  }
  Audio3aProcessorAdsp p;
  p.SetConfig(k100);
  p.ProcessCapturedData(nullptr, 640, 16000, 1);
  EXPECT_EQ(p.engine(), nullptr);
}

TEST_F(Audio3aProcessorAdspTest, OpensAtTheCapturedRateAndReopensOnChange) {
  Capture(k100, 16000);
  ASSERT_NE(e(), nullptr);
  EXPECT_EQ(e()->inputRate, 16000);
  EXPECT_EQ(log_.CountContaining("AudioEngine:Device init adsp with version 3.0.0.0.@AudioDSP@local"), 1);
  // Levels given before the engine opened are applied when it opens.
  EXPECT_EQ(e()->aecOn, 1);
  EXPECT_EQ(e()->nsOn, 1);
  EXPECT_EQ(e()->agcMode, 1);
  Capture(k100, 48000);
  ASSERT_NE(e(), nullptr);
  EXPECT_EQ(e()->inputRate, 48000);
  EXPECT_EQ(e()->processRate, 32000);
  EXPECT_EQ(log_.CountContaining("init adsp with version"), 2);
}

TEST_F(Audio3aProcessorAdspTest, AecLevels) {
  Capture({60, 0, 0, nullptr});
  EXPECT_EQ(e()->aec->ctx.runMode, 3);
  EXPECT_TRUE(log_.Contains("AudioEngine:Device enable adsp AEC to level 60"));
  Capture({30, 0, 0, nullptr});
  EXPECT_EQ(e()->aec->ctx.runMode, 4);
  Capture({100, 0, 0, nullptr}, 16000, 8);
  EXPECT_EQ(e()->aec->ctx.runMode, 1);
  Play(16000, 1, 100);
  Capture({100, 0, 0, nullptr});
  EXPECT_GT(p_.captured_ms(), 0);
  EXPECT_GT(p_.played_ms(), 0);
  // AEC 0: command 15 with 0, no AEC mode, counts cleared.
  Capture({0, 100, 0, nullptr});
  EXPECT_EQ(e()->aecOn, 0);
  EXPECT_EQ(e()->aec->ctx.runMode, 1);
  EXPECT_EQ(p_.captured_ms(), 0);
  EXPECT_EQ(p_.captured_ms_after_warmup(), 0);
  EXPECT_EQ(p_.played_ms(), 0);
  EXPECT_TRUE(log_.Contains("AudioEngine:Device disable adsp AEC"));
}

TEST_F(Audio3aProcessorAdspTest, AiLevelsWaitForTheModelFolder) {
  Capture({120, 120, 0, nullptr});
  EXPECT_EQ(p_.aec_level(), 120);
  EXPECT_TRUE(log_.Contains("enable adsp AEC to level 100"));
  EXPECT_TRUE(log_.Contains("enable adsp ANS to level 100"));
  EXPECT_EQ(dsp_.Count("ULMA_Ns_Set_LeakEcho_Mode"), 0) << "no leak-echo command before the folder";
  EXPECT_EQ(e()->rnnMode, 0);
  const std::string dir = dir_.path() + "/";
  Audio3aProcessorAdsp::SetModelsFiles(dir, {"a.bin", "b.bin"});
  EXPECT_TRUE(log_.Contains("recv model files , base dir[" + dir + "], file name[ a.bin b.bin]"));
  Capture({120, 120, 0, nullptr});
  EXPECT_TRUE(p_.model_files_applied());
  // Command 5 with 1 reached the suppressor, which now knows the three paths.
  EXPECT_EQ(dsp_.Count("ULMA_Ns_Set_LeakEcho_Mode: model: " + dir + "chimera_20ms_leakecho.json.en, " + dir +
                       "chimera_20ms_leakecho_int8.bin, " + dir + "chimera_20ms_leakecho_table.json"),
            1);
  EXPECT_EQ(e()->rnnMode, 6);
  EXPECT_FLOAT_EQ(e()->rnnLevel, -70.0f);
  EXPECT_TRUE(log_.Contains("enable adsp AEC to level 120"));
  EXPECT_TRUE(log_.Contains("enable adsp ANS to level 120"));
  // Back to ANS 100: neural suppression off.
  Capture({120, 100, 0, nullptr});
  EXPECT_EQ(e()->rnnMode, 0);
}

TEST_F(Audio3aProcessorAdspTest, AnsLevels) {
  Capture({0, 60, 0, nullptr});
  EXPECT_EQ(e()->nsPolicy, 1);
  EXPECT_EQ(e()->nsSceneMode, 2);
  // ANS 120 without models sends no level command: a marker level stays.
  float marker = -20.0f;
  MORVIK_ulma_voip_ctrl(e(), 70, &marker);
  Capture({0, 120, 0, nullptr});
  EXPECT_EQ(e()->nsPolicy, 3);
  EXPECT_EQ(e()->nsSceneMode, 0);
  EXPECT_FLOAT_EQ(NsLevel(), -20.0f);
  Capture({0, 100, 0, nullptr});
  EXPECT_FLOAT_EQ(NsLevel(), -70.0f);
  // Scene modes 4 and 3 are logged and refused by the engine.
  for (auto [level, policy, scene] : {std::tuple{20, -2, 4}, std::tuple{40, -1, 3}}) {
    Capture({0, level, 0, nullptr});
    EXPECT_EQ(e()->nsPolicy, policy);
    EXPECT_EQ(e()->nsSceneMode, 0);
    EXPECT_EQ(dsp_.Count("ns scene_mode = " + std::to_string(scene)), 1);
  }
  Capture({0, 0, 100, nullptr});
  EXPECT_EQ(e()->nsOn, 0);
  EXPECT_TRUE(log_.Contains("AudioEngine:Device disable adsp ANS"));
}

TEST_F(Audio3aProcessorAdspTest, AgcLevel) {
  Capture({0, 0, 100, nullptr});
  EXPECT_EQ(e()->agcMode, 1);
  float init = 0, max = 0;
  MORVIK_ulma_voip_ctrl(e(), 214, &init);
  MORVIK_ulma_voip_ctrl(e(), 215, &max);
  EXPECT_FLOAT_EQ(init, 4.0f);
  EXPECT_FLOAT_EQ(max, 9.0f);
  EXPECT_TRUE(log_.Contains("AudioEngine:Device enable adsp AGC to level 100"));
}

TEST_F(Audio3aProcessorAdspTest, TenSlowBlocksCapTheLevels) {
  Audio3aProcessorAdsp::SetModelsFiles(dir_.path() + "/", {});
  const Audio3aConfig ai{120, 120, 100, nullptr};
  Capture(ai);
  ASSERT_TRUE(p_.model_files_applied());
  // Nine slow blocks, a fast one, nine slow: no overload.
  clock_.step_ms = 35;
  Capture(ai, 16000, 9);
  clock_.step_ms = 0;
  Capture(ai);
  clock_.step_ms = 35;
  Capture(ai, 16000, 9);
  EXPECT_FALSE(p_.overloaded());
  EXPECT_EQ(log_.CountContaining("adsp process is overlaod!"), 0);
  Capture(ai);  // the tenth in a row
  EXPECT_TRUE(p_.overloaded());
  EXPECT_EQ(log_.CountContaining("AudioEngine:Device adsp process is overlaod!"), 1);
  EXPECT_EQ(p_.aec_level(), 100);
  EXPECT_EQ(p_.ans_level(), 100);
  EXPECT_EQ(e()->rnnMode, 0);
  Capture(ai, 16000, 12);
  EXPECT_EQ(log_.CountContaining("adsp process is overlaod!"), 1);
  clock_.step_ms = 0;
  Capture(ai, 16000, 3);
  EXPECT_EQ(p_.aec_level(), 100) << "the cap lasts for the object's life";
  EXPECT_EQ(p_.ans_level(), 100);
}

TEST_F(Audio3aProcessorAdspTest, RenderPacing) {
  p_.SetConfig(k100);
  Play(16000, 1, 100);
  EXPECT_EQ(p_.played_ms(), 0) << "nothing before the first captured block";
  Capture(k100);  // the first block starts both counts
  EXPECT_EQ(p_.captured_ms(), 20);
  EXPECT_EQ(p_.captured_ms_after_warmup(), 20);
  EXPECT_EQ(p_.played_ms(), 40) << "the newest 40 ms waited for the first captured block";
  Play(16000, 1, 500);
  EXPECT_EQ(p_.played_ms(), 60) << "at most 40 ms ahead of capture";
  // Capture goes on without playout: at 100 ms of difference the processor
  // logs and resets.
  Capture(k100, 16000, 6);
  EXPECT_EQ(log_.CountContaining("adsp is reset!"), 0);
  Capture(k100);
  EXPECT_EQ(log_.CountContaining("AudioEngine:Device AEC processed datas info[capture:160 ms, play:60 ms, diff:100 ms]"),
            1);
  EXPECT_EQ(log_.CountContaining("AudioEngine:Device adsp is reset!"), 1);
  EXPECT_EQ(p_.captured_ms(), 0);
  EXPECT_EQ(p_.played_ms(), 0);
  // With no playout at all there is nothing to keep in step: no more resets.
  Capture(k100, 16000, 50);
  EXPECT_EQ(log_.CountContaining("adsp is reset!"), 1);
  // Playout that comes back late resets the canceller before its first
  // frame, which is kept for the restarted canceller (its echo is still to
  // come): the counts start in step from it.
  Play(16000, 1, 20);
  EXPECT_EQ(log_.CountContaining("adsp is reset!"), 2);
  EXPECT_EQ(log_.CountContaining("AudioEngine:Device AEC processed datas info[capture:1000 ms, play:0 ms, diff:1000 ms]"),
            1);
  Capture(k100);
  EXPECT_EQ(p_.played_ms(), 20);
  EXPECT_EQ(p_.captured_ms_after_warmup(), 20);
  Capture(k100);
  Play(16000, 1, 20);
  EXPECT_EQ(log_.CountContaining("adsp is reset!"), 2);
  EXPECT_EQ(p_.played_ms(), 40);
  EXPECT_EQ(p_.captured_ms_after_warmup(), 40);
}

// A 48 kHz stereo playout reaches the echo canceller as a clean mono tone at
// the processing rate: one resampler keeps its state across blocks.
TEST_F(Audio3aProcessorAdspTest, StereoPlayoutReachesTheEngineMono) {
  Capture(k100);
  const Pcm tone = kivo::test::MakeTone(48000, 1000.0, 1.0, -12.0, 2);
  for (size_t p = 0; p + 960 <= tone.size(); p += 960) {  // 10 ms stereo blocks
    p_.ProcessPlayedData(tone.data() + p, 960 * 2, 48000, 2);
    if ((p / 960) % 2 == 1) Capture(k100, 16000, 1);
  }
  EXPECT_EQ(log_.CountContaining("adsp is reset!"), 0);
  EXPECT_NEAR(e()->renderLevel, -12.0, 2.0);
  const int16_t* far = e()->aec->farFrame;  // the latest 20 ms at 16 kHz
  EXPECT_NEAR(kivo::test::DominantFrequency(far, 320, 16000), 1000.0, 20.0);
  EXPECT_LT(kivo::test::ThdNDb(far, 320, 16000, 1000.0), -35.0);
}

TEST_F(Audio3aProcessorAdspTest, StatePrintEveryThirtySeconds) {
  Capture(k100);
  EXPECT_EQ(log_.CountContaining("AudioEngine:Device in adsp, real state : ec 1, 0; ns 1, -9; agc 1"), 1);
  clock_.AdvanceMs(29990);
  Capture(k100);
  EXPECT_EQ(log_.CountContaining("in adsp, real state"), 1);
  clock_.AdvanceMs(20);
  Capture(k100);
  EXPECT_EQ(log_.CountContaining("in adsp, real state"), 2);
}

#if KIVO_COUNT_ALLOCATIONS
TEST_F(Audio3aProcessorAdspTest, NoAllocationPerBlock) {
  // The test's own line collector would allocate for the library's lines.
  MORVIK_ulma_set_log_callback(nullptr);
  const Pcm tone = kivo::test::MakeTone(48000, 700.0, 4.0, -12.0, 2);
  Pcm mic = kivo::test::MakeTone(48000, 300.0, 4.0, -20.0);
  auto step = [&](size_t i) {
    p_.SetConfig(k100);
    p_.ProcessPlayedData(tone.data() + i * 1920, 1920 * 2, 48000, 2);
    p_.ProcessCapturedData(mic.data() + i * 960, 960 * 2, 48000, 1);
  };
  // Warm-up makes the engine, the played-data ring (and its wrap-around
  // buffer) and the render frame.
  for (size_t i = 0; i < 60; ++i) step(i);
  kivo_bench::SetCountingThisThread(true);
  const int64_t before = kivo_bench::g_allocations.load();
  for (size_t i = 60; i < 200; ++i) step(i);
  const int64_t allocations = kivo_bench::g_allocations.load() - before;
  kivo_bench::SetCountingThisThread(false);
  EXPECT_EQ(allocations, 0);
}
#endif

}  // namespace
}  // namespace zvmorvik::audio
