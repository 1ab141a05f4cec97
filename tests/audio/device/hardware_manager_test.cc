// The hardware manager and its play routes on the virtual card and session.
#include "audio/device/hardware_manager_ios.h"

#include <gtest/gtest.h>

#include "base/time/zvc_clock.h"
#include "device_test_util.h"

namespace zvmorvik::audio::test {
namespace {

namespace P = kivo::platform;
using Details = AudioHardwareSystemNotificationsCallback::RouteChangeDetails;

// Drives HardwareManagerIOS through opening, closing, pausing, restarting and route changes, then
// reads the result back from its unit, the virtual card and the virtual session. Unit events
// arrive here as bare codes, while events sent through the dispatcher land in the base fixture's
// log. A route change takes two steps: the test alters the session, then hands matching details to
// OnRouteChanged itself. The card, the session and the time of the last forced restart are shared
// by the whole process, so each test starts from a reset and its manager goes away before the next
// one.
struct Events : HardwareManagerEventCallback {
  void OnAudioUnitEvent(const DeviceErrorApple& e) override { events.push_back(e.event_code); }
  void OnAudioUnitError(const DeviceErrorApple& e) override { errors.push_back(e.event_code); }
  std::vector<int> events, errors;
};

class HardwareManagerTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_TRUE(card().SetClockMode(P::AudioClockMode::kManual));
    HardwareManagerIOS::last_force_restart_time = 0;
    manager = std::make_unique<HardwareManagerIOS>();
    // The manager gets a pointer into the fixture; unit_events is declared before manager and so
    // outlives it.
    manager->SetEventCallback(&unit_events);
  }
  void TearDown() override {
    // The manager goes first, while the card, session and event log it works with are still set
    // up.
    manager.reset();
    DeviceTest::TearDown();
  }
  // The details the route observer would build for the session's route now.
  static Details Change(uint64_t reason) {
    // The port type is read from the session at the moment of the call, so a test must plug or
    // unplug before it calls this.
    Details d;
    d.reason = reason;
    d.has_new_output_port_type = true;
    d.new_output_port_type = AudioPortType::getInUseOutputPortType();
    return d;
  }
  Events unit_events;
  std::unique_ptr<HardwareManagerIOS> manager;
};

TEST_F(HardwareManagerTest, PlayJoinsTheCaptureUnitAndCloseCaptureRebuildsPlayOnly) {
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  EXPECT_EQ(unit_events.events, std::vector<int>{2027});
  const AudioUnitWrapper* duplex = manager->unit();
  ASSERT_NE(duplex, nullptr);
  EXPECT_TRUE(duplex->started());
  // Opening capture alone already builds a unit with both buses, in voice mode and mono. That is
  // why OpenPlay below can join it without a restart.
  EXPECT_TRUE(duplex->description() == AudioUnitDescription(true, true, true, DataBasicDescription(48000, 1, 16)));
  EXPECT_EQ(session().mode(), P::AVAudioSessionModeVoiceChat);
  EXPECT_EQ(session().preferredSampleRate(), 48000);

  ASSERT_TRUE(manager->OpenPlay().IsSuccess());
  // The same pointer and a single started unit show that audio was not interrupted.
  EXPECT_EQ(manager->unit(), duplex);  // nothing restarted
  EXPECT_EQ(card().started_units(), 1);

  ASSERT_TRUE(manager->CloseCapture().IsSuccess());
  ASSERT_NE(manager->unit(), nullptr);
  // Without capture the unit is rebuilt for playback only, now in stereo and outside voice mode,
  // and the session category follows.
  EXPECT_TRUE(manager->unit()->description() ==
              AudioUnitDescription(false, false, true, DataBasicDescription(48000, 2, 16)));
  EXPECT_EQ(session().category(), P::AVAudioSessionCategoryPlayback);
  EXPECT_EQ(card().started_units(), 1);
}

TEST_F(HardwareManagerTest, PauseWithPlayClosedIsNotStarted) {
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  const DeviceErrorApple r = manager->PauseCapture();
  // The pause returns an error because nothing is left to run once capture stops and play is
  // closed. It still takes effect: the unit is gone and the paused flag is set, so callers must
  // not read -1 as a pause that was refused.
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.message, "device is not started");
  EXPECT_EQ(manager->unit(), nullptr);
  EXPECT_TRUE(manager->IsCapturePaused());
  ASSERT_TRUE(manager->ResumeCapture().IsSuccess());
  ASSERT_NE(manager->unit(), nullptr);
  EXPECT_TRUE(manager->unit()->started());
}

TEST_F(HardwareManagerTest, ForceRestartKeeps2000msSpacing) {
  // A fake clock lets the test hit both sides of the 2000 ms limit exactly.
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  const DeviceErrorApple first = manager->ForceRestart();
  EXPECT_TRUE(first.IsSuccess());
  EXPECT_NE(first.additional_message.find("system in VOIP mode"), std::string::npos);
  const AudioUnitWrapper* unit = manager->unit();
  clock.AdvanceMs(1999);
  const DeviceErrorApple fast = manager->ForceRestart();
  EXPECT_EQ(fast.code, -1);
  EXPECT_EQ(fast.message, "restart too fast!");
  // A refused restart leaves the running unit alone.
  EXPECT_EQ(manager->unit(), unit);
  // Now exactly 2000 ms after the first restart, which is enough. It also shows that the refused
  // attempt did not start the spacing over; otherwise only 1 ms would have passed.
  clock.AdvanceMs(1);
  EXPECT_TRUE(manager->ForceRestart().IsSuccess());
  // The clock is local to this test, so it is taken out before it goes out of scope.
  SetClockSourceForTesting(nullptr);
}

TEST_F(HardwareManagerTest, IoBufferDurationFollowsFactorLowLatencyAndBluetooth) {
  // An out-of-range factor leaves the earlier one in place, so the duration stays at one 20 ms
  // unit.
  manager->SetIOBufferDurationFactor(5);  // ignored
  ASSERT_TRUE(manager->OpenPlay().IsSuccess());
  // The expected value goes through float because 0.02f widened to double is not equal to 0.02.
  EXPECT_DOUBLE_EQ(session().preferredIOBufferDuration(), static_cast<double>(0.02f));
  manager->SetIOBufferDurationFactor(3);
  // A new factor reaches the session only when the unit is configured again.
  ASSERT_TRUE(manager->ForceRestart().IsSuccess());
  EXPECT_NEAR(session().preferredIOBufferDuration(), 0.06, 1e-6);
  // 3 * 20 ms = 60 ms, and 48000 * 0.06 = 2880 frames.
  EXPECT_EQ(card().PeriodFrames(), 2880u);
  manager->EnableLowLatencyMode(1);
  // Clears the spacing, since a second forced restart this soon would be refused. The factor is
  // still 3, so the 5 ms below shows that low latency wins over it.
  HardwareManagerIOS::last_force_restart_time = 0;
  ASSERT_TRUE(manager->ForceRestart().IsSuccess());
  EXPECT_DOUBLE_EQ(session().preferredIOBufferDuration(), 0.005);
}

TEST_F(HardwareManagerTest, ClosingBothReturnsToAutoAndSpeaker) {
  manager->SetSystemVolumeType(kAudioDeviceSystemVolumeTypeVOIP);
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  ASSERT_TRUE(manager->OpenPlay().IsSuccess());
  manager->SelectPlayRoute(kAudioDevicePlayRouteEarpiece);
  EXPECT_EQ(manager->play_route().current_route(), kDeviceEarPhone);
  ASSERT_TRUE(manager->CloseCapture().IsSuccess());
  ASSERT_TRUE(manager->ClosePlay().IsSuccess());
  // Closing the second direction drops the user's choices, both the volume type and the earpiece
  // route, so the next open starts from the defaults.
  EXPECT_EQ(manager->GetSystemVolumeType(), kAudioDeviceSystemVolumeTypeAuto);
  EXPECT_EQ(manager->play_route().current_route(), kDeviceSpeakerPhone);
  EXPECT_EQ(manager->unit(), nullptr);
  EXPECT_EQ(card().started_units(), 0);
}

TEST_F(HardwareManagerTest, DeactivationBusyCountsAsSuccessOtherFailuresReturn) {
  // Makes closing deactivate the session, the call that the injected failures below hit.
  manager->EnableInactivateAudioSession(1);
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  // The failure applies once, so capture can be opened again normally for the second half.
  session().FailNext(P::AudioSessionSelector::kSetActiveWithOptions, P::AVAudioSessionErrorCodeIsBusy);
  EXPECT_TRUE(manager->CloseCapture().IsSuccess());

  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  session().FailNext(P::AudioSessionSelector::kSetActiveWithOptions, -50);
  const DeviceErrorApple r = manager->CloseCapture();
  EXPECT_EQ(r.code, -50);
  EXPECT_EQ(r.message, "inactiveaudio session failed!");
}

TEST_F(HardwareManagerTest, VolumeTypeSwitchRestartsAndReports) {
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());  // VOIP: capturing, no sources, force 0
  manager->SetSystemVolumeType(kAudioDeviceSystemVolumeTypeMedia);
  ASSERT_EQ(events->WithCode(10011).size(), 1u);
  // rfind with position 0 tests for a prefix, as the message goes on after this text.
  EXPECT_EQ(events->WithCode(10011)[0].msg.rfind("audio|Event|local|AudioDevice: switch to media volume type ", 0), 0u);
  // The channel count shows that the unit was really rebuilt: stereo for media volume, mono again
  // for VOIP.
  EXPECT_EQ(manager->unit()->description().data_format.channels, 2);
  manager->SetSystemVolumeType(kAudioDeviceSystemVolumeTypeVOIP);
  EXPECT_EQ(events->WithCode(10012).size(), 1u);
  EXPECT_EQ(manager->unit()->description().data_format.channels, 1);
  // Volume and mute operations only succeed; out values stay untouched.
  int volume = 42;
  EXPECT_TRUE(manager->GetPlayVolume(volume).IsSuccess());
  EXPECT_EQ(volume, 42);
  manager->EnableAudioSessionHook(1);
  EXPECT_TRUE(manager->audio_session_hook_enabled());
}

TEST(AudioPortType, ClassifiesOutputsAndInputs) {
  // The expected types depend on direction: the built-in microphone is 3 as an output but 2 as an
  // input, and A2DP, which carries playback only, is 4 as an output but 3 as an input. A port name
  // that is not known falls back to 3 both ways; only "unknown" gives 0.
  struct Case {
    const char* port;
    int out, in;
  } cases[] = {
      {"unknown", 0, 0},
      {P::AVAudioSessionPortBuiltInSpeaker, 2, 3},
      {P::AVAudioSessionPortBuiltInReceiver, 1, 3},
      {P::AVAudioSessionPortBuiltInMic, 3, 2},
      {P::AVAudioSessionPortBluetoothA2DP, 4, 3},
      {P::AVAudioSessionPortBluetoothLE, 4, 3},
      {P::AVAudioSessionPortBluetoothHFP, 4, 4},
      {P::AVAudioSessionPortHeadphones, 3, 3},
      {P::AVAudioSessionPortHDMI, 3, 3},
      {P::AVAudioSessionPortAirPlay, 3, 3},
      {P::AVAudioSessionPortUSBAudio, 3, 3},
      {P::AVAudioSessionPortCarAudio, 3, 3},
      {"SomethingNeverSeen\x01", 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioPortType::getOutputDeviceType(c.port), c.out) << c.port;
    EXPECT_EQ(AudioPortType::getInputDeviceType(c.port), c.in) << c.port;
  }
  // An empty route yields the name "unknown", which the table above maps to type 0.
  EXPECT_EQ(AudioPortType::getOutputPortType({}), "unknown");
  EXPECT_EQ(Hardware::ToString(4), "kDeviceBluetoothHeadSet");
  EXPECT_EQ(Hardware::ToString(0), "kDeviceNote");
}

TEST_F(HardwareManagerTest, EarpieceChoiceUnderHeadsetWaitsForTheUnplug) {
  session().PlugOutput(P::VirtualAudioSession::OutputKind::kWiredHeadset);
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  ASSERT_EQ(recorder->Msgs().size(), 1u);
  EXPECT_EQ(recorder->Msgs()[0].event_id(), 1001u);
  EXPECT_EQ(manager->play_route().current_route(), kDeviceWiredHeadSet);
  events->Clear();
  // The choice succeeds but is only remembered while the headset is in: no event is sent and the
  // route stays.
  EXPECT_TRUE(manager->SelectPlayRoute(kAudioDevicePlayRouteEarpiece).IsSuccess());
  EXPECT_TRUE(events->Calls().empty());
  EXPECT_EQ(manager->play_route().current_route(), kDeviceWiredHeadSet);

  session().Unplug();
  // Built after Unplug so that the details carry the new output. The remembered earpiece choice is
  // applied now, without another SelectPlayRoute.
  const Details d = Change(2);
  EXPECT_TRUE(manager->OnRouteChanged(&d).IsSuccess());
  EXPECT_EQ(manager->play_route().current_route(), kDeviceEarPhone);
  // With no override the voice session plays through the receiver, so the earpiece needs none.
  EXPECT_EQ(session().outputOverride(), P::AVAudioSessionPortOverrideNone);
  EXPECT_EQ(AudioPortType::getInUseOutputPortType(), P::AVAudioSessionPortBuiltInReceiver);
}

TEST_F(HardwareManagerTest, SpeakerChoiceOnEarpieceOverridesAndReports) {
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  ASSERT_TRUE(manager->SelectPlayRoute(kAudioDevicePlayRouteEarpiece).IsSuccess());
  EXPECT_EQ(events->WithCode(10010).size(), 1u);
  EXPECT_TRUE(manager->IsUsingReceiver());
  ASSERT_TRUE(manager->SelectPlayRoute(kAudioDevicePlayRouteSpeaker).IsSuccess());
  EXPECT_EQ(manager->play_route().current_route(), kDeviceSpeakerPhone);
  EXPECT_EQ(session().outputOverride(), P::AVAudioSessionPortOverrideSpeaker);
  ASSERT_EQ(events->WithCode(10009).size(), 1u);
  EXPECT_EQ(events->WithCode(10009)[0].msg, "audio|Event|local|AudioDevice: switch to handsfree ");
  EXPECT_EQ(events->WithCode(10009)[0].kind, "event");
}

TEST_F(HardwareManagerTest, OverrideReasonOnSpeakerRunsOnlyTheFinalOverride) {
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  const AudioUnitWrapper* unit = manager->unit();
  // Undoes the speaker override and sets unusual category options behind the manager's back, so
  // that whatever it puts back can be seen.
  ASSERT_TRUE(session().overrideOutputAudioPort(P::AVAudioSessionPortOverrideNone, nullptr));
  ASSERT_TRUE(session().setCategoryWithOptions(P::AVAudioSessionCategoryPlayAndRecord, 5, nullptr));
  events->Clear();
  const Details d = Change(4);
  EXPECT_TRUE(manager->OnRouteChanged(&d).IsSuccess());
  // Only the override returns. The options stay at 5, the unit is the same and no event is sent,
  // so the change did not run a full route switch.
  EXPECT_EQ(session().outputOverride(), P::AVAudioSessionPortOverrideSpeaker);
  EXPECT_EQ(session().categoryOptions(), 5u);  // no handler corrected it
  EXPECT_EQ(manager->unit(), unit);
  EXPECT_TRUE(events->Calls().empty());
}

TEST_F(HardwareManagerTest, BluetoothDuringVoipCaptureRestartsOnlyAboveFactorOne) {
  for (int factor : {2, 1}) {
    // Each round uses its own manager, because the factor must be set before capture opens; the
    // fixture's manager stays idle.
    auto m = std::make_unique<HardwareManagerIOS>();
    m->SetSystemVolumeType(kAudioDeviceSystemVolumeTypeVOIP);
    m->SetIOBufferDurationFactor(factor);
    ASSERT_TRUE(m->OpenCapture().IsSuccess());
    session().PlugOutput(P::VirtualAudioSession::OutputKind::kBluetoothHeadset);
    const Details d = Change(1);
    EXPECT_EQ(AudioPortType::getOutputDeviceType(d.new_output_port_type), kDeviceBluetoothHeadSet);
    EXPECT_TRUE(m->OnRouteChanged(&d).IsSuccess());
    EXPECT_EQ(m->play_route().current_route(), kDeviceBluetoothHeadSet);
    // A restart reconfigures the session (5 ms on Bluetooth during capture);
    // the category-only path leaves the I/O buffer as it was.
    const double before = static_cast<double>(factor * 0.02f);
    // Factor 2 restarts and ends at 5 ms. Factor 1 only changes the category, so the 20 ms set
    // when capture opened remains.
    EXPECT_DOUBLE_EQ(session().preferredIOBufferDuration(), factor == 2 ? 0.005 : before) << factor;
    EXPECT_TRUE(m->unit()->started());
    // The manager goes before the session is reset, and the reset unplugs the headset for the next
    // round.
    m.reset();
    session().ResetForTesting();
  }
}

TEST_F(HardwareManagerTest, PlugChangeWithoutPortTypeReadsTheCurrentOutput) {
  ASSERT_TRUE(manager->OpenPlay().IsSuccess());
  session().PlugOutput(P::VirtualAudioSession::OutputKind::kBluetoothHeadset);
  Details d;
  d.reason = 1;  // no port type
  // With has_new_output_port_type left false, the manager asks the session for the output in use
  // and still finds the headset.
  EXPECT_TRUE(manager->OnRouteChanged(&d).IsSuccess());
  EXPECT_EQ(manager->play_route().current_route(), kDeviceBluetoothHeadSet);
  d.reason = 99;  // outside the table: no handler
  EXPECT_TRUE(manager->OnRouteChanged(&d).IsSuccess());
  // Null details are accepted too and count as success.
  EXPECT_TRUE(manager->OnRouteChanged(nullptr).IsSuccess());
}

TEST_F(HardwareManagerTest, CategoryChangeWithHostDelegateIsOnlyReported) {
  auto delegate = std::make_shared<ZVIAudioSessionDelegate>();
  ZVCAudioSession::sharedInstance().setDelegate(delegate);
  ASSERT_TRUE(manager->OpenCapture().IsSuccess());
  // Stands in for the host app changing the category while capture is open; playback alone does
  // not suit capture.
  ASSERT_TRUE(session().setCategoryWithOptions(P::AVAudioSessionCategoryPlayback, 1, nullptr));
  const Details d = Change(3);
  manager->OnRouteChanged(&d);
  // With a delegate set, the session belongs to the host, so the manager leaves the category as it
  // is and only sends event 10013.
  EXPECT_EQ(session().category(), P::AVAudioSessionCategoryPlayback);
  ASSERT_EQ(events->WithCode(10013).size(), 1u);

  ZVCAudioSession::sharedInstance().setDelegate({});
  // The same details are handed in again without a delegate. Now the manager sets the category
  // back to one that can record, and its second report says so.
  manager->OnRouteChanged(&d);
  EXPECT_EQ(session().category(), P::AVAudioSessionCategoryPlayAndRecord);
  ASSERT_EQ(events->WithCode(10013).size(), 2u);
  EXPECT_NE(events->WithCode(10013)[1].msg.find(". but params are invalid for APP, so set to "), std::string::npos);
}

}  // namespace
}  // namespace zvmorvik::audio::test
