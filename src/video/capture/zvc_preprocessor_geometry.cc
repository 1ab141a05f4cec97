#include "video/capture/zvc_preprocessor_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zvmorvik {

namespace {

constexpr double kMaxSide = static_cast<double>(std::numeric_limits<int32_t>::max());

// A side as a whole pixel count: truncated, 0 for negative or non-finite
// values, at most 2^31 - 1 (so products of two sides fit 64 bits).
uint64_t WholeSide(double side) {
  if (!(side > 0)) return 0;  // also NaN
  return static_cast<uint64_t>(std::min(side, kMaxSide));
}

int32_t TruncatedToInt32(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, static_cast<double>(std::numeric_limits<int32_t>::min()), kMaxSide);
  return static_cast<int32_t>(v);
}

ZVCSize Swapped(ZVCSize size, bool swap) { return swap ? ZVCSize{size.height, size.width} : size; }

}  // namespace

uint64_t ZVCPreprocessorGeometry::getRotationMode(int64_t quarterTurns, bool mirror) {
  switch (quarterTurns) {
    case 0: return mirror ? kZVCFlipHorizonal : kZVCNoRotation;
    case 1: return mirror ? kZVCRotateRightFlipHorizontal : kZVCRotateRight;
    case 2: return mirror ? kZVCFlipVertical : kZVCRotate180;
    case 3: return mirror ? kZVCRotateRightFlipVertical : kZVCRotateLeft;
    default: return kZVCNoRotation;
  }
}

bool ZVCPreprocessorGeometry::isSwappingMode(uint64_t mode) {
  return mode == kZVCRotateLeft || mode == kZVCRotateRight || mode == kZVCRotateRightFlipVertical ||
         mode == kZVCRotateRightFlipHorizontal;
}

ZVCSize ZVCPreprocessorGeometry::getOutput(ZVCSize size, int64_t rotate) {
  switch (rotate) {
    case 0:
    case 2: return size;
    case 1:
    case 3: return {size.height, size.width};
    default: return {};
  }
}

ZVCRect ZVCPreprocessorGeometry::fixEncCropRegion(ZVCSize picture, ZVCSize output) {
  const uint64_t w = WholeSide(picture.width);
  const uint64_t h = WholeSide(picture.height);
  const uint64_t ow = WholeSide(output.width);
  const uint64_t oh = WholeSide(output.height);
  const uint64_t a = oh * w;
  const uint64_t b = ow * h;
  const uint64_t hFit = ow == 0 ? 0 : a / ow;
  const uint64_t wFit = oh == 0 ? 0 : b / oh;
  if (a < b) {
    // Relatively taller than the output: full width, centred vertically.
    const int32_t y = hFit < h ? static_cast<int32_t>((h - hFit) / 2) : 0;
    return kivo::platform::CGRectMake(0, y, static_cast<double>(w), static_cast<double>(hFit));
  }
  const int32_t x = wFit < w ? static_cast<int32_t>((w - wFit) / 2) : 0;
  return kivo::platform::CGRectMake(x, 0, static_cast<double>(wFit), static_cast<double>(h));
}

int32_t ZVCPreprocessorGeometry::strideNumber(int32_t value) {
  const int32_t remainder = value % 16;
  const int64_t below = static_cast<int64_t>(value) - remainder;  // towards zero
  const int64_t rounded = remainder >= 8 ? below + 16 : below;
  return static_cast<int32_t>(std::min<int64_t>(rounded, std::numeric_limits<int32_t>::max() / 16 * 16));
}

ZVCSize ZVCPreprocessorGeometry::strideSize(ZVCSize size) {
  return {static_cast<double>(strideNumber(TruncatedToInt32(size.width))),
          static_cast<double>(strideNumber(TruncatedToInt32(size.height)))};
}

float ZVCPreprocessorGeometry::clipValue(float value, float minValue, float maxValue) {
  if (value < minValue) return minValue;
  if (value > maxValue) return maxValue;
  return value;
}

ZVCSize ZVCPreprocessorGeometry::derivedOutputSize(const ZVCRect& cropRect, int64_t rotateAngle) {
  return getOutput({cropRect.size.width, cropRect.size.height}, rotateAngle);
}

ZVCGeometry ZVCPreprocessorGeometry::compute(const ZVCGeometryInput& in) {
  ZVCGeometry g;
  const ZVCSize cropSize{in.cropRect.size.width, in.cropRect.size.height};

  // 1. Input crop: upright and mirrored for encoding.
  const uint64_t inMode = getRotationMode(in.faceOrientation, in.mirror);
  g.inputCrop = {in.cropRect, cropSize, inMode};

  // 2. Encode turn: what is left after the input crop's turn; the mirror is
  // already applied, so it reverses the sense of the difference.
  const int32_t face = static_cast<int32_t>(in.faceOrientation);
  const int32_t angle = static_cast<int32_t>(in.rotateAngle);
  const int32_t d = static_cast<int32_t>(in.mirror ? static_cast<int64_t>(face) - angle
                                                    : static_cast<int64_t>(angle) - face);
  const int64_t t = (static_cast<int64_t>(d) + 4) % 4;
  const uint64_t outMode = getRotationMode(t, false);

  // 3-5. Upright size, encode size as the output crop draws it, encode region.
  g.uprightSize = Swapped(cropSize, isSwappingMode(inMode));
  const ZVCSize encode = Swapped(in.outputSize, isSwappingMode(outMode));
  const ZVCRect region = fixEncCropRegion(g.uprightSize, encode);

  // 6. Output crop.
  g.outputCrop = {region, encode, outMode};

  // 7-9. Render crop: the encode region when the app processes the frames
  // (it sees what the encoder would), else the whole upright picture.
  const ZVCRect renderRegion =
      in.customProcessed ? region : kivo::platform::CGRectMake(0, 0, g.uprightSize.width, g.uprightSize.height);
  const uint64_t rotation = static_cast<uint64_t>(in.renderRotation);
  const int64_t r = static_cast<int64_t>(in.renderMirror ? 4 - rotation : rotation);
  const uint64_t renderMode = getRotationMode(r % 4, in.renderMirror);
  if (in.isCustomData) {
    g.renderSize = encode;
  } else {
    const double longer = std::max(encode.width, encode.height);
    const double shorter = std::min(encode.width, encode.height);
    g.renderSize = in.faceOrientation % 2 == 0 ? ZVCSize{longer, shorter} : ZVCSize{shorter, longer};
  }
  g.renderCrop = {renderRegion, g.renderSize, renderMode};
  return g;
}

void ZVCPreprocessorGeometry::apply(const ZVCCropSettings& settings, ZVCCropFilter* filter) {
  if (filter == nullptr) return;
  filter->setCropRegion(settings.region);
  filter->setOutputSize(settings.outputSize);
  filter->setOutputAngle(settings.angle);
}

}  // namespace zvmorvik
