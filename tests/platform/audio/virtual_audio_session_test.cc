// The audio session's state, route and notices, failures on demand and the
// microphone permission.
#include <gtest/gtest.h>

#include <any>
#include <future>
#include <mutex>

#include "platform/audio/virtual_audio_test_util.h"
#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using namespace kivo::platform;

// Records route-change notices, each as its reason and the previous route it carries, from
// construction to destruction. The observer runs with a raw pointer to this object, so the
// destructor has to unregister it, and the object must stay where it was built. Tests read the
// record through Take, which first waits for the session to finish delivering.
struct RouteNotices {
  std::mutex m;
  std::vector<std::pair<uint64_t, AVAudioSessionRouteDescription>> seen;
  NotificationCenter::Token token;
  RouteNotices() {
    token = NotificationCenter::Default().AddObserver(AVAudioSessionRouteChangeNotification, [this](const Notification& n) {
      std::lock_guard<std::mutex> lock(m);
      // Both keys must be present and hold exactly these types: at() and any_cast throw otherwise.
      seen.emplace_back(std::any_cast<uint64_t>(n.user_info.at(AVAudioSessionRouteChangeReasonKey)),
                        std::any_cast<AVAudioSessionRouteDescription>(n.user_info.at(AVAudioSessionRouteChangePreviousRouteKey)));
    });
  }
  ~RouteNotices() { NotificationCenter::Default().RemoveObserver(token); }
  std::vector<std::pair<uint64_t, AVAudioSessionRouteDescription>> Take() {
    // Waits before taking the lock: a notice still on its way needs the same mutex, so waiting
    // with it held could block for good.
    VirtualAudioSession::sharedInstance().WaitIdle();
    std::lock_guard<std::mutex> lock(m);
    // Moving into the return value leaves the member empty, so the next Take starts afresh.
    return std::move(seen);
  }
};

// Reads the first output port; at(0) throws if the route has none.
std::string Out() { return VirtualAudioSession::sharedInstance().currentRoute().outputs.at(0).portType; }
std::string In() { return VirtualAudioSession::sharedInstance().currentRoute().inputs.at(0).portType; }

TEST_F(VirtualAudioTest, EveryPortChangePostsOneNoticeWithThePreviousRouteAndReason) {
  RouteNotices notices;
  EXPECT_EQ(Out(), AVAudioSessionPortBuiltInSpeaker);
  const uint32_t bt = AVAudioSessionCategoryOptionAllowBluetooth;
  // The steps share one session, and each starts from the route the last one left, so their order
  // matters. For instance, a Bluetooth headset first plays through A2DP beside the built-in
  // microphone, allowing Bluetooth moves both directions to HFP, and the playback category takes
  // the output back to A2DP.
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* out;
    const char* in;
    // In the table 3 goes with a category change, 4 with the speaker override, 1 with plugging in
    // and 2 with unplugging.
    uint64_t reason;  // 0: no notice
  } steps[] = {
      {"play and record", [&] { session().setCategoryWithOptions(AVAudioSessionCategoryPlayAndRecord, 0, nullptr); },
       AVAudioSessionPortBuiltInReceiver, AVAudioSessionPortBuiltInMic, 3},
      {"mode only", [&] { session().setMode(AVAudioSessionModeVoiceChat, nullptr); }, AVAudioSessionPortBuiltInReceiver,
       AVAudioSessionPortBuiltInMic, 0},
      {"speaker override", [&] { session().overrideOutputAudioPort(AVAudioSessionPortOverrideSpeaker, nullptr); },
       AVAudioSessionPortBuiltInSpeaker, AVAudioSessionPortBuiltInMic, 4},
      {"same override", [&] { session().overrideOutputAudioPort(AVAudioSessionPortOverrideSpeaker, nullptr); },
       AVAudioSessionPortBuiltInSpeaker, AVAudioSessionPortBuiltInMic, 0},
      {"wired headset", [&] { session().PlugOutput(VirtualAudioSession::OutputKind::kWiredHeadset); },
       AVAudioSessionPortHeadphones, AVAudioSessionPortHeadsetMic, 1},
      {"override under headset", [&] { session().overrideOutputAudioPort(AVAudioSessionPortOverrideNone, nullptr); },
       AVAudioSessionPortHeadphones, AVAudioSessionPortHeadsetMic, 0},
      {"unplug", [&] { session().Unplug(); }, AVAudioSessionPortBuiltInReceiver, AVAudioSessionPortBuiltInMic, 2},
      {"bluetooth without option", [&] { session().PlugOutput(VirtualAudioSession::OutputKind::kBluetoothHeadset); },
       AVAudioSessionPortBluetoothA2DP, AVAudioSessionPortBuiltInMic, 1},
      {"allow bluetooth", [&] { session().setCategoryWithOptions(AVAudioSessionCategoryPlayAndRecord, bt, nullptr); },
       AVAudioSessionPortBluetoothHFP, AVAudioSessionPortBluetoothHFP, 3},
      {"playback", [&] { session().setCategoryWithOptions(AVAudioSessionCategoryPlayback, bt, nullptr); },
       AVAudioSessionPortBluetoothA2DP, AVAudioSessionPortBuiltInMic, 3},
      {"unplug to speaker", [&] { session().Unplug(); }, AVAudioSessionPortBuiltInSpeaker, AVAudioSessionPortBuiltInMic, 2},
      {"hdmi", [&] { session().PlugOutput(VirtualAudioSession::OutputKind::kHDMI); }, AVAudioSessionPortHDMI,
       AVAudioSessionPortBuiltInMic, 1},
  };
  // Discards notices from before the table, which would otherwise count against the first step.
  notices.Take();
  for (const Step& s : steps) {
    // Must be read before the step acts, as the notice has to carry the route that was replaced.
    const AVAudioSessionRouteDescription before = session().currentRoute();
    s.act();
    EXPECT_EQ(Out(), s.out) << s.what;
    EXPECT_EQ(In(), s.in) << s.what;
    // Take waits until the session is idle, so an empty result means that no notice was sent, not
    // that one is late.
    auto seen = notices.Take();
    if (s.reason == 0) {
      EXPECT_TRUE(seen.empty()) << s.what;
    } else {
      ASSERT_EQ(seen.size(), 1u) << s.what;
      EXPECT_EQ(seen[0].first, s.reason) << s.what;
      EXPECT_EQ(seen[0].second, before) << s.what;
    }
  }
}

TEST_F(VirtualAudioTest, SessionValuesClampAndRefuseBadInput) {
  AudioSessionError err;
  EXPECT_TRUE(session().setPreferredIOBufferDuration(0.001, &err));
  EXPECT_DOUBLE_EQ(session().IOBufferDuration(), 0.005);
  EXPECT_TRUE(session().setPreferredIOBufferDuration(0.2, &err));
  EXPECT_DOUBLE_EQ(session().IOBufferDuration(), 0.093);
  // NaN compares false with both limits, so it cannot be clamped like 0.001 or 0.2 above and is
  // refused with an error.
  EXPECT_FALSE(session().setPreferredIOBufferDuration(std::nan(""), &err));
  EXPECT_EQ(err.code, AVAudioSessionErrorCodeBadParam);
  EXPECT_FALSE(session().setCategory("Karaoke", &err));
  EXPECT_FALSE(session().setPreferredInputNumberOfChannels(3, &err));
  EXPECT_TRUE(session().setPreferredInputNumberOfChannels(2, &err));
  EXPECT_EQ(session().inputNumberOfChannels(), 2);
  EXPECT_TRUE(session().setPreferredSampleRate(44100, &err));
  // A preferred rate is just a wish: the call succeeds, yet the session keeps running at 48000.
  EXPECT_EQ(session().sampleRate(), 48000);
  EXPECT_FLOAT_EQ(session().outputVolume(), 0.5f);
  // The volume is clamped to its upper end, so 3 becomes 1.0.
  session().SetOutputVolume(3);
  EXPECT_FLOAT_EQ(session().outputVolume(), 1.0f);
}

TEST_F(VirtualAudioTest, FailNextFailsOnceWithItsCodeAndChangesNothing) {
  AudioSessionError err;
  // Arms one failure for this selector. The first setActive uses it up and leaves the session
  // inactive; the same call then succeeds.
  session().FailNext(AudioSessionSelector::kSetActive, AVAudioSessionErrorCodeIsBusy);
  EXPECT_FALSE(session().setActive(true, &err));
  EXPECT_EQ(err.code, AVAudioSessionErrorCodeIsBusy);
  EXPECT_FALSE(session().isActive());
  EXPECT_TRUE(session().setActive(true, &err));
  EXPECT_TRUE(session().isActive());
  // The armed code comes back in err unchanged, whatever its value.
  session().FailNext(AudioSessionSelector::kSetCategoryWithOptions, -12);
  EXPECT_FALSE(session().setCategoryWithOptions(AVAudioSessionCategoryPlayAndRecord, 1, &err));
  EXPECT_EQ(err.code, -12);
  EXPECT_EQ(session().category(), "");
}

TEST_F(VirtualAudioTest, AccessRequestsAnswerOnTheMainQueue) {
  EXPECT_EQ(session().authorizationStatus(), AVAuthorizationStatusAuthorized);
  session().SetRecordPermission(AVAuthorizationStatusNotDetermined);
  // Keeps the request open until AnswerPendingAccessRequests is called, so the test decides when
  // the answer comes.
  session().SetAccessAnswer(VirtualAudioSession::AccessAnswer::kHold);
  // A promise takes one value, and a second set_value would throw, so this also relies on the
  // callback running once. The callback refers to this local, which lives on because f.get() waits
  // for the answer.
  std::promise<std::pair<bool, bool>> answer;
  session().requestAccess([&](bool granted) { answer.set_value({granted, DispatchQueue::Main().IsCurrent()}); });
  auto f = answer.get_future();
  // Real time: nothing may arrive within 50 ms while the answer is held.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  session().AnswerPendingAccessRequests(false);
  const auto [granted, on_main] = f.get();
  EXPECT_FALSE(granted);
  EXPECT_TRUE(on_main);
  // The refusal also becomes the session's lasting status, not just the reply to this one request.
  EXPECT_EQ(session().authorizationStatus(), AVAuthorizationStatusDenied);
}

}  // namespace
}  // namespace kivo::test
