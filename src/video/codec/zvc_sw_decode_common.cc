/*
 * Turns a decoded planar picture into a sample buffer and paces failure events. MakeDecodedSample
 * checks the picture, gets a buffer from the caller's maker in the format DecodedPictureFormat
 * picks, and has CopyPicture fill it while it is locked. The buffer's plane count decides whether
 * chroma stays planar or is interleaved. ZVCDecodeFailReport holds its count and last send time
 * without a lock.
 */
#include "video/codec/zvc_sw_decode_common.h"

#include <algorithm>
#include <cstring>

#include "base/event/zvc_event_recorder_proxy.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {

using namespace kivo::platform;

namespace {

constexpr char kAllUsersEventId[] = "18446744073709551615";

bool IsFullRange(const tagDecInfoParam& info) {
  return info.nDataFormat == tagDecInfoParam::kFormatJ420 || info.nDataFormat == tagDecInfoParam::kFormatJ422;
}

bool Is422(const tagDecInfoParam& info) {
  return info.nDataFormat == tagDecInfoParam::kFormatI422 || info.nDataFormat == tagDecInfoParam::kFormatJ422;
}

// Copies row by row because the two strides may differ and include padding. Both buffers must hold
// `rows` rows of `width` bytes at their own stride.
void CopyPlane(const uint8_t* src, int64_t srcStride, uint8_t* dst, size_t dstStride, int width, int rows) {
  for (int r = 0; r < rows; ++r) {
    std::memcpy(dst + static_cast<size_t>(r) * dstStride, src + r * srcStride, static_cast<size_t>(width));
  }
}

void CopyPicture(const tagDecInfoParam& info, const CVPixelBufferRef& buffer) {
  // 4:2:2 has a chroma row per luma row: every second one makes 4:2:0.
  const int64_t rowStep = Is422(info) ? 2 : 1;
  CopyPlane(info.pYBuf, info.nYStride, CVPixelBufferGetBaseAddressOfPlane(buffer, 0),
            CVPixelBufferGetBytesPerRowOfPlane(buffer, 0), CVPixelBufferGetWidthOfPlane(buffer, 0),
            CVPixelBufferGetHeightOfPlane(buffer, 0));
  if (CVPixelBufferGetPlaneCount(buffer) == 3) {
    // Doubling the source stride skips the odd chroma rows of 4:2:2: with nUStride 960 the step is
    // 1920, so rows 0, 2, 4 and so on are read.
    CopyPlane(info.pUBuf, info.nUStride * rowStep, CVPixelBufferGetBaseAddressOfPlane(buffer, 1),
              CVPixelBufferGetBytesPerRowOfPlane(buffer, 1), CVPixelBufferGetWidthOfPlane(buffer, 1),
              CVPixelBufferGetHeightOfPlane(buffer, 1));
    CopyPlane(info.pVBuf, info.nVStride * rowStep, CVPixelBufferGetBaseAddressOfPlane(buffer, 2),
              CVPixelBufferGetBytesPerRowOfPlane(buffer, 2), CVPixelBufferGetWidthOfPlane(buffer, 2),
              CVPixelBufferGetHeightOfPlane(buffer, 2));
    return;
  }
  uint8_t* uv = CVPixelBufferGetBaseAddressOfPlane(buffer, 1);
  if (!uv || static_cast<int64_t>(info.nWidth) * info.nHeight < 4) return;
  const size_t uvStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
  const int pairs = CVPixelBufferGetWidthOfPlane(buffer, 1);
  const int rows = CVPixelBufferGetHeightOfPlane(buffer, 1);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* u = info.pUBuf + r * rowStep * info.nUStride;
    const uint8_t* v = info.pVBuf + r * rowStep * info.nVStride;
    uint8_t* out = uv + static_cast<size_t>(r) * uvStride;
    for (int c = 0; c < pairs; ++c) {
      // Each chroma pair is stored U first, then V: c = 3 fills bytes 6 and 7 of the row.
      out[2 * c] = u[c];
      out[2 * c + 1] = v[c];
    }
  }
}

}  // namespace

OSType DecodedPictureFormat(const tagDecInfoParam& info, int32_t outFormat) {
  // This labels the range without converting it: CopyPicture moves the sample values unchanged, so
  // a wrong label would show wrong contrast.
  if (IsFullRange(info)) {
    return outFormat != 0 ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : kCVPixelFormatType_420YpCbCr8PlanarFullRange;
  }
  return outFormat != 0 ? kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange : kCVPixelFormatType_420YpCbCr8Planar;
}

CMSampleBufferRef MakeDecodedSample(const tagDecInfoParam& info, int32_t outFormat, const PixelBufferMaker& makeBuffer,
                                    const CMSampleTimingInfo& timing) {
  if (!info.pYBuf || !info.pUBuf || !info.pVBuf || info.nWidth <= 0 || info.nHeight <= 0) return nullptr;
  CVPixelBufferRef buffer = makeBuffer(info.nWidth, info.nHeight, DecodedPictureFormat(info, outFormat));
  // CopyPicture takes its row and column counts from the buffer, so a buffer larger than the
  // picture would make it read past the source planes.
  if (!buffer || buffer->width() != info.nWidth || buffer->height() != info.nHeight) return nullptr;
  if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) return nullptr;
  CopyPicture(info, buffer);
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  CMVideoFormatDescriptionRef format;
  if (CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format) != noErr) return nullptr;
  CMSampleBufferRef sample;
  if (CMSampleBufferCreateForImageBuffer(buffer, true, format, &timing, &sample) != noErr) return nullptr;
  return sample;
}

void ZVCDecodeFailReport::reset() {
  decodeFailCount_ = 0;
  lastDecodeFailReportTime_ = 0;
}

// With failures at ticks 10000, 11000, 12000 and 13001 after a reset, the first is sent with count
// 1, the next two are held back, and the last is sent with count 3, since 13001 - 10000 is not
// below 3001.
void ZVCDecodeFailReport::onFailure() {
  ++decodeFailCount_;
  const uint64_t now = zvf_gettickcount();
  if (now - lastDecodeFailReportTime_ < kIntervalMs) return;
  ZVCEventRecorderProxy::addEventMsg(kAllUsersEventId, 4013, 0, decodeFailCount_, "", 0);
  lastDecodeFailReportTime_ = now;
  decodeFailCount_ = 0;
}

}  // namespace zvmorvik
