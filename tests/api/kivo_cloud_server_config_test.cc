// The server's capture, audio and H.265 settings on the room object, and the
// audio switches it persists and applies again at creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_room_core.h"
#include "audio/device/audio_device_interface.h"
#include "audio/engine/audio_engine.h"
#include "base/event/event_dispatcher.h"
#include "base/log/zvc_log.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "platform/user_defaults.h"
#include "room/kivo_encode_config_param.h"
#include "room/kivo_network_records.h"
#include "video/capture/zvc_camera_capturer.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using zvmorvik::audio::AudioEngine;

// The device switches the engine hands down, in order.
class RecordingDevice : public zvmorvik::audio::AudioDeviceApple {
 public:
  void EnableAutoRestartDevice(bool v) override { add("AutoRestart", v); }
  void SetAutoRestartInterval(unsigned v) override { add("RestartInterval", v); }
  void SetCaptureAndPlayDurationFactor(int v) override { add("DurationFactor", v); }
  void EnableInactivateAudioSession(int v) override { add("InactivateSession", v); }
  void EnableAudioSessionHook(int v) override { add("SessionHook", v); }
  void EnableSync3A(bool v) override { add("Sync3A", v); }
  void EnableDeviceAbnormalDetection(bool v) override { add("AbnormalDetection", v); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Lets a test drop the calls that creating the room object caused, so that later expectations
  // list only its own.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  // Widens every argument to one integer type, so a boolean is written as a number: true for the
  // restart switch gives "AutoRestart=1".
  void add(const char* name, int64_t v) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string(name) + "=" + std::to_string(v));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The engine's quality requests as it announces them.
class QualityEvents : public zvmorvik::basic::EventCallback {
 public:
  void OnEvent(const std::string&, int code, const std::string& msg, const std::string&) override {
    // Other event codes also reach this callback; only this one carries the quality text the tests
    // compare.
    if (code != 10043) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Cuts off whatever precedes the marker, so expectations need not know the prefix. The marker
    // must be present, because substr throws when it is given npos.
    lines_.push_back(msg.substr(msg.find("SetAudioQuality")));
  }
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Collects the in-band FEC log lines. All state is static because the log hook is a plain function
// pointer and cannot carry an object.
struct FecLines {
  static inline std::mutex mu;
  // Never destroyed: see tests/support/log_lines.h.
  static inline std::vector<std::string>& lines = *new std::vector<std::string>;
  static void Hook(ZVELogLevel, const char*, const char* message) {
    // The null test must come first, since building a std::string from a null pointer is
    // undefined. Log lines on other subjects are dropped here.
    if (message == nullptr || std::string(message).find("EnableInbandFEC enable:") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(std::string(message).substr(std::string(message).find("EnableInbandFEC")));
  }
  // Returns the collected lines and empties the list under one lock, so each line is handed out
  // once and a second call reports only what was logged in between.
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    auto out = lines;
    lines.clear();
    return out;
  }
};

// Stands in for the room core and keeps the frame rate of each encode configuration flushed to it,
// in order and separately per stream type.
class FlushCore : public KIVORoomCore {
 public:
  FlushCore() : KIVORoomCore(nullptr) {}
  void FlushVideoEncodeConfig(KivoStreamType type, const zvmorvik::_KIVOEncodeConfigParam& p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fps_[type].push_back(p.fps);
  }
  // Returns a copy. For a type that was never flushed the copy is empty, so a caller that takes
  // back() relies on at least one flush having happened.
  std::vector<uint32_t> Fps(KivoStreamType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fps_[type];
  }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<uint32_t>> fps_;
};

// Keeps the warning codes delivered to the host. Readers must take the public mutex themselves,
// because deliveries come from the host queue.
class WarningHost : public KIVOCloudDelegate {
 public:
  void onWarning(int32_t code, const std::string&, const json::Object&) override {
    std::lock_guard<std::mutex> lock(mutex);
    warnings.push_back(code);
  }
  std::mutex mutex;
  std::vector<int32_t> warnings;
};

// Connects a real room object to a recording audio device, room core, log hook and host. Engine,
// factory and hook are process-wide, so what SetUp installs TearDown has to take out again;
// otherwise the next test would call into members of a destroyed fixture.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data root is pointed at this test's own temporary directory before anything else, so
    // that switches persisted by one test are not found by another.
    platform::SetDataRoot(dir_.path());
    AudioEngine::GetInstance()->ResetForTesting();
    AudioEngine::GetInstance()->SetAudioDeviceForTesting(&device_);
    AudioEngine::GetInstance()->AddEventCallback(quality_);
    // The factory captures this fixture and keeps the core it made in core_, which is how a test
    // reaches the core the room object uses. The previous factory is saved for TearDown.
    oldFactory_ = KIVORoomCore::SetFactory([this](zvmorvik::KivoTerminalType, uint32_t) {
      core_ = std::make_shared<FlushCore>();
      return core_;
    });
    // Lines left from an earlier test are thrown away before the hook starts collecting.
    FecLines::Take();
    zvf_log_set_hooker(&FecLines::Hook);
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    // cloud_ is null until makeCloud() has run, and settle() needs the queue of the room object.
    if (cloud_) {
      cloud_->destroyClean();
      settle();
    }
    KIVORoomCore::SetFactory(oldFactory_);
    // The engine holds a raw pointer to device_, a member of this fixture, so it must be cleared
    // before the fixture goes away.
    AudioEngine::GetInstance()->SetAudioDeviceForTesting(nullptr);
    AudioEngine::GetInstance()->ResetForTesting();
  }
  // Creation itself applies the persisted switches, so anything a test wants to be found there has
  // to be stored before this call.
  void makeCloud() {
    cloud_ = KIVOCloudImpl::initInternal();
    cloud_->setDelegateQueueValue(hostQueue_);
    cloud_->setDelegateValue(host_);
    settle();
  }
  // Waits on the engine queue and then the host queue, three times over, because a task on one may
  // post to the other. Work that bounces between them is followed for up to three such rounds.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      cloud_->_queue->Sync([] {}).wait();
      hostQueue_->Sync([] {}).wait();
    }
  }
  // Waits for the task to end, which is why tests can pass lambdas that capture locals by
  // reference.
  void onQueue(std::function<void()> f) { cloud_->_queue->Sync(std::move(f)).wait(); }
  // An empty task run synchronously on the camera queue returns only when its turn has come, so
  // camera work queued earlier is finished.
  void settleCamera() { cloud_->_capture->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {}); }
  platform::UserDefaults& defaults() { return platform::UserDefaults::Standard(); }

  test::TempDir dir_;
  RecordingDevice device_;
  std::shared_ptr<QualityEvents> quality_ = std::make_shared<QualityEvents>();
  KIVORoomCore::Factory oldFactory_;
  std::shared_ptr<FlushCore> core_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("ConfigHostQueue");
  std::shared_ptr<WarningHost> host_ = std::make_shared<WarningHost>();
  std::shared_ptr<KIVOCloudImpl> cloud_;
};

// With nothing stored, the four quality fields read 0 while the request is still sent with
// priority 4.
const std::vector<std::string> kServerQualityZero = {
    "SetAudioQuality [sample_rate:0][channel:0][bitrate:0][encode_mode:0][priority:4]"};

TEST_F(ServerConfigTest, EmptySettingsStillSetTheServerQualityOnceAndChangeNothing) {
  // The encoder settings are copied before creation, so the comparison at the end shows that a
  // request made of zeros leaves the engine's values as they were.
  const zvmorvik::audio::AudioEncoderConfig before = AudioEngine::GetInstance()->GetAudioEncoderConfig();
  makeCloud();  // creation applies the persisted switches
  EXPECT_EQ(kServerQualityZero, quality_->Lines());
  EXPECT_TRUE(device_.Calls().empty());
  EXPECT_TRUE(FecLines::Take().empty());
  const zvmorvik::audio::AudioEncoderConfig after = AudioEngine::GetInstance()->GetAudioEncoderConfig();
  EXPECT_EQ(before.sample_rate.value, after.sample_rate.value);
  EXPECT_EQ(before.channels.value, after.channels.value);
  EXPECT_EQ(before.bitrate.value, after.bitrate.value);
  EXPECT_EQ(before.encode_mode.value, after.encode_mode.value);
}

// Follows one server message through three places: the device calls it causes, the numbers stored,
// and the calls a second room object makes from those stored numbers.
TEST_F(ServerConfigTest, AudioConfigurationIsAppliedAndStoredForTheNextObject) {
  makeCloud();
  // Starts from an empty list so that the expectation holds only the calls caused by the server
  // message.
  device_.Clear();
  zvmorvik::KIVOAudioServerConfig c;
  c.audiounit_iobuffer_duration_factor = 3;
  c.enable_sync_3A = 2;  // only 1 turns it on
  c.enable_auto_restart_device = 1;
  c.device_auto_restart_interval = 4000;
  c.audio_16k_package_strategy = 5;
  c.audio_max_selected_play_streams = 6;
  c.enable_inbandfec = 1;
  c.enable_inactivate_audio_session = 0;
  c.enable_obra = 0;
  // Any value but 0 or 1 tells apart the two forms checked below: the device is given 1, while the
  // store keeps the 7.
  c.enable_audio_abnormal_detection = 7;
  c.force_voip_when_capture_only = 0;
  c.enable_hook_audio_session = 1;
  c.msg_force_audio_quality.uint32_audio_samplerate = 48000;
  c.msg_force_audio_quality.uint32_audio_channel = 2;
  c.msg_force_audio_quality.uint32_audio_bitrate = 64;
  c.msg_force_audio_quality.uint32_encode_mode = 0;
  c.msg_force_audio_quality.uint32_system_volume_type = 0;
  cloud_->onRecvAudioServerConfig(&c);
  settle();

  // The order is part of the expectation. The 3A value 2 reaches the device as 0 here, since only
  // 1 turns it on.
  EXPECT_EQ((std::vector<std::string>{"AutoRestart=1", "DurationFactor=3", "RestartInterval=4000", "Sync3A=0",
                                      "InactivateSession=0", "AbnormalDetection=1", "SessionHook=1"}),
            device_.Calls());
  EXPECT_EQ(std::vector<std::string>{"EnableInbandFEC enable:1 "}, FecLines::Take());
  // The store holds the numbers as received, not as interpreted: 2 for 3A and 7 for abnormal
  // detection. The AI 3A key is written too, with 0, although the test does not set that field.
  const std::map<std::string, uint64_t> stored = {
      {"KIVO.0x0.AudioDeviceAutoRestart", 1},
      {"KIVO.Audio.enable.inbandfec", 1},
      {"KIVO.0x0.AudioCaptureAndPlayDurationFactor", 3},
      {"KIVO.AudioDevice.restart.interval", 4000},
      {"KIVO.Audio.16K.package.strategy", 5},
      {"KIVO.Audio.max.selected.play.streams", 6},
      {"KIVO.Audio.enable.synce.3a", 2},
      {"KIVO.Audio.enable.inactivate.audio.session", 0},
      {"KIVO.Audio.enable.device.abnormal.detection", 7},
      {"KIVO.Audio.enable_AI_3a", 0},
      {"KIVO.Audio.forceVoipWhenCaptureOnly", 0},
      {"KIVO.Audio.enable.hook.audio.session", 1},
      {"KIVO.Audio.quality.config.audio.samplerate", 48000},
      {"KIVO.Audio.quality.config.audio.channel", 2},
      {"KIVO.Audio.quality.config.audio.bitrate", 64},
      {"KIVO.Audio.quality.config.encode.mode", 0},
      {"KIVO.Audio.quality.config.system.volume.type", 0},
  };
  for (const auto& [key, value] : stored) {
    SCOPED_TRACE(key);
    EXPECT_EQ(std::optional<uint64_t>(value), defaults().GetUInt64(key));
  }

  // The next room object reads the same numbers back at creation; the 2
  // stored for synchronous 3A is outside its on/off domain and is ignored.
  cloud_->destroyClean();
  // Has to run while cloud_ still exists, because it waits on that object's queue.
  settle();
  auto released = cloud_->_queue;  // the object is destroyed on its queue
  // Drops the fixture's reference; the wait on the saved queue then lets the destruction finish
  // before a second object is made, so the two do not overlap.
  cloud_.reset();
  released->Sync([] {}).wait();
  device_.Clear();
  makeCloud();
  // Same calls as before without "Sync3A=0": the message path turned the stored 2 into off, the
  // creation path makes no call for it.
  EXPECT_EQ((std::vector<std::string>{"AutoRestart=1", "DurationFactor=3", "RestartInterval=4000",
                                      "InactivateSession=0", "AbnormalDetection=1", "SessionHook=1"}),
            device_.Calls());
  EXPECT_EQ(std::vector<std::string>{"EnableInbandFEC enable:1 "}, FecLines::Take());
  // The last line is the one to check, since the first object has already announced its own
  // quality requests to the same listener.
  EXPECT_EQ("SetAudioQuality [sample_rate:48000][channel:2][bitrate:64][encode_mode:0][priority:4]",
            quality_->Lines().back());
}

// Stores the same kinds of settings with different value types to show which reads insist on a
// number and which convert.
TEST_F(ServerConfigTest, TextValuesAreNotNumbers) {
  defaults().SetString("KIVO.0x0.AudioDeviceAutoRestart", "1");        // needs a number: skipped
  defaults().SetString("KIVO.Audio.enable.inbandfec", "1");            // needs a number: skipped
  defaults().SetString("KIVO.AudioDevice.restart.interval", "3000");   // any kind: read
  defaults().SetBool("KIVO.Audio.enable.hook.audio.session", true);    // a boolean is a number
  // A double counts as a number: 32.0 arrives as bitrate 32 below, while the fields not stored
  // stay 0.
  defaults().SetDouble("KIVO.Audio.quality.config.audio.bitrate", 32.0);
  makeCloud();
  EXPECT_EQ((std::vector<std::string>{"RestartInterval=3000", "SessionHook=1"}), device_.Calls());
  EXPECT_TRUE(FecLines::Take().empty());
  EXPECT_EQ("SetAudioQuality [sample_rate:0][channel:0][bitrate:32][encode_mode:0][priority:4]",
            quality_->Lines().back());
}

// Only 0 and 1 are accepted. The values 2, 7 and the largest 32-bit number cause neither a log
// line nor a device call, so they are not treated as "on".
TEST_F(ServerConfigTest, OnOffSwitchesIgnoreOtherValues) {
  makeCloud();
  device_.Clear();
  for (uint32_t v : {2u, 7u, 0xFFFFFFFFu}) {
    cloud_->enableAudioInbandFEC(v);
    cloud_->enableAudioDeviceAutoRestart(v);
  }
  EXPECT_TRUE(FecLines::Take().empty());
  EXPECT_TRUE(device_.Calls().empty());
  // Sending 0 afterwards shows that the silence above came from the values and not from switches
  // that do nothing.
  cloud_->enableAudioInbandFEC(0);
  cloud_->enableAudioDeviceAutoRestart(0);
  EXPECT_EQ(std::vector<std::string>{"EnableInbandFEC enable:0 "}, FecLines::Take());
  EXPECT_EQ(std::vector<std::string>{"AutoRestart=0"}, device_.Calls());
}

// Checks the cap against a configured rate of 20 and a camera at 18. Cap 15 lowers both to 15; cap
// 59 is above 20, so the camera is set to the configured 20. Caps 0 and 60 do not limit: the
// camera keeps 18, while the encoders are still told 20.
TEST_F(ServerConfigTest, VideoFrameRateCap) {
  makeCloud();
  struct Case {
    uint32_t cap;
    int32_t camera;      // the camera's rate afterwards (it starts at 18)
    uint32_t announced;  // the big stream's encode rate
  } cases[] = {{15, 15, 15}, {0, 18, 20}, {60, 18, 20}, {59, 20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    // Every case starts from the same rates, because the previous one may have left the camera at
    // 15 or 20. The small stream is enabled so that its rate is flushed as well.
    onQueue([&] {
      cloud_->_config->videoFps = 20;
      cloud_->_enableSmallVideo = true;
      cloud_->_smallVideoEncParam->videoFps = 20;
      cloud_->_capture->setVideoFPS(18);
    });
    // Lets the starting rate of 18 take effect before the cap arrives.
    settleCamera();
    zvmorvik::KIVOVideoServerConfig config;
    config.video_max_capture_fps = c.cap;
    cloud_->onRecvVideoServerConfig(&config);
    // The order matters: the engine queue handles the message first, and only then can camera work
    // that it posted be waited for.
    settle();
    settleCamera();
    onQueue([&] {
      EXPECT_EQ(c.cap, cloud_->_cameraMaxCaptureFps);
      EXPECT_EQ(c.camera, cloud_->_capture->videoFPS());
    });
    // The core collects rates over all cases, so only the newest entry belongs to this one.
    EXPECT_EQ(c.announced, core_->Fps(KivoStreamTypeBigVideo).back());
    EXPECT_EQ(c.announced, core_->Fps(KivoStreamTypeSmallVideo).back());
  }
}

// Sends the same permission twice, in scene 0 and in scene 1. The first is dropped without a
// warning to the host; the second reaches the encode decision.
TEST_F(ServerConfigTest, EnterRoomH265PermissionCountsOnlyInTheLiveScene) {
  makeCloud();
  onQueue([&] { cloud_->_config->appScene = 0; });
  cloud_->onRecvEnterRoomVideoConfig(true);
  settle();
  EXPECT_FALSE(cloud_->_mEncodeDecision->qosEnableEncH265());
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    EXPECT_TRUE(host_->warnings.empty());
  }
  onQueue([&] { cloud_->_config->appScene = 1; });
  cloud_->onRecvEnterRoomVideoConfig(true);
  settle();
  EXPECT_TRUE(cloud_->_mEncodeDecision->qosEnableEncH265());
}

// The return value says whether the encoder setting was changed. Permission alone does not change
// it: with the decision at "no", only an encoder already set to H.265 is switched, and a repeated
// call then returns false.
TEST_F(ServerConfigTest, H265SwitchOnlyWhenTheDecisionDiffersFromTheEncoder) {
  makeCloud();
  // Runs as one task on the engine queue, so nothing else there can alter the setting between
  // steps. A failed ASSERT leaves only this lambda.
  onQueue([&] {
    // This build's encoders have no H.265, so the decision is always "no".
    ASSERT_FALSE(cloud_->_mEncodeDecision->isSupportEncodeH265());
    EXPECT_FALSE(cloud_->setupH265EnabledByServerConfig(true));  // already H.264
    EXPECT_FALSE(cloud_->_capture->enableH265Encode());
    cloud_->_capture->setEnableH265Encode(true);
    EXPECT_TRUE(cloud_->setupH265EnabledByServerConfig(true));  // switched back to H.264
    EXPECT_FALSE(cloud_->_capture->enableH265Encode());
    EXPECT_FALSE(cloud_->setupH265EnabledByServerConfig(false));
  });
}

}  // namespace
}  // namespace kivo::api
