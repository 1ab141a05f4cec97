// ZVCMarloFilter: beauty style 2, an edge-preserving smoothing driven by a
// local mean and a local variance. Two reduced passes (shorter side at most
// 360 pixels) make the box mean M of the picture and the mean V of its
// clipped squared deviation from M; a full-resolution pass blends each
// skin-like pixel towards M where V is low, adds detail back, whitens and
// reddens.
//
// Graph: group input -> smoothBlurFilter, borderFilter (0), smoothFilter (0);
// smoothBlurFilter -> borderFilter (1) and smoothFilter (1); borderFilter ->
// borderBlurFilter -> smoothFilter (2). The terminal filter is smoothFilter.
//
// Threading: graph calls and drawing run on the GL queue; construction
// waits for it. The level and tuning setters store values that reach the
// programs with the next picture.
#pragma once

#include <memory>

#include "video/capture/gpu/zvc_beautify_filter.h"
#include "video/capture/gpu/zvc_two_input_filter.h"
#include "video/capture/gpu/zvc_two_pass_filter.h"

namespace zvmorvik {

// The size the mean and variance passes work at: scaled so the shorter side
// is at most 360 (never enlarged), each side rounded half away from zero.
ZVCSize MarloReducedSize(ZVCSize inputSize);

// A separable 9-tap box mean (vertical, then horizontal, 1.5 texels apart)
// at the reduced size, alpha 1.
class MarloBeautyBlurFilter : public ZVCTwoPassTextureSamplingFilter {
 public:
  MarloBeautyBlurFilter();
  ZVCSize sizeOfFBO() override { return MarloReducedSize(inputTextureSize_); }
  ZVCSize outputFrameSize() override { return sizeOfFBO(); }
};

// (min(((I - M) x 7.07)^2, 1), 1) per channel at the reduced size; input 0 is
// the picture I, input 1 its mean M.
class MarloBeautyBorderFilter : public ZVCTwoInputFilter {
 public:
  MarloBeautyBorderFilter();
  ZVCSize sizeOfFBO() override { return MarloReducedSize(inputTextureSize_); }
  ZVCSize outputFrameSize() override { return sizeOfFBO(); }
};

// The combining pass at full size: input 0 the picture, 1 its mean, 2 the
// local variance.
class MarloBeautySmoothFilter : public ZVCThreeInputFilter {
 public:
  MarloBeautySmoothFilter();

  void setBlurStrength(double strength) { blurStrength_ = strength; }
  void setSharpenStrength(double strength) { sharpenStrength_ = strength; }
  void setWhitenStrength(double strength) { whitenStrength_ = strength; }
  void setRedStrength(double strength) { redStrength_ = strength; }
  void setSharpenSize(ZVCSize size) { sharpenSize_ = size; }
  double blurStrength() const { return blurStrength_; }
  double sharpenStrength() const { return sharpenStrength_; }
  double whitenStrength() const { return whitenStrength_; }
  double redStrength() const { return redStrength_; }
  ZVCSize sharpenSize() const { return sharpenSize_; }

  // "blurStrength" = strength, "sharpenStrength" = 0.3 x strength^2.
  void updateBlurAndSharpenStrength(double strength);
  // Sets the uniforms from the stored values, then the base forwarding.
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;

 private:
  void pushUniforms();

  double blurStrength_ = 0;
  double sharpenStrength_ = 0;
  double whitenStrength_ = 0;
  double redStrength_ = 0;
  ZVCSize sharpenSize_{360, 640};
};

class ZVCMarloFilter : public ZVCBeautifyFilter {
 public:
  ZVCMarloFilter();
  // The flag has no effect in this style; the levels start at 0.
  explicit ZVCMarloFilter(bool enableSharpnessEnhancement);

  void setBeautyLevel(float level) override { smoothFilter_->setBlurStrength(level); }
  void setWhitenessLevel(float level) override { smoothFilter_->setWhitenStrength(level); }
  void setRuddinessLevel(float level) override { smoothFilter_->setRedStrength(level); }
  ZVCFramebufferRef framebufferForOutput() override;

  // Tuning.
  void setSmoothBlurAlpha(double alpha);
  void setSmoothSharpenSize(ZVCSize size);
  void setSmoothSharpenStrength(double strength);
  void updateBlurAndSharpenStrength(double strength) { smoothFilter_->updateBlurAndSharpenStrength(strength); }
  double smoothBlurAlpha() const { return smoothBlurAlpha_; }
  ZVCSize smoothSharpenSize() const { return smoothSharpenSize_; }
  double smoothSharpenStrength() const { return smoothSharpenStrength_; }

  const std::shared_ptr<MarloBeautyBlurFilter>& smoothBlurFilter() const { return smoothBlurFilter_; }
  const std::shared_ptr<MarloBeautyBlurFilter>& borderBlurFilter() const { return borderBlurFilter_; }
  const std::shared_ptr<MarloBeautyBorderFilter>& borderFilter() const { return borderFilter_; }
  const std::shared_ptr<MarloBeautySmoothFilter>& smoothFilter() const { return smoothFilter_; }

 private:
  void updateFilterChain();

  std::shared_ptr<MarloBeautyBlurFilter> smoothBlurFilter_;
  std::shared_ptr<MarloBeautyBlurFilter> borderBlurFilter_;
  std::shared_ptr<MarloBeautyBorderFilter> borderFilter_;
  std::shared_ptr<MarloBeautySmoothFilter> smoothFilter_;
  double smoothBlurAlpha_ = 0;
  double smoothSharpenStrength_ = 0;
  ZVCSize smoothSharpenSize_;
};

}  // namespace zvmorvik
