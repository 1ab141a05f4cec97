/*
 * Chooses the packing program for the wanted format, feeds it the frame size, and copies the
 * packed result into the planes of a pixel buffer. Changing the data type swaps the program, after
 * which the attribute and uniform locations have to be read again, since they belong to one
 * program only. A finished frame goes to the completion callback; the converter is separate and
 * static, and works on bytes its caller has already read back. It relies on the same row layout
 * that the packing shaders write.
 */
#include "video/capture/gpu/zvc_rgb2yuv_output.h"

#include <cstring>

#include "base/log/zvc_log.h"

#define ZVC_OUTPUT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace cv = kivo::platform;

namespace {
constexpr char kNv12Key[] = "zvc_output_rgb2nv12_f";
constexpr char kI420Key[] = "zvc_output_rgb2i420_f";
}  // namespace

// Starts with the NV12 program while dataType_ is still 0, so a first setDataType(1) goes through
// reInitFragment and picks the same key again.
ZVCRGB2YUVOutput::ZVCRGB2YUVOutput() : ZVCFilter(kNv12Key) {
  // Read now as well, so that an output whose data type is never set still
  // draws with its size.
  runZVCSynchronouslyOnVideoProcessingQueue([&] { readLocations(); });
}

void ZVCRGB2YUVOutput::readLocations() {
  if (!filterProgram_) return;
  widthUniform_ = filterProgram_->uniformIndex("width");
  heightUniform_ = filterProgram_->uniformIndex("height");
}

// The value is stored before the rebuild because reInitFragment reads dataType_ to choose the
// shader. Values other than 2 and 3 select NV12.
void ZVCRGB2YUVOutput::setDataType(int64_t dataType) {
  if (dataType == dataType_) return;
  dataType_ = dataType;
  reInitFragment();
}

void ZVCRGB2YUVOutput::reInitFragment() {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    // Code 3 (BGRA) keeps the colours: the read-back is already BGRA.
    const char* fragment = dataType_ == 2   ? kI420Key
                           : dataType_ == 3 ? kZVCPassthroughFragmentShaderString
                                            : kNv12Key;
    filterProgram_ =
        ZVCContext::sharedImageProcessingContext()->programForVertexShaderString(kZVCVertexShaderString, fragment);
    // The program may come from the cache already linked. A fresh one needs its attributes bound
    // before link, because binding takes effect only at linking.
    if (!filterProgram_->initialized()) {
      initializeAttributes();
      if (!filterProgram_->link()) {
        // Logged before the reset, which clears the pointer being dereferenced here.
        logLinkFailure(*filterProgram_);
        filterProgram_.reset();
        return;
      }
    }
    filterPositionAttribute_ = static_cast<GLint>(filterProgram_->attributeIndex("position"));
    filterTextureCoordinateAttribute_ = static_cast<GLint>(filterProgram_->attributeIndex("inputTextureCoordinate"));
    filterInputTextureUniform_ = filterProgram_->uniformIndex("inputImageTexture");
    readLocations();
    ZVCContext::setActiveShaderProgram(filterProgram_);
    glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));
  });
}

// The shaders divide pixel positions by these sizes and wrap rows at the width, so both must match
// the framebuffer being drawn.
void ZVCRGB2YUVOutput::setAdditionalUniforms() {
  const ZVCSize size = sizeOfFBO();
  glUniform1f(widthUniform_, static_cast<GLfloat>(size.width));
  glUniform1f(heightUniform_, static_cast<GLfloat>(size.height));
}

void ZVCRGB2YUVOutput::informTargetsAboutNewFrameAtTime(const ZVCFrameTime& time) {
  // glFinish blocks until the GPU has completed the draw, so the callback sees finished pixels.
  // The flag is cleared before the callback runs, which lets the callback request the wait for the
  // following frame.
  if (isNeedFinish_) {
    glFinish();
    isNeedFinish_ = false;
  }
  if (frameProcessingCompletionBlock_) frameProcessingCompletionBlock_(this, time);
}

// --- plane copy ----------------------------------------------------------------

namespace {

// Whether `height` rows of `width` bytes fit plane `plane` of the buffer.
bool PlaneFits(const cv::CVPixelBufferRef& buffer, size_t plane, int width, int height) {
  // Negative sizes are turned away before the casts below, where they would become huge unsigned
  // values. The plane index is checked before the plane's own measures are asked for.
  if (!buffer || plane >= cv::CVPixelBufferGetPlaneCount(buffer) || width < 0 || height < 0) return false;
  // The interleaved CbCr plane of NV12 holds two bytes per pixel.
  const size_t bytesPerPixel = (cv::CVPixelBufferGetPlaneCount(buffer) == 2 && plane == 1) ? 2 : 1;
  // The width to test is in bytes: a CbCr plane 640 pixels wide offers 1280 bytes.
  const size_t planeBytes = static_cast<size_t>(cv::CVPixelBufferGetWidthOfPlane(buffer, plane)) * bytesPerPixel;
  return static_cast<size_t>(width) <= planeBytes &&
         static_cast<size_t>(width) <= cv::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane) &&
         height <= cv::CVPixelBufferGetHeightOfPlane(buffer, plane);
}

// One plane's share of the packed picture. The width is in bytes, and blockPerRow is the number of
// plane rows that sit side by side in one framebuffer row.
struct PlaneCopy {
  size_t plane;
  int width;
  int height;
  int blockPerRow;
};

}  // namespace

int64_t ZVCRgb2YuvConverter::copyBufferFrom(const uint8_t* source, const cv::CVPixelBufferRef& pixelBuffer,
                                            size_t plane, int width, int height, int blockPerRow, int64_t stride,
                                            std::vector<size_t>* copies) {
  if (source == nullptr || stride < 0 || blockPerRow <= 0 || !PlaneFits(pixelBuffer, plane, width, height)) {
    ZVC_OUTPUT_LOG(kLevelError, "plane %zu of %d x %d does not fit the pixel buffer; not copied", plane, width,
                   height);
    return -1;
  }
  cv::CVPixelBufferLockBaseAddress(pixelBuffer, 0);
  uint8_t* dst = cv::CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, plane);
  const size_t dstPitch = cv::CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, plane);
  const uint8_t* src = source;
  // The V plane continues the row phase of the U plane before it.
  int64_t c = plane == 2 ? height : 0;
  // A single copy needs both sides free of gaps. With a wider destination pitch it would put row
  // ends into the padding and shift every later row.
  if (stride == 0 && dstPitch == static_cast<size_t>(width)) {
    // Both sides are contiguous: the whole plane in one copy.
    const size_t length = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (length > 0) std::memcpy(dst, src, length);
    if (copies != nullptr && length > 0) copies->push_back(length);
    src += length;
  } else {
    for (int row = 0; row < height; ++row) {
      std::memcpy(dst, src, static_cast<size_t>(width));
      if (copies != nullptr) copies->push_back(static_cast<size_t>(width));
      dst += dstPitch;
      ++c;
      src += width;
      // The extra bytes sit at the end of a framebuffer row, not of a plane row. For a V plane of
      // 270 rows the count starts at 270, so its first two rows complete the last U framebuffer
      // row and the skip comes at 272, a multiple of 8.
      if (c % blockPerRow == 0) src += stride;
    }
  }
  // The luma plane's last framebuffer row may be only partly filled: the
  // chroma begins on the next one.
  if (plane == 0 && height % 4 != 0) src += stride + static_cast<int64_t>((4 - height % 4) % 4) * width;
  cv::CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);
  // Counts skipped bytes as well as copied ones, so the caller lands on the next plane. A 640 x
  // 542 luma plane with stride 0 consumes 544 rows, or 348160 bytes: exactly 136 framebuffer rows
  // of 2560.
  return src - source;
}

bool ZVCRgb2YuvConverter::copyTextureData(const uint8_t* data, const cv::CVPixelBufferRef& pixelBuffer,
                                          ZVCSize bufferSize, int64_t format, int64_t stride,
                                          std::vector<size_t>* trace) {
  if (format != 1 && format != 2) return false;
  const int w = static_cast<int>(bufferSize.width);
  const int h = static_cast<int>(bufferSize.height);
  const int halfW = static_cast<int>(bufferSize.width * 0.5);
  const int halfH = static_cast<int>(bufferSize.height * 0.5);
  PlaneCopy copies[3];
  size_t count = 0;
  // A framebuffer row holds four bytes per pixel, hence four luma rows, or eight rows of a
  // half-width chroma plane. At width 1920 that is 7680 bytes: 4 x 1920 or 8 x 960.
  copies[count++] = {0, w, h, 4};
  if (format == 1) {
    copies[count++] = {1, w, halfH, 4};
  } else {
    copies[count++] = {1, halfW, halfH, 8};
    copies[count++] = {2, halfW, halfH, 8};
  }
  // Every plane is checked before any is written.
  const size_t expectedPlanes = format == 1 ? 2 : 3;
  bool fits = data != nullptr && stride >= 0 && w > 0 && h > 0 &&
              cv::CVPixelBufferGetPlaneCount(pixelBuffer) == expectedPlanes;
  for (size_t i = 0; fits && i < count; ++i) {
    fits = PlaneFits(pixelBuffer, copies[i].plane, copies[i].width, copies[i].height);
  }
  if (!fits) {
    ZVC_OUTPUT_LOG(kLevelError, "packed %d x %d picture (format %lld) does not fit the pixel buffer; not copied", w,
                   h, static_cast<long long>(format));
    return false;
  }
  const uint8_t* src = data;
  for (size_t i = 0; i < count; ++i) {
    // The planes have to be copied in this order, because each source offset comes from the bytes
    // the previous plane consumed. The -1 answer does not come up here, as its conditions were
    // ruled out above.
    src += copyBufferFrom(src, pixelBuffer, copies[i].plane, copies[i].width, copies[i].height,
                          copies[i].blockPerRow, stride, trace);
  }
  return true;
}

}  // namespace zvmorvik
