// ZVCVideoUtils: makes, wraps, copies and converts pixel buffers and sample
// buffers for the video paths. Format numbers: 1 NV12 ('420f', '420v'),
// 2 I420 ('f420', 'y420'), 3 BGRA ('BGRA', 32-bit ARGB), 0 anything else.
// The YUV<->BGRA conversions are BT.601 full range, with their fixed-point
// tables made once per process. Class methods only; any thread; buffers are
// locked for the duration of each copy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/core_media.h"

namespace zvmorvik {

// A decoded picture as an app image: RGBA, 4 bytes per pixel, rows packed.
struct ZVCImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

class ZVCVideoUtils {
 public:
  using CVPixelBufferRef = kivo::platform::CVPixelBufferRef;
  using CMSampleBufferRef = kivo::platform::CMSampleBufferRef;

  // Presentation time `time`, duration 1/timescale, no decode time.
  static CMSampleBufferRef createSampleBufferFromPixelBuffer(const CVPixelBufferRef& buffer,
                                                             kivo::platform::CMTime time);
  // A new buffer of format 1..3 wrapped with duration 1/30 s at the system
  // uptime in ms; null for other formats.
  static CMSampleBufferRef createSampleBufferWithFormat(int64_t format, double width, double height);
  // `buffer` wrapped, data-ready, with duration 1/30 s at the system uptime
  // in ms; null when it cannot be wrapped.
  static CMSampleBufferRef createSampleBufferAtUptime(const CVPixelBufferRef& buffer);
  static CVPixelBufferRef createPixelBufferWidth(int width, int height, kivo::platform::OSType pixelFormat);
  static int64_t formatOfPixelBuffer(const CVPixelBufferRef& buffer);

  // Same size and supported formats only: same format, NV12->BGRA,
  // BGRA->NV12, I420->NV12; any other pair does nothing. False when nothing
  // (or not every plane) was copied: `dst` does not hold `src`'s picture.
  static bool copyPixelBuffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst);
  // False when the layouts differ (planes copied before the first that
  // differs stay copied).
  static bool copyPixelBufferToSamePixelBuffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst);
  static void copyNv12BufferToBgraBuffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst);
  static void copyBgraBufferToNv12Buffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst);
  static void copyI420BufferToNv12Buffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst);
  // Packs `dataWidth` bytes of each row of the plane into `data` (which
  // holds plane height x dataWidth bytes). The caller locks the buffer.
  static void copyPixelBufferAtPlane(const CVPixelBufferRef& buffer, size_t plane, uint8_t* data, size_t dataWidth);
  // A new 'f420' picture of an NV12 buffer: luma rows copied, the CbCr pairs
  // split into the two chroma planes (every chroma sample, also the last
  // column and row of odd sides). The buffer comes from the process-wide
  // pool and is not cleared first: every picture byte is written. Null for
  // another format or when no buffer can be had. Any thread.
  static CVPixelBufferRef newI420FromNv12(const CVPixelBufferRef& nv12);
  // Splits `rows` rows of `pairs` interleaved byte pairs: the first byte of
  // each pair to `first`, the second to `second`, each side stepping by its
  // own bytes per row. Vector form where the CPU has one; same bytes.
  static void splitInterleavedRows(const uint8_t* src, size_t srcStride, uint8_t* first, size_t firstStride,
                                   uint8_t* second, size_t secondStride, int pairs, int rows);
  // I420 becomes a new '420v' copy; other buffers are returned as they are.
  static CVPixelBufferRef retainImageSupportedBuffer(const CVPixelBufferRef& buffer);
  static std::shared_ptr<ZVCImage> imageFromPixelBuffer(const CVPixelBufferRef& buffer);
};

}  // namespace zvmorvik
