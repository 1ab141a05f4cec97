/*
 * Draws the upstream picture as a full-frame quad into this filter's own framebuffer, then passes
 * the result to its targets. A frame arrives through the input setters: the rotation has to be in
 * place before the size, because the size is turned by it, and the framebuffer is locked on
 * arrival and unlocked by the draw. newFrameReadyAtTime then draws and notifies, in that order.
 * Uniform setters leave a callback per location in a map that beginDrawing replays on the GL
 * queue. Image capture pairs a flag with a counting semaphore, so that another thread can wait for
 * a draw.
 */
#include "video/capture/gpu/zvc_filter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/log/zvc_log.h"

#define ZVC_FILTER_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

// Turns GLSL text into a string literal. It is variadic so that commas in the shader do not split
// the argument. Line breaks become single spaces, so a GLSL directive that needs a line of its own
// cannot be written inside it.
#define ZVC_SHADER(...) #__VA_ARGS__

// The attribute names must match those in initializeAttributes and the lookups in
// initializeProgram.
const char* const kZVCVertexShaderString = ZVC_SHADER(
    attribute vec4 position;
    attribute vec4 inputTextureCoordinate;
    varying vec2 textureCoordinate;
    void main() {
      gl_Position = position;
      textureCoordinate = inputTextureCoordinate.xy;
    });

// The varying carries an explicit highp because GLSL ES fragment shaders have no default precision
// for floats.
const char* const kZVCPassthroughFragmentShaderString = ZVC_SHADER(
    varying highp vec2 textureCoordinate;
    uniform sampler2D inputImageTexture;
    void main() { gl_FragColor = texture2D(inputImageTexture, textureCoordinate); });

namespace {
constexpr int64_t kImageCaptureTimeoutMs = 3000;
}  // namespace

// --- construction ----------------------------------------------------------

ZVCFilter::ZVCFilter(const std::string& vertexShader, const std::string& fragmentShader) {
  initializeProgram(vertexShader, fragmentShader);
}

ZVCFilter::ZVCFilter(const std::string& fragmentShader) : ZVCFilter(kZVCVertexShaderString, fragmentShader) {}

ZVCFilter::ZVCFilter() : ZVCFilter(kZVCVertexShaderString, kZVCPassthroughFragmentShaderString) {}

// Leaves filterProgram_ empty. A virtual call made while the base constructor runs reaches only
// ZVCFilter's own initializeAttributes, so a subclass with more attributes calls initializeProgram
// from its own constructor.
ZVCFilter::ZVCFilter(DeferProgram) {}

std::shared_ptr<ZVCFilter> ZVCFilter::filterWithFragmentShaderFromFile(const std::string& name) {
  return std::make_shared<ZVCFilter>(ZVCProgram::loadResource(name, "fsh"));
}

ZVCFilter::~ZVCFilter() = default;

void ZVCFilter::initializeProgram(const std::string& vertexShader, const std::string& fragmentShader) {
  // The call waits for the queue, which is what lets the lambda capture the shader strings by
  // reference.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    filterProgram_ = ZVCContext::sharedImageProcessingContext()->programForVertexShaderString(vertexShader,
                                                                                            fragmentShader);
    // A program that is already initialized skips both steps and only has its indices looked up.
    // For a new one the attributes come before the link, since GL applies attribute bindings at
    // link time.
    if (!filterProgram_->initialized()) {
      initializeAttributes();
      if (!filterProgram_->link()) {
        filterProgram_->validate();
        logLinkFailure(*filterProgram_);
        // An empty pointer is the mark of a failed link: hasProgramForDrawing tests it, and the
        // setters by name then pass location -1, which postUniform drops.
        filterProgram_.reset();
      }
    }
    if (!filterProgram_) return;  // indices read as 0
    filterPositionAttribute_ = static_cast<GLint>(filterProgram_->attributeIndex("position"));
    filterTextureCoordinateAttribute_ = static_cast<GLint>(filterProgram_->attributeIndex("inputTextureCoordinate"));
    filterInputTextureUniform_ = filterProgram_->uniformIndex("inputImageTexture");
    ZVCContext::setActiveShaderProgram(filterProgram_);
    glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));
  });
}

void ZVCFilter::logLinkFailure(const ZVCProgram& program) {
  ZVC_FILTER_LOG(kLevelError, "Program link log: %s", program.programLog().c_str());
  ZVC_FILTER_LOG(kLevelError, "Fragment shader compile log: %s", program.fragmentShaderLog().c_str());
  ZVC_FILTER_LOG(kLevelError, "Vertex shader compile log: %s", program.vertexShaderLog().c_str());
}

void ZVCFilter::initializeAttributes() {
  filterProgram_->addAttribute("position");
  filterProgram_->addAttribute("inputTextureCoordinate");
}

// --- target side -------------------------------------------------------------

void ZVCFilter::setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t /*index*/) {
  firstInputFramebuffer_ = framebuffer;
  // Holds the input until the draw. renderToTextureWithVertices gives this lock back on both its
  // paths, so an override of the draw has to do the same.
  if (firstInputFramebuffer_) firstInputFramebuffer_->lock();
}

void ZVCFilter::setInputSize(ZVCSize size, int64_t index) {
  if (preventRendering_) return;
  if (!overrideInputSize_) {
    // rotatedSize reads inputRotation_, so a quarter turn set beforehand makes a 1920x1080 input
    // count as 1080x1920 here.
    inputTextureSize_ = rotatedSize(size, index);
  } else if (!forcedMaximumSize_.isZero()) {
    // The largest rectangle of the new size's aspect ratio inside the box.
    if (size.width > 0 && size.height > 0) {
      // The smaller ratio makes both sides fit. A 1920x1080 input in a 640x640 box gives
      // min(0.333, 0.593), so 640x360. A smaller input is scaled up: 640x480 in a 1280x1280 box
      // becomes 1280x960.
      const double scale = std::min(forcedMaximumSize_.width / size.width, forcedMaximumSize_.height / size.height);
      inputTextureSize_ = {size.width * scale, size.height * scale};
    } else {
      inputTextureSize_ = ZVCSize{};
    }
  }
  // Subclasses are told the size of the framebuffer to be drawn, not the raw input size. This also
  // runs when a forced size left inputTextureSize_ unchanged.
  setupFilterForSize(sizeOfFBO());
}

void ZVCFilter::setInputRotation(uint64_t mode, int64_t /*index*/) { inputRotation_ = mode; }

void ZVCFilter::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t /*index*/) {
  // The draw comes first so that targets are notified with the new picture already in the output.
  // The notification is sent even when the draw returned early.
  renderToTextureWithVertices(kZVCFullFrameVertices, textureCoordinatesForRotation(inputRotation_));
  informTargetsAboutNewFrameAtTime(time);
}

void ZVCFilter::endProcessing() {
  // The flag lets the end pass through this filter once, so repeated calls stop here. The loop
  // walks a copy of the list, so a target that removes itself meanwhile does not disturb the
  // iteration.
  if (isEndProcessing_) return;
  isEndProcessing_ = true;
  for (const ZVCInputRef& target : std::vector<ZVCInputRef>(targets_)) target->endProcessing();
}

// --- sizes -------------------------------------------------------------------

ZVCSize ZVCFilter::sizeOfFBO() {
  const ZVCSize maximum = maximumOutputSize();
  // A zero maximum, which the base class answers, means no cap.
  if (maximum.isZero() || inputTextureSize_.width < maximum.width) return inputTextureSize_;
  return maximum;
}

ZVCSize ZVCFilter::rotatedSize(ZVCSize size, int64_t /*index*/) const {
  if (ZVCRotationSwapsWidthAndHeight(inputRotation_)) return {size.height, size.width};
  return size;
}

// Maps a point in 0..1 coordinates. Mode 1 takes (0.25, 0) to (1, 0.25), and mode 2 takes that
// back to (0.25, 0); the other modes each undo themselves.
ZVCPoint ZVCFilter::rotatedPoint(ZVCPoint p, uint64_t mode) {
  switch (mode) {
    case 1: return {1 - p.y, p.x};
    case 2: return {p.y, 1 - p.x};
    case 3: return {p.x, 1 - p.y};
    case 4: return {1 - p.x, p.y};
    case 5: return {p.y, p.x};
    case 6: return {1 - p.y, 1 - p.x};
    case 7: return {1 - p.x, 1 - p.y};
    default: return p;  // 0 and unknown modes leave the point
  }
}

void ZVCFilter::forceProcessingAtSize(ZVCSize size) {
  if (size.isZero()) {
    // inputTextureSize_ keeps the forced value until the next setInputSize replaces it.
    overrideInputSize_ = false;
    return;
  }
  overrideInputSize_ = true;
  inputTextureSize_ = size;
  // A zero box together with the override flag is what makes setInputSize leave the exact size
  // alone.
  forcedMaximumSize_ = ZVCSize{};
}

void ZVCFilter::forceProcessingAtSizeRespectingAspectRatio(ZVCSize size) {
  if (size.isZero()) {
    overrideInputSize_ = false;
    inputTextureSize_ = ZVCSize{};
    forcedMaximumSize_ = ZVCSize{};
    return;
  }
  overrideInputSize_ = true;
  // Only the box is stored here; the size itself is worked out by the next setInputSize, once the
  // input's aspect ratio is known.
  forcedMaximumSize_ = size;
}

const float* ZVCFilter::textureCoordinatesForRotation(uint64_t mode) { return ZVCTextureCoordinatesForRotation(mode); }

// --- drawing -----------------------------------------------------------------

bool ZVCFilter::hasProgramForDrawing() {
  if (filterProgram_) return true;
  // Drawing would use whatever program GL has current: leave the output as
  // it is instead.
  if (!missingProgramWarned_) {
    missingProgramWarned_ = true;
    ZVC_FILTER_LOG(kLevelError, "filter has no linked program; frame not drawn");
  }
  return false;
}

void ZVCFilter::keepOrFetchOutputFramebuffer(ZVCSize size) {
  // While the size is unchanged, each draw overwrites the picture of the previous one in the same
  // framebuffer.
  if (outputFramebuffer_ && outputFramebuffer_->size() == size) return;
  outputFramebuffer_ = ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize(size, outputTextureOptions_, false);
  outputFramebuffer_->disableReferenceCounting();
}

void ZVCFilter::beginDrawing(bool* capturing) {
  // GL uniform calls act on the current program and glClear on the bound framebuffer, so both must
  // be in place before the replay and the clear below.
  ZVCContext::setActiveShaderProgram(filterProgram_);
  keepOrFetchOutputFramebuffer(sizeOfFBO());
  outputFramebuffer_->activateFramebuffer();
  *capturing = usingNextFrameForImageCapture_.load();
  // The flag is read once into `capturing`, so this lock and the signal after the draw agree even
  // if another thread changes the flag in between.
  if (*capturing) outputFramebuffer_->lock();
  setUniformsForProgramAtIndex(0);
  glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
  glClear(GL_COLOR_BUFFER_BIT);
}

void ZVCFilter::bindInputTexture(const ZVCFramebufferRef& framebuffer, GLenum unit, GLint uniform,
                                 bool preferModifyTexture) {
  glActiveTexture(GL_TEXTURE0 + unit);
  GLuint texture = 0;
  if (framebuffer) {
    framebuffer->prepareForSampling();
    texture = preferModifyTexture && framebuffer->modifyTexture() != 0 ? framebuffer->modifyTexture()
                                                                       : framebuffer->texture();
  }
  glBindTexture(GL_TEXTURE_2D, texture);
  // A sampler uniform takes the plain unit number, not the enum: unit 2 is GL_TEXTURE2 above and
  // the value 2 here.
  glUniform1i(uniform, static_cast<GLint>(unit));
}

void ZVCFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (preventRendering_ || !hasProgramForDrawing()) {
    // No draw will consume the input, so the lock from setInputFramebuffer is released here. With
    // preventRendering_ set, the program test is not reached and nothing is logged.
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  bool capturing = false;
  beginDrawing(&capturing);
  bindInputTexture(firstInputFramebuffer_, 2, filterInputTextureUniform_);
  setAdditionalUniforms();

  const GLuint position = static_cast<GLuint>(filterPositionAttribute_);
  const GLuint coordinate = static_cast<GLuint>(filterTextureCoordinateAttribute_);
  // Enabled vertex arrays belong to the context rather than the program, so they are set again for
  // every draw.
  glEnableVertexAttribArray(position);
  glEnableVertexAttribArray(coordinate);
  // Stride 0 means tightly packed pairs: each array must hold four of them, eight floats, and stay
  // valid until glDrawArrays has read it.
  glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(coordinate, 2, GL_FLOAT, GL_FALSE, 0, textureCoordinates);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

  if (firstInputFramebuffer_) {
    firstInputFramebuffer_->unlock();
    // Clearing the replacement texture after the draw makes it one-shot; the next frame samples
    // the framebuffer's own texture unless it is set again.
    if (firstInputFramebuffer_->modifyTexture() != 0) firstInputFramebuffer_->setModifyTexture(0);
  }
  // Signalled only after the draw calls were issued, so a waiting thread does not pick up the
  // previous picture.
  if (capturing) signalImageCapture();
}

void ZVCFilter::informTargetsAboutNewFrameAtTime(const ZVCFrameTime& time) { deliverFrame(time, outputFrameSize()); }

void ZVCFilter::setBackgroundColor(float red, float green, float blue, float alpha) {
  backgroundColorRed_ = red;
  backgroundColorGreen_ = green;
  backgroundColorBlue_ = blue;
  backgroundColorAlpha_ = alpha;
}

// --- image capture -----------------------------------------------------------

void ZVCFilter::useNextFrameForImageCapture() {
  usingNextFrameForImageCapture_ = true;
  std::lock_guard<std::mutex> lock(captureMutex_);
  // Takes the semaphore down without waiting. Count by count: 1 at rest, 0 here, 1 after the
  // captured draw, 0 once the reader's wait succeeds, and 1 again when the reader signals. A
  // repeated request finds 0 and leaves it.
  if (captureCount_ > 0) --captureCount_;
}

void ZVCFilter::signalImageCapture() {
  {
    std::lock_guard<std::mutex> lock(captureMutex_);
    ++captureCount_;
  }
  // The mutex is released first, so a woken thread can take it at once.
  captureCv_.notify_all();
}

bool ZVCFilter::waitImageCapture(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(captureMutex_);
  // The predicate covers spurious wakeups and a signal that came before the wait began. A timeout
  // leaves the count untouched.
  if (!captureCv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return captureCount_ > 0; })) {
    return false;
  }
  --captureCount_;
  return true;
}

ZVCImageRef ZVCFilter::newCGImageFromCurrentlyProcessedOutput() {
  // Without a preceding useNextFrameForImageCapture the resting count of 1 lets this through at
  // once, and the current output is read.
  if (!waitImageCapture(kImageCaptureTimeoutMs)) return nullptr;
  ZVCFramebufferRef framebuffer = framebufferForOutput();
  usingNextFrameForImageCapture_ = false;
  // Puts back the unit the wait took, returning the semaphore to its resting count.
  signalImageCapture();
  return framebuffer ? framebuffer->newCGImageFromFramebufferContents() : nullptr;
}

// --- uniforms ----------------------------------------------------------------

namespace {

// Runs `work` on the GL queue; posted (in line on the queue) when the filter
// is owned by a shared pointer, else waited for.
void RunUniformTask(ZVCFilter* filter, std::function<void(ZVCFilter*)> work) {
  std::weak_ptr<ZVCFilter> weak = filter->weak_from_this();
  // The weak pointer is empty during construction and for filters not held by a shared_ptr.
  // Waiting keeps the raw pointer valid for the task; in the posted case below, the task is
  // dropped if the filter is gone by then.
  if (weak.expired()) {
    runZVCSynchronouslyOnVideoProcessingQueue([&] { work(filter); });
    return;
  }
  runZVCAsynchronouslyOnVideoProcessingQueue([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(self.get());
  });
}

}  // namespace

// Each explicit setter posts a task that makes the program current and
// records (and runs) the GL call under the uniform's location.
void ZVCFilter::postUniform(GLint location, const std::shared_ptr<ZVCProgram>& program, std::function<void()> call) {
  if (!program || location < 0) return;  // no program: never touch another one's uniforms
  // The task owns a reference to the program, so the program lives at least until the task has
  // run.
  RunUniformTask(this, [location, program, call = std::move(call)](ZVCFilter* self) {
    ZVCContext::setActiveShaderProgram(program);
    self->setAndExecuteUniformStateCallbackAtIndex(location, program, call);
  });
}

void ZVCFilter::setInteger(GLint value, GLint location, const std::shared_ptr<ZVCProgram>& program) {
  postUniform(location, program, [=] { glUniform1i(location, value); });
}

void ZVCFilter::setFloat(GLfloat value, GLint location, const std::shared_ptr<ZVCProgram>& program) {
  postUniform(location, program, [=] { glUniform1f(location, value); });
}

void ZVCFilter::setPoint(ZVCPoint value, GLint location, const std::shared_ptr<ZVCProgram>& program) {
  const std::array<GLfloat, 2> v = {static_cast<GLfloat>(value.x), static_cast<GLfloat>(value.y)};
  // The lambda captures the array by value, so v.data() points into the callback's own copy, which
  // stays valid for every later replay.
  postUniform(location, program, [=] { glUniform2fv(location, 1, v.data()); });
}

void ZVCFilter::setSize(ZVCSize value, GLint location, const std::shared_ptr<ZVCProgram>& program) {
  const std::array<GLfloat, 2> v = {static_cast<GLfloat>(value.width), static_cast<GLfloat>(value.height)};
  postUniform(location, program, [=] { glUniform2fv(location, 1, v.data()); });
}

void ZVCFilter::setVec3(ZVSVector3 value, GLint location, const std::shared_ptr<ZVCProgram>& program) {
  // GL reads three floats starting at `one`, so the struct's fields must stay adjacent and in this
  // order.
  postUniform(location, program, [=] { glUniform3fv(location, 1, &value.one); });
}

void ZVCFilter::setVec4(ZVSVector4 value, GLint location, const std::shared_ptr<ZVCProgram>& program) {
  postUniform(location, program, [=] { glUniform4fv(location, 1, &value.one); });
}

void ZVCFilter::setMatrix3f(ZVSMatrix3x3 value, GLint location, const std::shared_ptr<ZVCProgram>& program) {
  // With GL_FALSE, GL reads the nine floats column by column, so each ZVSVector3 is a column of
  // the matrix, not a row.
  postUniform(location, program, [=] { glUniformMatrix3fv(location, 1, GL_FALSE, &value.one.one); });
}

void ZVCFilter::setMatrix4f(ZVSMatrix4x4 value, GLint location, const std::shared_ptr<ZVCProgram>& program) {
  postUniform(location, program, [=] { glUniformMatrix4fv(location, 1, GL_FALSE, &value.one.one); });
}

void ZVCFilter::setFloatArray(const GLfloat* values, GLint length, GLint location,
                              const std::shared_ptr<ZVCProgram>& program) {
  // A null or empty array leaves the value recorded earlier in force.
  if (values == nullptr || length <= 0) return;
  // Copied now: the caller's array may be gone when the task runs.
  std::vector<GLfloat> copy(values, values + length);
  postUniform(location, program, [=] { glUniform1fv(location, length, copy.data()); });
}

void ZVCFilter::setInteger(GLint value, const std::string& name) {
  // Without a program the location is -1, which postUniform ignores; the other setters by name
  // work the same way.
  setInteger(value, filterProgram_ ? filterProgram_->uniformIndex(name) : -1, filterProgram_);
}
void ZVCFilter::setFloat(GLfloat value, const std::string& name) {
  setFloat(value, filterProgram_ ? filterProgram_->uniformIndex(name) : -1, filterProgram_);
}
void ZVCFilter::setSize(ZVCSize value, const std::string& name) {
  setSize(value, filterProgram_ ? filterProgram_->uniformIndex(name) : -1, filterProgram_);
}
void ZVCFilter::setPoint(ZVCPoint value, const std::string& name) {
  setPoint(value, filterProgram_ ? filterProgram_->uniformIndex(name) : -1, filterProgram_);
}
void ZVCFilter::setFloatVec3(ZVSVector3 value, const std::string& name) {
  setVec3(value, filterProgram_ ? filterProgram_->uniformIndex(name) : -1, filterProgram_);
}
void ZVCFilter::setFloatVec4(ZVSVector4 value, const std::string& name) {
  setVec4(value, filterProgram_ ? filterProgram_->uniformIndex(name) : -1, filterProgram_);
}
void ZVCFilter::setFloatArray(const GLfloat* values, GLint length, const std::string& name) {
  setFloatArray(values, length, filterProgram_ ? filterProgram_->uniformIndex(name) : -1, filterProgram_);
}

void ZVCFilter::setAndExecuteUniformStateCallbackAtIndex(GLint location, const std::shared_ptr<ZVCProgram>& /*program*/,
                                                         std::function<void()> callback) {
  if (!callback) return;
  // A later call for the same location replaces the entry: setting location 3 to 0.2 and then 0.8
  // leaves one callback, and draws replay 0.8.
  uniformStateRestorationBlocks_[location] = callback;
  callback();
}

void ZVCFilter::setUniformsForProgramAtIndex(uint64_t /*programIndex*/) {
  // Runs in ascending order of location and does not select a program, so the caller must have
  // made the filter's program current, as beginDrawing does.
  for (const auto& entry : uniformStateRestorationBlocks_) entry.second();
}

}  // namespace zvmorvik
