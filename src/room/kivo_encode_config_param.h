// _KIVOEncodeConfigParam: the encode configuration of one local video stream
// as the public API layer announces it to the room core. A plain value.
#pragma once

#include <cstdint>

namespace zvmorvik {

struct _KIVOEncodeConfigParam {
  uint32_t bitrate = 0;  // kbps
  uint32_t fps = 0;
  uint32_t width = 0;   // pixels
  uint32_t height = 0;  // pixels
  // The coding scene: 0 video call, 1 live, 2 audio call, 3 voice chat room.
  uint32_t codecMode = 0;
  uint32_t minBitrate = 0;  // kbps
  bool enableAdjustRes = false;
  bool setByAPI = false;  // the host set the parameters through the API

  bool operator==(const _KIVOEncodeConfigParam&) const = default;
};

}  // namespace zvmorvik
