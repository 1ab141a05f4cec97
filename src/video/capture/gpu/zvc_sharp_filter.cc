/*
 * Sharpens a picture in one shader pass that sets each pixel against the four texels beside it.
 * The vertex stage works out the neighbours' coordinates, the fragment stage combines the five
 * samples, and the class feeds both through uniforms. The strength comes from setSharpness, the
 * texel steps from setupFilterForSize, so a new input size changes only the steps.
 */
#include "video/capture/gpu/zvc_sharp_filter.h"

namespace zvmorvik {

// Turns the shader text into one string literal with each line break reduced to a space, so a GLSL
// directive that needs its own line, such as #version, cannot go inside.
#define ZVC_SHADER(...) #__VA_ARGS__

const char* const kZVCSharpenVertexShaderString = ZVC_SHADER(
    attribute vec4 position;
    attribute vec4 inputTextureCoordinate;
    uniform float imageWidthFactor;
    uniform float imageHeightFactor;
    varying vec2 textureCoordinate;
    varying vec2 leftTextureCoordinate;
    varying vec2 rightTextureCoordinate;
    varying vec2 topTextureCoordinate;
    varying vec2 bottomTextureCoordinate;
    void main() {
      gl_Position = position;
      vec2 widthStep = vec2(imageWidthFactor, 0.0);
      vec2 heightStep = vec2(0.0, imageHeightFactor);
      textureCoordinate = inputTextureCoordinate.xy;
      leftTextureCoordinate = inputTextureCoordinate.xy - widthStep;
      rightTextureCoordinate = inputTextureCoordinate.xy + widthStep;
      topTextureCoordinate = inputTextureCoordinate.xy + heightStep;
      bottomTextureCoordinate = inputTextureCoordinate.xy - heightStep;
    });

const char* const kZVCSharpenFragmentShaderString = ZVC_SHADER(
    precision highp float;
    varying highp vec2 textureCoordinate;
    varying highp vec2 leftTextureCoordinate;
    varying highp vec2 rightTextureCoordinate;
    varying highp vec2 topTextureCoordinate;
    varying highp vec2 bottomTextureCoordinate;
    uniform sampler2D inputImageTexture;
    uniform float sharpness;
    void main() {
      vec4 centre = texture2D(inputImageTexture, textureCoordinate);
      vec3 left = texture2D(inputImageTexture, leftTextureCoordinate).rgb;
      vec3 right = texture2D(inputImageTexture, rightTextureCoordinate).rgb;
      vec3 top = texture2D(inputImageTexture, topTextureCoordinate).rgb;
      vec3 bottom = texture2D(inputImageTexture, bottomTextureCoordinate).rgb;
      // The weights, 1 + 4s for the centre and -s for each neighbour, add up to 1, so flat areas
      // keep their colour. With s = 0.5, centre 0.6 and neighbours 0.5: 0.6 * 3 - 0.5 * 2 = 0.8.
      vec3 sharp = centre.rgb * (1.0 + 4.0 * sharpness) - sharpness * (left + right + top + bottom);
      gl_FragColor = vec4(mix(centre.rgb, sharp, centre.a), 1.0);
    });

// Without a program the three locations stay at -1.
ZVCSharpFilter::ZVCSharpFilter() : ZVCFilter(kZVCSharpenVertexShaderString, kZVCSharpenFragmentShaderString) {
  if (filterProgram_) {
    sharpnessUniform_ = filterProgram_->uniformIndex("sharpness");
    imageWidthFactorUniform_ = filterProgram_->uniformIndex("imageWidthFactor");
    imageHeightFactorUniform_ = filterProgram_->uniformIndex("imageHeightFactor");
  }
  setSharpness(0.0);
}

void ZVCSharpFilter::setSharpness(double sharpness) {
  sharpness_ = sharpness;
  setFloat(static_cast<GLfloat>(sharpness), sharpnessUniform_, filterProgram_);
}

void ZVCSharpFilter::setupFilterForSize(ZVCSize size) {
  if (size.width <= 0 || size.height <= 0) return;  // a detached input: keep the last steps
  // The lambda captures locals by reference, so it has to finish before this method returns.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    const bool swapped = ZVCRotationSwapsWidthAndHeight(inputRotation_);
    // With a swapping rotation, a size of 720x1280 gives a width step of 1/1280 and a height step
    // of 1/720.
    const double across = swapped ? size.height : size.width;
    const double down = swapped ? size.width : size.height;
    setFloat(static_cast<GLfloat>(1.0 / across), imageWidthFactorUniform_, filterProgram_);
    setFloat(static_cast<GLfloat>(1.0 / down), imageHeightFactorUniform_, filterProgram_);
  });
}

}  // namespace zvmorvik
