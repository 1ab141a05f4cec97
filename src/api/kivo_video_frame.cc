/*
 * Moves pictures between the capture side's frame record and the public frame, in both directions.
 * copyFromVFrame stores the format translated to its public number, and copyDataToVFrame later
 * reads that stored number to choose between a texture, packed bytes and a pixel buffer.
 * initWithVFrame takes the picture without a format, so its result needs a pixelFormat before it
 * can be written back.
 */
#include "api/kivo_video_frame.h"

#include "api/kivo_util.h"
#include "base/log/zvc_log.h"
#include "video/capture/zvs_vframe.h"
#include "video/codec/zvc_video_utils.h"

namespace kivo::api {
namespace {

// A texture has two numbers: copyFromVFrame receives the capture-side 4, while copyDataToVFrame
// tests the stored public 7.
constexpr int64_t kCaptureTexture = 4;
constexpr int64_t kPublicTexture = 7;
constexpr int64_t kBufferTypeData = 2;
constexpr int64_t kBufferTypeTexture = 3;

platform::CVPixelBufferRef ImageOf(const zvmorvik::ZVSVFrame& frame) {
  const platform::CMSampleBufferRef sample = frame.sampleBuffer();
  return sample ? platform::CMSampleBufferGetImageBuffer(sample) : nullptr;
}

}  // namespace

std::shared_ptr<KIVOVideoFrame> KIVOVideoFrame::initWithVFrame(const zvmorvik::ZVSVFrame& frame) {
  auto out = std::make_shared<KIVOVideoFrame>();
  out->pixelBuffer = ImageOf(frame);
  // Without an image buffer the size stays 0 × 0, but rotation and time stamp are still filled in.
  if (out->pixelBuffer) {
    out->width = static_cast<uint32_t>(platform::CVPixelBufferGetWidth(out->pixelBuffer));
    out->height = static_cast<uint32_t>(platform::CVPixelBufferGetHeight(out->pixelBuffer));
  }
  out->rotation = frame.renderRotation();
  out->timestamp = frame.timeStamp();
  return out;
}

void KIVOVideoFrame::copyFromVFrame(const zvmorvik::ZVSVFrame& frame, int64_t format, int64_t type) {
  pixelFormat = ConvertVideoFormatToKIVO(format);
  if (format == kCaptureTexture) {
    bufferType = kBufferTypeTexture;
    if (frame.texture() != 0) {
      textureId = static_cast<uint32_t>(frame.texture());
      width = static_cast<uint32_t>(frame.textureSize().width);
      height = static_cast<uint32_t>(frame.textureSize().height);
    }
    return;
  }
  if (format == 0) {
    bufferType = 0;
    return;
  }
  bufferType = type;
  pixelBuffer = ImageOf(frame);
  if (!pixelBuffer) return;
  width = static_cast<uint32_t>(platform::CVPixelBufferGetWidth(pixelBuffer));
  height = static_cast<uint32_t>(platform::CVPixelBufferGetHeight(pixelBuffer));
  // The packed copy does not follow later changes to pixelBuffer. A 640 × 360 I420 picture takes
  // 640 x 360 x 3 / 2 = 345600 bytes.
  if (type == kBufferTypeData) data = KIVOUtil::copyDataFromPixelBuffer(pixelBuffer);
}

bool KIVOVideoFrame::copyDataToVFrame(zvmorvik::ZVSVFrame& frame) const {
  if (pixelFormat == 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "Invalid video frame format");
    return false;
  }
  if (pixelFormat == kPublicTexture) {
    const platform::CGSize size = frame.textureSize();
    // The texture must match the size already recorded in the frame: for a 720 × 1280 frame, a
    // 1280 × 720 texture is refused.
    if (textureId != 0 && size.width == width && size.height == height) {
      frame.setTexture(static_cast<int32_t>(textureId));
      frame.setTextureSize(platform::CGSize{static_cast<double>(width), static_cast<double>(height)});
      return true;
    }
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "Invalid texture");
    return false;
  }
  const platform::CVPixelBufferRef target = ImageOf(frame);
  if (bufferType == kBufferTypeData) return data.has_value() && KIVOUtil::copyData(*data, target);
  // The null tests come first, so the size calls see only existing buffers.
  if (pixelBuffer && target && platform::CVPixelBufferGetWidth(pixelBuffer) == platform::CVPixelBufferGetWidth(target) &&
      platform::CVPixelBufferGetHeight(pixelBuffer) == platform::CVPixelBufferGetHeight(target)) {
    // When the host edited the frame's own buffer in place, source and target are the same object
    // and no copy is made.
    if (pixelBuffer == target || zvmorvik::ZVCVideoUtils::copyPixelBuffer(pixelBuffer, target)) return true;
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "PixelBuffer copy refused (format or layout)");
    return false;
  }
  zvf_log(kLevelError, __FILE__, __LINE__, __func__, "PixelBuffer size is changed in custom processor");
  return false;
}

int64_t ConvertVideoFormatToKIVO(int64_t captureFormat) {
  switch (captureFormat) {
    case 1: return 5;
    case 2: return 1;
    case 3: return 6;
    case 4: return 7;
    default: return 0;
  }
}

// Exact inverse of the switch above (3 gives 6, 6 gives 3), so a new format needs a case in both.
int64_t ConvertVideoFormatFromKIVO(int64_t pixelFormat) {
  switch (pixelFormat) {
    case 5: return 1;
    case 1: return 2;
    case 6: return 3;
    case 7: return 4;
    default: return 0;
  }
}

}  // namespace kivo::api
