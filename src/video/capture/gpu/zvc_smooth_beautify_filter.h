// The smooth beauty style: a filter group of five passes that smooths skin,
// whitens and reddens, then sharpens what was not smoothed.
//
//   group input -> mask (index 0) and -> mix (index 1, the unfiltered picture)
//   mask -> horizontal blur -> vertical blur (index 0); mask -> vertical (1)
//   vertical -> mix (index 0, the smoothed picture); mix -> sharpen (output)
//
// The mask and both blur passes run on the picture halved until its long
// side is below 960 pixels; the mix and sharpen passes run at full size. The
// vertical pass also measures how flat the picture is around each pixel, so
// edges and textures keep their detail.
//
// Levels arrive in 0..1 (the beauty manager divides its levels by 10) and
// apply from the next picture.
//
// Threading: everything runs on the GL queue; construction waits for it.
// The level setters only store values and are called by the pipeline on the
// GL queue.
#pragma once

#include <memory>

#include "video/capture/gpu/zvc_beautify_filter.h"
#include "video/capture/gpu/zvc_sharp_filter.h"
#include "video/capture/gpu/zvc_two_input_filter.h"

namespace zvmorvik {

// Keeps the colour and writes a weight into alpha: bright pixels and skin
// tones weigh most.
class ZVCMaskFilter : public ZVCFilter {
 public:
  ZVCMaskFilter();
};

// A 5-tap horizontal box mean (all four channels).
class ZVCSmoothHorizontalFilter : public ZVCFilter {
 public:
  ZVCSmoothHorizontalFilter();
  void setSampleFactor(double factor) { downSampleFactor_ = factor; }
  double downSampleFactor() const { return downSampleFactor_; }
  // After the base size handling, sets the texel steps (see the .cc).
  void setInputSize(ZVCSize size, int64_t index) override;

 private:
  double downSampleFactor_ = 1.0;
};

// Input 0: the horizontal result, input 1: the mask. A 5-tap vertical mean
// of input 0, with alpha = mask weight x flatness (1 where the mask's green
// barely varies around the pixel, toward 0 on edges).
class ZVCSmoothVerticalFilter : public ZVCTwoInputFilter {
 public:
  ZVCSmoothVerticalFilter();
  void setSampleFactor(double factor) { downSampleFactor_ = factor; }
  double downSampleFactor() const { return downSampleFactor_; }
  void setSmoothDegree(double degree);
  void setInputSize(ZVCSize size, int64_t index) override;

 private:
  double downSampleFactor_ = 1.0;
};

// Input 0: the smoothed picture, input 1: the unfiltered one. Blends them by
// the smoothed alpha, whitens (blended at most 0.8) and reddens; alpha out is
// 1 - the smoothing weight, which limits the sharpening after it.
class ZVCSmoothMixFilter : public ZVCTwoInputFilter {
 public:
  ZVCSmoothMixFilter();
  void setWhiteDegree(double degree);
  void setRuddyDegree(double degree);
};

class ZVCSmoothBeautifyFilter : public ZVCBeautifyFilter {
 public:
  ZVCSmoothBeautifyFilter() : ZVCSmoothBeautifyFilter(false) {}
  explicit ZVCSmoothBeautifyFilter(bool enableSharpnessEnhancement);

  void setBeautyLevel(float level) override { smoothDegree_ = level; }
  void setWhitenessLevel(float level) override { whiteDegree_ = level; }
  void setRuddinessLevel(float level) override { ruddyDegree_ = level; }

  // The group input: sets the working sizes from the picture's size, then
  // hands the picture to the mask (at `index`) and to the mix (at 1).
  void setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) override;
  // Sets the pass uniforms from the levels, then passes the time on.
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;
  // The unfiltered picture is the mix pass's input 1.
  void setInputRotation(uint64_t mode, int64_t index) override;

  double smoothDegree() const { return smoothDegree_; }
  double whiteDegree() const { return whiteDegree_; }
  double ruddyDegree() const { return ruddyDegree_; }
  ZVCSize imageSize() const { return imageSize_; }
  double downSampleFactor() const { return downSampleFactor_; }
  double sharpFactor() const { return sharpFactor_; }
  bool enableSharpnessEnhancement() const { return enableSharpnessEnhancement_; }

  const std::shared_ptr<ZVCMaskFilter>& maskFilter() const { return maskFilter_; }
  const std::shared_ptr<ZVCSmoothHorizontalFilter>& smoothHorizontalFilter() const { return smoothHorizontalFilter_; }
  const std::shared_ptr<ZVCSmoothVerticalFilter>& smoothVerticalFilter() const { return smoothVerticalFilter_; }
  const std::shared_ptr<ZVCSmoothMixFilter>& smoothMixFilter() const { return smoothMixFilter_; }
  const std::shared_ptr<ZVCSharpFilter>& sharpenFilter() const { return sharpenFilter_; }

  // The long side below which the mask and blur passes run.
  static constexpr double kDownSampleLimit = 960;

 private:
  void setupForPictureSize(ZVCSize size);

  double smoothDegree_ = 0;
  double whiteDegree_ = 0;
  double ruddyDegree_ = 0;
  ZVCSize imageSize_;
  double downSampleFactor_ = 1.0;
  double sharpFactor_ = 1.0;
  bool enableSharpnessEnhancement_ = false;
  std::shared_ptr<ZVCMaskFilter> maskFilter_;
  std::shared_ptr<ZVCSmoothHorizontalFilter> smoothHorizontalFilter_;
  std::shared_ptr<ZVCSmoothVerticalFilter> smoothVerticalFilter_;
  std::shared_ptr<ZVCSmoothMixFilter> smoothMixFilter_;
  std::shared_ptr<ZVCSharpFilter> sharpenFilter_;
};

}  // namespace zvmorvik
