/*
 * Turns a pixel crop region, a rotation mode and an output size into eight texture coordinates and
 * a working size, then draws the input once with them. The setters only store values; the indexed
 * setInputSize makes the stored angle the active rotation, and each frame recomputes coordinates
 * and forced size from that state before it draws. The static helpers hold the arithmetic and
 * touch no filter state, so they give the same results outside a frame.
 */
#include "video/capture/gpu/zvc_crop_filter.h"

#include <cmath>
#include <limits>

namespace zvmorvik {
namespace {

bool IsZeroRect(const ZVCRect& r) {
  return r.origin.x == 0 && r.origin.y == 0 && r.size.width == 0 && r.size.height == 0;
}

bool InUnitRange(double v) { return v >= 0 && v <= 1; }  // false for NaN

// Truncated toward zero, with the two lowest bits cleared; out-of-range
// values are held at the int range first.
double RoundDownToFour(double v) {
  // Converting NaN to an integer is undefined behaviour, and the fmin and fmax clamp below would
  // not keep it out as NaN.
  if (std::isnan(v)) return 0;
  const double limit = static_cast<double>(std::numeric_limits<int32_t>::max());
  const int32_t i = static_cast<int32_t>(std::fmax(-limit, std::fmin(limit, v)));
  // The mask works on the unsigned bit pattern: 723.9 is cut to 723 and becomes 720, 3 becomes 0,
  // and -5 becomes -8.
  return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(i) & ~3u));
}

}  // namespace

ZVCCropFilter::ZVCCropFilter() = default;

void ZVCCropFilter::setOutputSize(ZVCSize size) { outputSize_ = roundedOutputSize(size); }

ZVCSize ZVCCropFilter::roundedOutputSize(ZVCSize size) {
  return {RoundDownToFour(size.width), RoundDownToFour(size.height)};
}

ZVCSize ZVCCropFilter::workingSize(ZVCSize inputSize, ZVCSize outputSize, uint64_t mode) {
  const ZVCSize size = outputSize.isZero() ? inputSize : outputSize;
  return ZVCRotationSwapsWidthAndHeight(mode) ? ZVCSize{size.height, size.width} : size;
}

// A new angle takes effect here, not in setOutputAngle. inputSize_ keeps the size before the turn;
// swapSize turns it on use.
void ZVCCropFilter::setInputSize(ZVCSize size, int64_t index) {
  inputRotation_ = outputAngle_;
  inputSize_ = size;
  ZVCFilter::setInputSize(size, index);
}

ZVCSize ZVCCropFilter::swapSize(ZVCSize size) const {
  return ZVCRotationSwapsWidthAndHeight(inputRotation_) ? ZVCSize{size.height, size.width} : size;
}

ZVCRect ZVCCropFilter::swapRect(const ZVCRect& rect) const {
  if (!ZVCRotationSwapsWidthAndHeight(inputRotation_)) return rect;
  return kivo::platform::CGRectMake(rect.origin.y, rect.origin.x, rect.size.height, rect.size.width);
}

ZVCRect ZVCCropFilter::getCropRegion(ZVCSize size, const ZVCRect& rect) {
  // isZero needs both sides to be zero. With a single zero side the division gives infinity or
  // NaN, which the range test in textureCoordinatesFor rejects.
  if (size.isZero() || IsZeroRect(rect)) return ZVCRect{};
  return kivo::platform::CGRectMake(rect.origin.x / size.width, rect.origin.y / size.height,
                                    rect.size.width / size.width, rect.size.height / size.height);
}

void ZVCCropFilter::calculateOutputSize() {
  const ZVCSize forced = swapSize(outputSize_);
  forceProcessingAtSize(forced);
  // Released: the working size is the turned input size from this frame on
  // (not the size forced before).
  if (forced.isZero()) inputTextureSize_ = swapSize(inputSize_);
}

void ZVCCropFilter::calculateCropTextureCoordinates() {
  textureCoordinatesFor(swapSize(inputSize_), swapRect(cropRegion_), inputRotation_, cropTextureCoordinates_);
}

void ZVCCropFilter::textureCoordinatesFor(ZVCSize turnedInputSize, const ZVCRect& turnedRegion, uint64_t mode,
                                          float* c) {
  ZVCRect r = getCropRegion(turnedInputSize, turnedRegion);
  // The zero region would sample one point of the input: it means no crop.
  if (!InUnitRange(r.origin.x) || !InUnitRange(r.origin.y) || !InUnitRange(r.size.width) ||
      !InUnitRange(r.size.height) || IsZeroRect(r)) {
    r = kivo::platform::CGRectMake(0, 0, 1, 1);
  }
  // A 640x480 input with region (160, 0, 320, 240) gives X from 0.25 to 0.75 and Y from 0 to 0.5.
  const float minX = static_cast<float>(r.origin.x);
  const float minY = static_cast<float>(r.origin.y);
  const float maxX = static_cast<float>(r.origin.x + r.size.width);
  const float maxY = static_cast<float>(r.origin.y + r.size.height);
  auto set = [c](float s1, float t1, float s2, float t2, float s3, float t3, float s4, float t4) {
    const float v[8] = {s1, t1, s2, t2, s3, t3, s4, t4};
    for (int i = 0; i < 8; ++i) c[i] = v[i];
  };
  // Modes 1, 2, 5 and 6 take s from the Y range and t from one minus the X range. With X 0.25 to
  // 0.75 and Y 0 to 0.5, mode 1 yields (0.5, 0.25), (0.5, 0.75), (0, 0.25), (0, 0.75).
  switch (mode) {
    case 0: set(minX, minY, maxX, minY, minX, maxY, maxX, maxY); break;
    case 1: set(maxY, 1 - maxX, maxY, 1 - minX, minY, 1 - maxX, minY, 1 - minX); break;
    case 2: set(minY, 1 - minX, minY, 1 - maxX, maxY, 1 - minX, maxY, 1 - maxX); break;
    case 3: set(minX, maxY, maxX, maxY, minX, minY, maxX, minY); break;
    case 4: set(maxX, minY, minX, minY, maxX, maxY, minX, maxY); break;
    case 5: set(maxY, 1 - minX, maxY, 1 - maxX, minY, 1 - minX, minY, 1 - maxX); break;
    case 6: set(minY, 1 - maxX, minY, 1 - minX, maxY, 1 - maxX, maxY, 1 - minX); break;
    case 7: set(maxX, maxY, minX, maxY, maxX, minY, minX, minY); break;
    default: break;  // unknown modes keep the coordinates as they were
  }
}

// The active rotation counts as well as the requested one, so clearing the angle leaves the filter
// enabled until the next indexed setInputSize.
bool ZVCCropFilter::isEnable() const {
  return !IsZeroRect(cropRegion_) || !outputSize_.isZero() || outputAngle_ != kZVCNoRotation ||
         inputRotation_ != kZVCNoRotation;
}

// Coordinates and size must both be settled before the draw, and targets are told only once the
// output holds the new picture.
void ZVCCropFilter::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t /*index*/) {
  calculateCropTextureCoordinates();
  calculateOutputSize();
  renderToTextureWithVertices(kZVCFullFrameVertices, cropTextureCoordinates_);
  informTargetsAboutNewFrameAtTime(time);
}

}  // namespace zvmorvik
