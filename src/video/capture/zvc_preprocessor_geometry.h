// Output geometry of the preprocessing pipeline: how each picture is cut,
// turned, mirrored and sized by the pipeline's three crop stages.
//
// - The input crop turns the picture upright as the device is held (the
//   face orientation) and applies the encode mirror, so the effect stages
//   between the two crops see it upright and mirrored as it will be encoded.
// - The output crop turns the upright picture on to the encode orientation,
//   cuts the centre part with the encode aspect ratio and scales it to the
//   encode size.
// - The render crop prepares the picture for the local preview (or for the
//   app's own processing) with the preview's turn and mirror.
//
// Quarter turns are clockwise, 0 to 3; rotation modes are ZVCRotationMode
// values as the crop filter applies them.
//
// Threading: plain functions of their arguments; any thread. The pipeline
// calls them on the GL queue once per frame.
#pragma once

#include <cstdint>

#include "video/capture/gpu/zvc_crop_filter.h"

namespace zvmorvik {

// What one crop stage gets: the region of its input (input pixels, before
// the turn), its output size and its turn-and-mirror mode.
struct ZVCCropSettings {
  ZVCRect region;
  ZVCSize outputSize;
  uint64_t angle = kZVCNoRotation;
  friend bool operator==(const ZVCCropSettings&, const ZVCCropSettings&) = default;
};

// The per-frame inputs of the geometry.
struct ZVCGeometryInput {
  ZVCRect cropRect;             // region of the input to keep
  int64_t faceOrientation = 0;  // quarter turns that make the picture upright
  int64_t rotateAngle = 0;      // quarter turns of the encoded picture
  bool mirror = false;          // mirror the encoded picture
  ZVCSize outputSize;           // encode size
  int64_t renderRotation = 0;   // quarter turns of the local preview
  bool renderMirror = false;    // mirror of the local preview
  bool isCustomData = false;    // the picture came from the host app
  bool customProcessed = false; // the app processes the frames itself
};

struct ZVCGeometry {
  ZVCCropSettings inputCrop;
  ZVCCropSettings outputCrop;
  ZVCCropSettings renderCrop;
  // The upright picture after the input crop (cw, ch).
  ZVCSize uprightSize;
  // The container a watermark is placed in: the render size (rw, rh).
  ZVCSize renderSize;
};

class ZVCPreprocessorGeometry {
 public:
  // Quarter turns and a mirror flag to a rotation mode:
  //   turns 0: 0 (mirror 4), 1: 2 (6), 2: 7 (3), 3: 1 (5); any other: 0.
  static uint64_t getRotationMode(int64_t quarterTurns, bool mirror);
  // Whether the mode exchanges width and height (1, 2, 5 and 6).
  static bool isSwappingMode(uint64_t mode);
  // The size after the turn: unchanged for 0 and 2, exchanged for 1 and 3,
  // the zero size for any other value.
  static ZVCSize getOutput(ZVCSize size, int64_t rotate);
  // The centre region of a `picture`-sized image with the aspect ratio of
  // `output`, in whole pixels: the full width when the picture is relatively
  // taller, else the full height. A zero side of `output` gives a zero
  // divisor, which counts as 0. Negative or non-finite sizes count as 0;
  // sides above 2^31 - 1 are limited to it.
  static ZVCRect fixEncCropRegion(ZVCSize picture, ZVCSize output);
  // The nearest multiple of 16, a remainder of 8 rounding up; the multiple
  // below is taken towards zero (-20 gives -16).
  static int32_t strideNumber(int32_t value);
  // strideNumber of each side, truncated to a 32-bit integer first (values
  // outside its range are limited to it).
  static ZVCSize strideSize(ZVCSize size);
  // The value limited to [minValue, maxValue].
  static float clipValue(float value, float minValue, float maxValue);
  // The encode size of a frame that gives none: the crop size after the
  // encode turn.
  static ZVCSize derivedOutputSize(const ZVCRect& cropRect, int64_t rotateAngle);

  // The settings of the three crop stages for one frame.
  static ZVCGeometry compute(const ZVCGeometryInput& input);
  // Hands `settings` to `filter` (nothing for a null filter).
  static void apply(const ZVCCropSettings& settings, ZVCCropFilter* filter);
};

}  // namespace zvmorvik
