/*
 * Draws one picture from two or three input images and defines the blend and lookup filters built
 * on that. setInputFramebuffer() locks an arriving framebuffer, newFrameReadyAtTime() notes its
 * time and arrival flag, and when the set is complete, or a timed frame meets an untimed input,
 * renderToTextureWithVertices() binds the images, draws a four-vertex strip and releases the
 * locks. The three-input class extends the two-input one and keeps the same protocol with one more
 * slot. Constructors must build the program first and look up locations afterwards.
 */
#include "video/capture/gpu/zvc_two_input_filter.h"

namespace zvmorvik {

// Turns the shader source into a string literal. The variadic form lets the source contain commas.
// Line breaks collapse into spaces, so a GLSL directive such as #version, which needs a line of
// its own, cannot go inside.
#define ZVC_SHADER(...) #__VA_ARGS__

// Each image has its own coordinate attribute, so the two can be rotated differently in a single
// draw. The attribute names must match those registered in initializeAttributes() and looked up in
// initializeSecondInput().
const char* const kZVCTwoInputTextureVertexShaderString = ZVC_SHADER(
    attribute vec4 position;
    attribute vec4 inputTextureCoordinate;
    attribute vec4 inputTextureCoordinate2;
    varying vec2 textureCoordinate;
    varying vec2 textureCoordinate2;
    void main() {
      gl_Position = position;
      textureCoordinate = inputTextureCoordinate.xy;
      textureCoordinate2 = inputTextureCoordinate2.xy;
    });

const char* const kZVCThreeInputTextureVertexShaderString = ZVC_SHADER(
    attribute vec4 position;
    attribute vec4 inputTextureCoordinate;
    attribute vec4 inputTextureCoordinate2;
    attribute vec4 inputTextureCoordinate3;
    varying vec2 textureCoordinate;
    varying vec2 textureCoordinate2;
    varying vec2 textureCoordinate3;
    void main() {
      gl_Position = position;
      textureCoordinate = inputTextureCoordinate.xy;
      textureCoordinate2 = inputTextureCoordinate2.xy;
      textureCoordinate3 = inputTextureCoordinate3.xy;
    });

const char* const kZVCAlphaBlendFragmentShaderString = ZVC_SHADER(
    varying highp vec2 textureCoordinate;
    varying highp vec2 textureCoordinate2;
    uniform sampler2D inputImageTexture;
    uniform sampler2D inputImageTexture2;
    uniform lowp float mixturePercent;
    void main() {
      lowp vec4 c1 = texture2D(inputImageTexture, textureCoordinate);
      lowp vec4 c2 = texture2D(inputImageTexture2, textureCoordinate2);
      // The weight is the second image's alpha times the mix. With alpha 0.5 and mix 0.5 it is
      // 0.25, so a red of 0.2 under a red of 1.0 becomes 0.2 * 0.75 + 1.0 * 0.25 = 0.4.
      gl_FragColor = vec4(mix(c1.rgb, c2.rgb, c2.a * mixturePercent), c1.a);
    });

const char* const kZVCLookupFragmentShaderString = ZVC_SHADER(
    precision highp float;
    varying highp vec2 textureCoordinate;
    varying highp vec2 textureCoordinate2;
    uniform sampler2D inputImageTexture;
    uniform sampler2D inputImageTexture2;
    uniform float intensity;
    void main() {
      vec4 c = texture2D(inputImageTexture, textureCoordinate);
      // Blue picks the tile: 0..1 becomes 0..63, which usually falls between two tiles, so the one
      // below and the one above are both sampled.
      float b = c.b * 63.0;
      vec2 q1;
      // Tile number to row and column of the 8 x 8 grid. Blue 0.5 gives b = 31.5: the lower tile
      // 31 is row 3, column 7, and the upper tile 32 is row 4, column 0.
      q1.y = floor(floor(b) / 8.0);
      q1.x = floor(b) - q1.y * 8.0;
      vec2 q2;
      q2.y = floor(ceil(b) / 8.0);
      q2.x = ceil(b) - q2.y * 8.0;
      // Red and green move within the tile from the centre of its first texel to the centre of its
      // last. In column 7 red 0 lands on x = 448.5 and red 1 on 511.5 of 512, so linear filtering
      // does not pull in colours from the neighbouring tile.
      vec2 p1 = q1 * 0.125 + 0.5 / 512.0 + (0.125 - 1.0 / 512.0) * c.rg;
      vec2 p2 = q2 * 0.125 + 0.5 / 512.0 + (0.125 - 1.0 / 512.0) * c.rg;
      // The fraction of b weighs the two tiles, 0.5 each for b = 31.5. At blue 1.0 both are tile
      // 63 and the fraction is 0, so no tile beyond the grid is read.
      vec4 n = mix(texture2D(inputImageTexture2, p1), texture2D(inputImageTexture2, p2), fract(b));
      gl_FragColor = mix(c, vec4(n.rgb, c.a), intensity);
    });

namespace {

// Gives back the lock taken in setInputFramebuffer(). With keep set the lock stays, so a still
// image can be drawn again without being delivered again.
void UnlockUnless(const ZVCFramebufferRef& framebuffer, bool keep) {
  if (framebuffer && !keep) framebuffer->unlock();
}

// Run after a draw so that the value does not carry over to the next use of the same framebuffer.
void ClearModifyTexture(const ZVCFramebufferRef& framebuffer) {
  if (framebuffer && framebuffer->modifyTexture() != 0) framebuffer->setModifyTexture(0);
}

// A quarter turn makes 1280 x 720 into 720 x 1280; other modes leave the size as it is.
ZVCSize SwappedFor(uint64_t mode, ZVCSize size) {
  return ZVCRotationSwapsWidthAndHeight(mode) ? ZVCSize{size.height, size.width} : size;
}

// Both arrays hold four x, y pairs and are read straight from client memory, so they must stay
// valid until the draw call returns and no vertex buffer may be bound. The caller has enabled both
// attributes and bound the textures.
void DrawStrip(GLint position, GLint coordinate, const float* vertices, const float* textureCoordinates) {
  glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(static_cast<GLuint>(coordinate), 2, GL_FLOAT, GL_FALSE, 0, textureCoordinates);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

}  // namespace

// --- two inputs --------------------------------------------------------------

ZVCTwoInputFilter::ZVCTwoInputFilter(const std::string& fragmentShader)
    : ZVCTwoInputFilter(kZVCTwoInputTextureVertexShaderString, fragmentShader) {}

// The base is told to defer its program because a virtual call made inside a base constructor does
// not reach an override. Built from this body, the program gets this class's
// initializeAttributes() and with it the second coordinate attribute.
ZVCTwoInputFilter::ZVCTwoInputFilter(const std::string& vertexShader, const std::string& fragmentShader)
    : ZVCFilter(DeferProgram{}) {
  initializeProgram(vertexShader, fragmentShader);
  initializeSecondInput();
}

// Leaves the program unbuilt: the deriving constructor must call initializeProgram() and then
// initializeSecondInput().
ZVCTwoInputFilter::ZVCTwoInputFilter(DeferProgram tag) : ZVCFilter(tag) {}

// Waits for the queue, so the locations are in place when the constructor goes on, and capturing
// by reference is sound.
void ZVCTwoInputFilter::initializeSecondInput() {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    // Without a program there is nothing to query, and the locations keep their initial values.
    if (!filterProgram_) return;
    ZVCContext::useImageProcessingContext();
    filterSecondTextureCoordinateAttribute_ =
        static_cast<GLint>(filterProgram_->attributeIndex("inputTextureCoordinate2"));
    filterInputTextureUniform2_ = filterProgram_->uniformIndex("inputImageTexture2");
    ZVCContext::setActiveShaderProgram(filterProgram_);
    glEnableVertexAttribArray(static_cast<GLuint>(filterSecondTextureCoordinateAttribute_));
  });
}

// Names have to be registered before the program is linked, since attribute bindings take effect
// at link time.
void ZVCTwoInputFilter::initializeAttributes() {
  ZVCFilter::initializeAttributes();
  filterProgram_->addAttribute("inputTextureCoordinate2");
}

// Every non-null framebuffer is locked here and released by the render method after the draw. An
// index other than 0 means the second input.
void ZVCTwoInputFilter::setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) {
  if (index == 0) {
    // A still first input keeps its lock from frame to frame: let the old
    // one go when it is replaced.
    if (firstFrameCheckDisabled_ && firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    firstInputFramebuffer_ = framebuffer;
    // From here on nextAvailableTextureIndex() offers index 1, so the next source connected
    // becomes the second input.
    hasSetFirstTexture_ = true;
    if (firstInputFramebuffer_) firstInputFramebuffer_->lock();
  } else {
    secondInputFramebuffer_ = framebuffer;
    if (secondInputFramebuffer_) secondInputFramebuffer_->lock();
  }
}

void ZVCTwoInputFilter::setInputSize(ZVCSize size, int64_t index) {
  // The second input's size is ignored: it is stretched over the picture and has no say in the
  // size of the output.
  if (index != 0) return;
  ZVCFilter::setInputSize(size, index);
  // A zero size frees the first slot, and index 0 is offered again.
  if (size.isZero()) hasSetFirstTexture_ = false;
}

void ZVCTwoInputFilter::setInputRotation(uint64_t mode, int64_t index) {
  if (index == 0) {
    inputRotation_ = mode;
  } else {
    inputRotation2_ = mode;
  }
}

ZVCSize ZVCTwoInputFilter::rotatedSize(ZVCSize size, int64_t index) const {
  return SwappedFor(index == 0 ? inputRotation_ : inputRotation2_, size);
}

// Inputs may arrive in either order. With both checks enabled and both inputs timed, a frame on
// input 0 only raises its flag, and the following frame on input 1 triggers the draw.
void ZVCTwoInputFilter::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  // Both flags set: this frame was drawn already (an update loop).
  if (hasReceivedFirstFrame_ && hasReceivedSecondFrame_) return;
  bool movingOverStill = false;
  if (index == 0) {
    hasReceivedFirstFrame_ = true;
    firstFrameTime_ = time;
    // Raised anew with each frame of the other input, because both flags are lowered after every
    // draw.
    if (secondFrameCheckDisabled_) hasReceivedSecondFrame_ = true;
    movingOverStill = !ZVCFrameTimeIsIndefinite(time) && ZVCFrameTimeIsIndefinite(secondFrameTime_);
  } else {
    hasReceivedSecondFrame_ = true;
    secondFrameTime_ = time;
    if (firstFrameCheckDisabled_) hasReceivedFirstFrame_ = true;
    movingOverStill = !ZVCFrameTimeIsIndefinite(time) && ZVCFrameTimeIsIndefinite(firstFrameTime_);
  }
  if ((hasReceivedFirstFrame_ && hasReceivedSecondFrame_) || movingOverStill) {
    // The first input's time wins unless it is indefinite. With a photo on input 0 and a camera on
    // input 1, the result carries the camera's time.
    const ZVCFrameTime passOn = ZVCFrameTimeIsIndefinite(firstFrameTime_) ? secondFrameTime_ : firstFrameTime_;
    ZVCFilter::newFrameReadyAtTime(passOn, 0);
    // Lowered only after the base call returns: when both flags are up, a frame coming back in
    // through an update loop during that call meets the early return above.
    hasReceivedFirstFrame_ = false;
    hasReceivedSecondFrame_ = false;
  }
}

void ZVCTwoInputFilter::bindSecondInput() {
  bindInputTexture(secondInputFramebuffer_, 3, filterInputTextureUniform2_);
  // Attribute state belongs to the context and other filters change it too, so the array is
  // enabled and pointed again for each draw.
  glEnableVertexAttribArray(static_cast<GLuint>(filterSecondTextureCoordinateAttribute_));
  glVertexAttribPointer(static_cast<GLuint>(filterSecondTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        secondInputTextureCoordinates());
}

void ZVCTwoInputFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  // Even a skipped draw must release the inputs. Otherwise their locks would pile up with every
  // frame and the framebuffers could not be reused.
  if (preventRendering_ || !hasProgramForDrawing()) {
    UnlockUnless(firstInputFramebuffer_, firstFrameCheckDisabled_);
    UnlockUnless(secondInputFramebuffer_, secondFrameCheckDisabled_);
    return;
  }
  bool capturing = false;
  beginDrawing(&capturing);
  bindInputTexture(firstInputFramebuffer_, 2, filterInputTextureUniform_);
  bindSecondInput();
  glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
  glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));
  DrawStrip(filterPositionAttribute_, filterTextureCoordinateAttribute_, vertices, textureCoordinates);

  // Cleared while the lock is still held, since an unlocked framebuffer may be handed out again.
  ClearModifyTexture(firstInputFramebuffer_);
  UnlockUnless(firstInputFramebuffer_, firstFrameCheckDisabled_);
  ClearModifyTexture(secondInputFramebuffer_);
  UnlockUnless(secondInputFramebuffer_, secondFrameCheckDisabled_);
  // Signalled last, so whoever waits for the capture finds the picture drawn.
  if (capturing) signalImageCapture();
}

// --- three inputs ------------------------------------------------------------

ZVCThreeInputFilter::ZVCThreeInputFilter(const std::string& fragmentShader)
    : ZVCThreeInputFilter(kZVCThreeInputTextureVertexShaderString, fragmentShader) {}

// Passes the deferral on to the two-input base, so the program is linked once, with all the
// coordinate attributes registered. The second and third lookups need that linked program.
ZVCThreeInputFilter::ZVCThreeInputFilter(const std::string& vertexShader, const std::string& fragmentShader)
    : ZVCTwoInputFilter(DeferProgram{}) {
  initializeProgram(vertexShader, fragmentShader);
  initializeSecondInput();
  initializeThirdInput();
}

void ZVCThreeInputFilter::initializeThirdInput() {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    if (!filterProgram_) return;
    ZVCContext::useImageProcessingContext();
    filterThirdTextureCoordinateAttribute_ =
        static_cast<GLint>(filterProgram_->attributeIndex("inputTextureCoordinate3"));
    filterInputTextureUniform3_ = filterProgram_->uniformIndex("inputImageTexture3");
    ZVCContext::setActiveShaderProgram(filterProgram_);
    glEnableVertexAttribArray(static_cast<GLuint>(filterThirdTextureCoordinateAttribute_));
  });
}

void ZVCThreeInputFilter::initializeAttributes() {
  ZVCTwoInputFilter::initializeAttributes();
  filterProgram_->addAttribute("inputTextureCoordinate3");
}

// Sources connected one after another get 0, 1 and 2; with all slots taken the answer stays 2.
int64_t ZVCThreeInputFilter::nextAvailableTextureIndex() {
  if (hasSetSecondTexture_) return 2;
  return hasSetFirstTexture_ ? 1 : 0;
}

void ZVCThreeInputFilter::setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) {
  // An index other than 0 or 1 falls through to the third slot, which has no "has been set" flag.
  ZVCFramebufferRef* slot = &thirdInputFramebuffer_;
  if (index == 0) {
    slot = &firstInputFramebuffer_;
    hasSetFirstTexture_ = true;
  } else if (index == 1) {
    slot = &secondInputFramebuffer_;
    hasSetSecondTexture_ = true;
  }
  *slot = framebuffer;
  if (*slot) (*slot)->lock();
}

void ZVCThreeInputFilter::setInputSize(ZVCSize size, int64_t index) {
  if (index == 0) {
    ZVCTwoInputFilter::setInputSize(size, index);
  } else if (index == 1 && size.isZero()) {
    hasSetSecondTexture_ = false;
  }
}

void ZVCThreeInputFilter::setInputRotation(uint64_t mode, int64_t index) {
  if (index <= 1) {
    ZVCTwoInputFilter::setInputRotation(mode, index);
  } else {
    inputRotation3_ = mode;
  }
}

ZVCSize ZVCThreeInputFilter::rotatedSize(ZVCSize size, int64_t index) const {
  if (index <= 1) return ZVCTwoInputFilter::rotatedSize(size, index);
  return SwappedFor(inputRotation3_, size);
}

// Same protocol as with two inputs, but all three flags must be up. If only the third check is
// disabled, frames on inputs 0 and 1 are enough.
void ZVCThreeInputFilter::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  if (hasReceivedFirstFrame_ && hasReceivedSecondFrame_ && hasReceivedThirdFrame_) return;
  bool movingOverStill = false;
  if (index == 0) {
    hasReceivedFirstFrame_ = true;
    firstFrameTime_ = time;
    if (secondFrameCheckDisabled_) hasReceivedSecondFrame_ = true;
    if (thirdFrameCheckDisabled_) hasReceivedThirdFrame_ = true;
    // Only the second input's time is compared. If it is indefinite, a timed frame on input 0
    // draws at once, whatever the third input has delivered.
    movingOverStill = !ZVCFrameTimeIsIndefinite(time) && ZVCFrameTimeIsIndefinite(secondFrameTime_);
  } else {
    if (index == 1) {
      hasReceivedSecondFrame_ = true;
      secondFrameTime_ = time;
      if (thirdFrameCheckDisabled_) hasReceivedThirdFrame_ = true;
    } else {
      hasReceivedThirdFrame_ = true;
      thirdFrameTime_ = time;
      if (secondFrameCheckDisabled_) hasReceivedSecondFrame_ = true;
    }
    if (firstFrameCheckDisabled_) hasReceivedFirstFrame_ = true;
    movingOverStill = !ZVCFrameTimeIsIndefinite(time) && ZVCFrameTimeIsIndefinite(firstFrameTime_);
  }
  if ((hasReceivedFirstFrame_ && hasReceivedSecondFrame_ && hasReceivedThirdFrame_) || movingOverStill) {
    renderToTextureWithVertices(kZVCFullFrameVertices, textureCoordinatesForRotation(inputRotation_));
    // Passes on the time of the frame that set off the draw, not the first input's: if input 2
    // arrives last, its time goes to the targets.
    informTargetsAboutNewFrameAtTime(time);
    hasReceivedFirstFrame_ = false;
    hasReceivedSecondFrame_ = false;
    hasReceivedThirdFrame_ = false;
  }
}

void ZVCThreeInputFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  const ZVCFramebufferRef inputs[3] = {firstInputFramebuffer_, secondInputFramebuffer_, thirdInputFramebuffer_};
  if (preventRendering_ || !hasProgramForDrawing()) {
    // The false releases every input, whatever the frame-check flags say.
    for (const ZVCFramebufferRef& input : inputs) UnlockUnless(input, false);
    return;
  }
  bool capturing = false;
  beginDrawing(&capturing);
  bindInputTexture(firstInputFramebuffer_, 2, filterInputTextureUniform_);
  bindSecondInput();
  // Texture units 2 and 3 are taken by the first two inputs, so the third goes on unit 4.
  bindInputTexture(thirdInputFramebuffer_, 4, filterInputTextureUniform3_);
  glEnableVertexAttribArray(static_cast<GLuint>(filterThirdTextureCoordinateAttribute_));
  glVertexAttribPointer(static_cast<GLuint>(filterThirdTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinatesForRotation(inputRotation3_));
  glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
  glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));
  DrawStrip(filterPositionAttribute_, filterTextureCoordinateAttribute_, vertices, textureCoordinates);

  for (const ZVCFramebufferRef& input : inputs) {
    UnlockUnless(input, false);
    ClearModifyTexture(input);
  }
  if (capturing) signalImageCapture();
}

// --- ready-made two-input filters --------------------------------------------

ZVCAlphaBlendFilter::ZVCAlphaBlendFilter() : ZVCAlphaBlendFilter(std::string(kZVCAlphaBlendFragmentShaderString)) {}

// The location is looked up before setMix() needs it. Without a program it stays -1.
ZVCAlphaBlendFilter::ZVCAlphaBlendFilter(const std::string& fragmentShader) : ZVCTwoInputFilter(fragmentShader) {
  if (filterProgram_) mixUniform_ = filterProgram_->uniformIndex("mixturePercent");
  setMix(0.5);
}

// The value is not clamped. 0 shows the first image alone, 1 blends by the second image's full
// alpha.
void ZVCAlphaBlendFilter::setMix(double mix) {
  mix_ = mix;
  setFloat(static_cast<GLfloat>(mix), mixUniform_, filterProgram_);
}

ZVCLookupFilter::ZVCLookupFilter() : ZVCTwoInputFilter(kZVCLookupFragmentShaderString) {
  if (filterProgram_) intensityUniform_ = filterProgram_->uniformIndex("intensity");
  setIntensity(1.0);
}

// Not clamped either: 0 keeps the original colours and 1 replaces them with the graded ones.
void ZVCLookupFilter::setIntensity(double intensity) {
  intensity_ = intensity;
  setFloat(static_cast<GLfloat>(intensity), intensityUniform_, filterProgram_);
}

}  // namespace zvmorvik
