/*
 * Blurs a frame in two one-dimensional passes with shaders written as text for one sigma. A new
 * radius goes through setBlurRadiusInPixels, which rounds it, asks sampleRadiusForSigma how far
 * the taps reach, has the vertex and fragment texts generated and hands them to
 * switchToVertexShader for both stages. A radius given as a fraction waits behind a flag until
 * setupFilterForSize turns it into pixels and takes the same path. Both texts must come from the
 * same radius and sigma, because they share the blurCoordinates array. The two-pass base does the
 * drawing, repeated for further blur passes.
 */
#include "video/capture/gpu/zvc_gaussian_blur_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log/zvc_log.h"

#define ZVC_BLUR_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A GLSL float literal (always with a decimal point).
std::string Literal(double value) {
  char text[48];
  std::snprintf(text, sizeof(text), "%.10f", value);
  return text;
}

// One merged pair: where to sample between taps 2j+1 and 2j+2, and the sum
// of their weights.
struct TapPair {
  float offset;
  // Applied to each side, so a pair adds twice this to the total of 1.
  float weight;
};

// With a spacing of one texel, a linear read between two texels returns their mix, so one sample
// at the weighted mean position, scaled by the summed weight, equals two taps. Radius 4 with sigma
// 2 gives weights of about 0.180, 0.124, 0.066 and 0.028 for taps 1 to 4, so the pairs are offset
// 1.407 with weight 0.304 and offset 3.294 with weight 0.094.
std::vector<TapPair> MergedPairs(uint32_t radius, float sigma) {
  // Rounds up, so an odd radius keeps its last tap: radius 5 gives 3 pairs and asks for 7 weights,
  // of which w[6] is 0 and leaves the third pair at offset 5.
  const uint32_t pairs = radius / 2 + radius % 2;
  const std::vector<float> w = ZVCGaussianBlurFilter::gaussianWeights(radius, sigma, 2 * pairs + 1);
  std::vector<TapPair> out;
  out.reserve(pairs);
  for (uint32_t j = 0; j < pairs; ++j) {
    const float w1 = w[2 * j + 1];
    const float w2 = w[2 * j + 2];
    const float weight = w1 + w2;
    // Weights far out can underflow to 0 as floats; the test avoids 0 / 0, which would put a NaN
    // into the shader text.
    const float offset =
        weight > 0 ? (w1 * static_cast<float>(2 * j + 1) + w2 * static_cast<float>(2 * j + 2)) / weight
                   : static_cast<float>(2 * j + 1);
    out.push_back({offset, weight});
  }
  return out;
}

// Put into the vertex texts and the optimised fragment text alike: GLSL ES refuses to link a
// uniform declared in both stages with differing type or precision.
const char kBlurUniforms[] =
    "uniform highp float texelWidthOffset;\n"
    "uniform highp float texelHeightOffset;\n";

}  // namespace

// --- construction ------------------------------------------------------------

ZVCGaussianBlurFilter::ZVCGaussianBlurFilter()
    : ZVCGaussianBlurFilter(vertexShaderForOptimizedBlurOfRadius(4, 2.0f),
                            fragmentShaderForOptimizedBlurOfRadius(4, 2.0f),
                            vertexShaderForOptimizedBlurOfRadius(4, 2.0f),
                            fragmentShaderForOptimizedBlurOfRadius(4, 2.0f)) {}

ZVCGaussianBlurFilter::ZVCGaussianBlurFilter(const std::string& firstStageVertexShader,
                                             const std::string& firstStageFragmentShader,
                                             const std::string& secondStageVertexShader,
                                             const std::string& secondStageFragmentShader)
    : ZVCTwoPassTextureSamplingFilter(firstStageVertexShader, firstStageFragmentShader, secondStageVertexShader,
                                      secondStageFragmentShader) {
  setTexelSpacingMultiplier(1.0);
  blurRadiusInPixels_ = 2.0;
  shouldResizeBlurRadiusWithImageSize_ = false;
}

// --- settings ----------------------------------------------------------------

void ZVCGaussianBlurFilter::setBlurRadiusInPixels(double radius) {
  // Cleared first: the switch below redoes the size set-up, which must not
  // apply the fraction again.
  shouldResizeBlurRadiusWithImageSize_ = false;
  if (!std::isfinite(radius)) {
    ZVC_BLUR_LOG(kLevelWarn, "blur radius %f refused", radius);
    return;
  }
  const double sigma = std::round(radius);
  // A change below a pixel makes no new shader: with 6 stored, a request for 6.4 rounds to 6 and
  // returns, which spares the program switch and the wait for the GPU.
  if (sigma == blurRadiusInPixels_) return;
  blurRadiusInPixels_ = sigma;
  const uint32_t sampleRadius = sampleRadiusForSigma(sigma);
  const float s = static_cast<float>(sigma);
  switchToVertexShader(vertexShaderForOptimizedBlurOfRadius(sampleRadius, s),
                       fragmentShaderForOptimizedBlurOfRadius(sampleRadius, s));
}

// Keeps at most one fraction non-zero, which lets setupFilterForSize tell width from height by
// testing the width alone.
void ZVCGaussianBlurFilter::applyFraction(double fraction, double* stored, double* other) {
  if (fraction < 0) return;
  // Worked out before the store below, because afterwards fraction and *stored are equal and the
  // flag could not be raised.
  shouldResizeBlurRadiusWithImageSize_ = fraction > 0 && fraction != *stored;
  *stored = fraction;
  *other = 0;
}

void ZVCGaussianBlurFilter::setBlurRadiusAsFractionOfImageWidth(double fraction) {
  applyFraction(fraction, &blurRadiusAsFractionOfImageWidth_, &blurRadiusAsFractionOfImageHeight_);
}

void ZVCGaussianBlurFilter::setBlurRadiusAsFractionOfImageHeight(double fraction) {
  applyFraction(fraction, &blurRadiusAsFractionOfImageHeight_, &blurRadiusAsFractionOfImageWidth_);
}

void ZVCGaussianBlurFilter::setTexelSpacingMultiplier(double multiplier) {
  texelSpacingMultiplier_ = multiplier;
  setVerticalTexelSpacing(multiplier);
  setHorizontalTexelSpacing(multiplier);
}

void ZVCGaussianBlurFilter::setupFilterForSize(ZVCSize size) {
  // The base goes first. setBlurRadiusInPixels below can come back here through
  // switchToVertexShader, but with the flag cleared, so that nested call stops at the next test.
  ZVCTwoPassTextureSamplingFilter::setupFilterForSize(size);
  if (!shouldResizeBlurRadiusWithImageSize_) return;
  if (blurRadiusAsFractionOfImageWidth_ > 0) {
    // A fraction of 0.01 on a width of 640 gives 6.4, rounded to sigma 6.
    setBlurRadiusInPixels(size.width * blurRadiusAsFractionOfImageWidth_);
  } else {
    setBlurRadiusInPixels(size.height * blurRadiusAsFractionOfImageHeight_);
  }
}

// --- drawing -----------------------------------------------------------------

void ZVCGaussianBlurFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (blurPasses_ < 2) {
    ZVCTwoPassTextureSamplingFilter::renderToTextureWithVertices(vertices, textureCoordinates);
    return;
  }
  // Only the last round hands the picture to an image capture.
  const bool capturing = usingNextFrameForImageCapture_.exchange(false);
  ZVCTwoPassTextureSamplingFilter::renderToTextureWithVertices(vertices, textureCoordinates);
  // Later rounds read the upright output, so the first pass steps along the
  // height whatever the input's rotation.
  const float savedWidthOffset = verticalPassTexelWidthOffset_;
  const float savedHeightOffset = verticalPassTexelHeightOffset_;
  const ZVCSize size = sizeOfFBO();
  // Only the first pass's step is replaced: nothing across, and one spacing down, which is 1 / 640
  // = 0.0015625 in texture coordinates for spacing 1 and a height of 640.
  verticalPassTexelWidthOffset_ = 0;
  verticalPassTexelHeightOffset_ = size.height > 0 ? static_cast<float>(verticalTexelSpacing_ / size.height) : 0;
  for (uint64_t round = 1; round < blurPasses_; ++round) {
    // Leaves by break and not by return, so the saved offsets are still put back after the loop.
    if (!secondOutputFramebuffer_ || preventRendering_) break;
    if (capturing && round + 1 == blurPasses_) usingNextFrameForImageCapture_ = true;
    // The first pass reads the last output and the second pass writes it:
    // never both in one draw.
    setInputFramebuffer(secondOutputFramebuffer_, 0);
    ZVCTwoPassTextureSamplingFilter::renderToTextureWithVertices(vertices,
                                                                 textureCoordinatesForRotation(kZVCNoRotation));
  }
  // The next frame's first draw reads the real input again and needs the step that suits its
  // rotation.
  verticalPassTexelWidthOffset_ = savedWidthOffset;
  verticalPassTexelHeightOffset_ = savedHeightOffset;
}

void ZVCGaussianBlurFilter::switchToVertexShader(const std::string& vertexShader, const std::string& fragmentShader) {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    const auto context = ZVCContext::sharedImageProcessingContext();
    filterProgram_ = context->programForVertexShaderString(vertexShader, fragmentShader);
    secondFilterProgram_ = context->programForVertexShaderString(vertexShader, fragmentShader);
    // A program that comes back already linked skips this. For a new one the attributes are set up
    // first, since GL applies attribute bindings only at the next link.
    if (!filterProgram_->initialized()) {
      initializeAttributes();
      if (!filterProgram_->link()) {
        logLinkFailure(*filterProgram_);
        filterProgram_.reset();
      }
    }
    if (!secondFilterProgram_->initialized()) {
      initializeSecondaryAttributes();
      if (!secondFilterProgram_->link()) {
        logLinkFailure(*secondFilterProgram_);
        secondFilterProgram_.reset();
      }
    }
    missingProgramWarned_ = false;
    if (filterProgram_) {
      // Locations belong to one linked program, so those read for the former shaders must not be
      // used with the new ones.
      filterPositionAttribute_ = static_cast<GLint>(filterProgram_->attributeIndex("position"));
      filterTextureCoordinateAttribute_ =
          static_cast<GLint>(filterProgram_->attributeIndex("inputTextureCoordinate"));
      filterInputTextureUniform_ = filterProgram_->uniformIndex("inputImageTexture");
      verticalPassTexelWidthOffsetUniform_ = filterProgram_->uniformIndex("texelWidthOffset");
      verticalPassTexelHeightOffsetUniform_ = filterProgram_->uniformIndex("texelHeightOffset");
      ZVCContext::setActiveShaderProgram(filterProgram_);
      // In GLES 2 the enabled arrays are state of the context, not of the program, so new
      // attribute locations have to be enabled again.
      glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
      glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));
    }
    if (secondFilterProgram_) {
      secondFilterPositionAttribute_ = static_cast<GLint>(secondFilterProgram_->attributeIndex("position"));
      secondFilterTextureCoordinateAttribute_ =
          static_cast<GLint>(secondFilterProgram_->attributeIndex("inputTextureCoordinate"));
      secondFilterInputTextureUniform_ = secondFilterProgram_->uniformIndex("inputImageTexture");
      secondFilterInputTextureUniform2_ = secondFilterProgram_->uniformIndex("inputImageTexture2");
      horizontalPassTexelWidthOffsetUniform_ = secondFilterProgram_->uniformIndex("texelWidthOffset");
      horizontalPassTexelHeightOffsetUniform_ = secondFilterProgram_->uniformIndex("texelHeightOffset");
      ZVCContext::setActiveShaderProgram(secondFilterProgram_);
      glEnableVertexAttribArray(static_cast<GLuint>(secondFilterPositionAttribute_));
      glEnableVertexAttribArray(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_));
    }
    // Comes after the locations are read, so that a step written during the set-up goes to the new
    // programs' uniforms.
    setupFilterForSize(sizeOfFBO());
    glFinish();
  });
}

// --- shader generation -------------------------------------------------------

uint32_t ZVCGaussianBlurFilter::sampleRadiusForSigma(double sigma) {
  if (!(sigma >= 1)) return 0;
  // Where exp(-x^2 / 2 sigma^2) / sqrt(2 pi sigma^2) = 1/256. From sigma
  // about 102 on even the centre weight is below 1/256: no cut-off exists,
  // and the square root below would be of a negative number.
  const double underRoot = -2 * sigma * sigma * std::log(std::sqrt(2 * kPi * sigma * sigma) / 256);
  if (!(underRoot > 0)) {
    ZVC_BLUR_LOG(kLevelWarn, "blur sigma %f has no 1/256 cut-off; no blur", sigma);
    return 0;
  }
  // Sigma 2 gives about 31.5 under the root and a root of 5.6, so the radius is 5 and then 6;
  // sigma 1 gives 3 and then 4.
  uint32_t radius = static_cast<uint32_t>(std::floor(std::sqrt(underRoot)));
  if (radius % 2 == 1) ++radius;
  return radius;
}

// The scaling covers the whole radius even when fewer weights are asked for, so a centre weight
// fetched alone fits the pairs computed elsewhere. Sigma must not be 0, which would divide by
// zero; the generators return at radius 0 before they call this.
std::vector<float> ZVCGaussianBlurFilter::gaussianWeights(uint32_t radius, float sigma, uint32_t count) {
  std::vector<float> w(std::max(count, radius + 1), 0.0f);
  const double twoSigmaSquared = 2.0 * static_cast<double>(sigma) * sigma;
  const double norm = std::sqrt(kPi * twoSigmaSquared);
  float sum = 0;
  for (uint32_t i = 0; i <= radius; ++i) {
    w[i] = static_cast<float>(std::exp(-static_cast<double>(i) * i / twoSigmaSquared) / norm);
    // Taps off the centre occur on both sides and count twice, so that the samples taken add up to
    // 1 and brightness is kept.
    sum += i == 0 ? w[i] : 2 * w[i];
  }
  for (uint32_t i = 0; i <= radius; ++i) w[i] /= sum;
  w.resize(count);
  return w;
}

// Sigma is not needed, as unmerged taps sit at whole steps; only merged offsets depend on the
// weights.
std::string ZVCGaussianBlurFilter::vertexShaderForStandardBlurOfRadius(uint32_t radius, float /*sigma*/) {
  if (radius == 0) return kZVCVertexShaderString;
  const uint32_t n = 2 * radius + 1;
  std::string s = "attribute vec4 position;\nattribute vec4 inputTextureCoordinate;\n";
  s += kBlurUniforms;
  s += "varying highp vec2 blurCoordinates[" + std::to_string(n) + "];\n";
  s += "void main() {\n  gl_Position = position;\n";
  s += "  highp vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n";
  for (uint32_t k = 0; k < n; ++k) {
    const int64_t step = static_cast<int64_t>(k) - radius;
    s += "  blurCoordinates[" + std::to_string(k) + "] = inputTextureCoordinate.xy + singleStepOffset * " +
         Literal(static_cast<double>(step)) + ";\n";
  }
  s += "}\n";
  return s;
}

std::string ZVCGaussianBlurFilter::fragmentShaderForStandardBlurOfRadius(uint32_t radius, float sigma) {
  if (radius == 0) return kZVCPassthroughFragmentShaderString;
  const std::vector<float> w = gaussianWeights(radius, sigma, radius + 1);
  const uint32_t n = 2 * radius + 1;
  std::string s = "precision highp float;\nuniform sampler2D inputImageTexture;\n";
  s += "varying highp vec2 blurCoordinates[" + std::to_string(n) + "];\n";
  s += "void main() {\n  highp vec4 sum = vec4(0.0);\n";
  for (uint32_t k = 0; k < n; ++k) {
    // The kernel is symmetric: radius 2 reads weights 2, 1, 0, 1, 2. Subtracting the smaller from
    // the larger avoids unsigned wrap.
    const uint32_t distance = k >= radius ? k - radius : radius - k;
    s += "  sum += texture2D(inputImageTexture, blurCoordinates[" + std::to_string(k) + "]) * " +
         Literal(w[distance]) + ";\n";
  }
  s += "  gl_FragColor = sum;\n}\n";
  return s;
}

std::string ZVCGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(uint32_t radius, float sigma) {
  if (radius == 0) return kZVCVertexShaderString;
  const std::vector<TapPair> pairs = MergedPairs(radius, sigma);
  // fragmentShaderForOptimizedBlurOfRadius must arrive at the same n, or the varying arrays differ
  // in length and the program does not link.
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(pairs.size()), kMaximumVertexShaderPairs);
  std::string s = "attribute vec4 position;\nattribute vec4 inputTextureCoordinate;\n";
  s += kBlurUniforms;
  s += "varying highp vec2 blurCoordinates[" + std::to_string(2 * n + 1) + "];\n";
  s += "void main() {\n  gl_Position = position;\n";
  s += "  highp vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n";
  s += "  blurCoordinates[0] = inputTextureCoordinate.xy;\n";
  for (uint32_t j = 0; j < n; ++j) {
    const std::string offset = Literal(pairs[j].offset);
    s += "  blurCoordinates[" + std::to_string(2 * j + 1) + "] = inputTextureCoordinate.xy + singleStepOffset * " +
         offset + ";\n";
    s += "  blurCoordinates[" + std::to_string(2 * j + 2) + "] = inputTextureCoordinate.xy - singleStepOffset * " +
         offset + ";\n";
  }
  s += "}\n";
  return s;
}

std::string ZVCGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius(uint32_t radius, float sigma) {
  if (radius == 0) return kZVCPassthroughFragmentShaderString;
  const std::vector<TapPair> pairs = MergedPairs(radius, sigma);
  const std::vector<float> w = gaussianWeights(radius, sigma, 1);
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(pairs.size()), kMaximumVertexShaderPairs);
  std::string s = "precision highp float;\nuniform sampler2D inputImageTexture;\n";
  s += kBlurUniforms;
  s += "varying highp vec2 blurCoordinates[" + std::to_string(2 * n + 1) + "];\n";
  s += "void main() {\n  highp vec4 sum = vec4(0.0);\n";
  s += "  sum += texture2D(inputImageTexture, blurCoordinates[0]) * " + Literal(w[0]) + ";\n";
  for (uint32_t j = 0; j < n; ++j) {
    s += "  sum += (texture2D(inputImageTexture, blurCoordinates[" + std::to_string(2 * j + 1) +
         "]) + texture2D(inputImageTexture, blurCoordinates[" + std::to_string(2 * j + 2) + "])) * " +
         Literal(pairs[j].weight) + ";\n";
  }
  // Sigma 7 gives radius 16 and 8 pairs: seven come through varyings and the eighth, taps 15 and
  // 16, is read by the loop here. Sigma 6 with radius 14 still fits.
  if (pairs.size() > n) {
    // Beyond the varyings the vertex shader can fill: read the remaining
    // pairs here.
    s += "  highp vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n";
    for (size_t j = n; j < pairs.size(); ++j) {
      const std::string offset = Literal(pairs[j].offset);
      s += "  sum += (texture2D(inputImageTexture, blurCoordinates[0] + singleStepOffset * " + offset +
           ") + texture2D(inputImageTexture, blurCoordinates[0] - singleStepOffset * " + offset + ")) * " +
           Literal(pairs[j].weight) + ";\n";
    }
  }
  s += "  gl_FragColor = sum;\n}\n";
  return s;
}

}  // namespace zvmorvik
