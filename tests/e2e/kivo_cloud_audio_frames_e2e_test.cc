// The shared room object in a room of the local room service with local
// audio on the virtual card: the exit notice waits for the device to report
// that capture stopped (or failed to stop), and the server's audio
// configuration is stored and applied again when the next shared object is
// created.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "audio/device/hardware_manager_ios.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/device/zvc_audio_session.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_event.h"
#include "base/event/event_dispatcher.h"
#include "base/log/zvc_log.h"
#include "e2e/cloud_host.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/audio/virtual_audio_session.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "platform/user_defaults.h"
#include "room-service/test_room_fixture.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

// Drives the shared cloud object through enter, audio, exit and re-creation, and judges it by the
// order and number of short text events. Host writes the delegate callbacks and DeviceReports the
// audio engine's events into the same Timeline, so a test waits for a count and then compares
// positions. FecLines stands apart and collects matching log lines while its hook is installed.
// The fixture resets the process-wide engine, device and session state on both sides of a test,
// and sets the data root and environment before any test creates the shared object.
constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);

// One ordered log of what the host hears and what the audio device
// reports, so a test can tell which came first.
class Timeline {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  // Returns a copy, so callers search without holding the lock while callbacks go on appending.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Matches the whole string: "exit:0" does not count "exit:1".
  size_t Count(const std::string& e) {
    auto events = Events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), e));
  }
  // Index of the first `e`, or -1.
  long IndexOf(const std::string& e) {
    // Both iterators must come from this one snapshot. Events are only appended, so positions from
    // two separate calls can still be compared.
    auto events = Events();
    auto it = std::find(events.begin(), events.end(), e);
    return it == events.end() ? -1 : static_cast<long>(it - events.begin());
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class Host : public KIVOCloudDelegate {
 public:
  explicit Host(std::shared_ptr<Timeline> t) : t_(std::move(t)) {}
  // Folds every non-negative result into one event, since the exact value varies: 137 becomes
  // "enter:0", while -3317 stays "enter:-3317".
  void onEnterRoom(int64_t result) override { t_->Add(result >= 0 ? "enter:0" : "enter:" + std::to_string(result)); }
  void onExitRoom(int64_t reason) override { t_->Add("exit:" + std::to_string(reason)); }
  void onWarning(int32_t code, const std::string&, const json::Object&) override {
    t_->Add("warning:" + std::to_string(code));
  }
  void onMicDidReady() override { t_->Add("micReady"); }

 private:
  std::shared_ptr<Timeline> t_;
};

// The device's capture-stop reports as the engine raises them.
class DeviceReports : public zvmorvik::basic::EventCallback {
 public:
  explicit DeviceReports(std::shared_ptr<Timeline> t) : t_(std::move(t)) {}
  void OnEvent(const std::string&, int code, const std::string&, const std::string&) override {
    // The tests take 2027 as capture having started and 2029 as capture having stopped; other
    // codes are dropped to keep the timeline short.
    if (code == 2029 || code == 2027) t_->Add("device:" + std::to_string(code));
  }
  void OnWarning(const std::string&, int code, const std::string&, const std::string&) override {
    // The failed stop arrives as a warning rather than an event, so it needs its own override to
    // land in the same timeline.
    if (code == 10047) t_->Add("device:10047");
  }
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}

 private:
  std::shared_ptr<Timeline> t_;
};

// All state is static because the log hook is a plain function pointer and carries no object.
struct FecLines {
  static inline std::mutex mu;
  // Never destroyed: see tests/support/log_lines.h.
  static inline std::vector<std::string>& lines = *new std::vector<std::string>;
  static void Hook(ZVELogLevel, const char*, const char* message) {
    // The null test must come first, because building a std::string from a null pointer is
    // undefined.
    if (message == nullptr || std::string(message).find("EnableInbandFEC enable:") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    // Cuts off whatever precedes the marker, so a comparison does not depend on the log prefix;
    // the text after it is kept, including a trailing space.
    lines.emplace_back(std::string(message).substr(std::string(message).find("EnableInbandFEC")));
  }
  // Copies and clears under one lock, so a line logged in between cannot be lost.
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    auto out = lines;
    lines.clear();
    return out;
  }
};

class CloudAudioFramesE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    platform::SetDataRoot(dir_.path());
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
    // A failure here ends SetUp and skips the test body, but TearDown still runs.
    ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    // Comes before the microphone and speaker are set up, because it also resets the virtual
    // hardware.
    ResetDevice();
    platform::MicGeneratorConfig tone;
    tone.kind = platform::MicGeneratorConfig::Kind::kSine;
    tone.hz = 1000.0;
    platform::VirtualAudioHardware::Instance().SetMicrophoneGenerator(tone);
    platform::VirtualAudioHardware::Instance().SetSpeakerNowhere();
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    zvmorvik::audio::AudioEventDispatcher::GetInstance()->AddCallback(reports_);
  }
  void TearDown() override {
    // Repeated here because TearDown also runs after a test that ended early.
    zvf_log_set_hooker(nullptr);
    zvmorvik::audio::AudioEventDispatcher::GetInstance()->RemoveCallback(reports_);
    // Dropped before the destroy call, as this reference would otherwise keep the object alive
    // past it.
    cloud_.reset();
    KIVOCloud::destroySharedIntance();
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    // Lets the device finish its work before ResetDevice releases the instance.
    zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    ResetDevice();
    TestRoomFixture::TearDown();
  }
  static void ResetDevice() {
    zvmorvik::audio::ZVCAudioDeviceAppleImpl::ReleaseSharedInstanceForTesting();
    // A static value, which would otherwise carry over from the previous test.
    zvmorvik::audio::HardwareManagerIOS::last_force_restart_time = 0;
    platform::VirtualAudioHardware::Instance().ResetForTesting();
    platform::VirtualAudioSession::sharedInstance().ResetForTesting();
    zvmorvik::ZVCAudioSession::sharedInstance().setDelegate({});
  }
  void Create() {
    cloud_ = KIVOCloud::sharedInstance();
    // Set before the delegate, so the host is never installed without its queue.
    cloud_->setDelegateQueue(hostQueue_);
    cloud_->setDelegate(host_);
  }
  void EnterWithAudio() {
    cloud_->enterRoom(Alice(kRoom), 2);
    ASSERT_TRUE(test::WaitUntil([&] { return timeline_->Count("enter:0") == 1; }, kDeadline));
    cloud_->startLocalAudio();
    // Waits for capture to be running; an exit before that might have no capture to stop and no
    // report to order against.
    ASSERT_TRUE(test::WaitUntil([&] { return timeline_->Count("device:2027") == 1; }, kDeadline));
  }

  test::TempDir dir_;
  // Declared before reports_ and host_, whose initialisers copy this pointer; members are
  // initialised in declaration order.
  std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
  std::shared_ptr<DeviceReports> reports_ = std::make_shared<DeviceReports>(timeline_);
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EAudioHost");
  std::shared_ptr<Host> host_ = std::make_shared<Host>(timeline_);
  std::shared_ptr<KIVOCloud> cloud_;
};

TEST_F(CloudAudioFramesE2ETest, ExitNoticeComesOnceAfterTheDeviceStoppedCapture) {
  Create();
  EnterWithAudio();
  cloud_->exitRoom();
  ASSERT_TRUE(test::WaitUntil([&] { return timeline_->Count("exit:0") == 1; }, kDeadline));
  const long stopped = timeline_->IndexOf("device:2029");
  // Needed before the comparison: a missing report gives -1, and -1 would pass as earlier than any
  // exit.
  ASSERT_GE(stopped, 0);
  EXPECT_LT(stopped, timeline_->IndexOf("exit:0"));
  // Everything queued behind the notice has run: still one notice.
  hostQueue_->Sync([] {}).wait();
  EXPECT_EQ(1u, timeline_->Count("exit:0"));
  // A clean stop raises no warning; the failed-stop test below expects this same code once.
  EXPECT_EQ(0u, timeline_->Count("warning:1204"));
}

// The microphone stopped while custom capture carries the stream: the
// stream stays up until the exit, which still ends with one notice.
TEST_F(CloudAudioFramesE2ETest, ExitAfterStoppingTheMicrophoneUnderCustomCaptureGivesOneNotice) {
  Create();
  EnterWithAudio();
  cloud_->enableCustomAudioCapture(true);
  cloud_->stopLocalAudio();
  hostQueue_->Sync([] {}).wait();
  // The engine's flag outlives the microphone here and falls only with the exit, as the last check
  // shows.
  EXPECT_TRUE(zvmorvik::audio::AudioEngine::GetInstance()->local_audio_started());
  cloud_->exitRoom();
  ASSERT_TRUE(test::WaitUntil([&] { return timeline_->Count("exit:0") == 1; }, kDeadline));
  hostQueue_->Sync([] {}).wait();
  EXPECT_EQ(1u, timeline_->Count("exit:0"));
  EXPECT_FALSE(zvmorvik::audio::AudioEngine::GetInstance()->local_audio_started());
}

TEST_F(CloudAudioFramesE2ETest, FailedCaptureStopIsAWarningAndStillOneExitNotice) {
  Create();
  EnterWithAudio();
  // The device's stop puts the session back in its category: that fails.
  auto& session = platform::VirtualAudioSession::sharedInstance();
  // Armed only once capture is running, so that starting it cannot use up the failures. All three
  // ways of setting the category are covered, whichever one the stop uses.
  for (auto selector : {platform::AudioSessionSelector::kSetCategory, platform::AudioSessionSelector::kSetCategoryWithOptions,
                        platform::AudioSessionSelector::kSetCategoryMode}) {
    session.FailNext(selector, -50);
  }
  cloud_->exitRoom();
  ASSERT_TRUE(test::WaitUntil([&] { return timeline_->Count("exit:0") == 1; }, kDeadline));
  ASSERT_GE(timeline_->IndexOf("device:10047"), 0);
  EXPECT_LT(timeline_->IndexOf("device:10047"), timeline_->IndexOf("exit:0"));
  // Waited for separately, since its order relative to the exit notice is not part of what is
  // tested.
  EXPECT_TRUE(test::WaitUntil([&] { return timeline_->Count("warning:1204") == 1; }, kDeadline));
  hostQueue_->Sync([] {}).wait();
  EXPECT_EQ(1u, timeline_->Count("exit:0"));
}

TEST_F(CloudAudioFramesE2ETest, ServerAudioConfigurationIsStoredAndAppliedAtTheNextCreation) {
  testroom::ConfigAnswer answer = testroom::ConfigAnswer::Default();
  answer.audio.present = true;
  answer.audio.fields[12] = 2;  // synchronous 3A: outside its on/off domain
  answer.audio.fields[13] = 1;  // in-band FEC on
  // Must be in place before the enter, which is when the client gets its configuration.
  room().setConfigAnswer(answer);
  Create();
  cloud_->enterRoom(Alice(kRoom), 2);
  ASSERT_TRUE(test::WaitUntil([&] { return timeline_->Count("enter:0") == 1; }, kDeadline));
  auto& defaults = platform::UserDefaults::Standard();
  // The last of the stored keys.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return defaults.GetUInt64("KIVO.Audio.quality.config.system.volume.type").has_value(); }, kDeadline));
  // Comparing optionals makes an absent key fail too, instead of reading as zero.
  EXPECT_EQ(std::optional<uint64_t>(1), defaults.GetUInt64("KIVO.Audio.enable.inbandfec"));
  // The out-of-domain 2 is expected in storage exactly as the server sent it.
  EXPECT_EQ(std::optional<uint64_t>(2), defaults.GetUInt64("KIVO.Audio.enable.synce.3a"));
  cloud_->exitRoom();
  ASSERT_TRUE(test::WaitUntil([&] { return timeline_->Count("exit:0") == 1; }, kDeadline));

  // The next shared object switches in-band FEC on while it is created,
  // before any enter.
  cloud_.reset();
  KIVOCloud::destroySharedIntance();
  // Empties the static list, so that only lines from the coming creation are compared.
  FecLines::Take();
  // Installed around Create alone, so the match proves the switch happened during creation.
  zvf_log_set_hooker(&FecLines::Hook);
  Create();
  zvf_log_set_hooker(nullptr);
  // Comparing the whole list demands exactly one line: none, or a second one, fails.
  EXPECT_EQ(std::vector<std::string>{"EnableInbandFEC enable:1 "}, FecLines::Take());
}

}  // namespace
}  // namespace kivo::api
