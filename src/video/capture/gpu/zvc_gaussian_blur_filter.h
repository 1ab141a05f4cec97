// ZVCGaussianBlurFilter: a separable Gaussian blur of the whole frame (the
// pipeline's background blur), a vertical pass then a horizontal one. Its
// shaders are generated as text for the current radius: sigma is the radius
// rounded to whole pixels, the taps reach to where a normalised weight falls
// to 1/256, and linear texture filtering reads two weighted taps with one
// sample. Up to seven tap pairs are placed by the vertex shader; further
// pairs are read in the fragment shader.
//
// The radius may be given as a fraction of the width or height instead; that
// fraction is applied at the next size set-up only.
//
// Threading: construction, the setters and switchToVertexShader wait for the
// GL queue (in line when already there); drawing and size set-up run on it.
// The getters read plain fields: call them from the thread that sets them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "video/capture/gpu/zvc_two_pass_filter.h"

namespace zvmorvik {

class ZVCGaussianBlurFilter : public ZVCTwoPassTextureSamplingFilter {
 public:
  // Optimised shaders for sample radius 4 and sigma 2.
  ZVCGaussianBlurFilter();
  // The two-pass filter's initialiser with the given texts, then spacing 1,
  // radius 2 (stored, nothing regenerated) and the fraction flag off.
  ZVCGaussianBlurFilter(const std::string& firstStageVertexShader, const std::string& firstStageFragmentShader,
                        const std::string& secondStageVertexShader, const std::string& secondStageFragmentShader);

  // Rounds to whole pixels; a new sigma regenerates both passes' shaders.
  // Always clears the fraction flag. A non-finite value is refused (logged).
  void setBlurRadiusInPixels(double radius);
  // Negative values are ignored; otherwise stored, the other fraction set to
  // 0 and the flag raised when the value is positive and new.
  void setBlurRadiusAsFractionOfImageWidth(double fraction);
  void setBlurRadiusAsFractionOfImageHeight(double fraction);
  void setTexelSpacingMultiplier(double multiplier);
  // 0 and 1 both draw the two passes once per frame.
  void setBlurPasses(uint64_t passes) { blurPasses_ = passes; }

  void setupFilterForSize(ZVCSize size) override;
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;
  // Makes both stage programs from the two texts (GL queue, waited for),
  // reads their locations, redoes the size set-up and waits for the GPU. A
  // program that fails to link is logged and dropped (the frame is then not
  // drawn).
  void switchToVertexShader(const std::string& vertexShader, const std::string& fragmentShader);

  bool shouldResizeBlurRadiusWithImageSize() const { return shouldResizeBlurRadiusWithImageSize_; }
  double blurRadiusInPixels() const { return blurRadiusInPixels_; }
  double texelSpacingMultiplier() const { return texelSpacingMultiplier_; }
  double blurRadiusAsFractionOfImageWidth() const { return blurRadiusAsFractionOfImageWidth_; }
  double blurRadiusAsFractionOfImageHeight() const { return blurRadiusAsFractionOfImageHeight_; }
  uint64_t blurPasses() const { return blurPasses_; }

  // --- shader generation ----------------------------------------------------
  // The distance (even) at which a normalised Gaussian of `sigma` falls to
  // 1/256; 0 below sigma 1.
  static uint32_t sampleRadiusForSigma(double sigma);
  // w(0..count-1) = exp(-i^2 / 2 sigma^2) / sqrt(2 pi sigma^2), as floats,
  // divided by w(0) + 2 (w(1) + ... + w(radius)); indices above `radius`
  // are 0.
  static std::vector<float> gaussianWeights(uint32_t radius, float sigma, uint32_t count);
  // Radius 0 gives the framework's pass-through shaders. The standard pair
  // samples all 2r + 1 taps; the optimised pair merges taps 2j+1 and 2j+2.
  // An odd radius is read with a zero weight beyond it.
  static std::string vertexShaderForStandardBlurOfRadius(uint32_t radius, float sigma);
  static std::string fragmentShaderForStandardBlurOfRadius(uint32_t radius, float sigma);
  static std::string vertexShaderForOptimizedBlurOfRadius(uint32_t radius, float sigma);
  static std::string fragmentShaderForOptimizedBlurOfRadius(uint32_t radius, float sigma);

  // The most tap pairs the vertex shader places.
  static constexpr uint32_t kMaximumVertexShaderPairs = 7;

 private:
  void applyFraction(double fraction, double* stored, double* other);

  bool shouldResizeBlurRadiusWithImageSize_ = false;
  double blurRadiusInPixels_ = 2.0;
  double texelSpacingMultiplier_ = 1.0;
  double blurRadiusAsFractionOfImageWidth_ = 0;
  double blurRadiusAsFractionOfImageHeight_ = 0;
  uint64_t blurPasses_ = 0;
};

}  // namespace zvmorvik
