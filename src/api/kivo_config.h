// KIVOConfig: the room object's video configuration of one stream (main or
// sub), with the per-user custom-render records (KIVOConfigRenderConfig).
// Plain values: the room object reads and writes them on its engine queue.
// The host's encoder parameter record, KIVOVideoEncParam, is in
// kivo_records.h (included here for the configuration's users).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/kivo_cloud_types.h"
#include "api/kivo_records.h"

namespace kivo::api {

// A user whose video the host renders itself: the frame form it wants and
// its renderer, held weakly.
class KIVOConfigRenderConfig {
 public:
  int64_t pixelFormat = 0;
  int64_t bufferType = 0;
  std::weak_ptr<KIVOVideoRenderDelegate> delegate;

  static std::shared_ptr<KIVOConfigRenderConfig> newWithDelegate(
      std::weak_ptr<KIVOVideoRenderDelegate> delegate, int64_t pixelFormat, int64_t bufferType) {
    auto out = std::make_shared<KIVOConfigRenderConfig>();
    out->delegate = std::move(delegate);
    out->pixelFormat = pixelFormat;
    out->bufferType = bufferType;
    return out;
  }
};

class KIVOConfig {
 public:
  int64_t videoResolution = 108;
  int64_t resolutionMode = 1;  // 1 portrait, 0 landscape
  int32_t videoFps = 15;
  int32_t videoBitrate = 750;   // kbps
  int32_t minVideoBitrate = 0;  // kbps
  bool enableAdjustRes = false;
  bool setByAPI = false;
  KIVOSize videoSize;  // 0 x 0: size from the resolution code
  int64_t renderMode = 0;
  int64_t renderRotation = 0;
  int64_t outputRotation = 0;
  int64_t fillMode = 0;
  int64_t gsensorMode = 1;
  // The video scene of the last enter: 0 after a video-call or audio-call
  // enter, 1 after a live or voice-chat-room enter.
  int64_t appScene = 0;
  std::map<std::string, std::shared_ptr<KIVOConfigRenderConfig>> remoteRenderConfigMap;
  int64_t localBufferType = 0;
  int64_t localPixelFormat = 0;
  int64_t localProcessBufferType = 0;

  void setAppScene(int64_t scene) { appScene = scene; }
  // The pixel format the host asked for `userId`'s frames; 0 when none.
  int64_t pixelFormatForRemoteUserId(const std::string& userId) const {
    auto it = remoteRenderConfigMap.find(userId);
    return it != remoteRenderConfigMap.end() && it->second ? it->second->pixelFormat : 0;
  }
};

}  // namespace kivo::api
