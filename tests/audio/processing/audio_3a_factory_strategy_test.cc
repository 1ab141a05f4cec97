// The factory manager, the default strategy's rules and switches, and the
// strategy manager's decision.
#include <gtest/gtest.h>

#include "audio/processing/audio_3a_processing_factory_manager.h"
#include "audio/processing/audio_3a_processor_adsp.h"
#include "audio/processing/audio_3a_strategy_apple.h"
#include "audio/processing/audio_3a_strategy_manager.h"
#include "recording_3a.h"
#include "telemetry/online_log.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::EventRecorder;
using kivo::test::LogCapture;
using kivo::test::Recorder3a;
using kivo::test::ScopedRecordingFactory;

// Only the address of this function is used. The tests put it in all four factory slots whatever
// their real signatures, so it must stay uncalled.
AudioPreProcessorInterface* NullProcessor() { return nullptr; }

// SetCustomFactory takes its functions as 64-bit integers, with 0 for a slot that is not set.
// Going through intptr_t keeps the conversion valid where pointers are narrower than 64 bits.
int64_t Addr(void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

class Audio3aFactoryTest : public ::testing::Test {
 protected:
  // The recorder and the performance override outlive a single test, so both start from a known
  // state. The value 0 forces "not a slow device", which keeps expected levels independent of the
  // machine running the tests.
  void SetUp() override {
    Recorder3a::Get().Clear();
    SetAudio3aLowPerformanceForTesting(0);
  }
  // The factory manager is one shared instance, so a custom factory left in it would leak into the
  // next test. TearDown also runs after a failed ASSERT has ended the test body early, which a
  // clean-up at the end of the body would not.
  void TearDown() override {
    Audio3aProcessingFactoryManager::GetInstance()->SetCustomFactory(0, 0, 0, 0);
    SetAudio3aLowPerformanceForTesting(-1);
  }
};

TEST_F(Audio3aFactoryTest, CustomFactoryOnlyWhenAllFourAreSet) {
  auto* manager = Audio3aProcessingFactoryManager::GetInstance();
  // Taken before anything custom is set, so its function pointers are the reference that the later
  // lookups are compared with.
  const Audio3aProcessingFactory fallback = manager->GetFactory();
  EXPECT_FALSE(fallback.from_custom_);
  ASSERT_NE(fallback.processor_creater, nullptr);

  const int64_t f = Addr(reinterpret_cast<void*>(&NullProcessor));
  Audio3aStrategyApple apple;
  // Each row leaves a different slot at 0, so a check that overlooks one slot fails on exactly one
  // row: one that ignored the first slot would accept {0, f, f, f}.
  const int64_t partial[][4] = {{f, f, f, 0}, {0, f, f, f}, {f, 0, f, f}, {f, f, 0, f}};
  for (const auto& p : partial) {
    manager->SetCustomFactory(p[0], p[1], p[2], p[3]);
    const Audio3aProcessingFactory got = manager->GetFactory();
    EXPECT_FALSE(got.from_custom_);
    EXPECT_EQ(got.processor_creater, fallback.processor_creater);
    // GetStrategyApple hands the strategy back only when the factory is the default one. With the
    // custom factory below, the same pointer yields nullptr.
    EXPECT_EQ(Audio3aProcessingFactoryManager::GetStrategyApple(&apple, got), &apple);
  }
  {
    // The inner block limits the life of the recording factory. The check after the block relies
    // on its destructor having put the default back.
    ScopedRecordingFactory custom;
    const Audio3aProcessingFactory got = manager->GetFactory();
    EXPECT_TRUE(got.from_custom_);
    EXPECT_NE(got.processor_creater, fallback.processor_creater);
    EXPECT_EQ(Audio3aProcessingFactoryManager::GetStrategyApple(&apple, got), nullptr);
  }
  EXPECT_FALSE(manager->GetFactory().from_custom_);
}

TEST_F(Audio3aFactoryTest, SetCustomFactoryLogsWhichAreSetAndZerosRestoreTheDefault) {
  LogCapture log;
  // The line count below is exact, so entries left by earlier tests have to go first.
  morvik::monitor::ClearOnlineLogForTesting();
  auto* manager = Audio3aProcessingFactoryManager::GetInstance();
  const int64_t f = Addr(reinterpret_cast<void*>(&NullProcessor));
  // An incomplete set is still logged, one digit per argument in call order: (f, 0, f, f) reads "1
  // 0 1 1".
  manager->SetCustomFactory(f, 0, f, f);
  manager->SetCustomFactory(0, 0, 0, 0);
  EXPECT_TRUE(log.Contains("AudioEngine:Device set custom 3a factory 1 0 1 1"));
  EXPECT_TRUE(log.Contains("AudioEngine:Device set custom 3a factory 0 0 0 0"));
  const auto lines = morvik::monitor::OnlineLogLinesForTesting();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, 2);
  EXPECT_EQ(lines[1].message, "AudioEngine:Device set custom 3a factory 0 0 0 0");
  EXPECT_FALSE(manager->GetFactory().from_custom_);
}

TEST_F(Audio3aFactoryTest, DefaultFactoryMakesTheEngineProcessorAndTheDefaultStrategy) {
  const Audio3aProcessingFactory factory = Audio3aProcessingFactoryManager::GetInstance()->GetFactory();
  AudioPreProcessorInterface* processor = factory.processor_creater();
  ASSERT_NE(processor, nullptr);
  // This pointer refers to the same object as processor and dangles once processor_destroyer has
  // run, so it is read before that call.
  auto* adsp = dynamic_cast<Audio3aProcessorAdsp*>(processor);
  ASSERT_NE(adsp, nullptr);
  int16_t block[320];
  // A ramp gives the block a non-zero signal without overflow: the last sample is 319 * 97 =
  // 30943, below the int16_t limit of 32767.
  for (int i = 0; i < 320; ++i) block[i] = static_cast<int16_t>(i * 97);
  processor->SetConfig(Audio3aConfig{100, 100, 100, nullptr});
  // The size is in bytes: 320 samples are 640 bytes, which is 20 ms of mono at 16000 Hz. The
  // engine is checked only after a configuration and a captured block have gone through.
  processor->ProcessCapturedData(block, sizeof(block), 16000, 1);
  EXPECT_NE(adsp->engine(), nullptr);
  // What a creater returns goes back through the destroyer of the same factory, not through
  // delete. Both destroyers must also accept nullptr.
  factory.processor_destroyer(processor);
  factory.processor_destroyer(nullptr);
  Audio3aStrategyInterface* strategy = factory.strategy_creater();
  ASSERT_NE(strategy, nullptr);
  EXPECT_NE(dynamic_cast<Audio3aStrategyApple*>(strategy), nullptr);
  factory.strategy_destroyer(strategy);
  factory.strategy_destroyer(nullptr);
}

// ---- Default strategy ----

Audio3aStrategyFactors Factors(bool voip, int device, bool play = true, bool capture = true, bool remote = true) {
  Audio3aStrategyFactors f;
  f.is_play_started = play;
  f.is_capture_started = capture;
  f.is_voip_mode_expected = voip;
  f.has_remote_play_source = remote;
  f.play_device_type = device;
  return f;
}

// One row of the rule table: the first five fields are the input, the last three the expected
// levels. The ability in ai is a number, not a flag, because 1 alone selects the AI level and 2
// must behave like 0.
struct StrategyCase {
  bool voip;
  int device;  // 2 speaker, 3 wired, 4 Bluetooth
  bool low_performance;
  uint32_t ai;
  bool sync;
  int aec, ans, agc;
};

class Audio3aStrategyRuleTest : public ::testing::TestWithParam<StrategyCase> {
 protected:
  // The override is global, so it is put back to -1, the value every test here leaves behind.
  void TearDown() override { SetAudio3aLowPerformanceForTesting(-1); }
};

TEST_P(Audio3aStrategyRuleTest, LevelsFollowTheDeviceState) {
  const StrategyCase c = GetParam();
  SetAudio3aLowPerformanceForTesting(c.low_performance ? 1 : 0);
  Audio3aStrategyApple strategy;
  strategy.set_ai_3a_ability(c.ai);
  strategy.set_sync_3a_ability(c.sync);
  const Audio3aConfig config = strategy.GetConfig(Factors(c.voip, c.device));
  EXPECT_EQ(config.aec_level, c.aec);
  EXPECT_EQ(config.ans_level, c.ans);
  EXPECT_EQ(config.agc_level, c.agc);
  // The default strategy passes no extension. Only the custom strategy further down supplies one.
  EXPECT_EQ(config.extension, nullptr);
}

// Fields run voip, device, low_performance, ai, sync, then AEC, ANS, AGC. For example {false, 2,
// true, 1, true, 100, 0, 0} is a slow device on the speaker without VOIP: ANS drops to 0 despite
// the AI ability, while AEC stays at 100. The last row shows that a slow device loses the headset
// levels even with the sync ability.
INSTANTIATE_TEST_SUITE_P(
    Table, Audio3aStrategyRuleTest,
    ::testing::Values(
        // VOIP on the speaker: AI level only with the ability equal to 1.
        StrategyCase{true, 2, false, 1, true, 120, 120, 100}, StrategyCase{true, 2, false, 0, true, 100, 100, 100},
        StrategyCase{true, 2, false, 2, true, 100, 100, 100},
        // Slow device: no AEC, no ANS, no AGC by default.
        StrategyCase{true, 2, true, 1, true, 0, 0, 0},
        // VOIP with a headset: no AEC, ANS 100 (120 with AI).
        StrategyCase{true, 3, false, 0, true, 0, 100, 100}, StrategyCase{true, 4, false, 1, true, 0, 120, 100},
        StrategyCase{true, 4, true, 1, true, 0, 0, 0},
        // No VOIP on the speaker: AEC 100 even on a slow device.
        StrategyCase{false, 2, false, 1, true, 100, 120, 0}, StrategyCase{false, 2, true, 1, true, 100, 0, 0},
        // No VOIP with a headset: AEC 60 and ANS 20 only with the sync ability.
        StrategyCase{false, 3, false, 1, true, 60, 20, 0}, StrategyCase{false, 3, false, 1, false, 0, 0, 0},
        StrategyCase{false, 4, true, 0, true, 0, 0, 0}));

TEST(Audio3aStrategyApple, AnsIs60WithoutVoipWhenNothingRemotePlays) {
  SetAudio3aLowPerformanceForTesting(0);
  Audio3aStrategyApple strategy;
  // The two calls differ only in the remote source, so the step from 60 to 100 comes from that
  // factor alone. No AI ability is set, hence 100 and not 120.
  EXPECT_EQ(strategy.GetConfig(Factors(false, 2, true, true, false)).ans_level, 60);
  EXPECT_EQ(strategy.GetConfig(Factors(false, 2, true, true, true)).ans_level, 100);
  // No fixture restores the override here. EXPECT does not leave the test on failure, so this line
  // is still reached; an ASSERT above it could skip it.
  SetAudio3aLowPerformanceForTesting(-1);
}

TEST(Audio3aStrategyApple, LowLatencyTurnsEverythingOff) {
  SetAudio3aLowPerformanceForTesting(0);
  Audio3aStrategyApple strategy;
  strategy.set_low_latency_mode(true);
  // VOIP on the speaker is the case where the table expects all three levels to be non-zero, so
  // the zeros can only come from the low latency mode.
  const Audio3aConfig config = strategy.GetConfig(Factors(true, 2));
  EXPECT_EQ(config.aec_level, 0);
  EXPECT_EQ(config.ans_level, 0);
  EXPECT_EQ(config.agc_level, 0);
  SetAudio3aLowPerformanceForTesting(-1);
}

TEST(Audio3aStrategyApple, UserSwitchesPinFlagsButAecStillNeedsBothDirections) {
  SetAudio3aLowPerformanceForTesting(0);
  Audio3aStrategyApple strategy;
  // Each switch is set against the headset rule or apart from it: the rule gives AEC 0 and AGC
  // 100, the user asks for AEC on and AGC off. Reset can then be seen to undo both.
  strategy.EnableAecByCustom(true);
  strategy.EnableAnsByCustom(true);
  strategy.EnableAgcByCustom(false);
  // Playout stopped: AEC 0 although enabled; ANS keeps its level.
  Audio3aConfig config = strategy.GetConfig(Factors(true, 3, false, true));
  EXPECT_EQ(config.aec_level, 0);
  EXPECT_EQ(config.ans_level, 100);
  EXPECT_EQ(config.agc_level, 0);
  // Capture stopped too: ANS still has its level.
  EXPECT_EQ(strategy.GetConfig(Factors(true, 3, false, false)).ans_level, 100);
  // Both running: the user's AEC holds although the headset rule says no.
  config = strategy.GetConfig(Factors(true, 3));
  EXPECT_EQ(config.aec_level, 100);
  // Reset: back to the rule.
  strategy.Reset();
  config = strategy.GetConfig(Factors(true, 3));
  EXPECT_EQ(config.aec_level, 0);
  EXPECT_EQ(config.agc_level, 100);
  SetAudio3aLowPerformanceForTesting(-1);
}

TEST(Audio3aStrategyApple, SwitchPostsOneEventOnlyWhenTheFlagChanges) {
  auto events = EventRecorder::Register();
  Audio3aStrategyApple strategy;
  strategy.EnableAecByCustom(true);
  strategy.EnableAecByCustom(true);   // no change
  strategy.EnableAecByCustom(false);
  strategy.EnableAnsByCustom(false);  // equals the cleared flag: no event
  strategy.EnableAnsByCustom(true);
  strategy.EnableAnsByCustom(false);
  strategy.EnableAgcByCustom(true);
  strategy.EnableAgcByCustom(false);
  // Reset posts no event of its own. Of the ten switch calls in this test three change nothing,
  // which leaves the seven events listed below.
  strategy.Reset();
  strategy.EnableAgcByCustom(false);  // compared against false after Reset
  strategy.EnableAgcByCustom(true);
  const auto got = events->Events();
  const std::vector<std::pair<int, std::string>> want = {
      {10014, "enable soft AEC"}, {10015, "disable soft AEC"}, {10016, "enable soft ANS"},
      {10017, "disable soft ANS"}, {10018, "enable soft AGC"}, {10019, "disable soft AGC"},
      {10018, "enable soft AGC"}};
  // ASSERT, because the loop indexes got by the length of want and would read past the end of a
  // shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    // The posted text ends in a space, which is part of the exact match.
    EXPECT_EQ(got[i].second, "audio|Event|local|AudioEngine: " + want[i].second + " ") << i;
  }
}

// ---- Strategy manager ----

class Audio3aStrategyManagerTest : public Audio3aFactoryTest {};

TEST_F(Audio3aStrategyManagerTest, NothingWithoutCaptureOrStrategy) {
  Audio3aStrategyManager manager;
  // No setup has run yet, so there is no strategy to ask and the manager answers with zero levels.
  Audio3aStrategyResult result = manager.getResult(Factors(true, 2));
  EXPECT_EQ(result.config.aec_level, 0);
  EXPECT_EQ(result.config.ans_level, 0);
  manager.setup(0);
  // The manager itself returns zeros when capture is stopped. The strategy alone does not: in the
  // switch test above it keeps ANS at 100 with capture off.
  result = manager.getResult(Factors(true, 2, true, false));
  EXPECT_EQ(result.config.ans_level, 0);
  EXPECT_FALSE(result.sync_enabled);
  manager.shutdown();
  EXPECT_FALSE(manager.has_strategy());
  EXPECT_EQ(manager.getResult(Factors(true, 2)).config.agc_level, 0);
}

TEST_F(Audio3aStrategyManagerTest, SyncOnlyWithHeadsetAbilityFastDeviceAndNoAILevel) {
  Audio3aStrategyManager manager;
  manager.setup(0);
  // No VOIP, wired headset: AEC 60, ANS 20, in line.
  Audio3aStrategyResult result = manager.getResult(Factors(false, 3));
  EXPECT_EQ(result.config.aec_level, 60);
  EXPECT_TRUE(result.sync_enabled);
  // Speaker: never in line.
  EXPECT_FALSE(manager.getResult(Factors(false, 2)).sync_enabled);
  // VOIP with Bluetooth and AI: ANS 120 keeps it off the I/O thread.
  manager.setIsAI3aAbilityEnabled(1);
  // The ability was set after setup, so this also shows that it reaches a strategy that already
  // exists.
  result = manager.getResult(Factors(true, 4));
  EXPECT_EQ(result.config.ans_level, 120);
  EXPECT_FALSE(result.sync_enabled);
  // An ability of 2 is not the AI level, so ANS falls back from 120 to 100 and processing in line
  // is allowed again.
  manager.setIsAI3aAbilityEnabled(2);
  EXPECT_TRUE(manager.getResult(Factors(true, 4)).sync_enabled);
  // Slow device.
  SetAudio3aLowPerformanceForTesting(1);
  // On a slow device the rule alone would set every level to 0. With ANS switched on by the user,
  // the refusal to run in line is tested with a level requested.
  manager.enableAns(true);
  EXPECT_FALSE(manager.getResult(Factors(true, 4)).sync_enabled);
  SetAudio3aLowPerformanceForTesting(0);
  // Sync ability off.
  manager.setIsSync3aAbilityEnabled(false);
  // The device counts as fast again and ANS is still switched on, so the missing sync ability is
  // what makes this false.
  EXPECT_FALSE(manager.getResult(Factors(true, 4)).sync_enabled);
}

TEST_F(Audio3aStrategyManagerTest, AbilitiesOutliveShutdownAndReachTheNextStrategy) {
  Audio3aStrategyManager manager;
  // Both abilities are given before any strategy exists. The manager has to keep them and hand
  // them over in setup, and again to the strategy made after shutdown.
  manager.setIsAI3aAbilityEnabled(1);
  manager.setIsSync3aAbilityEnabled(false);
  manager.setup(0);
  EXPECT_EQ(manager.getResult(Factors(true, 2)).config.aec_level, 120);
  EXPECT_EQ(manager.getResult(Factors(false, 3)).config.aec_level, 0);  // no sync ability
  manager.shutdown();
  manager.setup(1);  // low latency
  // AEC is 0 here because of low latency, not because the abilities were lost, which is why the
  // getters are checked separately.
  EXPECT_EQ(manager.getResult(Factors(true, 2)).config.aec_level, 0);
  EXPECT_EQ(manager.isAI3aAbilityEnabled(), 1u);
  EXPECT_FALSE(manager.isSync3aAbilityEnabled());
}

TEST_F(Audio3aStrategyManagerTest, UserSwitchesAndResetReachTheDefaultStrategy) {
  Audio3aStrategyManager manager;
  manager.setup(0);
  manager.enableAgc(false);
  manager.enableAns(false);
  // Without the switches these factors give 100 for both levels, as the check after reset
  // confirms.
  Audio3aStrategyResult result = manager.getResult(Factors(true, 2));
  EXPECT_EQ(result.config.agc_level, 0);
  EXPECT_EQ(result.config.ans_level, 0);
  manager.reset();
  result = manager.getResult(Factors(true, 2));
  EXPECT_EQ(result.config.agc_level, 100);
  EXPECT_EQ(result.config.ans_level, 100);
}

// Switches given while no strategy exists (before capture starts, or
// between a stop and the next start) reach every strategy made later, until
// reset forgets them.
TEST_F(Audio3aStrategyManagerTest, SwitchesGivenBeforeSetupReachEveryLaterStrategy) {
  Audio3aStrategyManager manager;
  manager.enableAgc(false);
  manager.enableAns(false);
  manager.setup(0);
  Audio3aStrategyResult result = manager.getResult(Factors(true, 2));
  EXPECT_EQ(result.config.agc_level, 0);
  EXPECT_EQ(result.config.ans_level, 0);
  manager.shutdown();
  // The newer AGC choice replaces the stored one, while the ANS switch from before the first setup
  // stays off. The next strategy therefore gives AGC 100 and ANS 0.
  manager.enableAgc(true);  // changed while stopped
  manager.setup(0);
  result = manager.getResult(Factors(true, 2));
  EXPECT_EQ(result.config.agc_level, 100);
  EXPECT_EQ(result.config.ans_level, 0);
  // Reset comes before shutdown, so the final check shows that the stored switches are cleared too
  // and not just those of the current strategy.
  manager.reset();
  manager.shutdown();
  manager.setup(0);
  EXPECT_EQ(manager.getResult(Factors(true, 2)).config.ans_level, 100);
}

TEST_F(Audio3aStrategyManagerTest, CustomStrategyGetsNoSwitchesNeverSyncAndItsExtensionIsCopied) {
  ScopedRecordingFactory custom;
  LogCapture log;
  Audio3aStrategyManager manager;
  // Low latency is requested on purpose: it would zero the default strategy's levels, yet the
  // custom strategy's 100 must come through unchanged.
  manager.setup(1);
  EXPECT_TRUE(log.Contains("AudioEngine:Device create 3a strategy with custom factory"));
  EXPECT_TRUE(manager.strategy_factory().from_custom_);
  manager.enableAec(false);
  manager.enableAns(false);
  manager.setIsAI3aAbilityEnabled(1);
  manager.reset();
  Audio3aStrategyResult result = manager.getResult(Factors(false, 3));
  EXPECT_EQ(result.config.aec_level, 100);
  EXPECT_EQ(result.config.ans_level, 100);
  // The same factors, a wired headset without VOIP, do run in line with the default strategy, so
  // the custom factory is what rules it out.
  EXPECT_FALSE(result.sync_enabled);
  EXPECT_FALSE(result.has_extension_value);

  // From here the recording strategy fills in an extension. The result carries its value together
  // with a flag, since a pointer into the strategy would not outlast shutdown.
  Recorder3a::Get().strategy_sets_extension = true;
  Recorder3a::Get().extension_value = 2;
  result = manager.getResult(Factors(false, 3));
  EXPECT_TRUE(result.has_extension_value);
  EXPECT_EQ(result.extension_value, 2);
  manager.shutdown();
  // The copy stays valid after the strategy is gone.
  EXPECT_EQ(result.extension_value, 2);
}

// Mono is capped at 32000, so 48000 and 44100 both come down to it while 16000 stays as it is.
// Stereo at 48000 keeps its rate. The function is static and needs no setup.
TEST(Audio3aStrategyManagerRates, PreferredProcessingRate) {
  EXPECT_EQ(Audio3aStrategyManager::getPrefferedSampleRate(48000, 1), 32000);
  EXPECT_EQ(Audio3aStrategyManager::getPrefferedSampleRate(16000, 1), 16000);
  EXPECT_EQ(Audio3aStrategyManager::getPrefferedSampleRate(48000, 2), 48000);
  EXPECT_EQ(Audio3aStrategyManager::getPrefferedSampleRate(44100, 1), 32000);
}

}  // namespace
}  // namespace zvmorvik::audio
