// The room object's audio operations: the audio quality, starting, stopping
// and muting the local microphone stream, the audio route, remote mutes and
// volumes, the capture and playout volumes and the periodic volume
// evaluation.
//
// The work runs on the engine queue; the capture volume, the two volume
// getters, the scene quality and the route act on the caller's thread.
#include <algorithm>
#include <memory>
#include <string>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "api/zv_audio_effect_manager.h"
#include "api/zv_device_manager.h"
#include "api/zvc_audio_volume_evaluator.h"
#include "audio/engine/audio_engine.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"

namespace kivo::api {
namespace {

constexpr const char* kLocalUserId = "18446744073709551615";
constexpr int64_t kRoleAudience = 21;
constexpr int32_t kWarnAudienceAudioUpload = 6001;
// Key-point quality item: local audio capture runs (1) or not (0).
constexpr int32_t kQualityAudioCaptureRunning = 40050;
constexpr uint32_t kMinVolumeIntervalMs = 100;

// Local audio state events (event 3001, first parameter).
enum LocalAudioState : unsigned { kAudioStarted = 0, kAudioMuted = 1, kAudioStopped = 2, kAudioUnmuted = 3 };

void recordLocalAudioState(LocalAudioState state) {
  zvmorvik::ZVCEventRecorder::getInstance()->addEventMsg(kLocalUserId, zvmorvik::ZVEEventAudioRecord, state,
                                                         zvmorvik::ZVCEventRecorder::kNoParam, "",
                                                         static_cast<KivoStreamType>(0));
}

zvmorvik::audio::AudioEngine* engine() { return zvmorvik::audio::AudioEngine::GetInstance(); }

// Remote mute value kept per user and for all users: 1 muted, 2 not muted.
int32_t muteValue(bool mute) { return mute ? 1 : 2; }

}  // namespace

// ---- Quality ----

void KIVOCloudImpl::setAudioQuality(int64_t quality) {
  apiLog(format("setLocalAudioQuality qulity:%lld", static_cast<long long>(quality)), true);
  asyncRun([this, quality] { setAudioQualityInternal(quality); });
}

void KIVOCloudImpl::setAudioQualityInternal(int64_t quality) {
  if (_startedLocalAudio || _enableCustomAudioCapture) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
            "setAudioQuality ignored, startedLocalAudio: %d, enableCustomAudioCapture: %d",
            _startedLocalAudio ? 1 : 0, _enableCustomAudioCapture ? 1 : 0);
    return;
  }
  // Values other than the three presets change nothing in the engine.
  if (quality < zvmorvik::kAudioQualitySpeech || quality > zvmorvik::kAudioQualityMusic) return;
  engine()->SetAudioQuality(static_cast<zvmorvik::AudioQualityType>(quality),
                            zvmorvik::kAudioQualityPriorityPreset);
}

// ---- Local audio ----

void KIVOCloudImpl::startLocalAudio(int64_t quality) {
  asyncRun([this, quality] {
    setAudioQualityInternal(quality);
    startLocalAudioInternal();
  });
}

void KIVOCloudImpl::startLocalAudio() {
  apiLog(format("startLocalAudio self:%p", static_cast<void*>(this)), true);
  asyncRun([this] { startLocalAudioInternal(); });
}

void KIVOCloudImpl::startLocalAudioInternal() {
  if (_startedLocalAudio) return;
  if (currentRole == kRoleAudience) {
    sendWarningToDelegate(kWarnAudienceAudioUpload, "ignore audio upload for role audience", std::nullopt);
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "startLocalAudio, ignore upload for role audience.");
  }
  exitedRoomFlags |= kExitedCaptureRunning;
  _startedLocalAudio = true;
  zvmorvik::ZVCKeyPointReportModule::getInstance()->setLocalQuality(kQualityAudioCaptureRunning, 1,
                                                                   KivoStreamTypeAudio);
  if (_capture) {
    _capture->setEnableEosMode(_enableAudioEosMode);
    _capture->startAudioRecord();
  }
  addUpStream(KivoStreamTypeAudio);
  setNetworkAudioEncodeConfig();
  startAudioVolumeEvaluation();
  recordLocalAudioState(kAudioStarted);
  const std::string line = format("startLocalAudio self:%p", static_cast<void*>(this));
  morvik::monitor::OnlineLog(1, line.c_str(), nullptr, 0, nullptr);
}

void KIVOCloudImpl::stopLocalAudio() {
  apiLog(format("stopLocalAudio self:%p", static_cast<void*>(this)), true);
  asyncRun([this] { stopLocalAudioInternal(); });
}

bool KIVOCloudImpl::stopLocalAudioInternal() {
  apiLog("stopLocalAudioInternal");
  if (!_startedLocalAudio) return false;
  recordLocalAudioState(kAudioStopped);
  _startedLocalAudio = false;
  zvmorvik::ZVCKeyPointReportModule::getInstance()->setLocalQuality(kQualityAudioCaptureRunning, 0,
                                                                   KivoStreamTypeAudio);
  // While custom capture runs the microphone is already closed and the
  // stream carries the host's PCM: leave both, so switching custom capture
  // off later ends the stream (there is no microphone to give back). The
  // capture-running bit of exitedRoomFlags stays until the engine says
  // capture has stopped (that switch, or the exit's stop).
  if (_enableCustomAudioCapture) return true;
  if (_capture) _capture->stopAudioRecord();
  removeUpStream(KivoStreamTypeAudio);
  return true;
}

void KIVOCloudImpl::muteLocalAudio(bool mute) {
  apiLog(format("muteLocalAudio mute:%u self:%p", mute ? 1u : 0u, static_cast<void*>(this)), true);
  asyncMute("localAudio", [this, mute] {
    muteLocalAudio(shared_from_this(), mute);
    recordLocalAudioState(mute ? kAudioMuted : kAudioUnmuted);
  });
}

void KIVOCloudImpl::moveLocalAudio(const std::shared_ptr<KIVOCloudImpl>& to, bool takeover) {
  // The audio stream is announced where it goes.
  removeUpStream(KivoStreamTypeAudio);
  if (takeover) {
    _currentPublishClouds.takeOver({KivoStreamTypeAudio}, to, _capture && _capture->enableMute());
  } else {
    _currentPublishClouds.set(KivoStreamTypeAudio, to);
  }
  setNetworkAudioEncodeConfig();
  addUpStream(KivoStreamTypeAudio);
}

void KIVOCloudImpl::muteLocalAudio(const std::shared_ptr<KIVOCloudImpl>& requester, bool mute) {
  std::shared_ptr<KIVOCloudImpl> current = _currentPublishClouds.get(KivoStreamTypeAudio);
  if (!mute) {
    // Another room object takes the audio stream over.
    if (current != requester) moveLocalAudio(requester, true);
    if (_capture) _capture->setEnableMute(false);
    muteUpStream(KivoStreamTypeAudio, false);
    return;
  }
  // A mute from a room object that does not publish audio changes nothing.
  if (current != requester) return;
  if (_capture) _capture->setEnableMute(true);
  muteUpStream(KivoStreamTypeAudio, true);
}

// ---- Route ----

void KIVOCloudImpl::setAudioRoute(int64_t route) { deviceManager()->setAudioRoute(route); }

// ---- Remote audio ----

void KIVOCloudImpl::muteRemoteAudio(const std::string& userId, bool mute) {
  apiLog(format("muteRemoteAudio userId:%s mute:%u self:%p", userId.c_str(), mute ? 1u : 0u,
                static_cast<void*>(this)),
         true);
  asyncMute("remoteAudio/" + userId, [this, userId, mute] {
    if (userId.empty()) {
      zvf_log(kLevelError, __FILE__, __LINE__, "muteRemoteAudio", "muteRemoteAudio return. userId is null. self:%p",
              static_cast<void*>(this));
      return;
    }
    if (std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId)) {
      user->audioMuted = muteValue(mute);
      muteRemoteAudioInternal(user, mute);
      return;
    }
    // Not entered yet: remember the choice; the member handling applies it
    // when the user enters.
    auto user = std::make_shared<KIVOUserInfo>();
    user->userId = userId;
    user->audioMuted = muteValue(mute);
    user->mainVideoMuted = _remoteVideoMute;
    user->smallVideoMuted = _remoteVideoMute;
    user->subVideoMuted = _remoteVideoMute;
    _roomInfo->addUser(user, userId);
  });
}

void KIVOCloudImpl::muteRemoteAudioInternal(const std::shared_ptr<KIVOUserInfo>& user, bool mute) {
  if (user->render()) engine()->MuteRemoteAudio(std::to_string(user->tinyId), mute);
  if (!_roomCore) return;
  if (mute) {
    _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeAudio, true);
  } else {
    _roomCore->RequestDownStream(user->tinyId, KivoStreamTypeAudio, true);
  }
}

void KIVOCloudImpl::muteAllRemoteAudio(bool mute) {
  apiLog(format("muteAllRemoteAudio mute:%u self:%p", mute ? 1u : 0u, static_cast<void*>(this)), true);
  asyncMute("allRemoteAudio", [this, mute] {
    _remoteAudioMute = muteValue(mute);
    engine()->MuteAllRemoteAudio(mute);
    for (const std::shared_ptr<KIVOUserInfo>& user : _roomInfo->allUsers()) {
      user->audioMuted = _remoteAudioMute;
      if (!_roomCore) continue;
      if (mute) {
        _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeAudio, true);
      } else {
        _roomCore->RequestDownStream(user->tinyId, KivoStreamTypeAudio, true);
      }
    }
  });
}

void KIVOCloudImpl::setRemoteAudioVolume(const std::string& userId, int32_t volume) {
  asyncSet("remoteVolume/" + userId, [this, userId, volume] {
    std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
    if (!user || !user->render()) return;
    user->audioVolume = std::max(volume, 0);
    user->render()->setVolume(user->audioVolume);
  });
}

// ---- Capture and playout volumes ----

void KIVOCloudImpl::setAudioCaptureVolume(int64_t volume) {
  apiLog(format("setAudioCaptureVolume volume:%lld", static_cast<long long>(volume)));
  captureVolume.store(volume);
  postCaptureVolume(volume);
}

// The microphone's software volume, set by setAudioCaptureVolume and
// setMicVolumeOnMixing alike: one kind, so the later call wins.
void KIVOCloudImpl::postCaptureVolume(int64_t volume) {
  asyncSet("captureVolume", [volume] {
    engine()->SetSoftwareCaptureVolume(static_cast<int>(std::clamp<int64_t>(volume, INT32_MIN, INT32_MAX)));
  });
}

int64_t KIVOCloudImpl::getAudioCaptureVolume() {
  apiLog("getAudioCaptureVolume");
  return captureVolume.load();
}

void KIVOCloudImpl::setAudioPlayoutVolume(int64_t volume) {
  apiLog(format("setAudioPlayoutVolume volume:%lld", static_cast<long long>(volume)));
  // Stored as given; the engine limits what it plays to 0..150.
  playoutVolume.store(volume);
  asyncSet("playoutVolume", [volume] {
    engine()->SetMixingPlayoutVolume(static_cast<int>(std::clamp<int64_t>(volume, INT32_MIN, INT32_MAX)));
  });
}

int64_t KIVOCloudImpl::getAudioPlayoutVolume() {
  apiLog("getAudioPlayoutVolume");
  return playoutVolume.load();
}

// ---- Volume evaluation ----

void KIVOCloudImpl::enableAudioVolumeEvaluation(uint64_t intervalMs) {
  apiLog(format("enableAudioVolumeEvaluation interval:%u", static_cast<unsigned>(intervalMs)));
  asyncRun([this, intervalMs] {
    if (intervalMs != 0) {
      _volumeCallbackIntervalMs =
          static_cast<uint32_t>(std::clamp<uint64_t>(intervalMs, kMinVolumeIntervalMs, UINT32_MAX));
      if (_roomState == 2) startAudioVolumeEvaluation();
      startAudioDeviceStatusCheckTimer();
    } else {
      _volumeCallbackIntervalMs = 0;
      stopAudioVolumeEvaluation();
      stopAudioDeviceStatusCheckTimer();
    }
  });
}

void KIVOCloudImpl::startAudioVolumeEvaluation() {
  if (_volumeCallbackIntervalMs < kMinVolumeIntervalMs) return;
  if (!volumeEvaluator) volumeEvaluator = std::make_shared<ZVCAudioVolumeEvaluator>(_queue);
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  volumeEvaluator->startVolumeEvaluation(_volumeCallbackIntervalMs, [weak](uint32_t mic, uint32_t total) {
    if (auto self = weak.lock()) self->volumeCallbackWithMicVolume(mic, total);
  });
}

void KIVOCloudImpl::stopAudioVolumeEvaluation() {
  if (volumeEvaluator) volumeEvaluator->stopVolumeEvaluation();
  _volumeCallbackIntervalMs = 0;
}

}  // namespace kivo::api
