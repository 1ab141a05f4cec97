/*
 * Draws a watermark texture over each video picture and connects the element that paints it to the
 * filter that blends it. Setting a watermark hands a view or an image to the UI element, whose
 * texture reaches the blend as input 1; a new picture arrives through newFrameReadyAtTime and is
 * drawn from input 0. The placement is worked out again at every draw from the overlay's size and
 * the rotation that setInputSize last stored. A change of the mirror flag therefore shows only
 * after the next setInputSize.
 */
#include "video/capture/gpu/zvc_water_mark.h"

#include <algorithm>
#include <cstring>

namespace zvmorvik {

#define ZVC_SHADER(...) #__VA_ARGS__

const char* const kZVCWaterBlendFragmentShaderString = ZVC_SHADER(
    varying highp vec2 textureCoordinate;
    varying highp vec2 textureCoordinate2;
    uniform sampler2D inputImageTexture;
    uniform sampler2D inputImageTexture2;
    uniform lowp float mixturePercent;
    void main() {
      highp vec4 picture = texture2D(inputImageTexture, textureCoordinate);
      highp vec4 overlay = texture2D(inputImageTexture2, textureCoordinate2);
      // The overlay's colour is divided by its alpha because the mix weighs it by alpha again. At
      // alpha 0 the divisor becomes 1 to avoid 0 / 0; the mix weight is 0 there, so the picture
      // shows through.
      highp float a = overlay.a == 0.0 ? 1.0 : overlay.a;
      gl_FragColor = vec4(mix(picture.rgb, overlay.rgb / a, overlay.a * mixturePercent), picture.a);
    });

// --- ZVCWaterBlendFilter -------------------------------------------------------

ZVCWaterBlendFilter::ZVCWaterBlendFilter() : ZVCAlphaBlendFilter(std::string(kZVCWaterBlendFragmentShaderString)) {
  // Gives the array defined contents from the start, since calculateCropTextureCoordinates leaves
  // it untouched for a rotation it refuses.
  std::memcpy(cropTextureCoordinates_, textureCoordinatesForRotation(kZVCNoRotation), sizeof(cropTextureCoordinates_));
}

void ZVCWaterBlendFilter::calculateCropTextureCoordinates(ZVCSize textureSize, ZVCSize canvasSize,
                                                          uint64_t rotation) {
  // The mode indexes the eight rows of pairs below, so a larger value must not get through.
  if (rotation > 7) return;
  const kivo::platform::CGRect r = kivo::platform::AVMakeRectWithAspectRatioInsideRect(
      {textureSize.width, textureSize.height}, kivo::platform::CGRectMake(0, 0, canvasSize.width, canvasSize.height));
  // An overlay without pixels has no aspect to fit: standard coordinates.
  const bool hasSize = textureSize.width > 0 && textureSize.height > 0;
  const float a = hasSize ? static_cast<float>(-r.origin.x / textureSize.width) : 0.0f;
  const float b = hasSize ? static_cast<float>(r.origin.y / textureSize.height) : 0.0f;
  const float A = 1.0f - a;
  const float B = 1.0f - b;
  // Each row holds one x, y pair per vertex, the same corner values in another order. With
  // matching aspect ratios a and b are 0 and A and B are 1, so row 0 becomes 0,0, 1,0, 0,1, 1,1.
  const float pairs[8][8] = {
      {a, b, A, b, a, B, A, B},  // 0 none
      {B, a, B, A, b, a, b, A},  // 1 quarter turn counter-clockwise
      {b, A, b, a, B, A, B, a},  // 2 quarter turn clockwise
      {a, B, A, B, a, b, A, b},  // 3 vertical flip
      {A, b, a, b, A, B, a, B},  // 4 horizontal flip
      {b, a, b, A, B, a, B, A},  // 5 transposition
      {B, A, B, a, b, A, b, a},  // 6 anti-transposition
      {A, B, a, B, A, b, a, b},  // 7 half turn
  };
  std::memcpy(cropTextureCoordinates_, pairs[rotation], sizeof(cropTextureCoordinates_));
}

void ZVCWaterBlendFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (!secondInputFramebuffer_) {
    // Sampling no texture reads opaque black in GLES: blend a transparent
    // pixel instead, so the picture passes unchanged.
    if (!transparentOverlay_) {
      transparentOverlay_ = ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize(ZVCSize{1, 1}, true);
      transparentOverlay_->disableReferenceCounting();
      const uint8_t clear[4] = {0, 0, 0, 0};
      glBindTexture(GL_TEXTURE_2D, transparentOverlay_->texture());
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    // Taking the place of the real input lets the size lookup below and the base class's draw run
    // without a special case.
    secondInputFramebuffer_ = transparentOverlay_;
  }
  calculateCropTextureCoordinates(secondInputFramebuffer_->size(), sizeOfFBO(), inputRotation2_);
  ZVCAlphaBlendFilter::renderToTextureWithVertices(vertices, textureCoordinates);
}

// --- ZVCWaterMark --------------------------------------------------------------

ZVCWaterMark::ZVCWaterMark()
    : alphaBlendFilter_(std::make_shared<ZVCWaterBlendFilter>()), uiElement_(std::make_shared<ZVCUIElement>()) {
  alphaBlendFilter_->setMix(1.0);
  // The watermark is painted when it is set, not once per picture, so the blend must not wait for
  // a fresh overlay frame.
  alphaBlendFilter_->disableSecondFrameCheck();
  addFilter(alphaBlendFilter_);
  uiElement_->addTarget(alphaBlendFilter_, 1);
  setInitialFilters({alphaBlendFilter_});
  setTerminalFilter(alphaBlendFilter_);
}

void ZVCWaterMark::setWaterMark(std::shared_ptr<BitmapView> view) {
  waterMark_ = view;
  uiElement_->updateWithView(std::move(view));
}

// Leaves waterMark() alone: it still returns the last view set, even after an image has replaced
// it on screen.
void ZVCWaterMark::setWaterMarkImage(std::shared_ptr<const BitmapImage> image, kivo::platform::CGRect frame,
                                     kivo::platform::CGSize containerSize) {
  uiElement_->updateWithImage(std::move(image), frame, containerSize);
}

// An angle outside 0..3 gives no rotation, and the mirror is then dropped too. Angle 2 gives a
// half turn or, mirrored, a vertical flip, which equals a half turn plus a horizontal flip.
uint64_t ZVCWaterMark::getRotation(int64_t angle, bool mirror) {
  if (!mirror) {
    switch (angle) {
      case 1: return kZVCRotateRight;
      case 2: return kZVCRotate180;
      case 3: return kZVCRotateLeft;
      default: return kZVCNoRotation;
    }
  }
  switch (angle) {
    case 0: return kZVCFlipHorizonal;
    case 1: return kZVCRotateRightFlipVertical;
    case 2: return kZVCFlipVertical;
    case 3: return kZVCRotateRightFlipHorizontal;
    default: return kZVCNoRotation;
  }
}

void ZVCWaterMark::setInputSize(ZVCSize size, int64_t index) {
  alphaBlendFilter_->setInputRotation(getRotation(0, waterMirror_), 1);
  ZVCFilterGroup::setInputSize(size, index);
}

void ZVCWaterMark::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  for (const ZVCFilterRef& filter : initialFilters()) {
    if (filter == inputFilterToIgnoreForUpdates()) continue;
    // The picture belongs at input 0 of the blend whatever index the group was called with,
    // because input 1 is taken by the UI element.
    filter->newFrameReadyAtTime(time, filter == alphaBlendFilter_ ? 0 : index);
  }
}

}  // namespace zvmorvik
