// KIVOResolutionProxy: the encode resolution that QoS works with, and the
// bitrate figures derived from a resolution. Sizes are kept landscape
// (width >= height) with a flag that remembers a portrait capture.
// The QoS facade owns one and lends it to each strategy; all calls come on
// the room core's work loop ("KivoWorkThread"); no locks.
#pragma once

#include <cstdint>

namespace zvmorvik {

class KIVOResolutionProxy {
 public:
  // Stores (w, h) as both target and current size, turned landscape; the
  // target bitrate of that size (bps), 0 when a side is 0.
  uint32_t setResolutionProfile(uint32_t w, uint32_t h);
  // The target bitrate of the current size (bps), 0 when a side is 0.
  uint32_t getTargetBitrate() const;
  // The current size; turned back to portrait when the application's size
  // was portrait and `captureOrientation` asks for it.
  void getCurrentResolution(uint32_t& w, uint32_t& h, bool captureOrientation) const;
  // Half the target bitrate of (w, h).
  static uint32_t getResRestrictBitrate(uint32_t w, uint32_t h);
  // The target bitrate of (w, h) divided by 1.5.
  static uint32_t getFrameRestrictBitrate(uint32_t w, uint32_t h);
  // The floor for key-frame-heavy encoding at (w, h).
  static uint32_t getMinGopEncodeBitrate(uint32_t w, uint32_t h);

  // The square root of w * h (the product taken in 32 bits), truncated.
  static uint32_t SqrtArea(uint32_t w, uint32_t h);

  uint32_t targetWidth() const { return target_width_; }
  uint32_t targetHeight() const { return target_height_; }
  bool portrait() const { return portrait_; }

 private:
  uint32_t target_width_ = 0;
  uint32_t target_height_ = 0;
  uint32_t current_width_ = 0;
  uint32_t current_height_ = 0;
  bool portrait_ = false;
};

}  // namespace zvmorvik
