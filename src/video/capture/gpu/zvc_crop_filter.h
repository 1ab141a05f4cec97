// ZVCCropFilter: cuts a rectangle out of its input, turns it by one of the
// eight rotation modes and scales it to an output size, in one draw. The
// region is in pixels of the incoming frame as it arrives (before the turn);
// it becomes texture coordinates at every frame. The output size is stored
// rounded down to a multiple of 4 and, turned by the angle, becomes the
// forced working size (zero: the turned input size). The angle becomes the
// input rotation at the next input size.
//
// This filter's own coordinate table holds for its modes: modes 5 and 6 are
// the mirror images of the graph's modes 5 and 6 (ZVCRotationMode), the
// other six are the same.
//
// A region with a component outside 0..1 of the turned input (or not a
// number) falls back to the whole frame; so does the zero region. A region
// reaching past an edge component by component is used as given, and the
// part beyond the edge repeats the edge pixels.
//
// Threading: no lock; settings change on the GL queue between frames, frame
// processing runs on the GL queue.
#pragma once

#include "platform/ui_geometry.h"
#include "video/capture/gpu/zvc_filter.h"

namespace zvmorvik {

using ZVCRect = kivo::platform::CGRect;

class ZVCCropFilter : public ZVCFilter {
 public:
  ZVCCropFilter();

  // Each component truncated to an integer with its two low bits cleared.
  void setOutputSize(ZVCSize size);
  ZVCSize outputSize() const { return outputSize_; }
  void setCropRegion(const ZVCRect& region) { cropRegion_ = region; }
  const ZVCRect& cropRegion() const { return cropRegion_; }
  void setOutputAngle(uint64_t angle) { outputAngle_ = angle; }
  uint64_t outputAngle() const { return outputAngle_; }
  void setInputSize(ZVCSize size) { inputSize_ = size; }
  ZVCSize inputSize() const { return inputSize_; }

  void setInputSize(ZVCSize size, int64_t index) override;
  ZVCSize swapSize(ZVCSize size) const;
  ZVCRect swapRect(const ZVCRect& rect) const;
  // The region as fractions of `size`; the zero rectangle for a zero size or
  // region.
  static ZVCRect getCropRegion(ZVCSize size, const ZVCRect& rect);
  void calculateOutputSize();
  void calculateCropTextureCoordinates();
  // The texture coordinates of the four output corners (bottom left, bottom
  // right, top left, top right; s and t each) for a region of a turned
  // input, in its pixels, and a mode: what calculateCropTextureCoordinates
  // writes, for any thread. Unknown modes leave `coordinates` as it is.
  static void textureCoordinatesFor(ZVCSize turnedInputSize, const ZVCRect& turnedRegion, uint64_t mode,
                                    float* coordinates);
  // The size the filter draws at for an output size (already rounded) and a
  // mode: the output size turned, or the turned input size when it is zero.
  static ZVCSize workingSize(ZVCSize inputSize, ZVCSize outputSize, uint64_t mode);
  // The output size as setOutputSize stores it.
  static ZVCSize roundedOutputSize(ZVCSize size);
  // Whether the filter changes the picture: a region, an output size or an
  // angle has been set (a fresh filter is not enabled).
  bool isEnable() const;
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;

  const float* cropTextureCoordinates() const { return cropTextureCoordinates_; }

 private:
  float cropTextureCoordinates_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t outputAngle_ = kZVCNoRotation;
  ZVCSize outputSize_;
  ZVCSize inputSize_;
  ZVCRect cropRegion_;
};

}  // namespace zvmorvik
