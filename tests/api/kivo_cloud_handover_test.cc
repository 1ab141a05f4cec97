// A room object made after another one starts from its own settings: what
// the previous object set in the process-wide audio engine (volumes, ear
// monitoring and its volume, voice effects, the microphone and its quality,
// custom capture, the mixed-play PCM format, the mute of every remote user)
// is gone once the previous object is destroyed, whether it left first or
// not. The table is checked against every setter and mute call the room
// object and its audio effect manager declare, so a setter added later has
// to say how it starts fresh.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "api/kivo_audio_effect_manager.h"
#include "api/kivo_beauty_manager.h"
#include "api/kivo_device_manager.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_test_fixture.h"
#include "audio/engine/local_audio_stream.h"
#include "base/status/status_bucket.h"
#include "base/status/zvc_status_recorder.h"
#include "audio/engine/remote_audio_stream.h"

namespace kivo::api {
namespace {

using zvmorvik::audio::AudioEngine;
constexpr auto kDeadline = std::chrono::seconds(20);

AudioEngine* Engine() { return AudioEngine::GetInstance(); }

// Everything posted to the local stream so far has run.
void DrainLocalStream() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  if (Engine()->GetLocalAudioStream()->RunOnStreamThreadForTesting([done] { done->set_value(); })) {
    ran.wait_for(kDeadline);
  }
}

class NoFrames : public KIVOAudioFrameDelegate {};

// One per-object setting of the engine: the setter (as declared), how a
// host sets it on the first object, how the engine shows it, and what a
// fresh object shows. `probe` (when set) is what the new object does before
// the engine is read.
struct EngineSetting {
  const char* setter;
  const char* name;
  std::function<void(KIVOCloudImpl&)> set;
  std::function<int64_t()> read;
  int64_t setValue;
  int64_t freshValue;
  std::function<void(KIVOCloudImpl&)> probe;
};

// The speech quality's encoder as one number: rate, channels and bit rate.
int64_t EncoderKey() {
  const auto config = Engine()->GetAudioEncoderConfig();
  return static_cast<int64_t>(config.sample_rate.value) * 1000000 + config.channels.value * 100000 +
         config.bitrate.value / 1000;
}

std::shared_ptr<KIVOAudioFrameDelegateFormat> Format16k() {
  auto format = std::make_shared<KIVOAudioFrameDelegateFormat>();
  format->sampleRate = 16000;
  format->channels = 1;
  format->samplesPerCall = 320;
  return format;
}

zvmorvik::audio::RemoteAudioStream::AllUserSettings AllUsers() {
  return Engine()->GetRemoteAudioStream()->GetAllUserSettingsForTesting();
}

const EngineSetting kSettings[] = {
    {"setAudioPlayoutVolume", "playout volume", [](KIVOCloudImpl& c) { c.setAudioPlayoutVolume(30); },
     [] { return int64_t{Engine()->GetMixingPlayoutVolume()}; }, 30, 100, {}},
    {"setAudioCaptureVolume", "capture volume", [](KIVOCloudImpl& c) { c.setAudioCaptureVolume(30); },
     [] { return int64_t{Engine()->GetSoftwareCaptureVolume()}; }, 30, 100, {}},
    {"setMicVolumeOnMixing", "capture volume while mixing", [](KIVOCloudImpl& c) { c.setMicVolumeOnMixing(30); },
     [] { return int64_t{Engine()->GetSoftwareCaptureVolume()}; }, 30, 100, {}},
    {"KIVOAudioEffectManager::setVoiceVolume", "voice volume",
     [](KIVOCloudImpl& c) { c.getAudioEffectManager()->setVoiceVolume(30); },
     [] { return int64_t{Engine()->GetSoftwareCaptureVolume()}; }, 30, 100, {}},
    {"enableAudioEarMonitoring", "ear monitoring", [](KIVOCloudImpl& c) { c.enableAudioEarMonitoring(true); },
     [] { return int64_t{Engine()->ear_monitoring_enabled()}; }, 1, 0, {}},
    {"KIVOAudioEffectManager::enableVoiceEarMonitor", "ear monitoring (effect manager)",
     [](KIVOCloudImpl& c) { c.getAudioEffectManager()->enableVoiceEarMonitor(true); },
     [] { return int64_t{Engine()->ear_monitoring_enabled()}; }, 1, 0, {}},
    {"KIVOAudioEffectManager::setVoiceEarMonitorVolume", "ear monitoring volume",
     [](KIVOCloudImpl& c) { c.getAudioEffectManager()->setVoiceEarMonitorVolume(30); },
     [] { return int64_t{Engine()->GetLocalAudioStream()->GetEarMonitoringVolumeForTesting()}; }, 30, 100, {}},
    {"KIVOAudioEffectManager::setVoiceReverbType", "voice reverb",
     [](KIVOCloudImpl& c) { c.getAudioEffectManager()->setVoiceReverbType(2); },
     [] { return static_cast<int64_t>(Engine()->GetLocalAudioStream()->GetCaptureReverbTypeForTesting()); }, 2, 0,
     {}},
    {"setReverbType", "voice reverb (room object)", [](KIVOCloudImpl& c) { c.setReverbType(2); },
     [] { return static_cast<int64_t>(Engine()->GetLocalAudioStream()->GetCaptureReverbTypeForTesting()); }, 2, 0,
     {}},
    {"KIVOAudioEffectManager::setVoiceChangerType", "voice changer",
     [](KIVOCloudImpl& c) { c.getAudioEffectManager()->setVoiceChangerType(2); },
     [] { return static_cast<int64_t>(Engine()->GetLocalAudioStream()->GetCaptureVoiceChangerForTesting()); }, 2, 0,
     {}},
    {"setVoiceChangerType", "voice changer (room object)", [](KIVOCloudImpl& c) { c.setVoiceChangerType(2); },
     [] { return static_cast<int64_t>(Engine()->GetLocalAudioStream()->GetCaptureVoiceChangerForTesting()); }, 2, 0,
     {}},
    {nullptr, "microphone", [](KIVOCloudImpl& c) { c.startLocalAudio(1); },
     [] { return int64_t{Engine()->local_audio_started()}; }, 1, 0, {}},
    // Music quality on the first object; the new one asks for speech.
    {nullptr, "audio quality", [](KIVOCloudImpl& c) { c.startLocalAudio(3); }, EncoderKey, -1, -1,
     [](KIVOCloudImpl& c) { c.startLocalAudio(1); }},
    // The media volume type on the first object; a fresh object reads its
    // own default.
    {"setSystemVolumeType", "system volume type", [](KIVOCloudImpl& c) { c.setSystemVolumeType(1); },
     [] { return static_cast<int64_t>(Engine()->GetSystemVolumeTypeForTesting()); }, 1, -1,
     [](KIVOCloudImpl&) {}},
    {"enableCustomAudioCapture", "custom capture", [](KIVOCloudImpl& c) { c.enableCustomAudioCapture(true); },
     [] { return int64_t{Engine()->custom_capture_enabled()}; }, 1, 0, {}},
    {"enableCustomAudioRendering", "custom rendering", [](KIVOCloudImpl& c) { c.enableCustomAudioRendering(true); },
     [] { return int64_t{Engine()->custom_rendering_enabled()}; }, 1, 0, {}},
    {"setMixedPlayAudioFrameDelegateFormat", "mixed-play PCM format",
     [](KIVOCloudImpl& c) { c.setMixedPlayAudioFrameDelegateFormat(Format16k()); },
     [] { return int64_t{Engine()->GetRemoteAudioStream()->GetPlayoutDataCallbackFormatForTesting().sample_rate}; },
     16000, 0, {}},
    {"setCapturedRawAudioFrameDelegateFormat", "captured PCM format",
     [](KIVOCloudImpl& c) { c.setCapturedRawAudioFrameDelegateFormat(Format16k()); },
     [] {
       return int64_t{Engine()->GetLocalAudioStream()->GetCaptureRawDataCallbackFormatForTesting().sample_rate};
     },
     16000, 0, {}},
    {"setLocalProcessedAudioFrameDelegateFormat", "processed PCM format",
     [](KIVOCloudImpl& c) { c.setLocalProcessedAudioFrameDelegateFormat(Format16k()); },
     [] {
       return int64_t{Engine()->GetLocalAudioStream()->GetLocalProcessedDataCallbackFormatForTesting().sample_rate};
     },
     16000, 0, {}},
    {"muteAllRemoteAudio", "mute of every remote user", [](KIVOCloudImpl& c) { c.muteAllRemoteAudio(true); },
     [] { return int64_t{AllUsers().mute_all}; }, 1, 0, {}},
    {"muteLocalAudio", "publish mute",
     [](KIVOCloudImpl& c) {
       c.startLocalAudio(1);
       c.muteLocalAudio(true);
     },
     [] { return int64_t{Engine()->GetLocalAudioStream()->GetPublishMuteForTesting()}; }, 1, 0, {}},
    {"enableAudioVolumeEvaluation", "volume evaluation",
     [](KIVOCloudImpl& c) {
       c.enableAudioVolumeEvaluation(300);
       c.startLocalAudio(1);
     },
     [] {
       return int64_t{AllUsers().volume_evaluation} * 10 +
              int64_t{Engine()->GetLocalAudioStream()->GetCaptureVolumeEvaluationForTesting()};
     },
     11, 0, {}},
    {"setAudioRoute", "earpiece route", [](KIVOCloudImpl& c) { c.setAudioRoute(1); },
     [] { return static_cast<int64_t>(Engine()->play_route()); }, 1, 0, {}},
    // The device manager's commands that reach the process-wide engine.
    {"KIVODeviceManager::setSystemVolumeType", "system volume type (device manager)",
     [](KIVOCloudImpl& c) { c.getDeviceManager()->setSystemVolumeType(1); },
     [] { return static_cast<int64_t>(Engine()->GetSystemVolumeTypeForTesting()); }, 1, -1,
     [](KIVOCloudImpl&) {}},
    {"KIVODeviceManager::setAudioRoute", "earpiece route (device manager)",
     [](KIVOCloudImpl& c) { c.getDeviceManager()->setAudioRoute(1); },
     [] { return static_cast<int64_t>(Engine()->play_route()); }, 1, 0, {}},
};

// Setters whose setting the room object keeps itself (a new object is a new
// record) or that reach only what the object owns; why each starts fresh.
struct OwnSetting {
  const char* setter;
  const char* why;
};

constexpr const char* kOwnState = "kept by the room object";
constexpr const char* kOwnCapture = "the object's own capture and encoder";
constexpr const char* kOwnRenders = "the object's own remote renders and member list";
constexpr const char* kOwnMusic = "music and effects of the object's effect manager, stopped at destroy";
constexpr const char* kNoEffect = "accepted with no effect";

const OwnSetting kOwnSettings[] = {
    {"setDelegate", kOwnState},
    {"setDelegateQueue", kOwnState},
    {"setDefaultStreamRecvMode", kOwnState},
    {"setLocalViewFillMode", kOwnCapture},
    {"setLocalViewRotation", kOwnCapture},
    {"setLocalViewMirror", kOwnCapture},
    {"setLocalRenderParams", kOwnCapture},
    {"setVideoEncoderMirror", kOwnCapture},
    {"setVideoEncoderRotation", kOwnCapture},
    {"setGSensorMode", kOwnCapture},
    {"muteLocalVideo", kOwnCapture},
    {"setVideoMuteImage", kOwnCapture},
    {"setRemoteRenderParams", kOwnRenders},
    {"setRemoteViewFillMode", kOwnRenders},
    {"setRemoteSubStreamViewFillMode", kOwnRenders},
    {"setRemoteViewRotation", kOwnRenders},
    {"setRemoteSubStreamViewRotation", kOwnRenders},
    {"muteRemoteVideoStream", kOwnRenders},
    {"muteAllRemoteVideoStreams", kOwnRenders},
    {"setPriorRemoteVideoStreamType", kOwnState},
    {"setRemoteVideoStreamType", kOwnRenders},
    // A member's audio mute and volume act on the member's buffer while it
    // plays; the hand-over drops what the engine remembers for members
    // without one.
    {"muteRemoteAudio", kOwnRenders},
    {"setRemoteAudioVolume", kOwnRenders},
    {"setVideoEncoderParam", kOwnCapture},
    {"setSubStreamEncoderParam", kOwnCapture},
    {"setNetworkQosParam", kOwnState},
    {"setSubStreamMixVolume", kNoEffect},
    {"enableEncSmallVideoStream", kOwnCapture},
    {"setBeautyStyle", kOwnCapture},
    {"setFilter", kOwnCapture},
    {"setFilterConcentration", kOwnCapture},
    {"setGreenScreenFile", kNoEffect},
    {"setMotionMute", kNoEffect},
    {"setEyeScaleLevel", kNoEffect},
    {"setFaceScaleLevel", kNoEffect},
    {"setFaceVLevel", kNoEffect},
    {"setChinLevel", kNoEffect},
    {"setFaceShortLevel", kNoEffect},
    {"setNoseSlimLevel", kNoEffect},
    {"setWatermark", kOwnCapture},
    {"enableAutoFaceFoucs", kOwnCapture},
    {"setZoom", kOwnCapture},
    {"setFocusPosition", kOwnCapture},
    {"enbaleTorch", kOwnCapture},
    {"setDebugViewMargin", kOwnState},
    // The host's own 3A functions are installed for the process's audio
    // device, like ZVLiveBase's process-wide settings.
    {"setCustom3aImplement", "process-wide by design"},
    {"setAudioDeviceSwitchStrategy", kNoEffect},
    {"setEncodedDataProcessingListener", kOwnState},
    {"setAudioFrameDelegate", "reaches the engine through the object's own adapters, which die with it"},
    {"enableCustomVideoCapture", kOwnCapture},
    {"enableMixExternalAudioFrame", "the object's own external audio stream"},
    {"setLocalVideoRenderDelegate", kOwnCapture},
    {"setRemoteVideoRenderDelegate", kOwnRenders},
    {"setLocalVideoProcessDelegete", kOwnCapture},
    {"setMixTranscodingConfig", kOwnState},
    {"setBGMPosition", kOwnMusic},
    {"setBGMVolume", kOwnMusic},
    {"setBGMPlayoutVolume", kOwnMusic},
    {"setBGMPublishVolume", kOwnMusic},
    {"setAudioEffectVolume", kOwnMusic},
    {"setAllAudioEffectsVolume", kOwnMusic},
    {"KIVOAudioEffectManager::setDelegate", kOwnState},
    {"KIVOAudioEffectManager::setMusicPublishVolume", kOwnMusic},
    {"KIVOAudioEffectManager::setMusicPlayoutVolume", kOwnMusic},
    {"KIVOAudioEffectManager::setAllMusicVolume", kOwnMusic},
    {"KIVOAudioEffectManager::setMusicPitch", kOwnMusic},
    {"KIVOAudioEffectManager::setMusicSpeedRate", kOwnMusic},
    {"KIVODeviceManager::setDelegate", kOwnState},
    {"KIVODeviceManager::setCameraZoomRatio", kOwnCapture},
    {"KIVODeviceManager::enableCameraAutoFocus", kOwnCapture},
    {"KIVODeviceManager::setCameraFocusPosition", kOwnCapture},
    {"KIVODeviceManager::enableCameraTorch", kOwnCapture},
};

// The beauty manager keeps every one of its settings itself, and it belongs
// to the object's capture (BeautyManagerBelongsToTheObject checks that the
// next object gets its own), so each of its setters starts fresh.
constexpr const char* kBeautyManager = "KIVOBeautyManager::";

bool IsSetterName(const std::string& name) {
  for (const char* prefix : {"set", "mute", "enable", "enbale"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Every setter and mute call the public headers declare: the room
// object's from its method list, its managers' (audio effects, devices,
// beauty) from their headers.
std::set<std::string> DeclaredSetters() {
  std::set<std::string> names;
#define KIVO_CLOUD_METHOD(Ret, Name, Params, Args) \
  if (IsSetterName(#Name)) names.insert(#Name);
#include "api/kivo_cloud_methods.inc"
#undef KIVO_CLOUD_METHOD
  const std::pair<const char*, const char*> managers[] = {{"kivo_audio_effect_manager.h", "KIVOAudioEffectManager"},
                                                          {"kivo_device_manager.h", "KIVODeviceManager"},
                                                          {"kivo_beauty_manager.h", "KIVOBeautyManager"}};
  for (const auto& [file, className] : managers) {
    std::ifstream header(std::string(KIVO_TESTS_SOURCE_DIR "/../src/api/") + file);
    std::stringstream text;
    text << header.rdbuf();
    const std::string body = text.str();
    const size_t at = body.find(std::string("class ") + className + " ");
    const std::string manager = at == std::string::npos ? std::string() : body.substr(at);
    const std::regex method(R"(virtual\s+[\w:<>]+\s+(\w+)\s*\()");
    for (auto it = std::sregex_iterator(manager.begin(), manager.end(), method); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1].str();
      if (IsSetterName(name)) names.insert(std::string(className) + "::" + name);
    }
  }
  return names;
}

TEST(HandoverTable, CoversEverySetterAndMuteCallDeclared) {
  const std::set<std::string> declared = DeclaredSetters();
  ASSERT_GT(declared.count("KIVOAudioEffectManager::setVoiceReverbType"), 0u) << "the effect manager's header was not read";
  ASSERT_GT(declared.count("KIVODeviceManager::setAudioRoute"), 0u) << "the device manager's header was not read";
  ASSERT_GT(declared.count("KIVOBeautyManager::setBeautyLevel"), 0u) << "the beauty manager's header was not read";
  std::set<std::string> listed;
  for (const EngineSetting& s : kSettings) {
    if (s.setter != nullptr) listed.insert(s.setter);
  }
  for (const OwnSetting& s : kOwnSettings) {
    EXPECT_EQ(0u, listed.count(s.setter)) << s.setter << " is listed twice";
    listed.insert(s.setter);
  }
  for (const std::string& name : declared) {
    if (name.rfind(kBeautyManager, 0) == 0) continue;
    EXPECT_EQ(1u, listed.count(name)) << name << ": say how it starts fresh in the next room object";
  }
  for (const std::string& name : listed) {
    EXPECT_EQ(1u, declared.count(name)) << name << " is not declared (renamed or removed?)";
  }
}

class HandoverTest : public CloudTestFixture {
 protected:
  // Every queue the room object and the engine post to has run what it got.
  void settleAll() {
    settle();
    DrainLocalStream();
    settle();
  }
  // The host's shutdown of the current object (after exitRoom when `leave`),
  // then the next object, made as sharedInstance makes it.
  void replaceObject(bool leave) {
    if (leave) cloud_->exitRoom();
    cloud_->destroyClean();
    settleAll();
    const auto previousQueue = cloud_->_queue;
    cloud_.reset();
    previousQueue->Sync([] {}).wait();
    cloud_ = KIVOCloudImpl::initInternal();
    cloud_->setDelegateQueueValue(hostQueue_);
    cloud_->setDelegateValue(host_);
    settleAll();
  }
};

TEST_F(HandoverTest, EveryPerObjectEngineSettingStartsFreshInTheNextObject) {
  for (const EngineSetting& s : kSettings) {
    // What the first object of the process reads (for the quality: the
    // speech encoder its probe starts).
    int64_t fresh = s.freshValue;
    if (s.probe) {
      s.probe(*cloud_);
      settleAll();
      fresh = s.read();
      cloud_->stopLocalAudio();
      settleAll();
    }
    for (const bool leave : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (leave ? ", left then destroyed" : ", destroyed without leaving"));
      s.set(*cloud_);
      settleAll();
      const int64_t set = s.read();
      if (s.setValue >= 0) {
        ASSERT_EQ(s.setValue, set) << "the setting did not reach the engine";
      } else {
        ASSERT_NE(fresh, set) << "the setting did not reach the engine";
      }

      replaceObject(leave);
      if (s.probe) s.probe(*cloud_);
      settleAll();
      EXPECT_EQ(fresh, s.read());
      // The next round starts from an object that left as a host leaves.
      cloud_->stopLocalAudio();
      replaceObject(true);
    }
  }
}

// The echo canceller, noise suppressor and gain control switches a host
// may turn off through callExperimentalAPI live in the process's audio
// device: the next object starts with the device's own rule for each.
TEST_F(HandoverTest, AudioProcessingSwitchesStartFreshInTheNextObject) {
  struct Switch {
    const char* api;
    int statusKey;  // the device status that shows it
  };
  const auto status = [](int key) {
    auto bucket = Engine()->GetStatus(2);
    return bucket && bucket->GetBoolStatus(zvmorvik::kZVCStatusLocalID, key);
  };
  constexpr int kCapturing = 10400;
  // The microphone runs, as the device's rule for each switch depends on it.
  const auto capture = [&] {
    cloud_->startLocalAudio(1);
    settleAll();
    return kivo::test::WaitUntil([&] { return status(kCapturing); }, kDeadline);
  };
  for (const Switch& sw : {Switch{"enableAudioANS", 10406}, Switch{"enableAudioAGC", 10407}}) {
    SCOPED_TRACE(sw.api);
    ASSERT_TRUE(capture());
    const bool fresh = status(sw.statusKey);
    // The host turns the switch the other way.
    cloud_->callExperimentalAPI(std::string(R"({"api":")") + sw.api + R"(","params":{"enable":)" +
                                (fresh ? "0" : "1") + "}}");
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return status(sw.statusKey) != fresh; }, kDeadline))
        << "the switch did not reach the device";
    cloud_->stopLocalAudio();
    replaceObject(true);
    ASSERT_TRUE(capture());
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return status(sw.statusKey) == fresh; }, kDeadline))
        << "the previous object's switch outlived it";
    cloud_->stopLocalAudio();
    replaceObject(true);
  }
}

TEST_F(HandoverTest, BeautyManagerBelongsToTheObject) {
  const std::shared_ptr<KIVOBeautyManager> first = cloud_->getBeautyManager();
  ASSERT_TRUE(first);
  first->setBeautyLevel(7);
  replaceObject(true);
  const std::shared_ptr<KIVOBeautyManager> next = cloud_->getBeautyManager();
  ASSERT_TRUE(next);
  EXPECT_NE(first.get(), next.get()) << "the next object would inherit the previous one's beauty settings";
}

}  // namespace
}  // namespace kivo::api
