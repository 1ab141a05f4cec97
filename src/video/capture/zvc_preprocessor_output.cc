/*
 * Copies packed 4-byte-per-pixel pictures into sample buffers for the encode and render branches,
 * and saves debug pictures of pipeline stages. A branch call checks the source, keeps or remakes
 * that branch's buffer pool, takes a buffer from it and copies the rows in, directly for BGRA or
 * through the YUV converter's copy for the planar formats. Each branch has its own pool and
 * remembered size, so the two can differ in size without remaking each other's pool. Shots share a
 * timestamp that limits how often a set is written.
 */
#include "video/capture/zvc_preprocessor_output.h"

#include <cmath>
#include <cstring>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "platform/app_directories.h"
#include "video/capture/gpu/zvc_rgb2yuv_output.h"
#include "video/capture/zvc_png.h"
#include "video/codec/zvc_video_utils.h"

#define ZVC_PREOUT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace cv = kivo::platform;

namespace {

// A side a pixel buffer can have: 1 to the platform's maximum.
bool IsPixelSide(double side) { return side >= 1 && side <= cv::kCVMaxDimension; }

// The padding after each packed framebuffer row; -1 for a size no pixel
// buffer can have or rows shorter than the picture's 4 x width bytes.
int64_t PaddingOf(size_t bytesPerRow, ZVCSize size) {
  // The sides are checked before the cast, since converting NaN or an out-of-range double to an
  // integer is undefined; NaN fails the range test.
  if (!IsPixelSide(size.width) || !IsPixelSide(size.height)) return -1;
  const int64_t rowBytes = static_cast<int64_t>(size.width) * 4;
  // For a width of 100, rows of 448 bytes give a padding of 48, while rows of 384 would give -16
  // and are reported as -1.
  const int64_t padding = static_cast<int64_t>(bytesPerRow) - rowBytes;
  return padding < 0 ? -1 : padding;
}

// Whether an output can be made from the source; logs why not.
bool IsUsableSource(const uint8_t* bytes, ZVCSize size, size_t bytesPerRow) {
  // A null pointer or a zero size is refused without a log line; only a size or row length that
  // cannot be used is logged.
  if (bytes == nullptr || size.isZero()) return false;
  if (PaddingOf(bytesPerRow, size) < 0) {
    ZVC_PREOUT_LOG(kLevelError, "packed picture of %.0f x %.0f with rows of %zu bytes cannot be output", size.width,
                   size.height, bytesPerRow);
    return false;
  }
  return true;
}

}  // namespace

// Any code other than 2 and 3 maps to the biplanar format here, while copyDataToSampleBuffer
// accepts codes 1 to 3 only.
cv::OSType ZVCPreprocessorOutput::pixelFormatForCode(int64_t format) {
  switch (format) {
    case 3: return cv::kCVPixelFormatType_32BGRA;
    case 2: return cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange;
    default: return cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  }
}

ZVCPreprocessorOutput::CMSampleBufferRef ZVCPreprocessorOutput::createEncodeSampleBuffer(const uint8_t* bytes,
                                                                                         ZVCSize size,
                                                                                         size_t bytesPerRow,
                                                                                         int64_t format) {
  return createBranchSampleBuffer(bytes, size, bytesPerRow, format, &encodeOutBufferPool_, &encodeBufferSize_);
}

ZVCPreprocessorOutput::CMSampleBufferRef ZVCPreprocessorOutput::createRenderSampleBuffer(const uint8_t* bytes,
                                                                                         ZVCSize size,
                                                                                         size_t bytesPerRow,
                                                                                         int64_t format) {
  return createBranchSampleBuffer(bytes, size, bytesPerRow, format, &renderOutBufferPool_, &renderBufferSize_);
}

ZVCPreprocessorOutput::CMSampleBufferRef ZVCPreprocessorOutput::createBranchSampleBuffer(
    const uint8_t* bytes, ZVCSize size, size_t bytesPerRow, int64_t format, CVPixelBufferPoolRef* pool,
    ZVCSize* poolSize) {
  // The source is checked before the pool is touched, so a refused picture leaves the branch's
  // pool and remembered size as they were.
  if (!IsUsableSource(bytes, size, bytesPerRow)) return nullptr;
  keepPoolFor(format, size, pool, poolSize);
  return createSampleBuffer(bytes, size, bytesPerRow, format, *pool);
}

void ZVCPreprocessorOutput::keepPoolFor(int64_t format, ZVCSize size, CVPixelBufferPoolRef* pool, ZVCSize* poolSize) {
  // Kept while the size stays the same, else remade.
  if (!*pool || !(*poolSize == size)) {
    // If making the new pool fails, the pointer stays null and the next call tries again even at
    // the same size. Until then createSampleBuffer allocates buffers singly.
    pool->reset();
    *pool = createBufferPool(format, size);
    *poolSize = size;
  }
}

// Nothing here writes the pixels, so the caller has to fill them. The buffer comes from the encode
// branch's own pool, so asking for another size than the encode pictures have makes that pool be
// remade.
ZVCPreprocessorOutput::CMSampleBufferRef ZVCPreprocessorOutput::createEmptyEncodeSampleBuffer(ZVCSize size,
                                                                                              int64_t format) {
  if (!IsPixelSide(size.width) || !IsPixelSide(size.height)) return nullptr;
  keepPoolFor(format, size, &encodeOutBufferPool_, &encodeBufferSize_);
  return createSampleBuffer(format, size, encodeOutBufferPool_);
}

ZVCPreprocessorOutput::CMSampleBufferRef ZVCPreprocessorOutput::createSampleBuffer(const uint8_t* bytes,
                                                                                   ZVCSize size, size_t bytesPerRow,
                                                                                   int64_t format,
                                                                                   const CVPixelBufferPoolRef& pool) {
  // The branch path has made this check already; repeated here, it also covers a call that brings
  // its own pool.
  if (!IsUsableSource(bytes, size, bytesPerRow)) return nullptr;
  CMSampleBufferRef sample = createSampleBuffer(format, size, pool);
  if (sample) copyDataToSampleBuffer(bytes, sample, size, bytesPerRow, format);
  return sample;
}

ZVCPreprocessorOutput::CVPixelBufferPoolRef ZVCPreprocessorOutput::createBufferPool(int64_t format, ZVCSize size) {
  if (!IsPixelSide(size.width) || !IsPixelSide(size.height)) return nullptr;
  cv::CVPixelBufferAttributes attributes;
  attributes.width = static_cast<int>(size.width);
  attributes.height = static_cast<int>(size.height);
  attributes.pixelFormat = pixelFormatForCode(format);
  attributes.ioSurfaceProperties = true;
  CVPixelBufferPoolRef pool;
  // A null pool is a usable result: createSampleBuffer takes it as a sign to allocate the buffer
  // directly.
  if (cv::CVPixelBufferPoolCreate(attributes, &pool) != cv::kCVReturnSuccess) return nullptr;
  return pool;
}

ZVCPreprocessorOutput::CMSampleBufferRef ZVCPreprocessorOutput::createSampleBuffer(int64_t format, ZVCSize size,
                                                                                   const CVPixelBufferPoolRef& pool) {
  cv::CVPixelBufferRef buffer;
  // The pool call's status is not read; a buffer still null afterwards is what marks failure. A
  // missing pool and a pool that gives nothing thus both reach the direct allocation below.
  if (pool) cv::CVPixelBufferPoolCreatePixelBuffer(pool, &buffer);
  if (!buffer && IsPixelSide(size.width) && IsPixelSide(size.height)) {
    buffer = ZVCVideoUtils::createPixelBufferWidth(static_cast<int>(size.width), static_cast<int>(size.height),
                                                   pixelFormatForCode(format));
  }
  if (!buffer) {
    ZVC_PREOUT_LOG(kLevelError, "no pixel buffer for %.0f x %.0f (format %lld)", size.width, size.height,
                   static_cast<long long>(format));
    return nullptr;
  }
  return ZVCVideoUtils::createSampleBufferAtUptime(buffer);
}

bool ZVCPreprocessorOutput::copyDataToSampleBuffer(const uint8_t* bytes, const CMSampleBufferRef& sampleBuffer,
                                                   ZVCSize size, size_t bytesPerRow, int64_t format,
                                                   std::vector<size_t>* copies) {
  const cv::CVPixelBufferRef buffer = cv::CMSampleBufferGetImageBuffer(sampleBuffer);
  const int64_t padding = PaddingOf(bytesPerRow, size);
  // These checks come before any lock is taken, so the early return has nothing to undo.
  if (!buffer || bytes == nullptr || padding < 0 || format < 1 || format > 3) return false;
  // Leaves before the lock below because copyBgraRows does its own locking.
  if (format == 3) return copyBgraRows(bytes, buffer, size, bytesPerRow, copies);
  // The planes' addresses may be used by the CPU only between lock and unlock. The result is kept
  // in a variable so that the unlock runs whether or not the copy succeeded.
  cv::CVPixelBufferLockBaseAddress(buffer, 0);
  const bool copied = ZVCRgb2YuvConverter::copyTextureData(bytes, buffer, size, format, padding, copies);
  cv::CVPixelBufferUnlockBaseAddress(buffer, 0);
  return copied;
}

bool ZVCPreprocessorOutput::copyBgraRows(const uint8_t* bytes, const cv::CVPixelBufferRef& buffer, ZVCSize size,
                                         size_t bytesPerRow, std::vector<size_t>* copies) {
  const size_t width = static_cast<size_t>(size.width);
  const size_t height = static_cast<size_t>(size.height);
  const size_t rowBytes = 4 * width;
  // The buffer may be larger than the picture, which then fills its top left corner and leaves the
  // rest untouched. A smaller buffer or another pixel format would make the row copies run past
  // its memory.
  if (cv::CVPixelBufferGetPixelFormatType(buffer) != cv::kCVPixelFormatType_32BGRA ||
      static_cast<size_t>(cv::CVPixelBufferGetWidth(buffer)) < width ||
      static_cast<size_t>(cv::CVPixelBufferGetHeight(buffer)) < height) {
    ZVC_PREOUT_LOG(kLevelError, "BGRA picture of %zu x %zu does not fit the pixel buffer; not copied", width, height);
    return false;
  }
  cv::CVPixelBufferLockBaseAddress(buffer, 0);
  uint8_t* dst = static_cast<uint8_t*>(cv::CVPixelBufferGetBaseAddress(buffer));
  const size_t dstPitch = cv::CVPixelBufferGetBytesPerRow(buffer);
  // One copy is enough only when neither side pads its rows. At a width of 100 both pitches must
  // be 400; a pitch of 448 on either side means going row by row, which also keeps padding bytes
  // out of the copy.
  if (dstPitch == rowBytes && bytesPerRow == rowBytes) {
    std::memcpy(dst, bytes, rowBytes * height);
    // `copies` records the length of each memcpy: a 100 x 50 picture gives one entry of 20000
    // here, or 50 entries of 400 in the loop below.
    if (copies) copies->push_back(rowBytes * height);
  } else {
    for (size_t row = 0; row < height; ++row) {
      std::memcpy(dst + row * dstPitch, bytes + row * bytesPerRow, rowBytes);
      if (copies) copies->push_back(rowBytes);
    }
  }
  cv::CVPixelBufferUnlockBaseAddress(buffer, 0);
  return true;
}

// Clears the pool together with its size, so the next encode picture builds a new pool even if its
// size has not changed. The render branch is unaffected.
void ZVCPreprocessorOutput::releaseEncodePool() {
  encodeOutBufferPool_.reset();
  encodeBufferSize_ = {};
}

void ZVCPreprocessorOutput::releaseRenderPool() {
  renderOutBufferPool_.reset();
  renderBufferSize_ = {};
}

std::string ZVCPreprocessorOutput::shotPath() const {
  return shotPath_.empty() ? cv::DocumentsDirectory() : shotPath_;
}

bool ZVCPreprocessorOutput::saveShot(const std::vector<ZVCShotStage>& stages) {
  const uint64_t now = zvf_gettickcount();
  if (now - shotTimestamp_ < kShotIntervalMs) return false;
  // Set before the saving starts, so the time spent writing counts towards the interval and a
  // failed set is not retried until it has passed. The return value says that a set was attempted,
  // not that its files were written.
  shotTimestamp_ = now;
  for (const ZVCShotStage& s : stages) saveShotFilter(s.stage, s.name);
  return true;
}

bool ZVCPreprocessorOutput::saveShotFilter(ZVCOutput* stage, const char* name) {
  if (stage == nullptr || name == nullptr) return false;
  // The folder is settled first, so the stage is not asked for an image that could not be stored.
  const std::string folder = shotPath();
  if (folder.empty()) return false;
  const ZVCImageRef image = stage->imageFromCurrentFramebuffer();
  if (!image || image->data == nullptr) return false;
  ZVCPngPixels pixels;
  // The pixels are borrowed, not copied: `image` has to stay in scope until the write below
  // returns.
  pixels.data = image->data;
  pixels.width = image->width;
  pixels.height = image->height;
  pixels.bytesPerRow = image->bytesPerRow;
  // 0x2002: 32-bit little-endian, premultiplied alpha first (BGRA in
  // memory); otherwise RGBA with premultiplied alpha last.
  pixels.order = image->bitmapInfo == 0x2002 ? ZVCPngPixels::Order::kBGRA : ZVCPngPixels::Order::kRGBA;
  // Makes the encoder divide colour by alpha, so a fully transparent pixel is saved as black
  // whatever colour the framebuffer held.
  pixels.premultiplied = true;
  // The two strings are joined as they are, so the separator must already be at the end of the
  // folder or the start of the name.
  return ZVCWritePNGFile(pixels, folder + name);
}

}  // namespace zvmorvik
