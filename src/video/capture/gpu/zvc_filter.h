// ZVCFilter: the single-input GPU filter every filter of the graph derives
// from. It draws the full-frame quad with its input texture (turned by the
// input rotation) into its own output framebuffer and passes the result on.
// The output framebuffer is kept from frame to frame while the size stays
// the same (lock counting off on it); `preventRendering` turns drawing off;
// an input's one-shot `modifyTexture` is drawn instead of its texture once.
// Uniform setters record one restoring callback per location, replayed
// before every draw because programs are shared between filters.
//
// Threading: drawing, sizes, framebuffers and uniforms run on the GL queue.
// Construction and the uniform setters may be called from any thread (they
// wait for, or post to, the GL queue). useNextFrameForImageCapture and
// newCGImageFromCurrentlyProcessedOutput are for a thread other than the GL
// queue; the latter waits at most 3 s for the next draw.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "video/capture/gpu/zvc_output.h"
#include "video/capture/gpu/zvc_program.h"

namespace zvmorvik {

extern const char* const kZVCVertexShaderString;
extern const char* const kZVCPassthroughFragmentShaderString;

struct ZVSVector3 {
  float one, two, three;
};
struct ZVSVector4 {
  float one, two, three, four;
};
struct ZVSMatrix3x3 {
  ZVSVector3 one, two, three;
};
struct ZVSMatrix4x4 {
  ZVSVector4 one, two, three, four;
};

class ZVCFilter : public ZVCOutput, public ZVCInput, public std::enable_shared_from_this<ZVCFilter> {
 public:
  // Either text may be a "zvc_" shader key.
  ZVCFilter(const std::string& vertexShader, const std::string& fragmentShader);
  explicit ZVCFilter(const std::string& fragmentShader);
  // A copying filter (pass-through fragment shader).
  ZVCFilter();
  // Fragment source from "<resource folder>/<name>.fsh".
  static std::shared_ptr<ZVCFilter> filterWithFragmentShaderFromFile(const std::string& name);
  ~ZVCFilter() override;

  virtual void initializeAttributes();
  virtual void setupFilterForSize(ZVCSize /*size*/) {}

  // --- target side ---
  void setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) override;
  void setInputSize(ZVCSize size, int64_t index) override;
  void setInputRotation(uint64_t mode, int64_t index) override;
  int64_t nextAvailableTextureIndex() override { return 0; }
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;
  ZVCSize maximumOutputSize() override { return {}; }
  void endProcessing() override;
  bool wantsMonochromeInput() override { return false; }
  bool shouldIgnoreUpdatesToThisTarget() override { return shouldIgnoreUpdates(); }
  bool enabled() override { return isEnabled(); }
  void setCurrentlyReceivingMonochromeInput(bool on) override { currentlyReceivingMonochromeInput_ = on; }
  bool currentlyReceivingMonochromeInput() const { return currentlyReceivingMonochromeInput_; }

  // --- sizes ---
  virtual ZVCSize sizeOfFBO();
  virtual ZVCSize outputFrameSize() { return inputTextureSize_; }
  virtual ZVCSize rotatedSize(ZVCSize size, int64_t index) const;
  static ZVCPoint rotatedPoint(ZVCPoint point, uint64_t mode);
  void forceProcessingAtSize(ZVCSize size) override;
  void forceProcessingAtSizeRespectingAspectRatio(ZVCSize size) override;
  static const float* textureCoordinatesForRotation(uint64_t mode);
  ZVCSize inputTextureSize() const { return inputTextureSize_; }

  virtual void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates);
  virtual void informTargetsAboutNewFrameAtTime(const ZVCFrameTime& time);
  void setBackgroundColor(float red, float green, float blue, float alpha);
  bool preventRendering() const { return preventRendering_; }
  void setPreventRendering(bool on) { preventRendering_ = on; }

  // --- image capture ---
  void useNextFrameForImageCapture() override;
  ZVCImageRef newCGImageFromCurrentlyProcessedOutput() override;

  // --- uniforms ---
  void setInteger(GLint value, GLint location, const std::shared_ptr<ZVCProgram>& program);
  void setFloat(GLfloat value, GLint location, const std::shared_ptr<ZVCProgram>& program);
  void setPoint(ZVCPoint value, GLint location, const std::shared_ptr<ZVCProgram>& program);
  void setSize(ZVCSize value, GLint location, const std::shared_ptr<ZVCProgram>& program);
  void setVec3(ZVSVector3 value, GLint location, const std::shared_ptr<ZVCProgram>& program);
  void setVec4(ZVSVector4 value, GLint location, const std::shared_ptr<ZVCProgram>& program);
  void setMatrix3f(ZVSMatrix3x3 value, GLint location, const std::shared_ptr<ZVCProgram>& program);
  void setMatrix4f(ZVSMatrix4x4 value, GLint location, const std::shared_ptr<ZVCProgram>& program);
  void setFloatArray(const GLfloat* values, GLint length, GLint location, const std::shared_ptr<ZVCProgram>& program);
  void setInteger(GLint value, const std::string& uniformName);
  void setFloat(GLfloat value, const std::string& uniformName);
  void setSize(ZVCSize value, const std::string& uniformName);
  void setPoint(ZVCPoint value, const std::string& uniformName);
  void setFloatVec3(ZVSVector3 value, const std::string& uniformName);
  void setFloatVec4(ZVSVector4 value, const std::string& uniformName);
  void setFloatArray(const GLfloat* values, GLint length, const std::string& uniformName);
  virtual void setAndExecuteUniformStateCallbackAtIndex(GLint location, const std::shared_ptr<ZVCProgram>& program,
                                                        std::function<void()> callback);
  virtual void setUniformsForProgramAtIndex(uint64_t programIndex);
  size_t uniformCallbackCount() const { return uniformStateRestorationBlocks_.size(); }

  const std::shared_ptr<ZVCProgram>& filterProgram() const { return filterProgram_; }
  const ZVCFramebufferRef& firstInputFramebuffer() const { return firstInputFramebuffer_; }
  uint64_t inputRotation() const { return inputRotation_; }

 protected:
  // For subclasses whose initializeAttributes adds more: construct with
  // this, then call initializeProgram from the subclass constructor.
  struct DeferProgram {};
  explicit ZVCFilter(DeferProgram);
  void initializeProgram(const std::string& vertexShader, const std::string& fragmentShader);
  // Logs a failed link of `program` with its three logs (level 4).
  static void logLinkFailure(const ZVCProgram& program);

  // The drawing steps subclasses compose (GL queue). With no program the
  // frame cannot be drawn: logged once, false. Else makes the program
  // current, keeps the output framebuffer while it has `size` (else fetches
  // one with lock counting off), activates it, locks it when the next frame
  // is wanted for image capture, replays the uniforms of program 0 and
  // clears to the background colour; `capturing` tells whether to signal.
  bool hasProgramForDrawing();
  void keepOrFetchOutputFramebuffer(ZVCSize size);
  void beginDrawing(bool* capturing);
  // Binds `framebuffer`'s one-shot texture (else its texture; 0 when none)
  // on GL_TEXTURE0 + unit and points `uniform` at it.
  static void bindInputTexture(const ZVCFramebufferRef& framebuffer, GLenum unit, GLint uniform,
                               bool preferModifyTexture = true);
  void signalImageCapture();
  // Called by the single-input draw after the input is bound, before the
  // quad is drawn; the program is current.
  virtual void setAdditionalUniforms() {}

  ZVCFramebufferRef firstInputFramebuffer_;
  std::shared_ptr<ZVCProgram> filterProgram_;
  GLint filterPositionAttribute_ = 0;
  GLint filterTextureCoordinateAttribute_ = 0;
  GLint filterInputTextureUniform_ = 0;
  GLfloat backgroundColorRed_ = 0;
  GLfloat backgroundColorGreen_ = 0;
  GLfloat backgroundColorBlue_ = 0;
  GLfloat backgroundColorAlpha_ = 0;
  bool isEndProcessing_ = false;
  uint64_t inputRotation_ = kZVCNoRotation;
  bool currentlyReceivingMonochromeInput_ = false;
  std::map<GLint, std::function<void()>> uniformStateRestorationBlocks_;
  bool preventRendering_ = false;
  bool missingProgramWarned_ = false;

 private:
  void postUniform(GLint location, const std::shared_ptr<ZVCProgram>& program, std::function<void()> call);
  bool waitImageCapture(int64_t timeout_ms);

  // The image-capture semaphore: count 1 after construction.
  std::mutex captureMutex_;
  std::condition_variable captureCv_;
  int captureCount_ = 1;
};

using ZVCFilterRef = std::shared_ptr<ZVCFilter>;

}  // namespace zvmorvik
