// ZVCSoftBeautifyFilter: beauty style 1. One full-resolution pass smooths
// skin by subtracting an exaggerated high-pass of the green channel (a
// 25-tap weighted mean), brightens with a screen blend and reddens with a
// colour matrix; with sharpness enhancement a sharpen pass follows.
//
// Graph: group input -> smoothFilter [-> sharpenFilter]. The levels are
// stored by the setters and pushed to the passes with the next picture.
//
// Threading: graph calls and drawing run on the GL queue (as every filter);
// the level setters only store values and are called there by the pipeline.
#pragma once

#include <memory>

#include "video/capture/gpu/zvc_filter.h"
#include "video/capture/gpu/zvc_beautify_filter.h"
#include "video/capture/gpu/zvc_sharp_filter.h"

namespace zvmorvik {

// The smoothing pass: "params" = (beauty, bright, tone, 1.0) and
// "singleStepOffset" = two texels across and down the input.
class ZVCSoftSmoothFilter : public ZVCFilter {
 public:
  ZVCSoftSmoothFilter();

  // Each stores its level, then sets "params" from the three stored levels.
  void setBeautyLevel(double level);
  void setBrightLevel(double level);
  void setToneLevel(double level);
  void setParams(double beauty, double white, double tone);
  double beautyLevel() const { return beautyLevel_; }
  double brightLevel() const { return brightLevel_; }
  double toneLevel() const { return toneLevel_; }

  void setInputSize(ZVCSize size, int64_t index) override;
  ZVCPoint singleStepOffset() const { return singleStepOffset_; }

 private:
  double beautyLevel_ = 0;
  double brightLevel_ = 0;
  double toneLevel_ = 0;
  ZVCPoint singleStepOffset_{};
};

class ZVCSoftBeautifyFilter : public ZVCBeautifyFilter {
 public:
  // Without sharpness enhancement.
  ZVCSoftBeautifyFilter();
  explicit ZVCSoftBeautifyFilter(bool enableSharpnessEnhancement);

  void setBeautyLevel(float level) override { smoothDegree_ = level; }
  void setWhitenessLevel(float level) override { whiteDegree_ = level; }
  void setRuddinessLevel(float level) override { ruddyDegree_ = level; }
  ZVCFramebufferRef framebufferForOutput() override;

  // Pushes the levels to the passes, then the group's forwarding.
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;

  double smoothDegree() const { return smoothDegree_; }
  double whiteDegree() const { return whiteDegree_; }
  double ruddyDegree() const { return ruddyDegree_; }
  double sharpFactor() const { return sharpFactor_; }
  bool enableSharpnessEnhancement() const { return enableSharpnessEnhancement_; }
  const std::shared_ptr<ZVCSoftSmoothFilter>& smoothFilter() const { return smoothFilter_; }
  // Null without sharpness enhancement.
  const std::shared_ptr<ZVCSharpFilter>& sharpenFilter() const { return sharpenFilter_; }

 private:
  double smoothDegree_ = 0;
  double whiteDegree_ = 0;
  double ruddyDegree_ = 0;
  double sharpFactor_ = 0.4;
  bool enableSharpnessEnhancement_ = false;
  std::shared_ptr<ZVCSoftSmoothFilter> smoothFilter_;
  std::shared_ptr<ZVCSharpFilter> sharpenFilter_;
};

}  // namespace zvmorvik
