/*
 * Runs a picture through two shader programs in turn, the second reading what the first has drawn.
 * The first pass applies the input's rotation and releases the input, and the second draws into
 * secondOutputFramebuffer_, which is kept while the size stays the same. Uniform callbacks are
 * stored per program and replayed in each pass once its program is active. The texel sampling
 * subclass adds a sampling step for each pass, vertical in the first and horizontal in the second,
 * derived from the output size and the rotation.
 */
#include "video/capture/gpu/zvc_two_pass_filter.h"

namespace zvmorvik {

// --- two passes --------------------------------------------------------------

ZVCTwoPassFilter::ZVCTwoPassFilter(const std::string& firstStageVertexShader,
                                   const std::string& firstStageFragmentShader,
                                   const std::string& secondStageVertexShader,
                                   const std::string& secondStageFragmentShader)
    : ZVCFilter(firstStageVertexShader, firstStageFragmentShader) {
  // The base constructor has already dealt with the first program. Called from here,
  // initializeSecondaryAttributes() resolves to this class's version, not to a subclass override.
  initializeSecondProgram(secondStageVertexShader, secondStageFragmentShader);
}

ZVCTwoPassFilter::ZVCTwoPassFilter(const std::string& firstStageFragmentShader,
                                   const std::string& secondStageFragmentShader)
    : ZVCTwoPassFilter(kZVCVertexShaderString, firstStageFragmentShader, kZVCVertexShaderString,
                       secondStageFragmentShader) {}

void ZVCTwoPassFilter::initializeSecondProgram(const std::string& vertexShader, const std::string& fragmentShader) {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    secondFilterProgram_ =
        ZVCContext::sharedImageProcessingContext()->programForVertexShaderString(vertexShader, fragmentShader);
    // The context may return a program that is already linked. Attributes are registered only for
    // a fresh one, because they must be known before linking.
    if (!secondFilterProgram_->initialized()) {
      initializeSecondaryAttributes();
      if (!secondFilterProgram_->link()) {
        logLinkFailure(*secondFilterProgram_);
        // Dropping the program is what tells the render method to stop after the first pass.
        secondFilterProgram_.reset();
        return;
      }
    }
    secondFilterPositionAttribute_ = static_cast<GLint>(secondFilterProgram_->attributeIndex("position"));
    secondFilterTextureCoordinateAttribute_ =
        static_cast<GLint>(secondFilterProgram_->attributeIndex("inputTextureCoordinate"));
    secondFilterInputTextureUniform_ = secondFilterProgram_->uniformIndex("inputImageTexture");
    secondFilterInputTextureUniform2_ = secondFilterProgram_->uniformIndex("inputImageTexture2");
    ZVCContext::setActiveShaderProgram(secondFilterProgram_);
    glEnableVertexAttribArray(static_cast<GLuint>(secondFilterPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_));
  });
}

// These names must match the second vertex shader, and the lookups after linking use the same
// ones.
void ZVCTwoPassFilter::initializeSecondaryAttributes() {
  secondFilterProgram_->addAttribute("position");
  secondFilterProgram_->addAttribute("inputTextureCoordinate");
}

void ZVCTwoPassFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  // The input was locked for this draw, so a skipped draw still has to release it.
  if (preventRendering_ || !hasProgramForDrawing()) {
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  const ZVCSize size = sizeOfFBO();

  // First pass: the input through the first program, on the background.
  ZVCContext::setActiveShaderProgram(filterProgram_);
  keepOrFetchOutputFramebuffer(size);
  outputFramebuffer_->activateFramebuffer();
  // glUniform calls act on the current program, so this must follow the activation above.
  setUniformsForProgramAtIndex(0);
  glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
  glClear(GL_COLOR_BUFFER_BIT);
  bindInputTexture(firstInputFramebuffer_, 2, filterInputTextureUniform_, false);
  glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
  glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));
  glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinates);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // The second pass reads only the first pass's output, so the input can go as soon as the first
  // draw is issued.
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
  // No hold on the source's framebuffer between frames.
  firstInputFramebuffer_.reset();
  if (!secondFilterProgram_) return;  // logged at construction

  // Second pass: the upright first-pass output through the second program.
  if (!secondOutputFramebuffer_ || !(secondOutputFramebuffer_->size() == size)) {
    secondOutputFramebuffer_ =
        ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize(size, outputTextureOptions_, false);
    // With counting off, lock and unlock calls do not send it back to the cache while this filter
    // still holds it.
    secondOutputFramebuffer_->disableReferenceCounting();
  }
  secondOutputFramebuffer_->activateFramebuffer();
  ZVCContext::setActiveShaderProgram(secondFilterProgram_);
  // Read once, so the lock below and the signal at the end agree even if another thread sets the
  // flag in between.
  const bool capturing = usingNextFrameForImageCapture_.load();
  if (capturing) secondOutputFramebuffer_->lock();
  setUniformsForProgramAtIndex(1);
  bindInputTexture(outputFramebuffer_, 3, secondFilterInputTextureUniform_, false);
  glEnableVertexAttribArray(static_cast<GLuint>(secondFilterPositionAttribute_));
  glEnableVertexAttribArray(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_));
  // The rotation was used up in the first pass. Applying it again would turn a picture needing 90
  // degrees by 180.
  glVertexAttribPointer(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinatesForRotation(kZVCNoRotation));
  glVertexAttribPointer(static_cast<GLuint>(secondFilterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  // This pass clears to opaque black; the background colour was already laid down under the first
  // pass.
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  outputFramebuffer_->unlock();  // counting is off: it stays for the next frame
  if (capturing) signalImageCapture();
}

// Uniform locations are numbered per program: location 3 in one program and location 3 in the
// other are different uniforms. The second program's callbacks therefore have a map of their own.
void ZVCTwoPassFilter::setAndExecuteUniformStateCallbackAtIndex(GLint location,
                                                                const std::shared_ptr<ZVCProgram>& program,
                                                                std::function<void()> callback) {
  if (program == filterProgram_) {
    ZVCFilter::setAndExecuteUniformStateCallbackAtIndex(location, program, std::move(callback));
    return;
  }
  // An empty function must not be stored, since calling it during a later replay would throw.
  if (!callback) return;
  // A newer callback replaces the older one for the same location. It also runs right away, so the
  // caller must have made the second program current.
  secondProgramUniformStateRestorationBlocks_[location] = callback;
  callback();
}

// Index 0 replays the first program's callbacks and any other index the second's. Replaying for
// each draw restores this filter's values if the program was used with others in between.
void ZVCTwoPassFilter::setUniformsForProgramAtIndex(uint64_t programIndex) {
  if (programIndex == 0) {
    ZVCFilter::setUniformsForProgramAtIndex(0);
    return;
  }
  for (const auto& entry : secondProgramUniformStateRestorationBlocks_) entry.second();
}

// --- texel sampling ----------------------------------------------------------

ZVCTwoPassTextureSamplingFilter::ZVCTwoPassTextureSamplingFilter(const std::string& firstStageVertexShader,
                                                                 const std::string& firstStageFragmentShader,
                                                                 const std::string& secondStageVertexShader,
                                                                 const std::string& secondStageFragmentShader)
    : ZVCTwoPassFilter(firstStageVertexShader, firstStageFragmentShader, secondStageVertexShader,
                       secondStageFragmentShader) {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    // Either program may have failed to link, so each is tested on its own.
    if (filterProgram_) {
      verticalPassTexelWidthOffsetUniform_ = filterProgram_->uniformIndex("texelWidthOffset");
      verticalPassTexelHeightOffsetUniform_ = filterProgram_->uniformIndex("texelHeightOffset");
    }
    if (secondFilterProgram_) {
      horizontalPassTexelWidthOffsetUniform_ = secondFilterProgram_->uniformIndex("texelWidthOffset");
      horizontalPassTexelHeightOffsetUniform_ = secondFilterProgram_->uniformIndex("texelHeightOffset");
    }
  });
  // Set after the lookups; each call recomputes the steps of both passes from the spacings stored
  // so far.
  setVerticalTexelSpacing(1.0);
  setHorizontalTexelSpacing(1.0);
}

void ZVCTwoPassTextureSamplingFilter::setVerticalTexelSpacing(double spacing) {
  verticalTexelSpacing_ = spacing;
  setupFilterForSize(sizeOfFBO());
}

void ZVCTwoPassTextureSamplingFilter::setHorizontalTexelSpacing(double spacing) {
  horizontalTexelSpacing_ = spacing;
  setupFilterForSize(sizeOfFBO());
}

// Turns spacings in texels into texture coordinate steps. For an unrotated 1280 x 720 picture with
// spacing 1, the vertical step is 1/720 and the horizontal one 1/1280.
void ZVCTwoPassTextureSamplingFilter::setupFilterForSize(ZVCSize size) {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    // Before the first input size the steps are infinite; they are made
    // again with every input size, before any draw.
    const float width = static_cast<float>(size.width);
    const float height = static_cast<float>(size.height);
    // The first pass samples the input before it is turned, where the output's vertical runs along
    // x. A 1280 x 720 input turned to 720 x 1280 gets a step of 1/1280 in x, one texel of the
    // input's width.
    if (ZVCRotationSwapsWidthAndHeight(inputRotation_)) {
      verticalPassTexelWidthOffset_ = static_cast<float>(verticalTexelSpacing_) / height;
      verticalPassTexelHeightOffset_ = 0;
    } else {
      verticalPassTexelWidthOffset_ = 0;
      verticalPassTexelHeightOffset_ = static_cast<float>(verticalTexelSpacing_) / height;
    }
    // No rotation case is needed here, because the second pass reads a picture that is already
    // upright.
    horizontalPassTexelWidthOffset_ = static_cast<float>(horizontalTexelSpacing_) / width;
    horizontalPassTexelHeightOffset_ = 0;
  });
}

// The steps are plain fields written at every draw, so a new size or spacing takes effect with the
// next frame. They go in after the stored callbacks, and the pass's program must be current.
void ZVCTwoPassTextureSamplingFilter::setUniformsForProgramAtIndex(uint64_t programIndex) {
  ZVCTwoPassFilter::setUniformsForProgramAtIndex(programIndex);
  if (programIndex == 0) {
    glUniform1f(verticalPassTexelWidthOffsetUniform_, verticalPassTexelWidthOffset_);
    glUniform1f(verticalPassTexelHeightOffsetUniform_, verticalPassTexelHeightOffset_);
  } else {
    glUniform1f(horizontalPassTexelWidthOffsetUniform_, horizontalPassTexelWidthOffset_);
    glUniform1f(horizontalPassTexelHeightOffsetUniform_, horizontalPassTexelHeightOffset_);
  }
}

}  // namespace zvmorvik
