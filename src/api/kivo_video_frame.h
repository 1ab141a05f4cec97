// KIVOVideoFrame: one video frame exchanged with the host's custom capture,
// rendering and preprocessing hooks, and the mapping between the public
// pixel formats and the capture side's format numbers, and the conversions
// to and from the capture side's frame record. A plain value with no thread
// rule of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/core_video.h"

namespace zvmorvik {
struct ZVSVFrame;
}  // namespace zvmorvik

namespace kivo::api {

// Public pixel formats: 0 not set, 1 I420, 5 NV12, 6 32-bit BGRA, 7 a GL
// 2D texture. Buffer types: 0 not set, 1 pixel buffer, 2 byte data,
// 3 texture.
class KIVOVideoFrame {
 public:
  int64_t pixelFormat = 0;
  int64_t bufferType = 0;
  platform::CVPixelBufferRef pixelBuffer;
  std::optional<std::vector<uint8_t>> data;
  uint32_t textureId = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp = 0;  // ms
  int64_t rotation = 0;

  std::shared_ptr<KIVOVideoFrame> copy() const { return std::make_shared<KIVOVideoFrame>(*this); }

  // A frame holding `frame`'s picture (its sample buffer's image buffer and
  // that buffer's size), render rotation and time stamp; format and buffer
  // type stay 0.
  static std::shared_ptr<KIVOVideoFrame> initWithVFrame(const zvmorvik::ZVSVFrame& frame);
  // Refills this frame from `frame` for the capture-side `format` (1 NV12,
  // 2 I420, 3 BGRA, 4 texture): a texture gives buffer type 3 with the
  // texture's name and size; the other formats take `bufferType`, the
  // picture and, for byte data (2), a packed copy of it; format 0 gives
  // buffer type 0. Fields the source does not provide keep their values.
  void copyFromVFrame(const zvmorvik::ZVSVFrame& frame, int64_t format, int64_t bufferType);
  // Writes this frame's picture back into `frame`: a texture of the same
  // size, byte data of the expected length, or a pixel buffer of the same
  // size. False (with an error line, `frame` unchanged) when it cannot.
  bool copyDataToVFrame(zvmorvik::ZVSVFrame& frame) const;
};

// Capture-side format (1 NV12, 2 I420, 3 BGRA, 4 texture) to the public one
// (5, 1, 6, 7); anything else gives 0.
int64_t ConvertVideoFormatToKIVO(int64_t captureFormat);
// Public format to the capture side: 5 → 1, 1 → 2, 6 → 3, 7 → 4; anything
// else gives 0.
int64_t ConvertVideoFormatFromKIVO(int64_t pixelFormat);

}  // namespace kivo::api
