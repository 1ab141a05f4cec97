// The error record, the session wrapper's delegate rule, the VOIP decision
// and the category rules, on the virtual audio session.
#include <gtest/gtest.h>

#include <mutex>

#include "audio/device/audio_session_category.h"
#include "audio/device/device_error_apple.h"
#include "audio/device/voip_mode_manager.h"
#include "audio/device/zvc_audio_session.h"
#include "base/log/zvc_log.h"
#include "device_test_util.h"

namespace zvmorvik::audio::test {
namespace {

namespace P = kivo::platform;

// GetMessage joins the message, the bracketed code and the additional text, but leaves the code
// out when it is 0. A default-built record therefore gives an empty string, not "[error:0]".
TEST(DeviceErrorApple, MessageCarriesTheCodeOnlyForAFailure) {
  DeviceErrorApple ok;
  EXPECT_TRUE(ok.IsSuccess());
  EXPECT_EQ(ok.GetMessage(), "");

  // Appended details are joined as they come, with no separator added, so the caller supplies the
  // ", ". They follow the code, which keeps "[error:-1]" next to the main message.
  DeviceErrorApple failed(-1, "device is not started");
  failed.AppendAdditionalMessage(", first");
  failed.AppendAdditionalMessage(", second");
  EXPECT_EQ(failed.additional_message, ", first, second");
  EXPECT_EQ(failed.GetMessage(), "device is not started[error:-1], first, second");

  // Code 0 with a text still yields that text plus its details: "done" and " details" give "done
  // details".
  DeviceErrorApple zero(0, "done");
  zero.AppendAdditionalMessage(" details");
  EXPECT_EQ(zero.GetMessage(), "done details");
}

// Captures warning lines written through the log hook.
std::mutex g_lines_mutex;
// Shared by Hook and Logged, and touched only with g_lines_mutex held. SetUp empties it, so a test
// never matches a line left by an earlier one.
std::vector<std::string> g_lines;
// Keeps warning lines and drops every other level, so Logged cannot tell whether something was
// written at another level.
void Hook(ZVELogLevel level, const char*, const char* message) {
  if (level != kLevelWarn) return;
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back(message);
}
// Matches a part of a line, so a test can leave out whatever the logger puts before or after the
// text.
bool Logged(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  for (auto& l : g_lines)
    if (l.find(line) != std::string::npos) return true;
  return false;
}

// Overrides setMode alone. Any other delegate question gets the base class's own answer, which the
// pass-through test relies on.
class ModeDelegate : public ZVIAudioSessionDelegate {
 public:
  explicit ModeDelegate(int answer) : answer(answer) {}
  int setMode(const std::string&, AudioSessionError*) override {
    ++calls;
    return answer;
  }
  // Handed back by each setMode call. The wrapper takes it as an instruction, not as a plain
  // success flag; the case table in the first wrapper test lists the meanings.
  int answer;
  int calls = 0;
};

class SessionWrapperTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    // The hook goes in after the old lines are cleared and comes out before the base teardown, so
    // lines logged while the device fixture shuts down are not collected.
    zvf_log_set_hooker(&Hook);
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    DeviceTest::TearDown();
  }
};

TEST_F(SessionWrapperTest, DelegateAnswerDecidesWhetherTheSessionIsTouched) {
  ZVCAudioSession& wrapper = ZVCAudioSession::sharedInstance();
  // An answer of -1 lets the call through to the session. An answer of 1 reports success and
  // leaves the session alone, while 0 and the unlisted value 7 report failure and leave it alone
  // too.
  struct Case {
    int answer;
    bool result;
    bool touched;
  } cases[] = {{-1, true, true}, {1, true, false}, {0, false, false}, {7, false, false}};
  for (const Case& c : cases) {
    // The first case leaves the session in voice chat mode. Without this reset the later cases
    // would find that mode and look as if they had touched the session.
    session().ResetForTesting();
    auto delegate = std::make_shared<ModeDelegate>(c.answer);
    wrapper.setDelegate(delegate);
    EXPECT_EQ(wrapper.setMode(P::AVAudioSessionModeVoiceChat, nullptr), c.result) << c.answer;
    // The delegate is asked once per call, whatever it answers, and a fresh delegate per case
    // keeps the count at one.
    EXPECT_EQ(delegate->calls, 1);
    EXPECT_EQ(session().mode() == P::AVAudioSessionModeVoiceChat, c.touched) << c.answer;
  }
  // The lines pile up over the four cases, so this shows that the call was logged at least once,
  // not which answer led to it.
  EXPECT_TRUE(Logged("AudioEngine: Call AVAudioSession API: setMode:error:"));
}

TEST_F(SessionWrapperTest, UnimplementedOrReleasedDelegatePassesThrough) {
  ZVCAudioSession& wrapper = ZVCAudioSession::sharedInstance();
  // Answer 0 would refuse a setMode call. That makes the later successful setMode proof that the
  // released delegate is no longer asked.
  auto delegate = std::make_shared<ModeDelegate>(0);
  wrapper.setDelegate(delegate);
  // setCategory is not answered by this delegate: the session is set.
  EXPECT_TRUE(wrapper.setCategory(P::AVAudioSessionCategoryPlayback, nullptr));
  EXPECT_EQ(session().category(), P::AVAudioSessionCategoryPlayback);
  // This drops the last owning reference. The wrapper must not keep the delegate alive, so its
  // getter turns null and calls go straight to the session again.
  delegate.reset();
  EXPECT_EQ(wrapper.delegate(), nullptr);
  EXPECT_TRUE(wrapper.setMode(P::AVAudioSessionModeVoiceChat, nullptr));
  EXPECT_EQ(session().mode(), P::AVAudioSessionModeVoiceChat);
  // Output channels are set without a log line; a session error is passed on.
  EXPECT_TRUE(wrapper.setPreferredOutputNumberOfChannels(1, nullptr));
  EXPECT_FALSE(Logged("setPreferredOutputNumberOfChannels"));
  AudioSessionError error;
  // With no delegate left, the session itself judges the mode name. Its refusal comes back as
  // false, with the reason written to the caller's error object.
  EXPECT_FALSE(wrapper.setMode("no such mode", &error));
  EXPECT_EQ(error.code, P::AVAudioSessionErrorCodeBadParam);
}

// A VOIP or Media type settles the result whatever the other inputs are, and the unlisted type 5
// counts as no VOIP. In Auto, capture must be on and no headset in use. Then one remote source is
// enough even with force 1, while with no source, or a negative count, force 1 gives false; zero
// sources with force 0 gives true.
TEST(VOIPModeManager, DecisionTable) {
  struct Case {
    AudioDeviceSystemVolumeType type;
    bool capturing, headset;
    int sources, force;
    bool voip;
  } cases[] = {
      {kAudioDeviceSystemVolumeTypeVOIP, false, true, 0, 1, true},
      {kAudioDeviceSystemVolumeTypeMedia, true, false, 3, 0, false},
      {static_cast<AudioDeviceSystemVolumeType>(5), true, false, 3, 0, false},
      {kAudioDeviceSystemVolumeTypeAuto, false, false, 3, 0, false},
      {kAudioDeviceSystemVolumeTypeAuto, true, true, 3, 0, false},
      {kAudioDeviceSystemVolumeTypeAuto, true, false, 1, 1, true},
      {kAudioDeviceSystemVolumeTypeAuto, true, false, 0, 0, true},
      {kAudioDeviceSystemVolumeTypeAuto, true, false, 0, 1, false},
      {kAudioDeviceSystemVolumeTypeAuto, true, false, -2, 1, false},
  };
  for (const Case& c : cases) {
    VOIPModeManager m;
    m.SetForceValue(c.force);
    m.SetRemotePlaySoureceNumber(c.sources);
    m.SetHeadsetUsingState(c.headset);
    m.SetSystemVolumeType(c.type);
    m.SetCaptureState(c.capturing);
    // Both getters must agree with the row once the five inputs are in, so the stored mode may not
    // lag behind the last setter.
    EXPECT_EQ(m.mode(), c.voip) << c.type << c.capturing << c.headset << c.sources << c.force;
    EXPECT_EQ(m.GetNewMode(), c.voip);
  }
}

// The return values follow changes of the decision, not of the input. With capture off, Auto stays
// out of VOIP, so a new source count returns false. Turning capture on enters VOIP, repeating it
// changes nothing, the headset leaves VOIP, and the VOIP type enters it again.
TEST(VOIPModeManager, SettersReportChangesAndResetKeepsForceAndSources) {
  VOIPModeManager m;
  EXPECT_FALSE(m.SetRemotePlaySoureceNumber(2));
  EXPECT_TRUE(m.SetCaptureState(true));
  EXPECT_FALSE(m.SetCaptureState(true));
  EXPECT_TRUE(m.SetHeadsetUsingState(true));
  EXPECT_TRUE(m.SetSystemVolumeType(kAudioDeviceSystemVolumeTypeVOIP));
  m.SetForceValue(1);
  // The mode is on at this point through the VOIP type. Reset must switch it off and return the
  // type to Auto, yet leave the force value and source count as they were set.
  m.Reset();
  EXPECT_FALSE(m.mode());
  EXPECT_EQ(m.system_volume_type(), kAudioDeviceSystemVolumeTypeAuto);
  EXPECT_EQ(m.force_value(), 1);
  EXPECT_EQ(m.remote_play_source_number(), 2);
  EXPECT_EQ(VOIPModeManager::TypeToString(kAudioDeviceSystemVolumeTypeVOIP), "SystemVolumeTypeVOIP");
  EXPECT_EQ(VOIPModeManager::TypeToString(static_cast<AudioDeviceSystemVolumeType>(9)), "");
}

// VOIP becomes Media for the listed iPhone12 models on 13.3 and for the iPad. The version is not
// matched by its beginning: 13.3.1 keeps VOIP just as 13.4 does.
TEST(SystemVolumeTypePlatformAdapt, ModelRule) {
  const auto voip = kAudioDeviceSystemVolumeTypeVOIP, media = kAudioDeviceSystemVolumeTypeMedia;
  EXPECT_EQ(SystemVolumeTypePlatformAdaptIOS(voip, "iPhone12,1", "13.3"), media);
  EXPECT_EQ(SystemVolumeTypePlatformAdaptIOS(voip, "iPhone12,5", "13.3"), media);
  EXPECT_EQ(SystemVolumeTypePlatformAdaptIOS(voip, "iPhone12,1", "13.4"), voip);
  EXPECT_EQ(SystemVolumeTypePlatformAdaptIOS(voip, "iPhone12,1", "13.3.1"), voip);
  EXPECT_EQ(SystemVolumeTypePlatformAdaptIOS(voip, "iPad7,1", "17.0"), media);
  EXPECT_EQ(SystemVolumeTypePlatformAdaptIOS(voip, "x86_64", "6.1.0"), voip);
  EXPECT_EQ(SystemVolumeTypePlatformAdaptIOS(voip), voip);  // this machine names no phone
}

class CategoryTest : public DeviceTest {};

// Builds the input for the category rules. The earpiece is entered as the application's choice and
// any other route as the system's choice, so both ways of selecting a route feed the table.
Category::SetFactors Factors(bool capturing, int route, bool voip) {
  Category::SetFactors f;
  f.capturing = capturing;
  Hardware h(route);
  if (route == kDeviceEarPhone) {
    f.play_route.SelectRouteByApp(kAudioDevicePlayRouteEarpiece);
  } else {
    f.play_route.SelectRouteBySystem(h);
  }
  f.voip = voip;
  return f;
}

// Capture, the earpiece or VOIP each lead to PlayAndRecord with options 101. The last row has none
// of them and is the one that gives Playback with options 1. The mode depends on the VOIP flag
// alone.
TEST_F(CategoryTest, ExpectedSessionTableAndApply) {
  const std::string PR = P::AVAudioSessionCategoryPlayAndRecord, PB = P::AVAudioSessionCategoryPlayback;
  const std::string D = P::AVAudioSessionModeDefault, V = P::AVAudioSessionModeVoiceChat;
  struct Case {
    bool capturing;
    int route;
    bool voip;
    std::string category;
    uint32_t options;
    std::string mode;
  } cases[] = {
      {true, kDeviceSpeakerPhone, false, PR, 101, D}, {true, kDeviceWiredHeadSet, true, PR, 101, V},
      {false, kDeviceEarPhone, false, PR, 101, D},    {false, kDeviceEarPhone, true, PR, 101, V},
      {false, kDeviceSpeakerPhone, true, PR, 101, V}, {false, kDeviceSpeakerPhone, false, PB, 1, D},
  };
  // The session is not reset between rows, so each apply starts from what the previous row left.
  // The last row, for instance, must move from PlayAndRecord in voice chat back to Playback in the
  // default mode.
  for (const Case& c : cases) {
    const Category::SetFactors f = Factors(c.capturing, c.route, c.voip);
    EXPECT_EQ(Category::GetExpectedCategory(f), c.category);
    EXPECT_EQ(Category::GetExpectedCategoryOptions(f), c.options);
    EXPECT_EQ(Category::GetExpectedMode(c.voip), c.mode);
    ASSERT_TRUE(Category::SetCategoryWithOptionsAndMode(f).IsSuccess());
    EXPECT_EQ(session().category(), c.category);
    EXPECT_EQ(session().categoryOptions(), c.options);
    EXPECT_EQ(session().mode(), c.mode);
    // These checks compare the live session with the factors, so after a successful apply none of
    // them may report a difference.
    EXPECT_FALSE(Category::IsCategoryUnExpected(f) || Category::IsCategoryOptionsUnExpected(f) ||
                 Category::IsModeUnExpected(c.voip));
    EXPECT_EQ(Category::IsSystemInVOIPMode(), c.voip);
  }
}

TEST_F(CategoryTest, VoiceChatFromPlaybackKeepsOldOptionsUntilTheFullApply) {
  ASSERT_TRUE(session().setCategoryWithOptions(P::AVAudioSessionCategoryPlayback, 1, nullptr));
  const Category::SetFactors f = Factors(true, kDeviceSpeakerPhone, true);
  // Setting voice chat alone moves the category from Playback to PlayAndRecord but carries the old
  // options along, leaving 1 where the factors call for 101.
  ASSERT_TRUE(Category::SetMode(f).IsSuccess());
  EXPECT_EQ(session().category(), P::AVAudioSessionCategoryPlayAndRecord);
  EXPECT_EQ(session().categoryOptions(), 1u);
  EXPECT_EQ(session().mode(), P::AVAudioSessionModeVoiceChat);
  // ToString describes the live session and adds "but need 101" because the options differ from
  // those the factors ask for.
  EXPECT_EQ(Category::ToString(f), "category:AVAudioSessionCategoryPlayAndRecord, options:1 but need 101, "
                                   "mode:AVAudioSessionModeVoiceChat");
  // The category-only apply never corrects options; the full one does.
  ASSERT_TRUE(Category::SetCategoryWithMode(f).IsSuccess());
  EXPECT_EQ(session().categoryOptions(), 1u);
  ASSERT_TRUE(Category::SetCategoryWithOptionsAndMode(f).IsSuccess());
  EXPECT_EQ(session().categoryOptions(), 101u);
}

TEST_F(CategoryTest, FailedModeStepStopsBeforeTheCategory) {
  // Category and options already match what the first call expects, which leaves the mode as the
  // setting that has to change.
  ASSERT_TRUE(session().setCategoryWithOptions(P::AVAudioSessionCategoryPlayAndRecord, 101, nullptr));
  // The injected error reaches the caller with its code unchanged, and the message names the step
  // that failed.
  session().FailNext(P::AudioSessionSelector::kSetMode, -12986);
  const DeviceErrorApple r = Category::SetCategoryWithOptionsAndMode(Factors(false, kDeviceSpeakerPhone, true));
  EXPECT_EQ(r.code, -12986);
  EXPECT_EQ(r.message, "set audio session mode failed");
  // These factors ask for Playback, so the category step is needed now. When it fails, the session
  // must still hold PlayAndRecord.
  session().FailNext(P::AudioSessionSelector::kSetCategoryWithOptions, -50);
  const DeviceErrorApple c = Category::SetCategoryWithOptionsAndMode(Factors(false, kDeviceSpeakerPhone, false));
  EXPECT_EQ(c.code, -50);
  EXPECT_EQ(c.message, " set audio session cateogry with options failed");
  EXPECT_EQ(session().category(), P::AVAudioSessionCategoryPlayAndRecord);
}

}  // namespace
}  // namespace zvmorvik::audio::test
