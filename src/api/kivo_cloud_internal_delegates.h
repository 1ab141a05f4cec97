// Internal receiver interfaces that the room object implements for the
// engines below it: the local stream controllers (capture/encode), the
// remote stream controllers (render/decode), the event notifier and the
// audio engine adapters. Each caller documents its thread; implementations
// copy what they keep and move work to the engine queue.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/event/kivo_stream_type.h"
#include "net/json/json.h"

namespace zvmorvik {
class AudioFrame;
struct ZVSVFrame;
}  // namespace zvmorvik

namespace kivo::api {

// Reports of a local stream controller.
class KIVOCaptureAndEncDelegate {
 public:
  virtual ~KIVOCaptureAndEncDelegate() = default;
  virtual void onScreenShareStart() = 0;
  virtual void onScreenShareStop(int32_t reason) = 0;
  virtual void onScreenSharePause(int32_t reason) = 0;
  virtual void onScreenShareResume(int32_t reason) = 0;
  // The local picture as rendered (spelt `steamType`).
  virtual void onRenderVideoFrame(const zvmorvik::ZVSVFrame* frame, int32_t steamType) = 0;
  virtual void onCustomPreprocessFrame(const zvmorvik::ZVSVFrame* srcFrame,
                                       zvmorvik::ZVSVFrame* dstFrame, int32_t format) = 0;
  virtual void onTextureDestoryed() = 0;
};

// Reports of a remote stream controller.
class KIVORenderAndDecDelegate {
 public:
  virtual ~KIVORenderAndDecDelegate() = default;
  virtual void onRequestKeyFrame(const std::string& tinyId, KivoStreamType streamType) = 0;
  // The decoded picture for a host renderer, with the calling
  // controller's stream type (KivoStreamType); the answer is always false.
  virtual bool onCustomRender(const std::string& tinyId, int32_t streamType,
                              const zvmorvik::ZVSVFrame* frame, int32_t rotation, uint64_t pts) = 0;
};

// Events of the engines, on any thread; returns at once.
class KIVONotifyDelegate {
 public:
  virtual ~KIVONotifyDelegate() = default;
  virtual void onNotifyEvent(int32_t eventId, const json::Object& params) = 0;
};

// The audio engine's events, errors and warnings, and its device changes.
class KIVOAudioEngineEventDelegate {
 public:
  virtual ~KIVOAudioEngineEventDelegate() = default;
  virtual void onAudioEngineEvent(const std::string& id, int32_t code, const std::string& message,
                                  const std::string& params) = 0;
  virtual void onAudioEngineError(const std::string& id, int32_t code, const std::string& message,
                                  const std::string& params) = 0;
  virtual void onAudioEngineWarning(const std::string& id, int32_t code,
                                    const std::string& message, const std::string& params) = 0;
  virtual void onAudioRouteChanged(int32_t route, int32_t fromRoute) = 0;
  virtual void onAudioDeviceListChanged(const std::string& deviceId, bool isAdded,
                                        bool isInput) = 0;
};

// Audio data from the engine adapters, on audio threads: allocate nothing.
class KIVOAudioDataDelegate {
 public:
  enum class Method { kOnAudioEngineMixedAllAudioFrame, kOnPlayData, kOnLocalAudioWriteFail };
  virtual ~KIVOAudioDataDelegate() = default;
  // Whether the receiver answers `m`; the adapters ask before they build
  // anything for it.
  virtual bool respondsTo(Method /*m*/) const { return true; }
  // The frame is lent for the call.
  virtual void onAudioEngineMixedAllAudioFrame(zvmorvik::AudioFrame* frame) = 0;
  virtual void onPlayData(std::span<const uint8_t> data, uint64_t timestamp, int32_t sampleRate,
                          int32_t channels) = 0;
  virtual void onLocalAudioWriteFail() = 0;
};

}  // namespace kivo::api
