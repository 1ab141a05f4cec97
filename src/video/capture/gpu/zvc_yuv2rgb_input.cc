/*
 * Turns YUV and BGRA pictures into RGB framebuffers and passes them to the attached targets.
 * processBytes takes tightly packed NV12 or I420 memory and processSampleBuffer takes platform
 * pixel buffers; both claim the frame semaphore without waiting, then do their GL work
 * synchronously on the video-processing queue. There they set the picture size and colour range,
 * upload the planes and call convertYUVToRGBOutput. The size must come first, because the byte
 * upload and the output framebuffer both depend on it. The input's own plane textures are created
 * once and refilled per frame; the fast path draws from cache textures instead.
 */
#include "video/capture/gpu/zvc_yuv2rgb_input.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "base/log/zvc_log.h"
#include "platform/gl/texture_cache.h"
#include "video/capture/gpu/zvc_filter.h"

// Has to be a macro so that the file, line and function logged are those of the call.
#define ZVC_INPUT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace cv = kivo::platform;

// The matrices are stored by column, as glUniformMatrix3fv expects without transposing: the first
// three numbers are what luma adds to red, green and blue, the next three are for U, the last
// three for V. The video-range ones scale luma by 1.164 to stretch 219 steps over the full range:
// (235 - 16) / 255 x 1.164 is about 1.0.
const float kZVColorConversion601Default[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.392f, 2.017f, 1.596f, -0.813f, 0.0f};
const float kZVColorConversion601FullRangeDefault[9] = {1.0f, 1.0f, 1.0f, 0.0f, -0.343f, 1.765f, 1.4f, -0.711f, 0.0f};
const float kZVColorConversion709Default[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.213f, 2.112f, 1.793f, -0.533f, 0.0f};
const float* const kZVColorConversion601 = kZVColorConversion601Default;
const float* const kZVColorConversion601FullRange = kZVColorConversion601FullRangeDefault;
const float* const kZVColorConversion709 = kZVColorConversion709Default;

// Turns the shader source into one string literal. Being variadic, it accepts the commas in the
// source; line breaks become spaces, so a preprocessor directive such as #version cannot stand
// inside.
#define ZVC_SHADER(...) #__VA_ARGS__

const char* const kZVCYUVConversionFragmentShaderString = ZVC_SHADER(
    precision highp float;
    varying highp vec2 textureCoordinate;
    uniform sampler2D yTexture;
    uniform sampler2D uTexture;
    uniform sampler2D vTexture;
    uniform mat3 colorConversionMatrix;
    uniform float lumaOffset;
    uniform int dataType;
    void main() {
      vec3 yuv;
      vec3 rgb;
      if (dataType == 1) {
        yuv.x = texture2D(yTexture, textureCoordinate).r - lumaOffset;
        // A luminance-alpha texel returns its first byte in r, g and b and its second in a, so .ra
        // picks U and V out of one interleaved sample. Subtracting 0.5 centres both around zero,
        // as the matrix expects.
        yuv.yz = texture2D(uTexture, textureCoordinate).ra - vec2(0.5, 0.5);
        rgb = colorConversionMatrix * yuv;
      } else if (dataType == 2) {
        yuv.x = texture2D(yTexture, textureCoordinate).r - lumaOffset;
        yuv.y = texture2D(uTexture, textureCoordinate).r - 0.5;
        yuv.z = texture2D(vTexture, textureCoordinate).r - 0.5;
        rgb = colorConversionMatrix * yuv;
      } else {
        // Any other data type is taken as packed colour already in RGB order in yTexture, so
        // neither the matrix nor the luma offset applies.
        rgb = texture2D(yTexture, textureCoordinate).rgb;
      }
      gl_FragColor = vec4(rgb, 1.0);
    });

namespace {

constexpr GLenum kUnpackRowLength = 0x0CF2;  // GL_UNPACK_ROW_LENGTH(_EXT)
// Video-range luma starts at 16; full-range luma at 0.
constexpr float kVideoRangeLumaOffset = 16.0f / 255.0f;
// Seconds from 1970-01-01 to 2001-01-01, the wall clock's reference date.
constexpr double kReferenceDateOffset = 978307200.0;

// Every format other than the two luminance ones counts as four bytes, so a three-byte or 16-bit
// format would need its own case here.
int BytesPerPixel(GLenum format) {
  switch (format) {
    case GL_LUMINANCE: return 1;
    case GL_LUMINANCE_ALPHA: return 2;
    default: return 4;
  }
}

// Works on the texture bound to the active unit. GL's default minifying filter wants mipmaps,
// which these textures do not have, and OpenGL ES 2 samples sizes that are not powers of two only
// with edge clamping; without these settings such a texture would read as black.
void SetLinearClamp() {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Copies `rows` rows of `length` bytes between pitches.
void CopyRows(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, size_t length, int rows) {
  for (int r = 0; r < rows; ++r) {
    std::memcpy(dst + static_cast<size_t>(r) * dstPitch, src + static_cast<size_t>(r) * srcPitch, length);
  }
}

}  // namespace

ZVCYUV2RGBInput::ZVCYUV2RGBInput() { initInput(); }

// The textures can only be deleted with their context current, so the work goes to the context's
// queue and is waited for. The teardown test is repeated there because the context may be torn
// down between the first test and the moment the block runs. Names that are still 0 are ignored by
// glDeleteTextures.
ZVCYUV2RGBInput::~ZVCYUV2RGBInput() {
  std::shared_ptr<ZVCContext> context = context_;
  if (!context || context->isTornDown()) return;
  const GLuint names[3] = {yTexture_, uTexture_, vTexture_};
  runZVCSynchronouslyOnContextQueue(context, [&] {
    if (context->isTornDown()) return;
    context->useAsCurrentContext();
    glDeleteTextures(3, names);
  });
}

void ZVCYUV2RGBInput::initInput() {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    context_ = ZVCContext::sharedImageProcessingContext();
    yuvConversionProgram_ =
        context_->programForVertexShaderString(kZVCVertexShaderString, kZVCYUVConversionFragmentShaderString);
    // A program that arrives already initialised is used as it is. Otherwise the attributes are
    // added before the link, since attribute locations bound to a program take effect only when it
    // is linked.
    if (!yuvConversionProgram_->initialized()) {
      yuvConversionProgram_->addAttribute("position");
      yuvConversionProgram_->addAttribute("inputTextureCoordinate");
      if (!yuvConversionProgram_->link()) {
        ZVC_INPUT_LOG(kLevelError, "Program link log: %s", yuvConversionProgram_->programLog().c_str());
        ZVC_INPUT_LOG(kLevelError, "Fragment shader compile log: %s",
                      yuvConversionProgram_->fragmentShaderLog().c_str());
        ZVC_INPUT_LOG(kLevelError, "Vertex shader compile log: %s", yuvConversionProgram_->vertexShaderLog().c_str());
        // A null program marks the failure: both process methods test for it on the queue and then
        // report that nothing was drawn.
        yuvConversionProgram_.reset();
      }
    }
    if (yuvConversionProgram_) {
      yuvConversionPositionAttribute_ = static_cast<GLint>(yuvConversionProgram_->attributeIndex("position"));
      yuvConversionTextureCoordinateAttribute_ =
          static_cast<GLint>(yuvConversionProgram_->attributeIndex("inputTextureCoordinate"));
      yTextureUniform_ = yuvConversionProgram_->uniformIndex("yTexture");
      uTextureUniform_ = yuvConversionProgram_->uniformIndex("uTexture");
      vTextureUniform_ = yuvConversionProgram_->uniformIndex("vTexture");
      yuvConversionMatrixUniform_ = yuvConversionProgram_->uniformIndex("colorConversionMatrix");
      dataTypeUniform_ = yuvConversionProgram_->uniformIndex("dataType");
      lumaOffsetUniform_ = yuvConversionProgram_->uniformIndex("lumaOffset");
      ZVCContext::setActiveShaderProgram(yuvConversionProgram_);
      glEnableVertexAttribArray(static_cast<GLuint>(yuvConversionPositionAttribute_));
      glEnableVertexAttribArray(static_cast<GLuint>(yuvConversionTextureCoordinateAttribute_));
    }
    preferredConversion_ = kZVColorConversion601FullRange;
    // Creates the plane textures with their sampling settings but without storage; the uploads
    // give them size and format. The units used here do not matter later, since each draw binds
    // its textures again.
    glActiveTexture(GL_TEXTURE4);
    glGenTextures(1, &yTexture_);
    glBindTexture(GL_TEXTURE_2D, yTexture_);
    SetLinearClamp();
    glActiveTexture(GL_TEXTURE5);
    glGenTextures(1, &uTexture_);
    glBindTexture(GL_TEXTURE_2D, uTexture_);
    SetLinearClamp();
    glGenTextures(1, &vTexture_);
    glBindTexture(GL_TEXTURE_2D, vTexture_);
    SetLinearClamp();
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    // Uploading rows with a pitch wider than the picture needs GL_UNPACK_ROW_LENGTH, which is core
    // in OpenGL ES 3 and an extension in ES 2. The comparison covers the 11 characters of "OpenGL
    // ES 3", so that 3.0 and 3.2 both match; uploadPlane copies the rows when neither condition
    // holds.
    unpackRowLength_ = ZVCContext::deviceSupportsOpenGLESExtension("GL_EXT_unpack_subimage") ||
                       (version != nullptr && std::strncmp(version, "OpenGL ES 3", 11) == 0);
  });
}

void ZVCYUV2RGBInput::useColourRange(bool fullRange) {
  // The matrix and the luma offset belong together: a full-range picture
  // is taken as it is, a video-range one is lifted from 16..235 to 0..255.
  preferredConversion_ = fullRange ? kZVColorConversion601FullRange : kZVColorConversion601;
  lumaOffset_ = fullRange ? 0.0f : kVideoRangeLumaOffset;
}

// A clock that has been set replaces the wall clock. Without one, the result is in seconds since
// the 2001 reference date; processBytes uses only the difference between two readings.
double ZVCYUV2RGBInput::now() const {
  if (clock_) return clock_();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count() - kReferenceDateOffset;
}

// Gives back the current framebuffer while its size equals uploadedImageSize_, and fetches another
// after a size change or after processBytes has given up the last one. Callers must therefore have
// stored the size of the new picture already.
ZVCFramebufferRef ZVCYUV2RGBInput::outputFramebuffer() {
  if (outputFramebuffer_ && outputFramebuffer_->size() == uploadedImageSize_) return outputFramebuffer_;
  outputFramebuffer_ =
      ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize(uploadedImageSize_, outputTextureOptions_, false);
  outputFramebuffer_->disableReferenceCounting();
  return outputFramebuffer_;
}

// Clears the capture flag even when there is no framebuffer, in which case the result is null.
ZVCImageRef ZVCYUV2RGBInput::newCGImageFromCurrentlyProcessedOutput() {
  ZVCFramebufferRef framebuffer = framebufferForOutput();
  usingNextFrameForImageCapture_ = false;
  return framebuffer ? framebuffer->newCGImageFromFramebufferContents() : nullptr;
}

// --- drawing -----------------------------------------------------------------

void ZVCYUV2RGBInput::convertYUVToRGBOutput(GLuint y, GLuint u, GLuint v, int64_t dataType, float coordinateWidth) {
  ZVCContext::setActiveShaderProgram(yuvConversionProgram_);
  outputFramebuffer()->activateFramebuffer();
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);

  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D, y);
  glUniform1i(yTextureUniform_, 4);
  if (dataType == 1 || dataType == 2) {
    glActiveTexture(GL_TEXTURE5);
    glBindTexture(GL_TEXTURE_2D, u);
    glUniform1i(uTextureUniform_, 5);
  }
  if (dataType == 2) {
    glActiveTexture(GL_TEXTURE6);
    glBindTexture(GL_TEXTURE_2D, v);
    glUniform1i(vTextureUniform_, 6);
  }
  glUniform1i(dataTypeUniform_, static_cast<GLint>(dataType));
  glUniformMatrix3fv(yuvConversionMatrixUniform_, 1, GL_FALSE, preferredConversion_);
  glUniform1f(lumaOffsetUniform_, lumaOffset_);

  static const GLfloat kVertices[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
  const GLfloat r = coordinateWidth;
  // The right edge stops at coordinateWidth so that padding columns are not shown. A picture 100
  // wide padded to 104 is drawn with r = 100 / 104, about 0.96; unpadded pictures use 1.0.
  const GLfloat coordinates[8] = {0, 0, r, 0, 0, 1, r, 1};
  const GLuint position = static_cast<GLuint>(yuvConversionPositionAttribute_);
  const GLuint coordinate = static_cast<GLuint>(yuvConversionTextureCoordinateAttribute_);
  glEnableVertexAttribArray(position);
  glEnableVertexAttribArray(coordinate);
  // Both pointers refer to client memory, which needs no buffer bound to GL_ARRAY_BUFFER. GL reads
  // the arrays at glDrawArrays, so the local coordinates must live until that call.
  glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, kVertices);
  glVertexAttribPointer(coordinate, 2, GL_FLOAT, GL_FALSE, 0, coordinates);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Fills the texture through the active unit, which the caller selects. bytesPerRow must be at
// least width times the pixel size; a wider pitch is handled by GL when it can skip the padding,
// otherwise by packing the rows into planeScratch_ first.
void ZVCYUV2RGBInput::uploadPlane(GLuint texture, GLenum format, int width, int height, const uint8_t* data,
                                  size_t bytesPerRow) {
  const size_t bpp = static_cast<size_t>(BytesPerPixel(format));
  const size_t tight = static_cast<size_t>(width) * bpp;
  bool rowLengthSet = false;
  if (bytesPerRow != tight) {
    // The row length is given in pixels, so the pitch must be a whole number of them: 128 bytes
    // per row of a two-byte format become 64. An uneven pitch takes the copying branch.
    if (unpackRowLength_ && bytesPerRow % bpp == 0) {
      glPixelStorei(kUnpackRowLength, static_cast<GLint>(bytesPerRow / bpp));
      rowLengthSet = true;
    } else {
      planeScratch_.resize(tight * static_cast<size_t>(height));
      CopyRows(planeScratch_.data(), tight, data, bytesPerRow, tight, height);
      data = planeScratch_.data();
    }
  }
  glBindTexture(GL_TEXTURE_2D, texture);
  // With the default alignment of 4, GL would expect a row of 50 bytes to be followed by two bytes
  // of padding and would read the later rows shifted. Alignment and row length are global GL
  // state, so both go back to their defaults after the upload.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format, GL_UNSIGNED_BYTE, data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (rowLengthSet) glPixelStorei(kUnpackRowLength, 0);
}

// --- byte path -----------------------------------------------------------------

const uint8_t* ZVCYUV2RGBInput::strideFrame(const uint8_t* bytes, int width, int height) {
  if (width % 8 == 0) {
    stridedTexCoord_ = 1.0f;
    return bytes;
  }
  // Rounds up to the next multiple of 8: a width of 100 gives 107 / 8 = 13, times 8 = 104. At
  // height 50 the buffer then takes 104 x 50 x 3 / 2 = 7800 bytes.
  const int stride = (width + 7) / 8 * 8;
  const size_t s = static_cast<size_t>(stride);
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  const int32_t length = static_cast<int32_t>(s * h * 3 / 2);
  if (length != bufLen_ || strideBuf_.empty()) {
    strideBuf_.assign(static_cast<size_t>(length), 0);
    bufLen_ = length;
  }
  uint8_t* dst = strideBuf_.data();
  CopyRows(dst, s, bytes, w, w, height);
  if (dataType_ == 2) {
    // I420 keeps U after the luma and V after U, a quarter of the luma size further on. For 100 x
    // 50, U is read from byte 5000 and V from 6250; in the copy with stride 104 they start at 5200
    // and 6500, where uploadBytes looks for them.
    CopyRows(dst + s * h, s / 2, bytes + w * h, w / 2, w / 2, height / 2);
    if (height > 1) CopyRows(dst + s * h * 5 / 4, s / 2, bytes + w * h * 5 / 4, w / 2, w / 2, height / 2);
  } else {
    // NV12 has a single chroma plane of half the height whose rows are as many bytes wide as the
    // luma rows, because each pair of U and V serves two columns.
    CopyRows(dst + s * h, s, bytes + w * h, w, w, height / 2);
  }
  strideWidth_ = stride;
  stridedTexCoord_ = static_cast<float>(width) / static_cast<float>(stride);
  return dst;
}

void ZVCYUV2RGBInput::uploadBytes(const uint8_t* bytes) {
  ZVCContext::useImageProcessingContext();
  ZVCContext::setActiveShaderProgram(yuvConversionProgram_);
  const int height = static_cast<int>(uploadedImageSize_.height);
  int w = static_cast<int>(uploadedImageSize_.width);
  const uint8_t* data = strideFrame(bytes, w, height);
  // From here on w is the width in memory, a multiple of 8 in either case. The plane offsets
  // follow from it, and each plane's pitch equals its row size, so uploadPlane needs neither a row
  // length nor a copy.
  if (data != bytes) w = strideWidth_;
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(height);
  glActiveTexture(GL_TEXTURE4);
  uploadPlane(yTexture_, GL_LUMINANCE, w, height, data, static_cast<size_t>(w));
  glActiveTexture(GL_TEXTURE5);
  if (dataType_ == 1) {
    uploadPlane(uTexture_, GL_LUMINANCE_ALPHA, w / 2, height / 2, data + luma, static_cast<size_t>(w / 2) * 2);
  } else {
    uploadPlane(uTexture_, GL_LUMINANCE, w / 2, height / 2, data + luma, static_cast<size_t>(w / 2));
    glActiveTexture(GL_TEXTURE6);
    uploadPlane(vTexture_, GL_LUMINANCE, w / 2, height / 2, data + luma * 5 / 4, static_cast<size_t>(w / 2));
  }
}

bool ZVCYUV2RGBInput::processBytes(const uint8_t* bytes, ZVCSize inputSize) {
  // The comparison is negated so that a NaN size is refused as well. Both sides must be at least
  // 2, because the chroma planes have half the size and would otherwise be empty.
  if (bytes == nullptr || !(inputSize.width >= 2 && inputSize.height >= 2) ||
      inputSize.width > cv::kCVMaxDimension || inputSize.height > cv::kCVMaxDimension) {
    ZVC_INPUT_LOG(kLevelWarn, "byte frame of size %.0f x %.0f dropped", inputSize.width, inputSize.height);
    return false;
  }
  if (dataType_ != 1 && dataType_ != 2) {
    // Bytes carry only NV12 or I420; nothing is drawn, so nothing (not even
    // the previous picture) is passed on.
    ZVC_INPUT_LOG(kLevelWarn, "byte frame of data type %lld dropped", static_cast<long long>(dataType_));
    return false;
  }
  // A frame that finds no free permit is dropped instead of waiting, so that the caller is not
  // held up and frames do not pile up.
  if (!frameRenderingSemaphore_.try_acquire()) return false;
  bool drawn = false;
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    // Leaves only the block, not the method, so the semaphore is still released below and false is
    // returned.
    if (!yuvConversionProgram_) return;
    uploadedImageSize_ = {std::floor(inputSize.width), std::floor(inputSize.height)};
    // Bytes carry no range mark; every picture this system makes is full
    // range, NV12 and I420 alike.
    useColourRange(true);
    uploadBytes(bytes);
    // Read after the upload, because strideFrame sets it for the present width.
    const float r = stridedTexCoord_;
    convertYUVToRGBOutput(yTexture_, uTexture_, vTexture_, dataType_, r);
    drawn = true;

    ZVCFramebufferRef framebuffer = outputFramebuffer_;
    // Works on copies, so that a target may change the target list while it is being called. Every
    // target gets its framebuffer and size before the first one is told to draw.
    const std::vector<ZVCInputRef> targets = targets_;
    const std::vector<int64_t> indices = targetTextureIndices_;
    for (size_t i = 0; i < targets.size(); ++i) {
      targets[i]->setInputFramebuffer(framebuffer, indices[i]);
      targets[i]->setInputSize(uploadedImageSize_, indices[i]);
    }
    framebuffer->unlock();
    // The next frame draws into a new framebuffer: this one may still be
    // held downstream.
    outputFramebuffer_.reset();
    for (size_t i = 0; i < targets.size(); ++i) {
      const double current = now();
      // The first valid time is 0; after that the time grows by the measured interval in units of
      // 1/600 second. An interval of 0.04 s adds 24 units.
      if (kivo::platform::CMTimeIsValid(time_)) {
        const double elapsed = current - actualTimeOfLastUpdate_;
        time_ = kivo::platform::CMTimeAdd(time_, kivo::platform::CMTimeMake(std::llround(elapsed * 600.0), 600));
      } else {
        time_ = kivo::platform::CMTimeMake(0, 600);
      }
      actualTimeOfLastUpdate_ = current;
      targets[i]->newFrameReadyAtTime(time_, indices[i]);
    }
  });
  frameRenderingSemaphore_.release();
  return drawn;
}

// --- pixel-buffer path -----------------------------------------------------------

bool ZVCYUV2RGBInput::uploadPixelBufferFast(const cv::CVPixelBufferRef& buffer, int width, int height,
                                            std::vector<cv::CVOpenGLESTextureRef>* textures) {
  const cv::CVOpenGLESTextureCacheRef cache = context_->coreVideoTextureCache();
  if (cv::CVPixelBufferGetPlaneCount(buffer) == 0) {
    cv::CVOpenGLESTextureRef texture;
    // The memory is described as BGRA but stored as RGBA, so the shader reads .rgb in the right
    // order and no bytes are swapped by hand.
    const cv::CVReturn err = cv::CVOpenGLESTextureCacheCreateTextureFromImage(
        cache, buffer, GL_TEXTURE_2D, GL_RGBA, width, height, cv::kGLBGRA, GL_UNSIGNED_BYTE, 0, &texture);
    if (err != cv::kCVReturnSuccess || !texture) {
      ZVC_INPUT_LOG(kLevelError, "Camera CVOpenGLESTextureCacheCreateTextureFromImage failed (error: %d)", err);
      return false;
    }
    glBindTexture(GL_TEXTURE_2D, cv::CVOpenGLESTextureGetName(texture));
    SetLinearClamp();
    textures->push_back(texture);
    return true;
  }
  const struct {
    GLenum unit;
    GLenum format;
    int width;
    int height;
  } planes[2] = {{GL_TEXTURE4, GL_LUMINANCE, width, height}, {GL_TEXTURE5, GL_LUMINANCE_ALPHA, width / 2, height / 2}};
  for (size_t plane = 0; plane < 2; ++plane) {
    glActiveTexture(planes[plane].unit);
    cv::CVOpenGLESTextureRef texture;
    const cv::CVReturn err = cv::CVOpenGLESTextureCacheCreateTextureFromImage(
        cache, buffer, GL_TEXTURE_2D, static_cast<GLint>(planes[plane].format), planes[plane].width,
        planes[plane].height, planes[plane].format, GL_UNSIGNED_BYTE, plane, &texture);
    if (err != cv::kCVReturnSuccess || !texture) {
      ZVC_INPUT_LOG(kLevelError, "Error at CVOpenGLESTextureCacheCreateTextureFromImage %d", err);
      // The null entry keeps the list in step with the plane numbers: the chroma texture stays at
      // index 1 even when the luma texture could not be made.
      textures->push_back(nullptr);
      continue;
    }
    glBindTexture(GL_TEXTURE_2D, cv::CVOpenGLESTextureGetName(texture));
    SetLinearClamp();
    textures->push_back(texture);
  }
  return true;
}

// Uploads from the buffer's memory into the input's own textures, so the buffer must be locked
// around the call. The units 0 to 2 serve only for the upload; convertYUVToRGBOutput binds the
// same textures to 4 to 6.
void ZVCYUV2RGBInput::uploadPixelBufferPlain(const cv::CVPixelBufferRef& buffer, int width, int height) {
  const size_t planeCount = cv::CVPixelBufferGetPlaneCount(buffer);
  if (planeCount == 0) {
    // BGRA: stored as RGBA so that the shader reads .rgb unchanged.
    const size_t bytesPerRow = cv::CVPixelBufferGetBytesPerRow(buffer);
    const uint8_t* src = cv::CVPixelBufferGetBaseAddress(buffer);
    const size_t tight = static_cast<size_t>(width) * 4;
    planeScratch_.resize(tight * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      const uint8_t* s = src + static_cast<size_t>(y) * bytesPerRow;
      uint8_t* d = planeScratch_.data() + static_cast<size_t>(y) * tight;
      for (int x = 0; x < width; ++x, s += 4, d += 4) {
        // Swaps blue and red: the bytes 10, 20, 30, 255 become 30, 20, 10, 255. The rows are
        // packed at the same time, so the upload needs no row length.
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = s[3];
      }
    }
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, yTexture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, planeScratch_.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    return;
  }
  for (size_t plane = 0; plane < 3; ++plane) {
    // Planes the buffer does not have are recorded with width 0. The others keep their real pitch,
    // which may be wider than the picture and is passed to uploadPlane.
    lineWidths_[plane] =
        plane < planeCount ? static_cast<int32_t>(cv::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane)) : 0;
  }
  glActiveTexture(GL_TEXTURE0);
  uploadPlane(yTexture_, GL_LUMINANCE, width, height, cv::CVPixelBufferGetBaseAddressOfPlane(buffer, 0),
              static_cast<size_t>(lineWidths_[0]));
  glActiveTexture(GL_TEXTURE1);
  if (dataType_ == 2) {
    uploadPlane(uTexture_, GL_LUMINANCE, width / 2, height / 2, cv::CVPixelBufferGetBaseAddressOfPlane(buffer, 1),
                static_cast<size_t>(lineWidths_[1]));
    glActiveTexture(GL_TEXTURE2);
    uploadPlane(vTexture_, GL_LUMINANCE, width / 2, height / 2, cv::CVPixelBufferGetBaseAddressOfPlane(buffer, 2),
                static_cast<size_t>(lineWidths_[2]));
  } else {
    uploadPlane(uTexture_, GL_LUMINANCE_ALPHA, width / 2, height / 2,
                cv::CVPixelBufferGetBaseAddressOfPlane(buffer, 1), static_cast<size_t>(lineWidths_[1]));
  }
}

bool ZVCYUV2RGBInput::processSampleBuffer(const cv::CMSampleBufferRef& sampleBuffer) {
  const cv::CVPixelBufferRef buffer = sampleBuffer ? cv::CMSampleBufferGetImageBuffer(sampleBuffer) : nullptr;
  if (!buffer) {
    ZVC_INPUT_LOG(kLevelWarn, "sample buffer without a picture dropped");
    return false;
  }
  // The planes the data type reads must exist: an NV12 picture needs two,
  // an I420 one three; BGRA is packed.
  const size_t planeCount = cv::CVPixelBufferGetPlaneCount(buffer);
  // Settled before the semaphore is taken, so a refused buffer has nothing to release. A data type
  // other than 1, 2 or 3 fits no layout and is refused too.
  const bool layoutFits = (dataType_ == 1 && planeCount == 2) || (dataType_ == 2 && planeCount == 3) ||
                          (dataType_ == 3 && planeCount == 0);
  if (!layoutFits) {
    ZVC_INPUT_LOG(kLevelWarn, "pixel buffer with %zu planes does not fit data type %lld; dropped", planeCount,
                  static_cast<long long>(dataType_));
    return false;
  }
  if (!frameRenderingSemaphore_.try_acquire()) return false;
  bool drawn = false;
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    if (!yuvConversionProgram_) return;
    const int width = cv::CVPixelBufferGetWidth(buffer);
    const int height = cv::CVPixelBufferGetHeight(buffer);
    const ZVCSize size{static_cast<double>(width), static_cast<double>(height)};
    if (!(uploadedImageSize_ == size)) uploadedImageSize_ = size;
    const ZVCFrameTime time = cv::CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    const cv::OSType format = cv::CVPixelBufferGetPixelFormatType(buffer);
    // Only the two video-range formats select the offset and the stretched matrix. BGRA counts as
    // full range here, but its branch of the shader uses neither value.
    useColourRange(format != cv::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
                   format != cv::kCVPixelFormatType_420YpCbCr8Planar);
    ZVCContext::useImageProcessingContext();
    ZVCContext::setActiveShaderProgram(yuvConversionProgram_);

    // I420 takes the plain path even where fast upload is supported, since uploadPixelBufferFast
    // handles only packed and two-plane buffers.
    if (ZVCContext::supportsFastTextureUpload() && (dataType_ == 1 || dataType_ == 3)) {
      cv::CVPixelBufferLockBaseAddress(buffer, 0);
      std::vector<cv::CVOpenGLESTextureRef> textures;
      if (!uploadPixelBufferFast(buffer, width, height, &textures)) {
        cv::CVPixelBufferUnlockBaseAddress(buffer, 0);
        return;
      }
      // Yields 0 for a plane that failed or does not exist. A packed picture has one texture, so
      // name(1) is 0, and the draw does not bind it for data type 3.
      auto name = [&](size_t i) {
        return i < textures.size() && textures[i] ? cv::CVOpenGLESTextureGetName(textures[i]) : 0u;
      };
      convertYUVToRGBOutput(name(0), name(1), 0, dataType_, 1.0f);
      updateTargetsForVideoCameraUsingCacheTexture(width, height, time);
      cv::CVPixelBufferUnlockBaseAddress(buffer, 0);
      // The order matters: the draw and the targets come first while the textures are alive, then
      // the references are dropped, and only then can the flush let the cache recycle them.
      textures.clear();
      cv::CVOpenGLESTextureCacheFlush(context_->coreVideoTextureCache(), 0);
      drawn = true;
      return;
    }
    cv::CVPixelBufferLockBaseAddress(buffer, cv::kCVPixelBufferLock_ReadOnly);
    uploadPixelBufferPlain(buffer, width, height);
    convertYUVToRGBOutput(yTexture_, uTexture_, vTexture_, dataType_, 1.0f);
    updateTargetsForVideoCameraUsingCacheTexture(width, height, time);
    // The unlock must carry the same read-only flag as the lock.
    cv::CVPixelBufferUnlockBaseAddress(buffer, cv::kCVPixelBufferLock_ReadOnly);
    drawn = true;
  });
  frameRenderingSemaphore_.release();
  return drawn;
}

void ZVCYUV2RGBInput::updateTargetsForVideoCameraUsingCacheTexture(int width, int height, const ZVCFrameTime& time) {
  // The completion block runs after the conversion but before any target has received the
  // framebuffer or the new size.
  if (frameProcessingCompletionBlock_) frameProcessingCompletionBlock_(this, time);
  const std::vector<ZVCInputRef> targets = targets_;
  const std::vector<int64_t> indices = targetTextureIndices_;
  const ZVCSize size{static_cast<double>(width), static_cast<double>(height)};
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i]->enabled()) continue;
    targets[i]->setInputRotation(kZVCNoRotation, indices[i]);
    // The ignored target still gets rotation and framebuffer, but no size and, in the second loop,
    // no call to draw.
    if (targets[i].get() != targetToIgnoreForUpdates_) {
      targets[i]->setInputSize(size, indices[i]);
      if (targets[i]->wantsMonochromeInput() && (dataType_ == 1 || dataType_ == 2)) {
        targets[i]->setCurrentlyReceivingMonochromeInput(true);
      }
    }
    // Unlike the byte path, outputFramebuffer_ is kept afterwards, so the next picture of the same
    // size is drawn into the same framebuffer.
    targets[i]->setInputFramebuffer(outputFramebuffer_, indices[i]);
  }
  // A separate loop, so that all enabled targets hold the new framebuffer before the first one
  // draws; a target fed through another one would otherwise see mixed frames.
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i]->enabled() && targets[i].get() != targetToIgnoreForUpdates_) {
      targets[i]->newFrameReadyAtTime(time, indices[i]);
    }
  }
}

}  // namespace zvmorvik
