// KIVOConfig: the room object's video configuration of one stream (main or
// sub), and KIVOVideoEncParam, the host's encoder parameter record. Plain
// values: the room object reads and writes them on its engine queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "api/kivo_cloud_types.h"

namespace kivo::api {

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
  int64_t appScene = 0;
  int64_t localBufferType = 0;
  int64_t localPixelFormat = 0;
  int64_t localProcessBufferType = 0;
};

class KIVOVideoEncParam {
 public:
  uint32_t videoResolution = 0;
  uint32_t resMode = 0;  // 1 portrait, else landscape
  uint32_t videoFps = 0;
  uint32_t videoBitrate = 0;     // kbps
  uint32_t minVideoBitrate = 0;  // kbps
  int64_t rcMethod = 0;
  std::optional<int64_t> minQP;
  std::optional<int64_t> maxQP;
  std::optional<int64_t> gop;
  std::optional<int64_t> codecType;

  std::shared_ptr<KIVOVideoEncParam> copy() const {
    return std::make_shared<KIVOVideoEncParam>(*this);
  }
};

}  // namespace kivo::api
