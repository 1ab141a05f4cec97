// The room object's less common audio operations: local audio recording to
// a file, ear monitoring, the system volume type, the device switch
// strategy, the typed encoded-data listener, and the audio handlers of the
// experimental entry point, which take the request's "params" object.
//
// Recording, ear monitoring and the switches act on the caller's thread and
// rely on the engine's own locking. The experimental handlers run where the
// entry point calls them (see kivo_cloud_impl.h).
#include <optional>
#include <string>

#include "api/kivo_audio_adapters.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_json_params.h"
#include "api/kivo_records.h"
#include "api/zv_audio_effect_manager.h"
#include "api/zv_device_manager.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_file_write_stream.h"
#include "base/log/zvc_log.h"
#include "net/json/json.h"
#include "room/kivo_network.h"

namespace kivo::api {
namespace {

zvmorvik::audio::AudioEngine* engine() { return zvmorvik::audio::AudioEngine::GetInstance(); }

constexpr int32_t kRecordSampleRate = 48000;

}  // namespace

// ---- Recording ----

int64_t KIVOCloudImpl::startAudioRecording(std::shared_ptr<KIVOAudioRecordingParams> params) {
  // A null record and a record without a path both end up as an empty optional, so the check below
  // refuses them the same way and `params` is not dereferenced after it unless it exists.
  const std::optional<std::string> path = params ? params->filePath : std::nullopt;
  apiLog(format("startLocalAudioRecord path:%s", path ? path->c_str() : "(null)"));
  // An empty path is refused like a missing one, before the engine is touched, so a recording
  // already running keeps its file and its listener.
  if (!path || path->empty()) return -2;
  zvmorvik::audio::AudioFileWriteConfig config;
  config.sample_rate = static_cast<float>(kRecordSampleRate);
  config.channels = 1;
  config.bits_per_channel = 16;
  // Content values above 2 fall back to 0 instead of failing the call: 2 is passed on as 2, 3
  // becomes 0.
  config.recording_content = params->recordingContent <= 2 ? static_cast<int32_t>(params->recordingContent) : 0;
  config.file_path = *path;
  const int result = engine()->StartAudioFileDumping(config);
  // Only a started recording gets the listener: a refused start leaves none.
  if (result == 0) engine()->SetAudioFileDumpingCallback(audioFileWriteCallback);
  // The engine's own result goes back unchanged, 0 meaning started; the -2 above is the only code
  // chosen here.
  return result;
}

// Does not check whether a recording was started; both engine calls are made every time.
void KIVOCloudImpl::stopAudioRecording() {
  apiLog("stopLocalAudioRecord");
  // The dump is stopped first, so the write-failure listener stays registered until that call has
  // returned.
  engine()->StopAudioFileDumping();
  engine()->SetAudioFileDumpingCallback({});
}

// ---- Devices and ear monitoring ----

void KIVOCloudImpl::setAudioDeviceSwitchStrategy(const json::Object& /*strategy*/) {}

void KIVOCloudImpl::setSystemVolumeType(int64_t type) { deviceManager()->setSystemVolumeType(type); }

// Goes through the effect manager, so this call and the host's own enableVoiceEarMonitor() on that
// manager act on one setting.
void KIVOCloudImpl::enableAudioEarMonitoring(bool enable) { audioEffectManager()->enableVoiceEarMonitor(enable); }

// ---- Encoded-data listener ----

void KIVOCloudImpl::setEncodedDataProcessingListener(std::shared_ptr<EncodedDataProcessingListener> listener) {
  apiLog(format("setEncodedDataProcessingListener %p", static_cast<void*>(listener.get())));
  // The lock covers both the core's raw pointer and the owning member, so two concurrent callers
  // cannot leave the core with one listener and the member holding another.
  std::lock_guard<std::mutex> lock(_encodedDataListenerMutex);
  // The core gets the new address before the old listener may go away.
  if (_kivoNetWork) _kivoNetWork->setEncodedDataProcessingListener(listener.get());
  // The member is what keeps the listener alive, since the core only receives a raw address. A
  // null listener clears both. If this drops the last reference to the previous listener, its
  // destructor runs with the mutex held.
  _encodedDataListener = std::move(listener);
}

// Takes the listener as a number holding its address. Nothing here owns that object, so the host
// must keep it alive until another listener is set or this one is released.
void KIVOCloudImpl::setEncodedDataProcessingListener(const json::Object& params) {
  const std::optional<int64_t> address = numberParam(params, "listener");
  // The address of an in-process listener: 0 would clear it behind the
  // host's back, so it is refused like a missing one.
  if (!address || *address == 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "setEncodedDataProcessingListener[lack parameter or illegal type]: listener. self:%p",
            static_cast<void*>(this));
    return;
  }
  void* listener = reinterpret_cast<void*>(static_cast<uintptr_t>(*address));
  apiLog(format("setEncodedDataProcessingListener %p", listener));
  // Without a core the request is dropped before anything changes, so a listener set through the
  // typed overload stays held.
  if (!_kivoNetWork) return;
  std::lock_guard<std::mutex> lock(_encodedDataListenerMutex);
  _kivoNetWork->setEncodedDataProcessingListener(listener);
  // The core already points at the new address, so the typed listener can now be let go; resetting
  // it earlier could leave the core with a dangling pointer.
  _encodedDataListener.reset();
}

// Clears listeners from either overload: the core is set to null first, and only then is the owned
// reference, if there is one, dropped.
void KIVOCloudImpl::releaseEncodedDataProcessingListener() {
  std::lock_guard<std::mutex> lock(_encodedDataListenerMutex);
  if (_kivoNetWork) _kivoNetWork->setEncodedDataProcessingListener(nullptr);
  _encodedDataListener.reset();
}

// ---- Experimental handlers ----

void KIVOCloudImpl::setHeartBeatTimeoutSec(const json::Object& params) {
  const std::optional<int64_t> seconds = numberParam(params, "timeoutSec");
  if (!seconds) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "setHeartBeatTimeoutSec[lack parameter or illegal type]: timeoutSecObj. self:%p",
            static_cast<void*>(this));
    return;
  }
  if (_kivoNetWork) _kivoNetWork->setHeartBeatTimeoutSec(static_cast<uint32_t>(*seconds));
}

void KIVOCloudImpl::setAVSyncPlaySources(const json::Object& params) {
  const std::optional<std::string> audioUser = textParam(params, "audioSourceUserID");
  const std::optional<std::string> videoUser = textParam(params, "videoSourceUserID");
  // Both ids are required; with just one of them the core's current pairing is left as it was.
  if (!audioUser || !videoUser) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "setAVSyncPlaySources[lack parameter or illegal type] self:%p",
            static_cast<void*>(this));
    return;
  }
  if (_kivoNetWork) _kivoNetWork->setAVSyncPlaySources(*audioUser, *videoUser);
}

void KIVOCloudImpl::setAudioQualityEx(const json::Object& params) {
  // Unlike the other handlers, a missing or mistyped field does not refuse the request but gets a
  // default. An empty object reaches the engine as 0, 0, -1, 0, -1.
  const int32_t sampleRate = static_cast<int32_t>(numberParam(params, "sampleRate").value_or(0));
  const int32_t channel = static_cast<int32_t>(numberParam(params, "channel").value_or(0));
  const int32_t bitrate = static_cast<int32_t>(numberParam(params, "bitrate").value_or(-1));
  const int32_t encodeMode = static_cast<int32_t>(numberParam(params, "encodeMode").value_or(0));
  const int32_t volumeType = static_cast<int32_t>(numberParam(params, "systemVolumeType").value_or(-1));
  // Each flag is read once, so the log line shows the same values the decision was based on, even
  // if the engine queue changes them meanwhile.
  const bool startedLocalAudio = _startedLocalAudio.load();
  const bool customCapture = _enableCustomAudioCapture.load();
  if (startedLocalAudio || customCapture) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
            "setAudioQualityEx ignored, startedLocalAudio: %d, enableCustomAudioCapture: %d", startedLocalAudio ? 1 : 0,
            customCapture ? 1 : 0);
    return;
  }
  // Uses the explicit priority, where the three presets of setAudioQualityInternal() use the
  // preset one, so the engine can tell the two sources apart.
  engine()->SetAudioQuality(static_cast<uint32_t>(sampleRate), static_cast<uint32_t>(channel), bitrate, encodeMode,
                            volumeType, zvmorvik::kAudioQualityPriorityExplicit);
}

void KIVOCloudImpl::enableRealtimeChorus(const json::Object& params) {
  const std::optional<int64_t> enable = numberParam(params, "enable");
  if (!enable) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "enableRealtimeChorus[lack parameter or illegal type]: enable. self:%p",
            static_cast<void*>(this));
    return;
  }
  // Any non-zero number switches the mode on, so 2 acts like 1. The choice is kept in the member
  // as well as handed to the engine.
  _enableLowLatencyMode = *enable != 0;
  engine()->EnableLowLatencyMode(_enableLowLatencyMode);
}

void KIVOCloudImpl::preloadMusic(const json::Object& params) {
  const std::optional<int64_t> musicId = numberParam(params, "musicId");
  if (!musicId) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "preloadMusic[lack parameter or illegal type]: musicId. self:%p",
            static_cast<void*>(this));
    return;
  }
  const std::optional<std::string> path = textParam(params, "path");
  if (!path) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "preloadMusic[lack parameter or illegal type]: path. self:%p",
            static_cast<void*>(this));
    return;
  }
  // Music ids are 32-bit throughout the effect manager, so the JSON number is narrowed once and
  // the same value is used as the key and inside the record.
  const int32_t id = static_cast<int32_t>(*musicId);
  audioEffectManager()->_preloadMusic(id, std::make_shared<ZVAudioMusicParam>(id, path));
}

}  // namespace kivo::api
