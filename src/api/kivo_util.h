// KIVOUtil: the room utilities. Public resolution values to encode sizes
// (landscape or portrait, optionally fitted to the main screen's aspect
// ratio, aligned to multiples of 16), copies of a pixel buffer's planes
// into one tightly packed byte block and back, and whether the process is
// the broadcast extension. Class methods only; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "api/kivo_cloud_types.h"
#include "platform/media/core_video.h"

namespace kivo::api {

class KIVOUtil {
 public:
  // The encode size of a public resolution value (values outside the table
  // count as 360 × 640). With `fixByScreenAspectRatio` the short side
  // follows the main screen's aspect ratio before alignment.
  static KIVOSize videoSizeByResolution(int64_t resolution, bool isPortrait,
                                        bool fixByScreenAspectRatio);
  static KIVOSize videoSizeByResolution(int64_t resolution, bool isPortrait) {
    return videoSizeByResolution(resolution, isPortrait, false);
  }
  // `size` aligned like the table sizes.
  static KIVOSize videoSizeBySize(KIVOSize size);
  // Both sides truncated to integers, then aligned to multiples of 16
  // keeping the aspect ratio as close as the alignment allows.
  static KIVOSize getAlignd16SizeWithSize(KIVOSize size);

  // Byte blocks: planes one after another, rows tightly packed. I420: luma
  // rows of the luma width, then Cb and Cr rows of half that width; NV12:
  // luma rows, then interleaved CbCr rows of the luma width; BGRA and ARGB:
  // rows of width x 4 bytes. The block's expected length is w x h x 4 for
  // BGRA/ARGB and w x h x 3 / 2 for the YUV layouts.
  static size_t expectedDataLength(const platform::CVPixelBufferRef& buffer);
  // A new block holding the buffer's planes; nullopt for no buffer, a
  // format without a block layout, or planes that would not fit the block.
  static std::optional<std::vector<uint8_t>> copyDataFromPixelBuffer(const platform::CVPixelBufferRef& buffer);
  // Copies `data` into the buffer's planes. False (the buffer unchanged and
  // unlocked) for no buffer, a format without a block layout, or a block
  // whose length differs from the expected one.
  static bool copyData(const std::vector<uint8_t>& data, const platform::CVPixelBufferRef& buffer);
  // One plane out: `planeWidth` bytes of each of the plane's rows, written
  // tightly at *dataPtr, which advances. The buffer must be locked and the
  // rows must fit the destination (the callers check).
  static void copyPixelBuffer2dataPtr(uint8_t** dataPtr, const platform::CVPixelBufferRef& buffer,
                                      size_t planeIndex, size_t planeWidth);
  // One plane in: the plane's rows read tightly from `data`; returns the
  // bytes consumed (rows x planeWidth). Same preconditions.
  static size_t copyData(const uint8_t* data, const platform::CVPixelBufferRef& buffer, size_t planeIndex,
                         size_t planeWidth);

  // True only inside the broadcast-extension program, which says so once at
  // start-up with setiOSAppExtension(true). Any thread.
  static bool isiOSAppExtension();
  static void setiOSAppExtension(bool isExtension);

  // The main screen's bounds in points, a host setting (default
  // 1920 × 1080). Any thread.
  static KIVOSize mainScreenSize();
  static void setMainScreenSize(KIVOSize size);
};

}  // namespace kivo::api
