// Filters that combine two or three images: a frame with a blurred copy of
// itself, a frame with a watermark, a frame with a lookup image. Each input
// has its own framebuffer, rotation, frame time and arrival flag; the filter
// draws once every needed input has delivered a frame. An input whose frame
// check is disabled (a still image) counts as always arrived. A frame on one
// input while the other has never delivered a timed frame is drawn alone, so
// a moving source over a still one never waits.
//
// Threading: as ZVCFilter: all graph calls on the GL queue; construction
// waits for the GL queue.
#pragma once

#include <string>

#include "video/capture/gpu/zvc_filter.h"

namespace zvmorvik {

extern const char* const kZVCTwoInputTextureVertexShaderString;
extern const char* const kZVCThreeInputTextureVertexShaderString;

class ZVCTwoInputFilter : public ZVCFilter {
 public:
  explicit ZVCTwoInputFilter(const std::string& fragmentShader);
  ZVCTwoInputFilter(const std::string& vertexShader, const std::string& fragmentShader);

  void initializeAttributes() override;
  void disableFirstFrameCheck() { firstFrameCheckDisabled_ = true; }
  void disableSecondFrameCheck() { secondFrameCheckDisabled_ = true; }

  int64_t nextAvailableTextureIndex() override { return hasSetFirstTexture_ ? 1 : 0; }
  void setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) override;
  void setInputSize(ZVCSize size, int64_t index) override;
  void setInputRotation(uint64_t mode, int64_t index) override;
  ZVCSize rotatedSize(ZVCSize size, int64_t index) const override;
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

  const ZVCFramebufferRef& secondInputFramebuffer() const { return secondInputFramebuffer_; }
  uint64_t inputRotation2() const { return inputRotation2_; }
  const ZVCFrameTime& firstFrameTime() const { return firstFrameTime_; }
  const ZVCFrameTime& secondFrameTime() const { return secondFrameTime_; }

 protected:
  explicit ZVCTwoInputFilter(DeferProgram tag);
  // Reads the second attribute and sampler of the linked program (GL queue).
  void initializeSecondInput();
  // Binds input 2 on GL_TEXTURE3 and points the second coordinates at
  // secondInputTextureCoordinates().
  void bindSecondInput();
  // The texture coordinates input 2 is drawn with: the row of
  // inputRotation2 unless a subclass places that input otherwise.
  virtual const float* secondInputTextureCoordinates() { return textureCoordinatesForRotation(inputRotation2_); }

  ZVCFramebufferRef secondInputFramebuffer_;
  GLint filterSecondTextureCoordinateAttribute_ = 0;
  GLint filterInputTextureUniform2_ = 0;
  uint64_t inputRotation2_ = kZVCNoRotation;
  ZVCFrameTime firstFrameTime_{};
  ZVCFrameTime secondFrameTime_{};
  bool hasSetFirstTexture_ = false;
  bool hasReceivedFirstFrame_ = false;
  bool hasReceivedSecondFrame_ = false;
  bool firstFrameCheckDisabled_ = false;
  bool secondFrameCheckDisabled_ = false;
};

class ZVCThreeInputFilter : public ZVCTwoInputFilter {
 public:
  explicit ZVCThreeInputFilter(const std::string& fragmentShader);
  ZVCThreeInputFilter(const std::string& vertexShader, const std::string& fragmentShader);

  void initializeAttributes() override;
  void disableThirdFrameCheck() { thirdFrameCheckDisabled_ = true; }

  int64_t nextAvailableTextureIndex() override;
  void setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) override;
  void setInputSize(ZVCSize size, int64_t index) override;
  void setInputRotation(uint64_t mode, int64_t index) override;
  ZVCSize rotatedSize(ZVCSize size, int64_t index) const override;
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

  const ZVCFramebufferRef& thirdInputFramebuffer() const { return thirdInputFramebuffer_; }

 protected:
  ZVCFramebufferRef thirdInputFramebuffer_;
  GLint filterThirdTextureCoordinateAttribute_ = 0;
  GLint filterInputTextureUniform3_ = 0;
  uint64_t inputRotation3_ = kZVCNoRotation;
  ZVCFrameTime thirdFrameTime_{};
  bool hasSetSecondTexture_ = false;
  bool hasReceivedThirdFrame_ = false;
  bool thirdFrameCheckDisabled_ = false;

 private:
  void initializeThirdInput();
};

// Blends the second image over the first by its alpha times `mix` (0.5
// after construction); the first image's alpha is kept.
class ZVCAlphaBlendFilter : public ZVCTwoInputFilter {
 public:
  ZVCAlphaBlendFilter();
  // Any thread: the uniform is posted to the GL queue.
  void setMix(double mix);
  double mix() const { return mix_; }

 protected:
  // A blend with its own fragment program; its mix uniform is still
  // "mixturePercent".
  explicit ZVCAlphaBlendFilter(const std::string& fragmentShader);

 private:
  GLint mixUniform_ = -1;
  double mix_ = 0;
};

// Colour grading through a 512 x 512 lookup image (an 8 x 8 grid of 64 x 64
// tiles; tile k holds blue level k, red across, green down) on input 1,
// mixed with the original by `intensity` (1.0 after construction).
class ZVCLookupFilter : public ZVCTwoInputFilter {
 public:
  ZVCLookupFilter();
  // Any thread: the uniform is posted to the GL queue.
  void setIntensity(double intensity);
  double intensity() const { return intensity_; }

 private:
  GLint intensityUniform_ = -1;
  double intensity_ = 0;
};

extern const char* const kZVCAlphaBlendFragmentShaderString;
extern const char* const kZVCLookupFragmentShaderString;

}  // namespace zvmorvik
