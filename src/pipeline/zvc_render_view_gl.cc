// The view's GL side, all on the shared render queue: context and
// framebuffer set-up, texture uploads of the three picture kinds, the YUV
// shader, the draw and the read-back into the view's layer.
#include <GLES3/gl3.h>

#include <cstring>

#include "base/log/zvc_log.h"
#include "pipeline/zvc_open_gl_context.h"
#include "pipeline/zvc_render_view.h"
#include "platform/dispatch_queue.h"

namespace zvmorvik {

using kivo::platform::CVPixelBufferLockBaseAddress;
using kivo::platform::CVPixelBufferUnlockBaseAddress;
using kivo::platform::DispatchQueue;
using kivo::platform::EAGLContext;
using kivo::platform::FourCC;
using kivo::platform::ScopedEAGLContextRestore;

// Turns a picture into pixels in the view's layer. innerRenderFrame sorts sample buffers into
// bi-planar ones, wrapped through the texture cache, and planar ones, packed and uploaded;
// innerRenderTexture borrows the caller's texture. These paths end in convertYUVToRGBOutput, which
// draws one quad and lets presentRenderbuffer read it back. setupSharedOpenGL has to come first,
// and isBufferSetup_ holds draws back until buildFramebuffer has finished. The textures of the
// last picture stay referenced by name, so a resize can rebuild the framebuffer and draw again
// without a new picture.
#define RV_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

ZVCOpenGLContext& GL() { return ZVCOpenGLContext::sharedInstance(); }

// The first and third formats are handled as video range, the other two as full range. The 420
// pair has two planes with interleaved chroma, the y420/f420 pair has three.
constexpr uint32_t k420v = FourCC('4', '2', '0', 'v');
constexpr uint32_t k420f = FourCC('4', '2', '0', 'f');
constexpr uint32_t ky420 = FourCC('y', '4', '2', '0');
constexpr uint32_t kf420 = FourCC('f', '4', '2', '0');

// Positions pass through unchanged because calculateVertices already delivers clip-space
// coordinates.
constexpr const char* kVertexShader = R"(
attribute vec4 Position;
attribute vec2 TexCoordIn;
varying vec2 TexCoordOut;
void main(void) {
  gl_Position = Position;
  TexCoordOut = TexCoordIn;
}
)";

// YuvType selects how the samplers are read: 0 takes Y, Cb and Cr from three textures, 1 takes Cb
// from r and Cr from a of the second texture, and any other value copies the first texture's
// colour. The offset is added before the matrix is applied. Alpha is forced to 1, so a source's
// transparency is lost.
constexpr const char* kFragmentShader = R"(
varying highp vec2 TexCoordOut;
uniform sampler2D TextureY;
uniform sampler2D TextureU;
uniform sampler2D TextureV;
uniform highp mat3 YuvConversionMatrix;
uniform highp vec3 offset;
uniform int YuvType;
void main(void) {
  highp vec3 rgb;
  if (YuvType == 0) {
    highp vec3 yuv = vec3(texture2D(TextureY, TexCoordOut).r, texture2D(TextureU, TexCoordOut).r,
                          texture2D(TextureV, TexCoordOut).r) + offset;
    rgb = YuvConversionMatrix * yuv;
  } else if (YuvType == 1) {
    highp vec4 uv = texture2D(TextureU, TexCoordOut);
    highp vec3 yuv = vec3(texture2D(TextureY, TexCoordOut).r, uv.r, uv.a) + offset;
    rgb = YuvConversionMatrix * yuv;
  } else {
    rgb = texture2D(TextureY, TexCoordOut).rgb;
  }
  gl_FragColor = vec4(rgb, 1.0);
}
)";

// Releases the pixel buffer's lock on every exit.
class ScopedPixelBufferLock {
 public:
  explicit ScopedPixelBufferLock(const kivo::platform::CVPixelBufferRef& buffer)
      : buffer_(buffer),
        locked_(CVPixelBufferLockBaseAddress(buffer, kivo::platform::kCVPixelBufferLock_ReadOnly) ==
                kivo::platform::kCVReturnSuccess) {}
  // A failed lock must not be balanced by an unlock, and the flags have to match those used for
  // locking.
  ~ScopedPixelBufferLock() {
    if (locked_) CVPixelBufferUnlockBaseAddress(buffer_, kivo::platform::kCVPixelBufferLock_ReadOnly);
  }
  bool locked() const { return locked_; }

 private:
  // A reference, not a share of ownership: the caller's buffer variable must outlive this object.
  const kivo::platform::CVPixelBufferRef& buffer_;
  const bool locked_;
};

// Packs the planes of a locked buffer row after row into `out`.
bool PackPlanes(const kivo::platform::CVPixelBufferRef& buffer, std::vector<uint8_t>& out) {
  const uint32_t type = buffer->pixelFormat();
  const int w = buffer->width();
  const int h = buffer->height();
  const bool planar = type == ky420 || type == kf420;
  const bool biPlanar = type == k420v || type == k420f;
  // A format other than the four above yields a zero-filled block of 4:2:0 size, 460800 bytes for
  // 640x480, and counts as success. The return value therefore does not tell the two cases apart.
  if (!planar && !biPlanar) {
    out.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
    return true;
  }
  const size_t planes = planar ? 3 : 2;
  size_t total = 0;
  size_t rowBytes[3];
  for (size_t p = 0; p < planes; ++p) {
    // Planar chroma rows are the chroma plane's own width (half the width,
    // rounded up), so odd sizes keep their last column.
    rowBytes[p] = (planar && p > 0) ? static_cast<size_t>(buffer->plane(p).width) : static_cast<size_t>(w);
    // The copy length is capped at the stride so that a row copy never runs into the next row.
    rowBytes[p] = std::min(rowBytes[p], buffer->plane(p).bytesPerRow);
    // A 5x3 planar picture with 3x2 chroma planes adds up to 15 + 6 + 6 = 27 bytes.
    total += rowBytes[p] * buffer->plane(p).height;
  }
  out.assign(total, 0);
  size_t at = 0;
  for (size_t p = 0; p < planes; ++p) {
    const uint8_t* src = buffer->planeAddress(p);
    for (int r = 0; r < buffer->plane(p).height; ++r) {
      // The source moves on by its stride and the target by the packed length, which drops the
      // padding at the end of the rows.
      std::memcpy(out.data() + at, src + r * buffer->plane(p).bytesPerRow, rowBytes[p]);
      at += rowBytes[p];
    }
  }
  return true;
}

// Uploads packed rows (no padding) into the texture bound on the active unit.
void UploadPacked(GLenum format, int width, int height, const uint8_t* data) {
  // Packed rows need not be multiples of four bytes. With the default alignment of 4, GL would
  // step 8 bytes per row for a luma width of 5 and shear the picture. The default is put back
  // afterwards for other users of the shared context.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, format, GL_UNSIGNED_BYTE, data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

}  // namespace

std::optional<std::vector<uint8_t>> ZVCRenderView::copyDataFromPixelBuffer(const CVPixelBufferRef& pixelBuffer) {
  if (!pixelBuffer) return std::nullopt;
  ScopedPixelBufferLock lock(pixelBuffer);
  if (!lock.locked()) return std::nullopt;
  std::vector<uint8_t> data;
  if (!PackPlanes(pixelBuffer, data)) return std::nullopt;
  return data;
}

// Takes a reference on the shared context the first time and remembers it in the flag, so repeated
// calls do not count this view twice.
std::shared_ptr<EAGLContext> ZVCRenderView::sharedContext() {
  if (!sharedContextUsed_) {
    GL().increaseReference();
    sharedContextUsed_ = true;
  }
  return GL().openGLContext();
}

// Skips the switch when the context is already current on this thread. Returns false without a
// context, and callers must then issue no GL calls.
bool ZVCRenderView::makeCurrent() {
  if (!curContext_) return false;
  return EAGLContext::currentContext() == curContext_ || EAGLContext::setCurrentContext(curContext_);
}

void ZVCRenderView::setupSharedOpenGL() {
  if (isInitOpenglParam_) return;
  // Set before the steps that can fail, so a later call returns at once even when no context was
  // available.
  isInitOpenglParam_ = true;
  curContext_ = sharedContext();
  if (!curContext_ || !EAGLContext::setCurrentContext(curContext_)) {
    RV_LOG(kLevelError, "ZVCRenderView no shared GL context");
    return;
  }
  resetStatsInternal();
  // Off the main thread this just queues the framebuffer build, so textures and program are made
  // first. isBufferSetup_ keeps draws away until the framebuffer exists.
  setupBufferOnComplete(nullptr);
  setupTexture();
  compileShaders();
  // A GL context can be current on one thread at a time, so it is released here for whoever needs
  // it next.
  EAGLContext::setCurrentContext(nullptr);
}

// Marks the framebuffer as missing, then builds it on the main thread, directly or by posting. The
// block runs after a successful build; if the view has gone by then, it is dropped.
void ZVCRenderView::setupBufferOnComplete(std::function<void()> block) {
  isBufferSetup_ = false;
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  auto build = [weak, block = std::move(block)] {
    if (auto view = weak.lock()) view->buildFramebuffer(block);
  };
  if (kivo::platform::IsMainThread()) {
    build();
  } else {
    // Must not wait: the build itself waits for the render queue, so a render queue waiting for
    // the main queue would deadlock.
    DispatchQueue::Main().Async(std::move(build));
  }
}

void ZVCRenderView::buildFramebuffer(const std::function<void()>& block) {
  // Puts the calling thread's current context back on exit, since the build changes it when it
  // runs inline.
  ScopedEAGLContextRestore restore;
  GL().runSyncOnRenderQueue([&] {
    // Without a context nothing is built, isBufferSetup_ stays false and the block is not called.
    if (!makeCurrent()) return;
    if (frameBuffer_ != 0) glDeleteFramebuffers(1, &frameBuffer_);
    if (renderBuffer_ != 0) glDeleteRenderbuffers(1, &renderBuffer_);
    glGenFramebuffers(1, &frameBuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer_);
    glGenRenderbuffers(1, &renderBuffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, renderBuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderBuffer_);
    // The layer's drawable: the view's size in pixels.
    const double scale = contentScaleFactor();
    // Cut to whole pixels: 37.5 points at scale 3 give 112.
    renderBufferWidth_ = static_cast<int>(frameRect_.size.width * scale);
    renderBufferHeight_ = static_cast<int>(frameRect_.size.height * scale);
    // An empty view gets no storage, yet the build still counts as done; presentRenderbuffer
    // leaves early on the same zero size.
    if (renderBufferWidth_ > 0 && renderBufferHeight_ > 0) {
      glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, renderBufferWidth_, renderBufferHeight_);
    }
    // Has to be true before the block runs, because the block of a resize draws, and a draw
    // returns at once while this is false.
    isBufferSetup_ = true;
    ++framebufferBuilds_;
    if (block) block();
    EAGLContext::setCurrentContext(nullptr);
  });
}

// Replaces the view's own three textures and points the yuv names at them again, since after a
// bi-planar or RGBA picture those names belong to someone else. Linear filtering is needed because
// GL's default minifying filter expects mipmaps, and clamping because ES 2 samples sizes that are
// not powers of two only that way.
void ZVCRenderView::setupTexture() {
  for (uint32_t& name : ownedTextures_) {
    if (name != 0) glDeleteTextures(1, &name);
  }
  glGenTextures(3, ownedTextures_.data());
  for (uint32_t name : ownedTextures_) {
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  yuvYTexture_ = ownedTextures_[0];
  yuvUTexture_ = ownedTextures_[1];
  yuvVTexture_ = ownedTextures_[2];
  ++textureSetups_;
}

// Returns 0 after logging when the shader cannot be created or compiled, and leaves no shader
// object behind.
uint32_t ZVCRenderView::compileShader(const char* source, uint32_t type) {
  GLuint shader = glCreateShader(type);
  if (shader == 0) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char message[256] = {0};
    glGetShaderInfoLog(shader, sizeof(message), nullptr, message);
    RV_LOG(kLevelError, "%s", message);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

bool ZVCRenderView::compileShaders() {
  // The handle is stored only after a successful link, so a failed attempt can be repeated and a
  // finished program is not built twice.
  if (programHandle_ != 0) return true;
  const GLuint vertex = compileShader(kVertexShader, GL_VERTEX_SHADER);
  const GLuint fragment = compileShader(kFragmentShader, GL_FRAGMENT_SHADER);
  GLuint program = glCreateProgram();
  if (vertex != 0) glAttachShader(program, vertex);
  if (fragment != 0) glAttachShader(program, fragment);
  glLinkProgram(program);
  // The linked program keeps its own code, so the shader objects can go whether or not the link
  // succeeded. A stage that failed to compile is 0 here and makes the link fail below.
  for (GLuint shader : {vertex, fragment}) {
    if (shader == 0) continue;
    glDetachShader(program, shader);
    glDeleteShader(shader);
  }
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    char message[256] = {0};
    glGetProgramInfoLog(program, sizeof(message), nullptr, message);
    RV_LOG(kLevelError, "%s", message);
    glDeleteProgram(program);
    return false;
  }
  programHandle_ = program;
  glUseProgram(program);
  positionSlot_ = glGetAttribLocation(program, "Position");
  texCoordSlot_ = glGetAttribLocation(program, "TexCoordIn");
  glEnableVertexAttribArray(positionSlot_);
  glEnableVertexAttribArray(texCoordSlot_);
  textureUniformY_ = glGetUniformLocation(program, "TextureY");
  textureUniformU_ = glGetUniformLocation(program, "TextureU");
  textureUniformV_ = glGetUniformLocation(program, "TextureV");
  yuvTypeUniform_ = glGetUniformLocation(program, "YuvType");
  yuvConversionMatrixUniform_ = glGetUniformLocation(program, "YuvConversionMatrix");
  yuvOffsetMatrixUniform_ = glGetUniformLocation(program, "offset");
  return true;
}

void ZVCRenderView::updateBufSize(int width, int height) {
  if (bufSize_.width == width && bufSize_.height == height) return;
  // Stored before the event is sent, because sendNotifyEvent reads the new size from bufSize_.
  bufSize_ = CGSize{static_cast<double>(width), static_cast<double>(height)};
  sendNotifyEvent(kEventResolutionChanged);
}

void ZVCRenderView::innerRenderFrame(const CMSampleBufferRef& sampleBuffer) {
  const CVPixelBufferRef pixelBuffer = kivo::platform::CMSampleBufferGetImageBuffer(sampleBuffer);
  if (!pixelBuffer) {
    RV_LOG(kLevelError, "ZVCRenderView invalid SampleBuffer");
    return;
  }
  const int w = pixelBuffer->width();
  const int h = pixelBuffer->height();
  updateBufSize(w, h);

  const uint32_t type = pixelBuffer->pixelFormat();
  int64_t format;
  const bool videoRange = type == k420v || type == ky420;
  if (type == k420v || type == k420f) {
    format = 1;
  } else if (type == ky420 || type == kf420) {
    format = 2;
  } else {
    RV_LOG(kLevelError, "ZVCRenderView unsupported PixelFormatType");
    return;
  }
  // Video range maps 16 to black and 235 to white: (235 - 16) / 255 * 1.1644 is about 1.0. Full
  // range uses Y as it is and only centres the chroma.
  preferredConversion_ = videoRange ? bt601_videorage_ffmpeg_matrix : kZVRenderColorConversion601FullRangeDefault;
  preferredOffsetVec3_ = videoRange ? bt601_videorange_ffmpeg_offset : kZVRenderColorOffset601FullRangeDefault;
  if (type != mRawDataFrameType_) {
    mRawDataFrameType_ = type;
    RV_LOG(kLevelInfo, videoRange ? "render pixelFormat type %d matrix_test videoRange"
                                  : "render pixelFormat type %d matrix_test fullRange",
           static_cast<int>(type));
  }
  // On the way into planar pictures the yuv names may still refer to cache textures or to a
  // caller's texture. Uploading would overwrite those, so the view goes back to its own. Between
  // planar pictures the textures are kept.
  if (format == 2 && format_ != 2) setupTexture();
  format_ = format;

  if (pixelBuffer->planeCount() == 0) {
    RV_LOG(kLevelError, "ZVCRenderView invalid SampleBuffer");
    return;
  }
  // Held until the function returns, which covers the packing or the cache textures and the draw.
  ScopedPixelBufferLock lock(pixelBuffer);

  if (format == 2) {
    if (!lock.locked() || !PackPlanes(pixelBuffer, packedPlanes_)) {
      RV_LOG(kLevelError, "Error at copyDataFromPixelBuffer");
      return;
    }
    // The reads below cover the planes rounded up; a block too short for
    // them (a damaged buffer) is refused instead of read past its end.
    const size_t lumaSize = static_cast<size_t>(w) * h;
    // Chroma sides are rounded up: a 7x5 picture needs 35 bytes of Y and 4 * 3 = 12 for each
    // chroma plane, 59 in all.
    const size_t chromaSize = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    if (packedPlanes_.size() < lumaSize + 2 * chromaSize) {
      RV_LOG(kLevelError, "ZVCRenderView planar block too short: %zu < %zu", packedPlanes_.size(),
             lumaSize + 2 * chromaSize);
      return;
    }
    const uint8_t* y = packedPlanes_.data();
    // The pointers lead into packedPlanes_, which the next planar picture refills; that is fine
    // because the upload copies the data before it returns.
    innerRenderFramePlanes(y, y + lumaSize, y + lumaSize + chromaSize, 2, w, h);
    return;
  }

  if (!coreVideoTextureCache_) {
    const int32_t status = kivo::platform::CVOpenGLESTextureCacheCreate(
        static_cast<EGLContext>(curContext_->nativeHandle()), &coreVideoTextureCache_);
    if (status != kivo::platform::kCVReturnSuccess) {
      RV_LOG(kLevelError, "Error at CVOpenGLESTextureCacheCreate %d", status);
      return;
    }
  }
  // The previous picture's textures go now; these stay until the next one.
  lumaTexture_.reset();
  chromaTexture_.reset();
  // Chroma at the plane's own size (half the picture, rounded up), which the
  // cache requires.
  const int cw = pixelBuffer->plane(1).width;
  const int ch = pixelBuffer->plane(1).height;
  glActiveTexture(GL_TEXTURE0);
  int32_t status = kivo::platform::CVOpenGLESTextureCacheCreateTextureFromImage(
      coreVideoTextureCache_, pixelBuffer, GL_TEXTURE_2D, GL_LUMINANCE, w, h, GL_LUMINANCE, GL_UNSIGNED_BYTE, 0,
      &lumaTexture_);
  if (status != kivo::platform::kCVReturnSuccess) {
    RV_LOG(kLevelError, "Error at CVOpenGLESTextureCacheCreateTextureFromImage %d", status);
  }
  glActiveTexture(GL_TEXTURE1);
  // Luminance-alpha puts the first byte of each chroma pair into r and the second into a, which is
  // where the shader's type 1 looks for them.
  status = kivo::platform::CVOpenGLESTextureCacheCreateTextureFromImage(
      coreVideoTextureCache_, pixelBuffer, GL_TEXTURE_2D, GL_LUMINANCE_ALPHA, cw, ch, GL_LUMINANCE_ALPHA,
      GL_UNSIGNED_BYTE, 1, &chromaTexture_);
  if (status != kivo::platform::kCVReturnSuccess) {
    RV_LOG(kLevelError, "Error at CVOpenGLESTextureCacheCreateTextureFromImage %d", status);
  }
  // These names are borrowed from the cache textures; lumaTexture_ and chromaTexture_ have to stay
  // set for as long as a redraw may bind them.
  yuvYTexture_ = kivo::platform::CVOpenGLESTextureGetName(lumaTexture_);
  yuvUTexture_ = kivo::platform::CVOpenGLESTextureGetName(chromaTexture_);
  // Both are bound on unit 1, which is still active, just to set their wrapping. The draw binds
  // them to their proper units again.
  for (const auto& texture : {lumaTexture_, chromaTexture_}) {
    if (!texture) continue;
    glBindTexture(GL_TEXTURE_2D, kivo::platform::CVOpenGLESTextureGetName(texture));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  convertYUVToRGBOutput(true);
}

// Uploads into the textures the yuv names point at, so these must be the view's own;
// innerRenderFrame sees to that through setupTexture. For format 1, u holds interleaved pairs and
// v is not read. Coming from innerRenderFrame, the size is already stored, so no second size event
// is sent.
void ZVCRenderView::innerRenderFramePlanes(const uint8_t* y, const uint8_t* u, const uint8_t* v, int64_t format,
                                           int width, int height) {
  updateBufSize(width, height);
  format_ = format;
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, yuvYTexture_);
  UploadPacked(GL_LUMINANCE, width, height, y);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, yuvUTexture_);
  if (format == 1) {
    UploadPacked(GL_LUMINANCE_ALPHA, width / 2, height / 2, u);
  } else {
    UploadPacked(GL_LUMINANCE, cw, ch, u);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, yuvVTexture_);
    UploadPacked(GL_LUMINANCE, cw, ch, v);
  }
  convertYUVToRGBOutput(true);
}

void ZVCRenderView::innerRenderTexture(uint32_t texture, int width, int height) {
  format_ = 3;
  updateBufSize(width, height);
  // The caller keeps ownership: the name does not enter ownedTextures_, so setupTexture does not
  // delete it. A resize redraws from the same name, so the texture has to stay alive until another
  // picture replaces it.
  yuvYTexture_ = texture;
  convertYUVToRGBOutput(true);
}

void ZVCRenderView::convertYUVToRGBOutput(bool count) {
  // A picture that arrives during a resize rebuild is uploaded but not drawn or counted here; the
  // redraw queued by the rebuild then shows the newest textures.
  if (!isBufferSetup_) return;
  if (frameRect_ != frame_) {
    // Taken over before the rebuild, because buildFramebuffer sizes the storage from frameRect_
    // and the redraw would otherwise find the same difference and rebuild again.
    frameRect_ = frame_;
    if (frameBuffer_ != 0) glDeleteFramebuffers(1, &frameBuffer_);
    if (renderBuffer_ != 0) glDeleteRenderbuffers(1, &renderBuffer_);
    // Cleared because buildFramebuffer deletes non-zero names, and GL may have given the freed
    // names to another view on the shared context by then.
    frameBuffer_ = renderBuffer_ = 0;
    std::weak_ptr<ZVCRenderView> weak = weakSelf();
    // The count flag travels with the redraw, so the picture is counted once: this pass returns
    // before statisticFrame.
    setupBufferOnComplete([weak, count] {
      auto view = weak.lock();
      if (view && GL().isAvailable()) view->convertYUVToRGBOutput(count);
    });
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer_);
  glBindRenderbuffer(GL_RENDERBUFFER, renderBuffer_);
  const double scale = ZVMainScreenScale();
  glViewport(0, 0, static_cast<GLsizei>(frameRect_.size.width * scale),
             static_cast<GLsizei>(frameRect_.size.height * scale));
  // Black also provides the bars in fit mode, where the quad does not cover the whole viewport.
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Nothing uploaded yet: the view shows black.
  const bool drawPicture = programHandle_ != 0 && format_ != 0;
  if (drawPicture) {
    glUseProgram(programHandle_);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, yuvYTexture_);
    glUniform1i(textureUniformY_, 0);
    // Translates format_ into the shader's YuvType: 3 becomes 2, 2 becomes 0 and 1 stays 1.
    // Textures that the chosen branch of the shader does not use are left unbound.
    switch (format_) {
      case 3:
        glUniform1i(yuvTypeUniform_, 2);
        break;
      case 2:
        glUniform1i(yuvTypeUniform_, 0);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, yuvUTexture_);
        glUniform1i(textureUniformU_, 1);
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, yuvVTexture_);
        glUniform1i(textureUniformV_, 2);
        break;
      case 1:
        glUniform1i(yuvTypeUniform_, 1);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, yuvUTexture_);
        glUniform1i(textureUniformU_, 1);
        break;
      default:
        RV_LOG(kLevelError, "ZVCRenderView unsupported format: %d", static_cast<int>(format_));
        break;
    }
    // Computed at each draw, so a changed mode, rotation or picture size takes effect without a
    // step of its own.
    calculateVertices();
    glUniformMatrix3fv(yuvConversionMatrixUniform_, 1, GL_FALSE, preferredConversion_);
    glUniform3fv(yuvOffsetMatrixUniform_, 1, preferredOffsetVec3_);
    const std::array<float, 8> texCoords = textureCoordinatesForRotation(rotation_, mirror_);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glVertexAttribPointer(positionSlot_, 2, GL_FLOAT, GL_FALSE, 0, imageVertices_.data());
    glEnableVertexAttribArray(positionSlot_);
    glVertexAttribPointer(texCoordSlot_, 2, GL_FLOAT, GL_FALSE, 0, texCoords.data());
    glEnableVertexAttribArray(texCoordSlot_);
  }
  // While GL is unavailable nothing is drawn or read back, and the layer keeps its last image.
  if (GL().isAvailable()) {
    if (drawPicture) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    presentRenderbuffer();
  }
  // The context is shared, so the bindings are cleared to keep later GL calls from hitting this
  // view's framebuffer.
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (count) statisticFrame();
}

// Reads from the framebuffer that is bound at the moment, so it has to run before
// convertYUVToRGBOutput unbinds it.
void ZVCRenderView::presentRenderbuffer() {
  const int w = renderBufferWidth_;
  const int h = renderBufferHeight_;
  if (w <= 0 || h <= 0) return;
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  readBack_.resize(rowBytes * h);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, readBack_.data());
  // A new image for each draw, unlike the reused readBack_, because the layer takes it over and a
  // snapshot may still be reading the previous one.
  auto image = std::make_shared<ZVCImage>();
  image->width = w;
  image->height = h;
  image->rgba.resize(readBack_.size());
  // GL's rows run bottom-up; the layer keeps the top row first.
  for (int r = 0; r < h; ++r) {
    // With h = 3, target row 0 comes from source row 2, row 1 from row 1 and row 2 from row 0.
    std::memcpy(image->rgba.data() + r * rowBytes, readBack_.data() + (h - 1 - r) * rowBytes, rowBytes);
  }
  setLayerContents(std::move(image));
}

}  // namespace zvmorvik
