// KIVOVideoFrame: one video frame exchanged with the host's custom capture,
// rendering and preprocessing hooks, and the mapping between the public
// pixel formats and the capture side's format numbers. A plain value with no
// thread rule of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kivo::api {

// Public pixel formats: 0 not set, 1 I420, 5 NV12, 6 32-bit BGRA, 7 a GL
// 2D texture. Buffer types: 0 not set, 1 pixel buffer, 2 byte data,
// 3 texture.
class KIVOVideoFrame {
 public:
  int64_t pixelFormat = 0;
  int64_t bufferType = 0;
  void* pixelBuffer = nullptr;  // not owned
  std::optional<std::vector<uint8_t>> data;
  uint32_t textureId = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp = 0;  // ms
  int64_t rotation = 0;

  std::shared_ptr<KIVOVideoFrame> copy() const { return std::make_shared<KIVOVideoFrame>(*this); }
};

// Capture-side format (1 NV12, 2 I420, 3 BGRA, 4 texture) to the public one
// (5, 1, 6, 7); anything else gives 0.
int64_t ConvertVideoFormatToKIVO(int64_t captureFormat);
// Public format to the capture side: 5 → 1, 1 → 2, 6 → 3, 7 → 4; anything
// else gives 0.
int64_t ConvertVideoFormatFromKIVO(int64_t pixelFormat);

}  // namespace kivo::api
