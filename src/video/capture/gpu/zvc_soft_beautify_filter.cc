/*
 * Smooths, brightens and tones a picture in a single pass, with an optional sharpen pass behind
 * it. The smoothing pass packs its three levels into one vec4 uniform and derives its sampling
 * step from the input size. The group copies its stored levels into the passes at each new frame,
 * before the base class passes the frame on.
 */
#include "video/capture/gpu/zvc_soft_beautify_filter.h"

namespace zvmorvik {

// --- smoothing pass ----------------------------------------------------------

ZVCSoftSmoothFilter::ZVCSoftSmoothFilter() : ZVCFilter("zvc_soft_beauty_f") { setParams(0, 0, 0); }

// The three levels share one uniform, so each setter stores its own value and sends all three
// again.
void ZVCSoftSmoothFilter::setBeautyLevel(double level) {
  beautyLevel_ = level;
  setParams(beautyLevel_, brightLevel_, toneLevel_);
}

void ZVCSoftSmoothFilter::setBrightLevel(double level) {
  brightLevel_ = level;
  setParams(beautyLevel_, brightLevel_, toneLevel_);
}

void ZVCSoftSmoothFilter::setToneLevel(double level) {
  toneLevel_ = level;
  setParams(beautyLevel_, brightLevel_, toneLevel_);
}

void ZVCSoftSmoothFilter::setParams(double beauty, double white, double tone) {
  setFloatVec4({static_cast<float>(beauty), static_cast<float>(white), static_cast<float>(tone), 1.0f}, "params");
}

void ZVCSoftSmoothFilter::setInputSize(ZVCSize size, int64_t index) {
  ZVCFilter::setInputSize(size, index);
  // A detached input reports a zero size: keep the last steps.
  if (size.width <= 0 || size.height <= 0) return;
  // Two texels in each direction: 1280x720 gives 2/1280 and 2/720.
  singleStepOffset_ = {2.0 / size.width, 2.0 / size.height};
  setPoint(singleStepOffset_, "singleStepOffset");
}

// --- group -------------------------------------------------------------------

ZVCSoftBeautifyFilter::ZVCSoftBeautifyFilter() : ZVCSoftBeautifyFilter(false) {}

ZVCSoftBeautifyFilter::ZVCSoftBeautifyFilter(bool enableSharpnessEnhancement)
    : enableSharpnessEnhancement_(enableSharpnessEnhancement) {
  smoothFilter_ = std::make_shared<ZVCSoftSmoothFilter>();
  addFilter(smoothFilter_);
  setInitialFilters({smoothFilter_});
  // Without the enhancement sharpenFilter_ stays null, which newFrameReadyAtTime tests, and the
  // smoothing pass itself ends the group.
  if (enableSharpnessEnhancement_) {
    sharpenFilter_ = std::make_shared<ZVCSharpFilter>();
    addFilter(sharpenFilter_);
    smoothFilter_->addTarget(sharpenFilter_);
    setTerminalFilter(sharpenFilter_);
  } else {
    setTerminalFilter(smoothFilter_);
  }
}

ZVCFramebufferRef ZVCSoftBeautifyFilter::framebufferForOutput() {
  // The group's output is the framebuffer of its last pass, or null when no terminal filter is
  // set.
  return terminalFilter() ? terminalFilter()->framebufferForOutput() : nullptr;
}

void ZVCSoftBeautifyFilter::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  smoothFilter_->setToneLevel(ruddyDegree_);
  smoothFilter_->setBrightLevel(whiteDegree_);
  // After this third call params holds the complete new set; the two before it may still mix new
  // and old levels.
  smoothFilter_->setBeautyLevel(smoothDegree_);
  if (sharpenFilter_) sharpenFilter_->setSharpness(smoothDegree_ * sharpFactor_);
  ZVCBeautifyFilter::newFrameReadyAtTime(time, index);
}

}  // namespace zvmorvik
