// ZVCYUV2RGBInput: the head of a GPU filter chain. It takes one picture
// either as bytes (NV12 or I420, tightly packed planes) or as a pixel buffer
// (NV12, I420 or BGRA), draws it as RGBA into its output framebuffer with
// BT.601 colour conversion and hands that framebuffer to its targets. The
// conversion follows the picture's range: full-range pixel buffers ('420f',
// 'f420') and all bytes use the full-range matrix as they are; video-range
// buffers ('420v', 'y420') have the luma offset of 16 removed and use the
// video-range matrix.
//
// Bytes: a frame whose width is not a multiple of 8 is first repacked to a
// row pitch rounded up to 8 (the repack buffer is kept while the size stays
// the same) and drawn with the texture coordinates cut to width / pitch, so
// exactly `width` columns show; each plane is uploaded once. Frame times are
// made on a 600 time scale from the wall clock: 0 for the first frame, then
// the time since the previous frame. Each byte frame gets a new output
// framebuffer.
//
// Pixel buffers: on the emulated fast path (ZVCContext's fast texture upload
// setting) NV12 and BGRA planes become textures through the context's
// texture cache; otherwise every plane is uploaded with its own bytes per
// row (the unpack row length where the context has it, else a row repack),
// BGRA included. The output framebuffer is kept while the size stays the
// same. Frames carry the sample buffer's presentation time.
//
// One frame at a time: a frame that arrives while another converts is
// dropped (the process call answers false), never queued.
//
// Threading: the process calls may come from any thread; the conversion runs
// synchronously on the GL queue (in line when already there). Settings
// (data type, targets) are changed between frames.
#pragma once

#include <functional>
#include <memory>
#include <semaphore>
#include <vector>

#include "platform/media/core_media.h"
#include "video/capture/gpu/zvc_output.h"
#include "video/capture/gpu/zvc_program.h"

namespace zvmorvik {

// Colour matrices, nine floats in column order: column 1 multiplies Y,
// column 2 U - 0.5, column 3 V - 0.5.
extern const float kZVColorConversion601Default[9];
extern const float kZVColorConversion601FullRangeDefault[9];
extern const float kZVColorConversion709Default[9];
extern const float* const kZVColorConversion601;
extern const float* const kZVColorConversion601FullRange;
extern const float* const kZVColorConversion709;

extern const char* const kZVCYUVConversionFragmentShaderString;

class ZVCYUV2RGBInput : public ZVCOutput {
 public:
  ZVCYUV2RGBInput();
  ~ZVCYUV2RGBInput() override;

  // 1 NV12, 2 I420, 3 BGRA; set before the first frame.
  void setDataType(int64_t dataType) { dataType_ = dataType; }
  int64_t dataType() const { return dataType_; }

  // `bytes` holds width x height luma bytes followed by the chroma planes
  // (NV12: width x height/2 interleaved CbCr; I420: U then V, each
  // width/2 x height/2). False when the frame was dropped: another frame is
  // converting, the size is not positive, no program, or data type 3 (bytes
  // carry no BGRA; logged).
  bool processBytes(const uint8_t* bytes, ZVCSize inputSize);
  // False when dropped (busy, no image, a texture that could not be made).
  bool processSampleBuffer(const kivo::platform::CMSampleBufferRef& sampleBuffer);

  // The kept output framebuffer when it has the frame's size, else a new one
  // (GL queue).
  ZVCFramebufferRef outputFramebuffer();
  ZVCImageRef newCGImageFromCurrentlyProcessedOutput() override;

  const ZVCFrameTime& time() const { return time_; }
  void setTime(const ZVCFrameTime& time) { time_ = time; }
  double actualTimeOfLastUpdate() const { return actualTimeOfLastUpdate_; }
  void setActualTimeOfLastUpdate(double seconds) { actualTimeOfLastUpdate_ = seconds; }
  const uint8_t* strideBuf() const { return strideBuf_.empty() ? nullptr : strideBuf_.data(); }
  int32_t strideWidth() const { return strideWidth_; }
  int32_t bufLen() const { return bufLen_; }
  float stridedTexCoord() const { return stridedTexCoord_; }
  const float* preferredConversion() const { return preferredConversion_; }
  const int32_t* lineWidths() const { return lineWidths_; }
  ZVCSize uploadedImageSize() const { return uploadedImageSize_; }

  // The wall clock in seconds since 2001-01-01 by default; tests inject
  // their own.
  void setClockForTesting(std::function<double()> clock) { clock_ = std::move(clock); }
  // Whether padded rows are uploaded with the unpack row length (found from
  // the context at creation) or repacked first; tests force the repack.
  bool usesUnpackRowLength() const { return unpackRowLength_; }
  void setUnpackRowLengthForTesting(bool on) { unpackRowLength_ = on; }

 private:
  void initInput();
  void uploadBytes(const uint8_t* bytes);
  const uint8_t* strideFrame(const uint8_t* bytes, int width, int height);
  // Uploads `height` rows of `width` pixels of `format` (1, 2 or 4 bytes
  // each) from rows `bytesPerRow` apart into `texture`.
  void uploadPlane(GLuint texture, GLenum format, int width, int height, const uint8_t* data, size_t bytesPerRow);
  bool uploadPixelBufferFast(const kivo::platform::CVPixelBufferRef& buffer, int width, int height,
                             std::vector<kivo::platform::CVOpenGLESTextureRef>* textures);
  void uploadPixelBufferPlain(const kivo::platform::CVPixelBufferRef& buffer, int width, int height);
  void convertYUVToRGBOutput(GLuint y, GLuint u, GLuint v, int64_t dataType, float coordinateWidth);
  void updateTargetsForVideoCameraUsingCacheTexture(int width, int height, const ZVCFrameTime& time);
  // Picks the matrix and luma offset of the next draw.
  void useColourRange(bool fullRange);
  double now() const;

  std::shared_ptr<ZVCProgram> yuvConversionProgram_;
  GLint yuvConversionPositionAttribute_ = 0;
  GLint yuvConversionTextureCoordinateAttribute_ = 0;
  GLint yTextureUniform_ = -1;
  GLint uTextureUniform_ = -1;
  GLint vTextureUniform_ = -1;
  GLint yuvConversionMatrixUniform_ = -1;
  GLint dataTypeUniform_ = -1;
  GLint lumaOffsetUniform_ = -1;
  GLuint yTexture_ = 0;
  GLuint uTexture_ = 0;
  GLuint vTexture_ = 0;
  ZVCSize uploadedImageSize_;
  const float* preferredConversion_ = nullptr;
  float lumaOffset_ = 0.0f;
  std::binary_semaphore frameRenderingSemaphore_{1};
  int32_t lineWidths_[3] = {0, 0, 0};
  int32_t strideWidth_ = 0;
  int32_t bufLen_ = 0;
  float stridedTexCoord_ = 1.0f;
  std::vector<uint8_t> strideBuf_;
  std::vector<uint8_t> planeScratch_;  // plain-path row repacks
  double actualTimeOfLastUpdate_ = 0;
  int64_t dataType_ = 0;
  ZVCFrameTime time_{};
  std::function<double()> clock_;
  std::shared_ptr<ZVCContext> context_;
  bool unpackRowLength_ = false;
};

}  // namespace zvmorvik
