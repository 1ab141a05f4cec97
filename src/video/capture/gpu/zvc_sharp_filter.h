// ZVCSharpFilter: the sharpen pass of the beauty styles. Each pixel is pushed
// away from its four direct neighbours by `sharpness`, weighted by the
// input's alpha (so a smoothing pass can keep sharpening off the pixels it
// smoothed); the output alpha is 1.
//
// Threading: as ZVCFilter. setSharpness may be called from any thread (the
// uniform is posted to the GL queue).
#pragma once

#include "video/capture/gpu/zvc_filter.h"

namespace zvmorvik {

class ZVCSharpFilter : public ZVCFilter {
 public:
  ZVCSharpFilter();

  void setSharpness(double sharpness);
  double sharpness() const { return sharpness_; }
  // One texel across and down the input: 1 / width and 1 / height, swapped
  // while the input rotation swaps width and height.
  void setupFilterForSize(ZVCSize size) override;

 private:
  double sharpness_ = 0;
  GLint sharpnessUniform_ = -1;
  GLint imageWidthFactorUniform_ = -1;
  GLint imageHeightFactorUniform_ = -1;
};

extern const char* const kZVCSharpenVertexShaderString;
extern const char* const kZVCSharpenFragmentShaderString;

}  // namespace zvmorvik
