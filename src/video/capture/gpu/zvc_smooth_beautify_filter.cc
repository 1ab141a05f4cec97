/*
 * Runs the smoothing group: its constructor wires the passes once, and each picture then drives
 * them in two stages. setInputFramebuffer derives the working sizes, the reduction factor and the
 * sharpening factor from the picture; newFrameReadyAtTime turns the stored levels into uniforms
 * and starts the entry passes. The framebuffer has to come first, because the sharpness uses the
 * factor computed from its size. The blur passes keep the reduction factor until their next
 * setInputSize, where it becomes texel steps.
 */
#include "video/capture/gpu/zvc_smooth_beautify_filter.h"

#include <algorithm>

namespace zvmorvik {
namespace {

// The 16:9 aspect ratio the step of the blur passes is tuned for.
constexpr double kWideAspect = 1.7777777777777777;
constexpr double kTallAspect = 0.5625;
constexpr double kSharpnessScale = 0.6;

// The texel steps of both blur passes from the pass's own framebuffer size:
// 4 texels of a 16:9 picture, fewer for squarer ones.
void SetBlurSteps(ZVCFilter* pass, double downSampleFactor) {
  const ZVCSize size = pass->sizeOfFBO();
  // Ordering the sides makes portrait and landscape give the same step: 720x1280 and 1280x720 both
  // have the ratio 1.78.
  const double smaller = std::min(size.width, size.height);
  const double larger = std::max(size.width, size.height);
  // Written as a negated comparison so that NaN is rejected along with zero; the uniforms then
  // keep their earlier values.
  if (!(smaller > 0) || !(downSampleFactor > 0)) return;  // no picture yet
  const float q = static_cast<float>(kWideAspect / (larger / smaller));
  // A 16:9 picture has q = 1 and a step of 4; a square one has q = 1.78 and a step of 2.25.
  const double step = 4.0 / q;
  // The step counts texels of the full-size picture, hence the division by the factor. For a
  // 480x270 framebuffer at factor 4 it is 4 / 4 / 480, one texel of the reduced picture.
  pass->setFloat(static_cast<GLfloat>(step / downSampleFactor / size.width), "texelWidthOffset");
  pass->setFloat(static_cast<GLfloat>(step / downSampleFactor / size.height), "texelHeightOffset");
}

}  // namespace

// --- passes ------------------------------------------------------------------

ZVCMaskFilter::ZVCMaskFilter() : ZVCFilter("zvc_mask_f") {}

ZVCSmoothHorizontalFilter::ZVCSmoothHorizontalFilter()
    : ZVCFilter("zvc_smooth_horizontal_v", "zvc_smooth_horizontal_f") {}

void ZVCSmoothHorizontalFilter::setInputSize(ZVCSize size, int64_t index) {
  ZVCFilter::setInputSize(size, index);
  // SetBlurSteps reads the framebuffer size, not the argument, so it follows the base call.
  SetBlurSteps(this, downSampleFactor_);
}

ZVCSmoothVerticalFilter::ZVCSmoothVerticalFilter()
    : ZVCTwoInputFilter("zvc_smooth_vertical_v", "zvc_smooth_vertical_f") {}

void ZVCSmoothVerticalFilter::setSmoothDegree(double degree) {
  setFloat(static_cast<GLfloat>(degree), "smoothDegree");
}

void ZVCSmoothVerticalFilter::setInputSize(ZVCSize size, int64_t index) {
  ZVCTwoInputFilter::setInputSize(size, index);
  // The steps follow the picture being blurred; the mask on input 1 does not affect them.
  if (index == 0) SetBlurSteps(this, downSampleFactor_);
}

ZVCSmoothMixFilter::ZVCSmoothMixFilter() : ZVCTwoInputFilter("zvc_smooth_mix_f") {}

void ZVCSmoothMixFilter::setWhiteDegree(double degree) { setFloat(static_cast<GLfloat>(degree), "whiteDegree"); }

void ZVCSmoothMixFilter::setRuddyDegree(double degree) { setFloat(static_cast<GLfloat>(degree), "ruddyDegree"); }

// --- the group -----------------------------------------------------------------

ZVCSmoothBeautifyFilter::ZVCSmoothBeautifyFilter(bool enableSharpnessEnhancement)
    : enableSharpnessEnhancement_(enableSharpnessEnhancement) {
  maskFilter_ = std::make_shared<ZVCMaskFilter>();
  smoothHorizontalFilter_ = std::make_shared<ZVCSmoothHorizontalFilter>();
  smoothVerticalFilter_ = std::make_shared<ZVCSmoothVerticalFilter>();
  smoothMixFilter_ = std::make_shared<ZVCSmoothMixFilter>();
  sharpenFilter_ = std::make_shared<ZVCSharpFilter>();

  // The indices carry the roles: exchanging 0 and 1 on the vertical pass would blur the mask and
  // take the weights from the blurred picture.
  maskFilter_->addTarget(smoothHorizontalFilter_, 0);
  smoothHorizontalFilter_->addTarget(smoothVerticalFilter_, 0);
  maskFilter_->addTarget(smoothVerticalFilter_, 1);
  smoothVerticalFilter_->addTarget(smoothMixFilter_, 0);
  smoothMixFilter_->addTarget(sharpenFilter_, 0);

  addFilter(maskFilter_);
  addFilter(smoothMixFilter_);
  // Only these two passes take the group's own input; the others are fed through the targets
  // above.
  setInitialFilters({maskFilter_, smoothMixFilter_});
  setTerminalFilter(sharpenFilter_);
}

void ZVCSmoothBeautifyFilter::setupForPictureSize(ZVCSize size) {
  imageSize_ = size;
  const double w = size.width;
  const double h = size.height;
  double longSide = 0;
  // A zero side would make the factor infinite: the last one is kept.
  if (w > h) {
    // 1920x1080 gives 0.6; a 2:1 picture gives 2 / 1.78 * 0.6 = 0.675.
    if (h > 0) sharpFactor_ = (w / h) / kWideAspect * kSharpnessScale;
    longSide = w;
  } else {
    if (w > 0) sharpFactor_ = (h / w) / kTallAspect * kSharpnessScale;
    longSide = h;
  }
  // The limit itself is still halved: 1920 goes to 960 and then 480, so the factor is 4, while
  // 1280 stops at 640 with factor 2.
  double factor = 1;
  while (longSide / factor >= kDownSampleLimit) factor *= 2;
  downSampleFactor_ = factor;
  maskFilter_->forceProcessingAtSize({w / factor, h / factor});
  // Input 0 of the mix arrives at the reduced size, so full size is set explicitly.
  smoothMixFilter_->forceProcessingAtSize({w, h});
  smoothHorizontalFilter_->setSampleFactor(factor);
  smoothVerticalFilter_->setSampleFactor(factor);
}

void ZVCSmoothBeautifyFilter::setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) {
  for (const ZVCFilterRef& filter : initialFilters()) {
    if (filter == maskFilter_) {
      // A null framebuffer leaves the sizes and factors as they were but is still handed on to the
      // passes.
      if (framebuffer) setupForPictureSize(framebuffer->size());
      filter->setInputFramebuffer(framebuffer, index);
    } else if (filter == smoothMixFilter_) {
      filter->setInputFramebuffer(framebuffer, 1);
    } else {
      filter->setInputFramebuffer(framebuffer, index);
    }
  }
}

void ZVCSmoothBeautifyFilter::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  smoothVerticalFilter_->setSmoothDegree(smoothDegree_);
  smoothMixFilter_->setWhiteDegree(whiteDegree_);
  smoothMixFilter_->setRuddyDegree(ruddyDegree_);
  // Sharpening grows with smoothing: level 0.5 at factor 0.6 gives 0.3, and level 0 gives none.
  // All uniforms are set before the loop below starts the passes.
  sharpenFilter_->setSharpness(smoothDegree_ * sharpFactor_);
  for (const ZVCFilterRef& filter : initialFilters()) {
    if (filter == inputFilterToIgnoreForUpdates()) continue;
    // This index has to match the one used in setInputFramebuffer, where the mix takes the picture
    // at 1.
    filter->newFrameReadyAtTime(time, filter == smoothMixFilter_ ? 1 : index);
  }
}

void ZVCSmoothBeautifyFilter::setInputRotation(uint64_t mode, int64_t index) {
  for (const ZVCFilterRef& filter : initialFilters()) {
    filter->setInputRotation(mode, filter == smoothMixFilter_ ? 1 : index);
  }
}

}  // namespace zvmorvik
