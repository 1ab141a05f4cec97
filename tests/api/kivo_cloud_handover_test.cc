// A room object made after another one starts from its own settings: what
// the previous object set in the process-wide audio engine (volumes, ear
// monitoring and its volume, voice effects, the microphone and its quality,
// custom capture, the mixed-play PCM format, the mute of every remote user)
// is gone once the previous object is destroyed, whether it left first or
// not, and also when it was set in a real room of the local room service.
// What a sub room sets in its own room for every remote user ends with the
// sub room (destroySubCloud or let go), leaving its main object's own
// choice. The table is checked against every setter and mute call the room
// object and its audio effect manager declare, so a setter added later has
// to say how it starts fresh.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "api/kivo_audio_effect_manager.h"
#include "api/kivo_beauty_manager.h"
#include "api/kivo_device_manager.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_handover_fixture.h"
#include "api/kivo_cloud_test_fixture.h"
#include "api/source_text.h"
#include "audio/effects/music/audio_bgm_manager.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_play_manager.h"
#include "audio/engine/local_audio_stream.h"
#include "base/status/status_bucket.h"
#include "base/status/zvc_status_recorder.h"
#include "audio/engine/remote_audio_stream.h"

namespace kivo::api {
namespace {

using kivo::test::kHandoverDeadline;
using kivo::test::AllUsers;
using kivo::test::EncoderKey;
using kivo::test::HandoverEngine;

zvmorvik::audio::AudioEngine* Engine() { return HandoverEngine(); }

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


std::shared_ptr<KIVOAudioFrameDelegateFormat> Format16k() {
  auto format = std::make_shared<KIVOAudioFrameDelegateFormat>();
  format->sampleRate = 16000;
  format->channels = 1;
  format->samplesPerCall = 320;
  return format;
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
    // The volume every new music player starts with, kept by the
    // process's music manager.
    {"KIVOAudioEffectManager::setAllMusicVolume", "volume of new music",
     [](KIVOCloudImpl& c) { c.getAudioEffectManager()->setAllMusicVolume(30); },
     [] { return int64_t{zvmorvik::audio::AudioBGMManager::GetInstance()->GetAllVolume()}; }, 30, 100, {}},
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
    {"showDebugView", kOwnState},
    {"selectMotionTmpl", kNoEffect},
    {"switchRole", "the object's role in its room; a new object starts as an anchor"},
    {"switchRoom", "the object's own room"},
    {"switchCamera", kOwnCapture},
    {"KIVODeviceManager::switchCamera", kOwnCapture},
    {"setAudioDeviceSwitchStrategy", kNoEffect},
    // The process-wide packet mark it turns on ends with the object too
    // (TheEncodedDataListenersPacketMarkEndsWithTheObject).
    {"setEncodedDataProcessingListener", "the object's room core holds it; given back when the object goes"},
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
    {"KIVOAudioEffectManager::setMusicPitch", kOwnMusic},
    {"KIVOAudioEffectManager::setMusicSpeedRate", kOwnMusic},
    {"KIVODeviceManager::setDelegate", kOwnState},
    {"KIVODeviceManager::setCameraZoomRatio", kOwnCapture},
    {"KIVODeviceManager::enableCameraAutoFocus", kOwnCapture},
    {"KIVODeviceManager::setCameraFocusPosition", kOwnCapture},
    {"KIVODeviceManager::enableCameraTorch", kOwnCapture},
};

// Settings that hold for the whole process by design, not for one room
// object: the next object finds them as the host left them.
struct ProcessWideSetting {
  const char* setter;
  const char* why;
};

constexpr const char* kLibraryWide =
    "library-wide by design: ZVLiveBase holds what holds for the whole library rather than for one room";
constexpr const char* kClassLog = "class-level log setting, shared by every room object";

const ProcessWideSetting kProcessWideSettings[] = {
    // The host's own 3A functions are installed for the process's audio
    // device, like ZVLiveBase's process-wide settings.
    {"setCustom3aImplement", "the audio device's 3A factory, process-wide by design"},
    {"setNetEnv", "class-level: the process's server environment, set before or after any room object"},
    {"setLogLevel", kClassLog},
    {"setConsoleEnabled", kClassLog},
    {"setLogCompressEnabled", kClassLog},
    {"setLogDirPath", kClassLog},
    {"setLogDelegate", kClassLog},
    {"ZVLiveBase::setGlobalEnv", kLibraryWide},
    {"ZVLiveBase::setLogLevel", kLibraryWide},
    {"ZVLiveBase::setConsoleEnabled", kLibraryWide},
    {"ZVLiveBase::setAppVersion", kLibraryWide},
    {"ZVLiveBase::setAppID", kLibraryWide},
    {"ZVLiveBase::setUserId", kLibraryWide},
    {"ZVLiveBase::setTrustedCaFile", kLibraryWide},
    {"ZVLiveBase::setAudioSessionDelegate", kLibraryWide},
    {"ZVLiveBase::setExternalDecoderFactory", "library-wide by design: a stored factory is never removed"},
    {"ZVLiveBase::setNtpServiceForTesting", "tests only"},
    {"ZVLiveBase::setDelegate", kLibraryWide},
};

// Classes of the public header that are not part of a room object: each
// setter-like call they declare is covered by the reason given.
struct OutsideClass {
  const char* className;
  const char* why;
};

const OutsideClass kOutsideClasses[] = {
    // The beauty manager keeps every one of its settings itself, and it
    // belongs to the object's capture (BeautyManagerBelongsToTheObject checks
    // that the next object gets its own).
    {"KIVOBeautyManager", "each object has its own manager"},
    {"VirtualAudioHardware", "the process's sound card (the host's machine, not a room setting)"},
    {"VirtualAudioSession", "the system audio session of the process (the host's machine, not a room setting)"},
    {"DispatchQueue", "the host's own queues"},
    {"AudioPreProcessorInterface", "the host's own 3A processor, made by the factory setCustom3aImplement installs"},
};

bool IsSetterName(const std::string& name) {
  for (const char* prefix : {"set", "mute", "enable", "enbale", "show", "select", "switch", "Set", "Mute", "Enable"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Every setter-like method each class or struct with a body declares in
// `code` (comments removed). A declaration follows its return type; a call
// in an inline body follows '.', '->', '::', '(' or an operator.
std::map<std::string, std::set<std::string>> SetterLikeMethods(const std::string& code) {
  std::map<std::string, std::set<std::string>> classes;
  const std::regex head(R"(\b(?:class|struct)\s+(\w+)[^;{}()]*\{)");
  const std::regex name(R"(\b(\w+)\s*\()");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), head); it != std::sregex_iterator(); ++it) {
    const std::string body =
        kivo::test::BracedBlock(code, static_cast<size_t>(it->position(0) + it->length(0) - 1));
    std::set<std::string>& names = classes[(*it)[1].str()];
    for (auto m = std::sregex_iterator(body.begin(), body.end(), name); m != std::sregex_iterator(); ++m) {
      if (!IsSetterName((*m)[1].str())) continue;
      size_t p = static_cast<size_t>(m->position(0));
      while (p > 0 && std::isspace(static_cast<unsigned char>(body[p - 1]))) --p;
      if (p == 0) continue;
      const char before = body[p - 1];
      const bool afterArrow = before == '>' && p >= 2 && body[p - 2] == '-';
      const bool afterType = std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '*' ||
                             before == '&' || (before == '>' && !afterArrow);
      size_t word = p;
      while (word > 0 && (std::isalnum(static_cast<unsigned char>(body[word - 1])) || body[word - 1] == '_')) --word;
      const std::string previous = body.substr(word, p - word);
      if (afterType && previous != "return" && previous != "else" && previous != "new") {
        names.insert((*m)[1].str());
      }
    }
  }
  return classes;
}

// Every setter-like call the host's one include declares: the room
// object's from its method list and its class methods, and every other
// class of each header kivo.h includes, as "Class::name".
std::set<std::string> DeclaredSetters() {
  std::set<std::string> names;
#define KIVO_CLOUD_METHOD(Ret, Name, Params, Args) \
  if (IsSetterName(#Name)) names.insert(#Name);
#include "api/kivo_cloud_methods.inc"
#undef KIVO_CLOUD_METHOD
  const std::string umbrella = kivo::test::WithoutComments(kivo::test::SourceText("api/kivo.h"));
  const std::regex include(R"re(#include\s+"([^"]+)")re");
  for (auto it = std::sregex_iterator(umbrella.begin(), umbrella.end(), include); it != std::sregex_iterator();
       ++it) {
    const std::string code = kivo::test::WithoutComments(kivo::test::SourceText((*it)[1].str()));
    EXPECT_FALSE(code.empty()) << (*it)[1].str() << " was not read";
    for (const auto& [className, methods] : SetterLikeMethods(code)) {
      for (const std::string& method : methods) {
        names.insert(className == "KIVOCloud" ? method : className + "::" + method);
      }
    }
  }
  return names;
}

TEST(HandoverTable, CoversEverySetterThePublicHeaderDeclares) {
  const std::set<std::string> declared = DeclaredSetters();
  for (const char* probe : {"KIVOAudioEffectManager::setVoiceReverbType", "KIVODeviceManager::setAudioRoute",
                            "KIVOBeautyManager::setBeautyLevel", "setLogLevel", "ZVLiveBase::setGlobalEnv",
                            "setAudioRoute"}) {
    ASSERT_GT(declared.count(probe), 0u) << probe << ": the public header was not read whole";
  }
  std::set<std::string> listed;
  const auto list = [&](const std::string& name) {
    EXPECT_EQ(0u, listed.count(name)) << name << " is listed twice";
    listed.insert(name);
  };
  std::set<std::string> engineListed;
  for (const EngineSetting& s : kSettings) {
    if (s.setter != nullptr) engineListed.insert(s.setter);
  }
  listed = engineListed;
  for (const OwnSetting& s : kOwnSettings) list(s.setter);
  for (const ProcessWideSetting& s : kProcessWideSettings) list(s.setter);
  const auto outside = [](const std::string& name) {
    for (const OutsideClass& c : kOutsideClasses) {
      if (name.rfind(std::string(c.className) + "::", 0) == 0) return true;
    }
    return false;
  };
  for (const std::string& name : declared) {
    if (outside(name)) continue;
    EXPECT_EQ(1u, listed.count(name)) << name
                                      << ": say how it starts fresh in the next room object (or why it is "
                                         "process-wide)";
  }
  for (const std::string& name : listed) {
    EXPECT_EQ(1u, declared.count(name)) << name << " is not declared (renamed or removed?)";
  }
}

// When in the object's life the host makes the setting.
enum class When { kBeforeEnterThenLeft, kBeforeEnterNotLeft, kInTheRoom, kAfterExitRoom };

const char* WhenText(When when) {
  switch (when) {
    case When::kBeforeEnterThenLeft:
      return "set before entering, left then destroyed";
    case When::kBeforeEnterNotLeft:
      return "set before entering, destroyed without leaving";
    case When::kInTheRoom:
      return "set in the room, left then destroyed";
    case When::kAfterExitRoom:
      return "set after exitRoom, then destroyed";
  }
  return "";
}

constexpr When kEveryWhen[] = {When::kBeforeEnterThenLeft, When::kBeforeEnterNotLeft, When::kInTheRoom,
                               When::kAfterExitRoom};

// The rounds of one setting, on the scripted room cores (HandoverTest) or
// in real rooms (HandoverInRoomTest).
template <class Base>
class SettingRounds : public Base {
 protected:
  using Base::cloud_;
  using Base::onQueue;
  using Base::replaceObject;
  using Base::settleAll;

  // What the first object of the process reads (for the quality: the speech
  // encoder its probe starts).
  int64_t freshValue(const EngineSetting& s) {
    if (!s.probe) return s.freshValue;
    s.probe(*cloud_);
    settleAll();
    const int64_t fresh = s.read();
    cloud_->stopLocalAudio();
    settleAll();
    return fresh;
  }
  // The setting through `target` (the object or one of its sub rooms) at
  // `when`, then the next object; false when the setting never reached the
  // engine.
  bool setThenReplace(const EngineSetting& s, KIVOCloudImpl& target, When when, int64_t fresh) {
    if (when == When::kInTheRoom) onQueue([&] { cloud_->_roomState = 2; });
    if (when == When::kAfterExitRoom) {
      cloud_->exitRoom();
      settleAll();
    }
    s.set(target);
    settleAll();
    const int64_t set = s.read();
    const bool reached = s.setValue >= 0 ? set == s.setValue : set != fresh;
    replaceObject(when == When::kBeforeEnterThenLeft || when == When::kInTheRoom);
    if (s.probe) s.probe(*cloud_);
    settleAll();
    return reached;
  }
  // The next round starts from an object that left as a host leaves.
  void startOver() {
    cloud_->stopLocalAudio();
    replaceObject(true);
  }
};

class HandoverSettingTest : public SettingRounds<HandoverTest> {};

class HandoverSettingInRoomTest : public SettingRounds<HandoverInRoomTest> {
 protected:
  static constexpr uint32_t kMainRoom = 6201;
  static constexpr uint32_t kSubRoom = 6202;
};

// The calls a sub room hands to its main object (read from its class), whose
// setting is the main object's and stays with it when the sub room goes.
std::set<std::string> RoutedToTheMainObject() {
  const std::string text = kivo::test::SourceText("api/kivo_sub_cloud.h");
  const size_t at = text.find("// Routed to the main object.");
  EXPECT_NE(std::string::npos, at) << "the sub room's list of calls routed to its main object was not found";
  if (at == std::string::npos) return {};
  const size_t end = text.find("\n\n", at);
  const std::string block = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::set<std::string> names;
  const std::regex declared(R"re(\b(\w+)\s*\()re");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), declared); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

TEST_F(HandoverSettingTest, EveryPerObjectEngineSettingStartsFreshInTheNextObject) {
  for (const EngineSetting& s : kSettings) {
    const int64_t fresh = freshValue(s);
    for (const When when : kEveryWhen) {
      SCOPED_TRACE(std::string(s.name) + ", " + WhenText(when));
      ASSERT_TRUE(setThenReplace(s, *cloud_, when, fresh)) << "the setting did not reach the engine";
      EXPECT_EQ(fresh, s.read()) << "the previous object's setting outlived it";
      startOver();
    }
  }
}

// A sub room shares the main object's engine: what its calls set there
// ends with the main object too. (Calls a sub room switches off never reach
// the engine.)
TEST_F(HandoverSettingTest, WhatASubRoomSetsInTheEngineEndsWithTheObject) {
  int reached = 0;
  for (const EngineSetting& s : kSettings) {
    const int64_t fresh = freshValue(s);
    SCOPED_TRACE(std::string(s.name) + " through a sub room");
    auto sub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
    ASSERT_TRUE(sub);
    settleAll();
    if (setThenReplace(s, *sub, When::kBeforeEnterThenLeft, fresh)) {
      ++reached;
      EXPECT_EQ(fresh, s.read()) << "the sub room's setting outlived the object";
    }
    sub.reset();
    startOver();
  }
  EXPECT_GT(reached, 0) << "no sub-room call reached the engine: the check saw nothing";
}

// What a host turns in the process's audio device lives there, not in the
// object: the echo canceller, noise suppressor and gain control switches of
// callExperimentalAPI, and the system volume type (the device's voice
// processing mode). The next object starts with the device's own rule for
// each. The echo canceller runs (and its status shows) only while the
// device captures and plays at once, so each object here captures and plays
// a remote user of its session.
// What a host turns in the process's audio device, as each object's device
// status shows it.
struct DeviceSetting {
  const char* name;
  int statusKey;  // the device status that shows it
  // Turns it away from what the device shows (`shown`).
  std::function<void(KIVOCloudImpl&, bool shown)> turn;
};

std::function<void(KIVOCloudImpl&, bool)> ExperimentalSwitch(const char* api) {
  return [api](KIVOCloudImpl& c, bool shown) {
    c.callExperimentalAPI(std::string(R"({"api":")") + api + R"(","params":{"enable":)" + (shown ? "0" : "1") +
                          "}}");
  };
}

// 1 media, 2 voice (VoIP): the status shows the VoIP mode.
const DeviceSetting kDeviceSettings[] = {
    {"enableAudioAEC", 10405, ExperimentalSwitch("enableAudioAEC")},
    {"enableAudioANS", 10406, ExperimentalSwitch("enableAudioANS")},
    {"enableAudioAGC", 10407, ExperimentalSwitch("enableAudioAGC")},
    {"setSystemVolumeType", 10403, [](KIVOCloudImpl& c, bool voip) { c.setSystemVolumeType(voip ? 1 : 2); }},
    {"KIVODeviceManager::setSystemVolumeType", 10403,
     [](KIVOCloudImpl& c, bool voip) { c.getDeviceManager()->setSystemVolumeType(voip ? 1 : 2); }},
};

// The device's status for one key of the local side.
bool DeviceStatus(int key) {
  auto bucket = Engine()->GetStatus(2);
  return bucket && bucket->GetBoolStatus(zvmorvik::kZVCStatusLocalID, key);
}

class HandoverDeviceTest : public HandoverTest {
 protected:
  // The microphone runs and a remote user plays, as the device's rule for
  // each setting depends on both; the object's tear-down stops what its
  // session plays. True once the device shows both.
  bool capture() {
    constexpr int kCapturing = 10400;
    constexpr int kPlaying = 10401;
    cloud_->startLocalAudio(1);
    zvmorvik::audio::AudioPlayManager::GetInstance()->StartRemoteAudio(
        "7", true, static_cast<int64_t>(reinterpret_cast<intptr_t>(cloud_.get())));
    settleAll();
    return kivo::test::WaitUntil([&] { return DeviceStatus(kCapturing) && DeviceStatus(kPlaying); },
                                 kHandoverDeadline);
  }
  // While capturing, turns `setting` away from what the device shows
  // (`fresh`, the device's own rule); true once the device shows the turn.
  bool turnAway(const DeviceSetting& setting, bool& fresh) {
    if (!capture()) return false;
    fresh = DeviceStatus(setting.statusKey);
    setting.turn(*cloud_, fresh);
    return kivo::test::WaitUntil([&] { return DeviceStatus(setting.statusKey) != fresh; }, kHandoverDeadline);
  }
};

TEST_F(HandoverDeviceTest, AudioDeviceSettingsStartFreshInTheNextObject) {
  for (const DeviceSetting& setting : kDeviceSettings) {
    SCOPED_TRACE(setting.name);
    bool fresh = false;
    ASSERT_TRUE(turnAway(setting, fresh)) << "the setting did not reach the device";
    cloud_->stopLocalAudio();
    replaceObject(true);
    ASSERT_TRUE(capture());
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return DeviceStatus(setting.statusKey) == fresh; }, kHandoverDeadline))
        << "the previous object's setting outlived it";
    cloud_->stopLocalAudio();
    replaceObject(true);
  }
}

// The same object keeps them from room to room: what it turned is still
// turned after exitRoom (which cleans the engine), when it captures again.
TEST_F(HandoverDeviceTest, AudioDeviceSettingsStayWithTheObjectAfterExitRoom) {
  for (const DeviceSetting& setting : kDeviceSettings) {
    SCOPED_TRACE(setting.name);
    bool fresh = false;
    ASSERT_TRUE(turnAway(setting, fresh)) << "the setting did not reach the device";
    cloud_->exitRoom();
    settleAll();
    ASSERT_TRUE(capture());
    // Everything posted to the device's control loop (the exit's clean, the
    // capture's start) has run; its status is the device's rule now.
    ASSERT_TRUE(zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting());
    EXPECT_NE(fresh, DeviceStatus(setting.statusKey)) << "the object's setting was lost at exitRoom";
    cloud_->stopLocalAudio();
    replaceObject(true);
  }
}

// A remote user a sub room plays when the object goes: its playout ends
// with the object, and what was set for the user (as the sub room's render
// of the user sets the engine for setRemoteAudioVolume) does not reach the
// next object's playout of the same user; also when the host let the sub
// room go without destroySubCloud.
TEST_F(HandoverTest, WhatWasSetForAUserASubRoomPlaysEndsWithTheObject) {
  const std::string user = "7";
  const auto session = [](const std::shared_ptr<KIVOCloudImpl>& cloud) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(cloud.get()));
  };
  auto* plays = zvmorvik::audio::AudioPlayManager::GetInstance();
  for (const bool hostHoldsTheSubRoom : {true, false}) {
    SCOPED_TRACE(hostHoldsTheSubRoom ? "the host holds the sub room" : "the host let the sub room go");
    auto sub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
    ASSERT_TRUE(sub);
    settleAll();
    plays->StartRemoteAudio(user, true, session(sub));
    Engine()->SetRemotePlayoutVolume(user, 30);
    ASSERT_EQ(30, Engine()->GetRemotePlayoutVolume(user));
    if (!hostHoldsTheSubRoom) sub.reset();
    replaceObject(true);
    sub.reset();
    EXPECT_FALSE(Engine()->IsRemoteAudioPlaying(user)) << "the sub room's playout of the user outlived the object";
    plays->StartRemoteAudio(user, true, session(cloud_));
    EXPECT_EQ(100, Engine()->GetRemotePlayoutVolume(user)) << "the previous object's volume for the user outlived it";
    plays->StopRemoteAudio(user, session(cloud_));
    replaceObject(true);
  }
}

// The same settings made while the object is in a room of the local room
// service, left then destroyed.
TEST_F(HandoverSettingInRoomTest, EveryPerObjectEngineSettingSetInARoomStartsFreshInTheNextObject) {
  for (const EngineSetting& s : kSettings) {
    const int64_t fresh = freshValue(s);
    SCOPED_TRACE(std::string(s.name) + ", set in a room, left then destroyed");
    ASSERT_TRUE(enter(*cloud_, kMainRoom)) << "the object did not enter the room";
    ASSERT_TRUE(setThenReplace(s, *cloud_, When::kInTheRoom, fresh)) << "the setting did not reach the engine";
    EXPECT_EQ(fresh, s.read()) << "the previous object's setting outlived it";
    startOver();
  }
}

// The same settings made while the object's enter is in flight (destroyed
// before its result, left while entering, or once in the room), and made in
// the room before a switch of room or of role; then the object is
// destroyed.
TEST_F(HandoverSettingInRoomTest, EveryPerObjectEngineSettingMadeWhileEnteringOrSwitchingStartsFreshInTheNextObject) {
  enum class Moment { kEnteringDestroyed, kEnteringLeft, kEnteringThenEntered, kThenSwitchRoom, kThenSwitchRole };
  const std::pair<Moment, const char*> moments[] = {
      {Moment::kEnteringDestroyed, "set while entering, destroyed before the enter's result"},
      {Moment::kEnteringLeft, "set while entering, left while entering, then destroyed"},
      {Moment::kEnteringThenEntered, "set while entering, in the room, left then destroyed"},
      {Moment::kThenSwitchRoom, "set in the room, switchRoom, left then destroyed"},
      {Moment::kThenSwitchRole, "set in the room, switchRole to audience, left then destroyed"},
  };
  for (const EngineSetting& s : kSettings) {
    const int64_t fresh = freshValue(s);
    for (const auto& [moment, text] : moments) {
      SCOPED_TRACE(std::string(s.name) + ", " + text);
      const bool entering = moment == Moment::kEnteringDestroyed || moment == Moment::kEnteringLeft ||
                            moment == Moment::kEnteringThenEntered;
      if (entering) {
        startEnter(*cloud_, kMainRoom);
      } else {
        ASSERT_TRUE(enter(*cloud_, kMainRoom)) << "the object did not enter the room";
      }
      s.set(*cloud_);
      if (moment == Moment::kEnteringThenEntered) {
        ASSERT_TRUE(kivo::test::WaitUntil([&] { return cloud_->_roomState.load() == 2; }, kHandoverDeadline))
            << "the object did not enter the room";
      }
      if (moment == Moment::kThenSwitchRoom) {
        auto config = std::make_shared<KIVOSwitchRoomConfig>();
        config->roomId = kSubRoom;
        cloud_->switchRoom(config);
        ASSERT_TRUE(waitInRoom(kSubRoom)) << "the object did not switch rooms";
      }
      if (moment == Moment::kThenSwitchRole) cloud_->switchRole(21);
      settleAll();
      replaceObject(moment != Moment::kEnteringDestroyed);
      if (s.probe) s.probe(*cloud_);
      settleAll();
      EXPECT_EQ(fresh, s.read()) << "the previous object's setting outlived it";
      startOver();
    }
  }
}

// The same object in its next room: what the room set ends with the room
// (the engine's clean at the exit: voice effects, quality, capture and
// callback formats, the mutes, custom capture and rendering, the volume
// evaluation with its interval), while what the object keeps from room to
// room is still there in the next one, as on the first (volumes, ear
// monitoring, the route, the volume of new music).
TEST_F(HandoverSettingInRoomTest, EachEngineSettingSetInARoomEndsWithTheRoomOrStaysForTheObjectsNextRoom) {
  const std::set<std::string> keptIntoTheNextRoom = {
      "playout volume",
      "capture volume",
      "capture volume while mixing",
      "voice volume",
      "ear monitoring",
      "ear monitoring (effect manager)",
      "ear monitoring volume",
      "earpiece route",
      "earpiece route (device manager)",
      "volume of new music",
  };
  for (const EngineSetting& s : kSettings) {
    // The media volume type shows the device's own rule, which differs in
    // a room (AudioDeviceSettingsStartFreshInTheNextObject covers it).
    if (s.setter != nullptr && std::string(s.setter).find("setSystemVolumeType") != std::string::npos) continue;
    const int64_t fresh = freshValue(s);
    const bool kept = keptIntoTheNextRoom.count(s.name) > 0;
    SCOPED_TRACE(std::string(s.name) + (kept ? ", kept into the next room" : ", ends with the room"));
    ASSERT_TRUE(enter(*cloud_, kMainRoom)) << "the object did not enter the room";
    s.set(*cloud_);
    settleAll();
    const int64_t set = s.read();
    ASSERT_NE(fresh, set) << "the setting did not reach the engine";
    cloud_->exitRoom();
    settleAll();
    ASSERT_TRUE(enter(*cloud_, kSubRoom)) << "the object did not enter its next room";
    settleAll();
    if (s.probe) s.probe(*cloud_);
    settleAll();
    EXPECT_EQ(kept ? set : fresh, s.read())
        << (kept ? "the object's own setting was lost at the exit" : "the room's setting outlived the room");
    startOver();
  }
}

// A sub room in its own room, with its main object in another: what the sub
// room's calls set in the engine ends with the sub room, whether the host
// destroys it with destroySubCloud or lets it go; the main object and the
// next sub room run on the main object's own settings. (Calls the sub room
// hands to its main object set the main object's setting, which stays.)
TEST_F(HandoverSettingInRoomTest, WhatASubRoomSetsInItsRoomEndsWithTheSubRoom) {
  const std::set<std::string> routed = RoutedToTheMainObject();
  ASSERT_GT(routed.count("muteLocalAudio"), 0u) << "the sub room's routed calls were not read";
  // What a sub room sets in the one capture and playout its main object
  // owns: the effect and device managers' settings, the PCM formats of the
  // frame callbacks and custom rendering are the main object's, and end with
  // it (WhatASubRoomSetsInTheEngineEndsWithTheObject).
  const auto sharedWithTheMainObject = [](const std::string& setter) {
    return setter.rfind("KIVOAudioEffectManager::", 0) == 0 || setter.rfind("KIVODeviceManager::", 0) == 0 ||
           setter.find("AudioFrameDelegateFormat") != std::string::npos || setter == "enableCustomAudioRendering";
  };
  int reached = 0;
  for (const EngineSetting& s : kSettings) {
    if (s.setter != nullptr && (routed.count(s.setter) > 0 || sharedWithTheMainObject(s.setter))) continue;
    for (const bool destroySubCloud : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + " through a sub room in its room" +
                   (destroySubCloud ? ", destroySubCloud" : ", let go"));
      if (s.probe) s.probe(*cloud_);
      ASSERT_TRUE(enter(*cloud_, kMainRoom)) << "the object did not enter the room";
      settleAll();
      const int64_t mainValue = s.read();
      auto sub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
      ASSERT_TRUE(sub);
      settleAll();
      ASSERT_TRUE(enter(*sub, kSubRoom)) << "the sub room did not enter its room";
      s.set(*sub);
      settleAll();
      if (s.read() != mainValue) {
        ++reached;
        if (destroySubCloud) cloud_->destroySubCloud(sub);
        sub.reset();
        settleAll();
        EXPECT_EQ(mainValue, s.read()) << "the sub room's setting outlived it";
        auto next = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
        ASSERT_TRUE(next);
        settleAll();
        ASSERT_TRUE(enter(*next, kSubRoom)) << "the next sub room did not enter its room";
        settleAll();
        EXPECT_EQ(mainValue, s.read()) << "the next sub room runs on the previous one's setting";
        cloud_->destroySubCloud(next);
      } else {
        cloud_->destroySubCloud(sub);
      }
      sub.reset();
      startOver();
    }
  }
  EXPECT_GT(reached, 0) << "no sub-room call reached the engine: the check saw nothing";
}

// The main object's own choice for every remote user stays when a sub room
// that changed the engine's goes: its mute of everyone (against a sub room
// that muted or unmuted everyone) and its volume evaluation.
TEST_F(HandoverSettingInRoomTest, ASubRoomGoingLeavesTheMainObjectsOwnChoiceForEveryRemoteUser) {
  ASSERT_TRUE(enter(*cloud_, kMainRoom)) << "the object did not enter the room";
  cloud_->muteAllRemoteAudio(true);
  cloud_->enableAudioVolumeEvaluation(300);
  settleAll();
  ASSERT_TRUE(AllUsers().mute_all);
  ASSERT_TRUE(AllUsers().volume_evaluation);
  for (const bool subMutes : {true, false}) {
    for (const bool destroySubCloud : {true, false}) {
      SCOPED_TRACE(std::string(subMutes ? "the sub room mutes everyone" : "the sub room unmutes everyone") +
                   (destroySubCloud ? ", destroySubCloud" : ", let go"));
      auto sub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
      ASSERT_TRUE(sub);
      settleAll();
      ASSERT_TRUE(enter(*sub, kSubRoom)) << "the sub room did not enter its room";
      sub->muteAllRemoteAudio(subMutes);
      sub->enableAudioVolumeEvaluation(300);
      settleAll();
      ASSERT_EQ(subMutes, AllUsers().mute_all);
      std::weak_ptr<KIVOCloudImpl> gone = sub;
      if (destroySubCloud) cloud_->destroySubCloud(sub);
      sub.reset();
      ASSERT_TRUE(kivo::test::WaitUntil([&] { return gone.expired(); }, kHandoverDeadline));
      settleAll();
      EXPECT_TRUE(AllUsers().mute_all) << "the main object's mute of everyone went with the sub room";
      EXPECT_TRUE(AllUsers().volume_evaluation) << "the main object's volume evaluation went with the sub room";
    }
  }
}

// Holds the audio engine's local stream thread until released (or until the
// deadline), so whatever a setter hands on to that thread is still waiting
// there when the object's tear-down runs.
class StreamThreadHold {
 public:
  StreamThreadHold() {
    std::shared_future<void> released = release_.get_future().share();
    held_ = Engine()->GetLocalAudioStream()->RunOnStreamThreadForTesting(
        [released] { released.wait_for(kHandoverDeadline); });
  }
  ~StreamThreadHold() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  bool held() const { return held_; }

 private:
  std::promise<void> release_;
  bool released_ = false;
  bool held_ = false;
};

// A setting made on the object just before the host destroys it: the
// setter's work may still wait on an engine thread when the tear-down hands
// the engine back to its defaults, and must not land in the next object
// when it runs after that. Every per-object engine setting, the object left
// first or not.
TEST_F(HandoverSettingTest, ASettingMadeJustBeforeTheObjectGoesDoesNotLandInTheNextObject) {
  for (const EngineSetting& s : kSettings) {
    const int64_t fresh = freshValue(s);
    for (const bool leave : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (leave ? ", left then destroyed" : ", destroyed without leaving"));
      {
        StreamThreadHold hold;
        ASSERT_TRUE(hold.held());
        s.set(*cloud_);
        if (leave) cloud_->exitRoom();
        cloud_->destroyClean();
        // The object's own queue runs its tear-down (nothing there waits for
        // the held thread) and the next object is made, as sharedInstance
        // makes it once that queue is done; only then does the held thread
        // run what waited on it.
        const auto previousQueue = cloud_->_queue;
        cloud_.reset();
        ASSERT_EQ(std::future_status::ready, previousQueue->Sync([] {}).wait_for(kHandoverDeadline));
        cloud_ = KIVOCloudImpl::initInternal();
        cloud_->setDelegateQueueValue(hostQueue_);
        cloud_->setDelegateValue(host_);
      }
      settleAll();
      if (s.probe) s.probe(*cloud_);
      settleAll();
      EXPECT_EQ(fresh, s.read()) << "the setting made just before the object went landed in the next object";
      startOver();
    }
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
