// Two-pass filters for separable effects (a blur along one axis, then along
// the other). ZVCTwoPassFilter draws its input with the first program into
// the first-stage framebuffer (the filter base's output framebuffer), then
// draws that with the second program into the second framebuffer, which is
// the filter's output. Both framebuffers are kept while the size stays the
// same. Uniforms set for the second program are replayed only before the
// second pass; the background colour applies to the first pass only (the
// second always clears to opaque black).
//
// ZVCTwoPassTextureSamplingFilter adds the texel offsets ("texelWidthOffset",
// "texelHeightOffset") that sampling shaders step by: the first (vertical)
// pass steps along the working height, turned with the input rotation; the
// second (horizontal) pass along the working width of the upright first-pass
// output; both scaled by their spacing (1.0 after construction).
//
// Threading: as ZVCFilter. The spacing setters may be called from any thread
// (they wait for the GL queue); the offsets reach GL at the next draw.
#pragma once

#include <map>
#include <string>

#include "video/capture/gpu/zvc_filter.h"

namespace zvmorvik {

class ZVCTwoPassFilter : public ZVCFilter {
 public:
  // Any text may be a "zvc_" shader key.
  ZVCTwoPassFilter(const std::string& firstStageVertexShader, const std::string& firstStageFragmentShader,
                   const std::string& secondStageVertexShader, const std::string& secondStageFragmentShader);
  ZVCTwoPassFilter(const std::string& firstStageFragmentShader, const std::string& secondStageFragmentShader);

  virtual void initializeSecondaryAttributes();
  ZVCFramebufferRef framebufferForOutput() override { return secondOutputFramebuffer_; }
  void removeOutputFramebuffer() override { secondOutputFramebuffer_.reset(); }
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;
  // Files the callback under the program it addresses, replacing any for
  // that location, and runs it.
  void setAndExecuteUniformStateCallbackAtIndex(GLint location, const std::shared_ptr<ZVCProgram>& program,
                                                std::function<void()> callback) override;
  // Index 0 replays the first program's callbacks, any other the second's.
  void setUniformsForProgramAtIndex(uint64_t programIndex) override;

  const std::shared_ptr<ZVCProgram>& secondFilterProgram() const { return secondFilterProgram_; }
  size_t secondProgramUniformCallbackCount() const { return secondProgramUniformStateRestorationBlocks_.size(); }

 protected:
  ZVCFramebufferRef secondOutputFramebuffer_;
  std::shared_ptr<ZVCProgram> secondFilterProgram_;
  GLint secondFilterPositionAttribute_ = 0;
  GLint secondFilterTextureCoordinateAttribute_ = 0;
  GLint secondFilterInputTextureUniform_ = 0;
  GLint secondFilterInputTextureUniform2_ = 0;
  std::map<GLint, std::function<void()>> secondProgramUniformStateRestorationBlocks_;

 private:
  void initializeSecondProgram(const std::string& vertexShader, const std::string& fragmentShader);
};

class ZVCTwoPassTextureSamplingFilter : public ZVCTwoPassFilter {
 public:
  ZVCTwoPassTextureSamplingFilter(const std::string& firstStageVertexShader,
                                  const std::string& firstStageFragmentShader,
                                  const std::string& secondStageVertexShader,
                                  const std::string& secondStageFragmentShader);

  void setVerticalTexelSpacing(double spacing);
  void setHorizontalTexelSpacing(double spacing);
  double verticalTexelSpacing() const { return verticalTexelSpacing_; }
  double horizontalTexelSpacing() const { return horizontalTexelSpacing_; }
  void setupFilterForSize(ZVCSize size) override;
  void setUniformsForProgramAtIndex(uint64_t programIndex) override;

  float verticalPassTexelWidthOffset() const { return verticalPassTexelWidthOffset_; }
  float verticalPassTexelHeightOffset() const { return verticalPassTexelHeightOffset_; }
  float horizontalPassTexelWidthOffset() const { return horizontalPassTexelWidthOffset_; }
  float horizontalPassTexelHeightOffset() const { return horizontalPassTexelHeightOffset_; }

 protected:
  GLint verticalPassTexelWidthOffsetUniform_ = -1;
  GLint verticalPassTexelHeightOffsetUniform_ = -1;
  GLint horizontalPassTexelWidthOffsetUniform_ = -1;
  GLint horizontalPassTexelHeightOffsetUniform_ = -1;
  float verticalPassTexelWidthOffset_ = 0;
  float verticalPassTexelHeightOffset_ = 0;
  float horizontalPassTexelWidthOffset_ = 0;
  float horizontalPassTexelHeightOffset_ = 0;
  double verticalTexelSpacing_ = 1.0;
  double horizontalTexelSpacing_ = 1.0;
};

}  // namespace zvmorvik
