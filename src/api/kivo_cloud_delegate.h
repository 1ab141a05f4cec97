// Host callback interfaces of the room object. Every method is optional:
// the bodies are empty, and a host says which ones it implements through
// implementedMethods() (all of them by default). Library code asks
// respondsTo() only where its behaviour depends on it (for example whether
// a frame is built at all). Callbacks arrive on the threads their comments
// name; hosts hand them to their own queues when needed.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/kivo_cloud_types.h"
#include "api/kivo_records.h"
#include "net/json/json.h"

namespace kivo::api {

// Receiver of PCM frames. Called on audio threads: return quickly, block
// nothing; `frame.data` is valid only during the call.
class KIVOAudioFrameDelegate {
 public:
  enum class Method {
    kOnCapturedRawAudioFrame,
    kOnLocalProcessedAudioFrame,
    kOnRemoteUserAudioFrame,
    kOnMixedPlayAudioFrame,
    kOnMixedAllAudioFrame,
    kCount
  };
  using MethodSet = std::bitset<static_cast<size_t>(Method::kCount)>;

  virtual ~KIVOAudioFrameDelegate() = default;
  virtual MethodSet implementedMethods() const { return MethodSet().set(); }
  bool respondsTo(Method m) const { return implementedMethods().test(static_cast<size_t>(m)); }

  virtual void onCapturedRawAudioFrame(KIVOAudioFrame& /*frame*/) {}
  virtual void onLocalProcessedAudioFrame(KIVOAudioFrame& /*frame*/) {}
  // One block of a remote user's decoded PCM, on that user's playout thread.
  virtual void onRemoteUserAudioFrame(KIVOAudioFrame& /*frame*/, const std::string& /*userId*/) {}
  virtual void onMixedPlayAudioFrame(KIVOAudioFrame& /*frame*/) {}
  virtual void onMixedAllAudioFrame(KIVOAudioFrame& /*frame*/) {}
};

// The host's receiver of room events. Called on the room object's delegate
// queue (the main queue unless the host set another one).
class KIVOCloudDelegate {
 public:
  enum class Method {
    kOnError,
    kOnWarning,
    kOnEnterRoom,
    kOnExitRoom,
    kOnSwitchRole,
    kOnConnectOtherRoom,
    kOnDisConnectOtherRoom,
    kOnSwitchRoom,
    kOnRemoteUserEnterRoom,
    kOnRemoteUserLeaveRoom,
    kOnUserVideoAvailable,
    kOnUserSubStreamAvailable,
    kOnUserAudioAvailable,
    kOnFirstVideoFrame,
    kOnFirstAudioFrame,
    kOnSendFirstLocalVideoFrame,
    kOnSendFirstLocalAudioFrame,
    kOnRemoteVideoStatusUpdated,
    kOnNetworkQuality,
    kOnStatistics,
    kOnConnectionLost,
    kOnTryToReconnect,
    kOnConnectionRecovery,
    kOnCameraDidReady,
    kOnMicDidReady,
    kOnUserVoiceVolume,
    kOnRecvCustomCmdMsg,
    kOnMissCustomCmdMsg,
    kOnRecvSEIMsg,
    kOnStartPublishing,
    kOnStopPublishing,
    kOnStartPublishCDNStream,
    kOnStopPublishCDNStream,
    kOnSetMixTranscodingConfig,
    kOnAudioEffectFinished,
    kOnScreenCaptureStarted,
    kOnScreenCapturePaused,
    kOnScreenCaptureResumed,
    kOnScreenCaptureStoped,
    kOnLocalRecordBegin,
    kOnLocalRecording,
    kOnLocalRecordComplete,
    kOnAudioRouteChanged,
    kOnUserEnter,
    kOnUserExit,
    kCount
  };
  using MethodSet = std::bitset<static_cast<size_t>(Method::kCount)>;

  virtual ~KIVOCloudDelegate() = default;
  virtual MethodSet implementedMethods() const { return MethodSet().set(); }
  bool respondsTo(Method m) const { return implementedMethods().test(static_cast<size_t>(m)); }

  virtual void onError(int32_t /*errCode*/, const std::string& /*errMsg*/,
                       const json::Object& /*extInfo*/) {}
  virtual void onWarning(int32_t /*warningCode*/, const std::string& /*warningMsg*/,
                         const json::Object& /*extInfo*/) {}
  // > 0: time to enter in ms; < 0: the error code.
  virtual void onEnterRoom(int64_t /*result*/) {}
  // 0 the host left, 1 kicked out, 2 the room was dismissed; negative: the
  // enter failed with that code (onEnterRoom reported it) and the host was
  // never in the room: only the capture it had started has stopped.
  virtual void onExitRoom(int64_t /*reason*/) {}
  virtual void onSwitchRole(int32_t /*errCode*/, const std::string& /*errMsg*/) {}
  virtual void onConnectOtherRoom(const std::string& /*userId*/, int32_t /*errCode*/,
                                  const std::string& /*errMsg*/) {}
  virtual void onDisConnectOtherRoom(int32_t /*errCode*/, const std::string& /*errMsg*/) {}
  virtual void onSwitchRoom(int32_t /*errCode*/, const std::string& /*errMsg*/) {}
  virtual void onRemoteUserEnterRoom(const std::string& /*userId*/) {}
  virtual void onRemoteUserLeaveRoom(const std::string& /*userId*/, int64_t /*reason*/) {}
  virtual void onUserVideoAvailable(const std::string& /*userId*/, bool /*available*/) {}
  virtual void onUserSubStreamAvailable(const std::string& /*userId*/, bool /*available*/) {}
  virtual void onUserAudioAvailable(const std::string& /*userId*/, bool /*available*/) {}
  // `userId` empty for the local picture.
  virtual void onFirstVideoFrame(const std::string& /*userId*/, int64_t /*streamType*/,
                                 int32_t /*width*/, int32_t /*height*/) {}
  virtual void onFirstAudioFrame(const std::string& /*userId*/) {}
  virtual void onSendFirstLocalVideoFrame(int64_t /*streamType*/) {}
  virtual void onSendFirstLocalAudioFrame() {}
  virtual void onRemoteVideoStatusUpdated(const std::string& /*userId*/, int64_t /*streamType*/,
                                          int64_t /*streamStatus*/, int64_t /*reason*/,
                                          const json::Object& /*extrainfo*/) {}
  virtual void onNetworkQuality(std::shared_ptr<KIVOQualityInfo> /*localQuality*/,
                                const std::vector<std::shared_ptr<KIVOQualityInfo>>& /*remoteQuality*/) {}
  virtual void onStatistics(std::shared_ptr<KIVOStatistics> /*statistics*/) {}
  virtual void onConnectionLost() {}
  virtual void onTryToReconnect() {}
  virtual void onConnectionRecovery() {}
  virtual void onCameraDidReady() {}
  virtual void onMicDidReady() {}
  virtual void onUserVoiceVolume(const std::vector<std::shared_ptr<KIVOVolumeInfo>>& /*userVolumes*/,
                                 int64_t /*totalVolume*/) {}
  virtual void onRecvCustomCmdMsgUserId(const std::string& /*userId*/, int64_t /*cmdID*/,
                                        uint32_t /*seq*/, const std::vector<uint8_t>& /*message*/) {}
  virtual void onMissCustomCmdMsgUserId(const std::string& /*userId*/, int64_t /*cmdID*/,
                                        int64_t /*errCode*/, int64_t /*missed*/) {}
  virtual void onRecvSEIMsg(const std::string& /*userId*/, const std::vector<uint8_t>& /*message*/) {}
  virtual void onStartPublishing(int32_t /*errCode*/, const std::string& /*errMsg*/) {}
  virtual void onStopPublishing(int32_t /*errCode*/, const std::string& /*errMsg*/) {}
  virtual void onStartPublishCDNStream(int32_t /*errCode*/, const std::string& /*errMsg*/) {}
  virtual void onStopPublishCDNStream(int32_t /*errCode*/, const std::string& /*errMsg*/) {}
  virtual void onSetMixTranscodingConfig(int32_t /*errCode*/, const std::string& /*errMsg*/) {}
  virtual void onAudioEffectFinished(int32_t /*effectId*/, int32_t /*code*/) {}
  virtual void onScreenCaptureStarted() {}
  virtual void onScreenCapturePaused(int32_t /*reason*/) {}
  virtual void onScreenCaptureResumed(int32_t /*reason*/) {}
  virtual void onScreenCaptureStoped(int32_t /*reason*/) {}
  virtual void onLocalRecordBegin(int32_t /*errCode*/, const std::string& /*storagePath*/) {}
  virtual void onLocalRecording(int64_t /*durationMs*/, const std::string& /*storagePath*/) {}
  virtual void onLocalRecordComplete(int32_t /*errCode*/, const std::string& /*storagePath*/) {}
  virtual void onAudioRouteChanged(int64_t /*route*/, int64_t /*fromRoute*/) {}
  // A member that publishes a stream entered or left (reason as in
  // onRemoteUserLeaveRoom).
  virtual void onUserEnter(const std::string& /*userId*/) {}
  virtual void onUserExit(const std::string& /*userId*/, int64_t /*reason*/) {}
};

// Receiver of rendered video frames (local or of one remote user). Called on
// the render thread of the stream: return quickly.
class KIVOVideoRenderDelegate {
 public:
  enum class Method { kOnRenderVideoFrame, kCount };
  using MethodSet = std::bitset<static_cast<size_t>(Method::kCount)>;

  virtual ~KIVOVideoRenderDelegate() = default;
  virtual MethodSet implementedMethods() const { return MethodSet().set(); }
  bool respondsTo(Method m) const { return implementedMethods().test(static_cast<size_t>(m)); }

  // `userId` is null for the local picture.
  virtual void onRenderVideoFrame(std::shared_ptr<KIVOVideoFrame> /*frame*/,
                                  std::optional<std::string> /*userId*/,
                                  int64_t /*streamType*/) {}
};

// The host's preprocessing hook of the local picture. Called on the capture
// thread.
class KIVOVideoFrameDelegate {
 public:
  enum class Method { kOnProcessVideoFrame, kOnGLContextDestory, kCount };
  using MethodSet = std::bitset<static_cast<size_t>(Method::kCount)>;

  virtual ~KIVOVideoFrameDelegate() = default;
  virtual MethodSet implementedMethods() const { return MethodSet().set(); }
  bool respondsTo(Method m) const { return implementedMethods().test(static_cast<size_t>(m)); }

  // Writes the processed picture into `dstFrame`. The library does not use
  // the answer; nullopt means "not implemented".
  virtual std::optional<uint32_t> onProcessVideoFrame(std::shared_ptr<KIVOVideoFrame> /*srcFrame*/,
                                                      std::shared_ptr<KIVOVideoFrame> /*dstFrame*/) {
    return std::nullopt;
  }
  // The drawing context of the hook is gone (spelt so).
  virtual void onGLContextDestory() {}
};

// Receiver of every log line, on the thread that logs, before the level
// decides whether the line is written: return quickly, log nothing.
class KIVOLogDelegate {
 public:
  enum class Method { kOnLog, kCount };
  using MethodSet = std::bitset<static_cast<size_t>(Method::kCount)>;

  virtual ~KIVOLogDelegate() = default;
  virtual MethodSet implementedMethods() const { return MethodSet().set(); }
  bool respondsTo(Method m) const { return implementedMethods().test(static_cast<size_t>(m)); }

  // `module` is always "KIVOCloud".
  virtual void onLog(const std::string& /*log*/, int64_t /*level*/, const std::string& /*module*/) {}
};

}  // namespace kivo::api
