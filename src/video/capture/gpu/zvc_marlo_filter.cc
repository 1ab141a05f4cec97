/*
 * Smooths skin tones and whitens and reddens a picture with four filters joined in a group. The
 * picture enters three of them: a blur that gives the local mean, a border filter that squares the
 * difference between picture and mean, and the smoothing filter that mixes the result. The squared
 * difference is blurred in turn, which makes it a local variance, and reaches the smoothing filter
 * as its third texture. That last filter is also the output of the group.
 */
#include "video/capture/gpu/zvc_marlo_filter.h"

#include <algorithm>
#include <cmath>

#include "video/capture/gpu/zvc_context.h"

namespace zvmorvik {

// Comments and line breaks are gone before the text becomes a string, so comments are allowed
// inside, but a directive that needs its own line, such as #version, is not.
#define ZVC_SHADER(...) #__VA_ARGS__

namespace {

// Nine coordinates along the pass's step; the base sets the step for the
// vertical stage, then for the horizontal one.
const char kMarloBlurVertexShader[] = ZVC_SHADER(
    attribute vec4 position;
    attribute vec4 inputTextureCoordinate;
    uniform float texelWidthOffset;
    uniform float texelHeightOffset;
    varying vec2 blurCoordinates[9];
    void main() {
      gl_Position = position;
      vec2 step = vec2(texelWidthOffset, texelHeightOffset);
      for (int i = 0; i < 9; i++) {
        blurCoordinates[i] = inputTextureCoordinate.xy + float(i - 4) * step;
      }
    });

const char kMarloBlurFragmentShader[] = ZVC_SHADER(
    precision highp float;
    uniform sampler2D inputImageTexture;
    varying highp vec2 blurCoordinates[9];
    void main() {
      vec3 sum = vec3(0.0);
      for (int i = 0; i < 9; i++) {
        sum += texture2D(inputImageTexture, blurCoordinates[i]).rgb;
      }
      gl_FragColor = vec4(sum * 0.1111, 1.0);
    });

const char kMarloBorderFragmentShader[] = ZVC_SHADER(
    precision highp float;
    varying highp vec2 textureCoordinate;
    varying highp vec2 textureCoordinate2;
    uniform sampler2D inputImageTexture;
    uniform sampler2D inputImageTexture2;
    void main() {
      vec3 picture = texture2D(inputImageTexture, textureCoordinate).rgb;
      vec3 mean = texture2D(inputImageTexture2, textureCoordinate2).rgb;
      // Squaring drops the sign, so only the upper limit is needed. The factor becomes about 50: a
      // difference of 0.1 gives 0.5, and from about 0.1414 on the result is 1.
      vec3 d = (picture - mean) * 7.07;
      gl_FragColor = vec4(min(d * d, vec3(1.0)), 1.0);
    });

const char kMarloSmoothFragmentShader[] = ZVC_SHADER(
    precision highp float;
    varying highp vec2 textureCoordinate;
    varying highp vec2 textureCoordinate2;
    varying highp vec2 textureCoordinate3;
    uniform sampler2D inputImageTexture;
    uniform sampler2D inputImageTexture2;
    uniform sampler2D inputImageTexture3;
    uniform float texelWidthOffset;
    uniform float texelHeightOffset;
    uniform float blurStrength;
    uniform float sharpenStrength;
    uniform float whitenStrength;
    uniform float redStrength;
    const mat3 redMatrix = mat3(1.1102, -0.0598, -0.061, -0.0774, 1.0826, -0.1186, -0.0228, -0.0228, 1.1772);
    vec3 at(vec2 offset) { return texture2D(inputImageTexture, textureCoordinate + offset).rgb; }
    void main() {
      vec4 picture = texture2D(inputImageTexture, textureCoordinate);
      vec3 mean = texture2D(inputImageTexture2, textureCoordinate2).rgb;
      vec3 variance = texture2D(inputImageTexture3, textureCoordinate3).rgb;
      // Skin weight from red, smoothing weight from the local variance.
      float p = clamp((min(picture.r, mean.r - 0.1) - 0.2) * 4.0, 0.0, 1.0);
      float mv = (variance.r + variance.g + variance.b) / 3.0;
      // A flat area with mv 0 is smoothed by the full p, mv 0.1 halves it and mv 0.4 leaves a
      // fifth, so edges stay. The 0.1 also keeps the divisor above 0.
      float k = (1.0 - mv / (mv + 0.1)) * p;
      vec3 s = mix(picture.rgb, mean, k * blurStrength);
      // Detail: the picture minus its 3 x 3 weighted mean.
      vec2 dx = vec2(texelWidthOffset, 0.0);
      vec2 dy = vec2(0.0, texelHeightOffset);
      // The weights add up to 0.25 + 4 x 0.125 + 4 x 0.0625 = 1, so an even area has no detail to
      // sharpen.
      vec3 sum = 0.25 * picture.rgb;
      sum += 0.125 * (at(-dx) + at(dx) + at(-dy) + at(dy));
      sum += 0.0625 * (at(-dx - dy) + at(dx - dy) + at(-dx + dy) + at(dx + dy));
      vec3 hp = picture.rgb - sum;
      vec3 sharp = clamp(s + hp.g + hp * max(0.0, mv - 0.05) / (mv + 0.1), 0.0, 1.0);
      vec3 c = clamp(mix(s, sharp, sharpenStrength), 0.0, 1.0);
      // Whitening: a contrast stretch through a log curve.
      vec3 w = (c - 0.5) * (1.0 + whitenStrength * 0.125) + 0.5;
      float v = max(max(w.r, w.g), w.b);
      // The small constant keeps log(k2 + 1.0) from being 0 when whitening is off or the pixel is
      // black. With v 0.5 and strength 0.5, k2 is about 1 and a channel of 0.5 rises to log 1.5 /
      // log 2 = 0.585.
      float k2 = 4.0 * v * whitenStrength + 0.00001;
      w = log(1.0 + k2 * w) / log(k2 + 1.0);
      w = mix(c, w, min(k2, 0.8));
      vec3 result = mix(w, w * redMatrix, redStrength * 0.7);
      gl_FragColor = vec4(result, picture.a);
    });

}  // namespace

// Shrinks so that the shorter side is 360 and never enlarges: 720 x 1280 becomes 360 x 640, while
// 240 x 320 stays. An empty size is returned as it is, before the division by its shorter side.
ZVCSize MarloReducedSize(ZVCSize inputSize) {
  const double shorter = std::min(inputSize.width, inputSize.height);
  if (shorter <= 0) return inputSize;
  const double scale = std::min(360.0 / shorter, 1.0);
  return {std::round(inputSize.width * scale), std::round(inputSize.height * scale)};
}

// --- passes ------------------------------------------------------------------

MarloBeautyBlurFilter::MarloBeautyBlurFilter()
    : ZVCTwoPassTextureSamplingFilter(kMarloBlurVertexShader, kMarloBlurFragmentShader, kMarloBlurVertexShader,
                                      kMarloBlurFragmentShader) {
  // The outer taps then lie (8 - 4) x 1.5 = 6 texels from the centre.
  setVerticalTexelSpacing(1.5);
  setHorizontalTexelSpacing(1.5);
}

MarloBeautyBorderFilter::MarloBeautyBorderFilter()
    : ZVCTwoInputFilter(kZVCTwoInputTextureVertexShaderString, kMarloBorderFragmentShader) {}

MarloBeautySmoothFilter::MarloBeautySmoothFilter()
    : ZVCThreeInputFilter(kZVCThreeInputTextureVertexShaderString, kMarloSmoothFragmentShader) {
  pushUniforms();
}

void MarloBeautySmoothFilter::updateBlurAndSharpenStrength(double strength) {
  setFloat(static_cast<GLfloat>(strength), "blurStrength");
  // Grows with the square, so light smoothing gets hardly any sharpening: 0.5 gives 0.075 and 1
  // gives 0.3.
  setFloat(static_cast<GLfloat>(0.3 * strength * strength), "sharpenStrength");
}

void MarloBeautySmoothFilter::pushUniforms() {
  updateBlurAndSharpenStrength(blurStrength_);
  ZVCSize steps = sharpenSize_;
  // Without a size of its own the sharpening steps by one pixel of the output; while that is empty
  // too, the last offsets stay.
  if (steps.isZero()) steps = sizeOfFBO();
  if (steps.width > 0 && steps.height > 0) {
    setFloat(static_cast<GLfloat>(1.0 / steps.width), "texelWidthOffset");
    setFloat(static_cast<GLfloat>(1.0 / steps.height), "texelHeightOffset");
  }
  setFloat(static_cast<GLfloat>(whitenStrength_), "whitenStrength");
  setFloat(static_cast<GLfloat>(redStrength_), "redStrength");
}

void MarloBeautySmoothFilter::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  // Done before the base handles the frame, so that this frame already uses the current values and
  // output size.
  pushUniforms();
  ZVCThreeInputFilter::newFrameReadyAtTime(time, index);
}

// --- group -------------------------------------------------------------------

ZVCMarloFilter::ZVCMarloFilter() {
  runZVCSynchronouslyOnVideoProcessingQueue([] { ZVCContext::useImageProcessingContext(); });
  smoothBlurFilter_ = std::make_shared<MarloBeautyBlurFilter>();
  borderBlurFilter_ = std::make_shared<MarloBeautyBlurFilter>();
  borderFilter_ = std::make_shared<MarloBeautyBorderFilter>();
  smoothFilter_ = std::make_shared<MarloBeautySmoothFilter>();
  addFilter(smoothBlurFilter_);
  addFilter(borderBlurFilter_);
  addFilter(borderFilter_);
  addFilter(smoothFilter_);
  setSmoothSharpenSize({360, 640});
  updateFilterChain();
}

ZVCMarloFilter::ZVCMarloFilter(bool /*enableSharpnessEnhancement*/) : ZVCMarloFilter() {
  setBeautyLevel(0);
  setWhitenessLevel(0);
  setRuddinessLevel(0);
}

void ZVCMarloFilter::updateFilterChain() {
  // Old links are cut first, so a second call does not connect the same targets twice.
  smoothBlurFilter_->removeAllTargets();
  borderFilter_->removeAllTargets();
  borderBlurFilter_->removeAllTargets();
  // Location 1 is inputImageTexture2 in the shaders and location 2 is inputImageTexture3, so mean
  // and variance must not change places.
  smoothBlurFilter_->addTarget(borderFilter_, 1);
  smoothBlurFilter_->addTarget(smoothFilter_, 1);
  borderFilter_->addTarget(borderBlurFilter_);
  borderBlurFilter_->addTarget(smoothFilter_, 2);
  setInitialFilters({smoothBlurFilter_, borderFilter_, smoothFilter_});
  setTerminalFilter(smoothFilter_);
}

ZVCFramebufferRef ZVCMarloFilter::framebufferForOutput() {
  return terminalFilter() ? terminalFilter()->framebufferForOutput() : nullptr;
}

void ZVCMarloFilter::setSmoothBlurAlpha(double alpha) {
  smoothBlurAlpha_ = alpha;
  smoothFilter_->setBlurStrength(alpha);
}

void ZVCMarloFilter::setSmoothSharpenSize(ZVCSize size) {
  smoothSharpenSize_ = size;
  smoothFilter_->setSharpenSize(size);
}

void ZVCMarloFilter::setSmoothSharpenStrength(double strength) {
  smoothSharpenStrength_ = strength;
  smoothFilter_->setSharpenStrength(strength);
}

}  // namespace zvmorvik
