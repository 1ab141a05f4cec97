/*
 * Converts and copies pixel buffers between NV12, I420 and 32-bit BGRA or ARGB, and wraps them in
 * timed sample buffers or a plain RGBA image. formatOfPixelBuffer sorts formats into the codes 1,
 * 2 and 3, and the conversions test those codes before they touch pixels. copyPixelBuffer picks
 * the conversion for a source and destination pair, while imageFromPixelBuffer chains them, taking
 * I420 through NV12 and BGRA to RGBA. The colour conversions work in 16-bit fixed point with
 * tables built on first use, which are the one piece of state the functions here share.
 */
#include "video/codec/zvc_video_utils.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {

using namespace kivo::platform;

#define VUTIL_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// In this scale 1.0 is 65536. The largest byte, 255, becomes 16711680, which leaves ample room in
// an int32_t for the sums of products below.
constexpr int kQ = 16;  // fixed-point fraction bits
// Added before the right shift so that the result rounds to nearest instead of down: 2.5 is
// 163840, plus 32768 is 196608, which shifts to 3.
constexpr int32_t kHalf = 1 << (kQ - 1);

// The cast truncates toward zero, so half a unit is added away from zero first. 1.402 scales to
// 91881.47 and is stored as 91881; -0.344136 scales to -22553.30 and is stored as -22553.
int32_t Fix(double v) { return static_cast<int32_t>(v * (1 << kQ) + (v >= 0 ? 0.5 : -0.5)); }

// BT.601 full range, Y bias 0, CbCr bias 128, outputs clamped to 0..255.
struct YuvToRgb {
  // Indexed by the raw chroma byte; the bias of 128 is already taken out, so entry 128 is 0 in
  // each table. Green has two tables because it depends on both Cb and Cr.
  int32_t rCr[256], gCb[256], gCr[256], bCb[256];
};
// Y = 0.2989 R + 0.5866 G + 0.1144 B, Cb/Cr as below, Y clamped to 1..255.
struct RgbToYuv {
  // The three Cb weights add up to 0 and the three Cr weights to nearly 0, so a grey pixel comes
  // out with both chroma values at 128.
  int32_t yR, yG, yB, uR, uG, uB, vR, vG, vB;
};

// call_once lets the first caller fill the tables while concurrent callers wait. After that they
// are only read, so no further locking is needed.
const YuvToRgb& YuvTables() {
  static YuvToRgb t;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 256; ++i) {
      const double c = i - 128;
      t.rCr[i] = Fix(1.402 * c);
      t.gCb[i] = Fix(-0.344136 * c);
      t.gCr[i] = Fix(-0.714136 * c);
      t.bCb[i] = Fix(1.772 * c);
    }
  });
  return t;
}

const RgbToYuv& RgbCoefficients() {
  static RgbToYuv c;
  static std::once_flag once;
  std::call_once(once, [] {
    c = {Fix(0.2989), Fix(0.5866), Fix(0.1144), Fix(-0.1688), Fix(-0.3312), Fix(0.5),
         Fix(0.5),    Fix(-0.4183), Fix(-0.0816)};
  });
  return c;
}

// Limits the value before narrowing it; a plain cast would turn 256 into 0 and a slightly negative
// sum into a bright value. Both limits must lie within 0..255.
inline uint8_t Clamp(int32_t v, int32_t lo, int32_t hi) { return static_cast<uint8_t>(std::clamp(v, lo, hi)); }

// Dereferences both buffers, so callers check for null first. It compares picture sizes; row
// strides may still differ.
bool SameSize(const CVPixelBufferRef& a, const CVPixelBufferRef& b) {
  return a->width() == b->width() && a->height() == b->height();
}

}  // namespace

// Gives 1 for bi-planar 4:2:0, 2 for planar 4:2:0, 3 for packed 32-bit, and 0 for null or anything
// else. Callers use the 0 as their null check. Because BGRA and ARGB share code 3, code that reads
// or writes such pixels must test the exact format for the byte order.
int64_t ZVCVideoUtils::formatOfPixelBuffer(const CVPixelBufferRef& buffer) {
  if (!buffer) return 0;
  switch (buffer->pixelFormat()) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
      return 1;
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange:
    case kCVPixelFormatType_420YpCbCr8Planar:
      return 2;
    case kCVPixelFormatType_32BGRA:
    case kCVPixelFormatType_32ARGB:
      return 3;
    default:
      return 0;
  }
}

// Wraps the buffer without converting it. The duration is one tick of the given timescale, so a
// timescale of 30 means 1/30 second, and the invalid third time says that there is no separate
// decode time. A failure at either step still reaches the unlock and returns an empty sample.
CMSampleBufferRef ZVCVideoUtils::createSampleBufferFromPixelBuffer(const CVPixelBufferRef& buffer, CMTime time) {
  if (!buffer) return nullptr;
  CVPixelBufferLockBaseAddress(buffer, 0);
  CMVideoFormatDescriptionRef format;
  CMSampleBufferRef sample;
  if (CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format) == noErr) {
    const CMSampleTimingInfo timing{CMTimeMake(1, time.timescale), time, kCMTimeInvalid};
    if (CMSampleBufferCreateForImageBuffer(buffer, true, format, &timing, &sample) != noErr) sample.reset();
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return sample;
}

// Goes the opposite way to formatOfPixelBuffer: it allocates a new buffer for a code, using the
// full-range variant for 1 and 2 and BGRA for 3, and stamps it with the current tick.
CMSampleBufferRef ZVCVideoUtils::createSampleBufferWithFormat(int64_t format, double width, double height) {
  OSType pixelFormat = 0;
  switch (format) {
    case 1: pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange; break;
    case 2: pixelFormat = kCVPixelFormatType_420YpCbCr8PlanarFullRange; break;
    case 3: pixelFormat = kCVPixelFormatType_32BGRA; break;
    default: return nullptr;
  }
  // Written as a negated conjunction so that NaN, which fails every comparison, is rejected too.
  // The bounds also keep the casts to int below within range; a width of 640.9 becomes 640.
  if (!(width >= 1 && height >= 1 && width <= kCVMaxDimension && height <= kCVMaxDimension)) return nullptr;
  CVPixelBufferAttributes attributes;
  attributes.width = static_cast<int>(width);
  attributes.height = static_cast<int>(height);
  attributes.pixelFormat = pixelFormat;
  attributes.ioSurfaceProperties = true;
  CVPixelBufferRef buffer;
  if (CVPixelBufferCreate(attributes, &buffer) != kCVReturnSuccess) return nullptr;
  return createSampleBufferAtUptime(buffer);
}

CMSampleBufferRef ZVCVideoUtils::createSampleBufferAtUptime(const CVPixelBufferRef& buffer) {
  if (!buffer) return nullptr;
  CMVideoFormatDescriptionRef description;
  if (CMVideoFormatDescriptionCreateForImageBuffer(buffer, &description) != noErr) return nullptr;
  // The presentation time is the millisecond tick count over a timescale of 1000, so tick 5000
  // means 5 seconds. The duration is a nominal 1/30 second, whatever the real frame spacing.
  const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(static_cast<int64_t>(zvf_gettickcount()), 1000),
                                  kCMTimeInvalid};
  CMSampleBufferRef sample;
  if (CMSampleBufferCreateForImageBuffer(buffer, true, description, &timing, &sample) != noErr) return nullptr;
  return sample;
}

// Each call builds its own pool and takes one buffer from it. The caller gets null if either step
// fails, with the status in the log.
CVPixelBufferRef ZVCVideoUtils::createPixelBufferWidth(int width, int height, OSType pixelFormat) {
  CVPixelBufferAttributes attributes;
  attributes.width = width;
  attributes.height = height;
  attributes.pixelFormat = pixelFormat;
  attributes.ioSurfaceProperties = true;
  CVPixelBufferPoolRef pool;
  CVReturn status = CVPixelBufferPoolCreate(attributes, &pool);
  if (status != kCVReturnSuccess) {
    VUTIL_LOG(kLevelError, "CVPixelBufferPoolCreate failed %d", status);
    return nullptr;
  }
  CVPixelBufferRef buffer;
  status = CVPixelBufferPoolCreatePixelBuffer(pool, &buffer);
  if (status != kCVReturnSuccess || !buffer) {
    VUTIL_LOG(kLevelError, "CVPixelBufferCreate falied %d", status);
    return nullptr;
  }
  return buffer;
}

// Supports equal formats, NV12 to 32-bit, 32-bit to NV12, and I420 to NV12; other pairs return
// false with the destination untouched. No scaling is done, so the sizes must match.
bool ZVCVideoUtils::copyPixelBuffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst) {
  if (!src || !dst) return false;
  const int64_t from = formatOfPixelBuffer(src), to = formatOfPixelBuffer(dst);
  if (from == 0 || to == 0 || !SameSize(src, dst)) return false;
  // Equal codes do not mean equal formats. BGRA to ARGB arrives here as 3 and 3, and the callee
  // then refuses it because the exact pixel formats differ.
  if (from == to) return copyPixelBufferToSamePixelBuffer(src, dst);
  if (from == 1 && to == 3) {
    copyNv12BufferToBgraBuffer(src, dst);
  } else if (from == 3 && to == 1) {
    copyBgraBufferToNv12Buffer(src, dst);
  } else if (from == 2 && to == 1) {
    copyI420BufferToNv12Buffer(src, dst);
  } else {
    return false;
  }
  return true;
}

// Copies raw planes, so the exact pixel format has to match. Picture width is not compared here;
// copyPixelBuffer does that before it calls.
bool ZVCVideoUtils::copyPixelBufferToSamePixelBuffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst) {
  if (!src || !dst || src->pixelFormat() != dst->pixelFormat()) return false;
  // Copying a buffer onto itself has nothing to do, and memcpy must not be given overlapping
  // ranges.
  if (src == dst) return true;
  bool copied = true;
  CVPixelBufferLockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  CVPixelBufferLockBaseAddress(dst, 0);
  // A packed buffer may report 0 planes; it is then handled as a single plane 0.
  const size_t planes = std::max<size_t>(src->planeCount(), src->planeCount() == 0 ? 1 : 0);
  for (size_t p = 0; p < planes; ++p) {
    const size_t rowBytes = CVPixelBufferGetBytesPerRowOfPlane(src, p);
    const int height = CVPixelBufferGetHeightOfPlane(src, p);
    // Each plane goes over in one memcpy, row padding included, which works only if stride and
    // height agree. On a mismatch the loop breaks instead of returning, so both buffers are still
    // unlocked; planes copied before that point remain in the destination.
    if (rowBytes != CVPixelBufferGetBytesPerRowOfPlane(dst, p) || height != CVPixelBufferGetHeightOfPlane(dst, p)) {
      copied = false;
      break;
    }
    std::memcpy(CVPixelBufferGetBaseAddressOfPlane(dst, p), CVPixelBufferGetBaseAddressOfPlane(src, p),
                rowBytes * static_cast<size_t>(height));
  }
  CVPixelBufferUnlockBaseAddress(dst, 0);
  CVPixelBufferUnlockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  return copied;
}

// Returns without writing if a buffer is null, has the wrong format or differs in size. There is
// no status, so a caller that needs one must check beforehand, as copyPixelBuffer does.
void ZVCVideoUtils::copyNv12BufferToBgraBuffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst) {
  if (!src || !dst || formatOfPixelBuffer(src) != 1 || formatOfPixelBuffer(dst) != 3 || !SameSize(src, dst)) return;
  CVPixelBufferLockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  const YuvToRgb& t = YuvTables();
  CVPixelBufferLockBaseAddress(dst, 0);
  const int w = src->width(), h = src->height();
  const uint8_t* yPlane = CVPixelBufferGetBaseAddressOfPlane(src, 0);
  const uint8_t* uvPlane = CVPixelBufferGetBaseAddressOfPlane(src, 1);
  const size_t yStride = CVPixelBufferGetBytesPerRowOfPlane(src, 0);
  const size_t uvStride = CVPixelBufferGetBytesPerRowOfPlane(src, 1);
  uint8_t* out = CVPixelBufferGetBaseAddress(dst);
  const size_t outStride = CVPixelBufferGetBytesPerRow(dst);
  const bool argb = dst->pixelFormat() == kCVPixelFormatType_32ARGB;
  for (int r = 0; r < h; ++r) {
    const uint8_t* yRow = yPlane + static_cast<size_t>(r) * yStride;
    // One chroma row serves two picture rows, so rows 4 and 5 both read chroma row 2.
    const uint8_t* uvRow = uvPlane + static_cast<size_t>(r / 2) * uvStride;
    uint8_t* o = out + static_cast<size_t>(r) * outStride;
    for (int c = 0; c < w; ++c) {
      const int32_t y = static_cast<int32_t>(yRow[c]) << kQ;
      // Two neighbouring pixels share a Cb, Cr byte pair: columns 4 and 5 both read bytes 4 and 5
      // of the row.
      const uint8_t cb = uvRow[(c / 2) * 2], cr = uvRow[(c / 2) * 2 + 1];
      // With y = 100 and cr = 228 the table adds 140.2, and 240.2 rounds to 240. Strong colours
      // can leave the byte range on either side, hence the clamp.
      const uint8_t R = Clamp((y + t.rCr[cr] + kHalf) >> kQ, 0, 255);
      const uint8_t G = Clamp((y + t.gCb[cb] + t.gCr[cr] + kHalf) >> kQ, 0, 255);
      const uint8_t B = Clamp((y + t.bCb[cb] + kHalf) >> kQ, 0, 255);
      uint8_t* px = o + 4 * static_cast<size_t>(c);
      // ARGB stores alpha first and BGRA stores it last. The source has no alpha, so each pixel is
      // written as opaque.
      if (argb) {
        px[0] = 255, px[1] = R, px[2] = G, px[3] = B;
      } else {
        px[0] = B, px[1] = G, px[2] = R, px[3] = 255;
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(dst, 0);
  CVPixelBufferUnlockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
}

// Works in two passes: luma for every pixel, then one Cb, Cr pair for each 2x2 block. Like the
// opposite conversion, it returns silently when the buffers do not fit.
void ZVCVideoUtils::copyBgraBufferToNv12Buffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst) {
  if (!src || !dst || formatOfPixelBuffer(src) != 3 || formatOfPixelBuffer(dst) != 1 || !SameSize(src, dst)) return;
  CVPixelBufferLockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  const RgbToYuv& k = RgbCoefficients();
  CVPixelBufferLockBaseAddress(dst, 0);
  const int w = src->width(), h = src->height();
  const uint8_t* in = CVPixelBufferGetBaseAddress(src);
  const size_t inStride = CVPixelBufferGetBytesPerRow(src);
  uint8_t* yPlane = CVPixelBufferGetBaseAddressOfPlane(dst, 0);
  uint8_t* uvPlane = CVPixelBufferGetBaseAddressOfPlane(dst, 1);
  const size_t yStride = CVPixelBufferGetBytesPerRowOfPlane(dst, 0);
  const size_t uvStride = CVPixelBufferGetBytesPerRowOfPlane(dst, 1);
  const bool argb = src->pixelFormat() == kCVPixelFormatType_32ARGB;
  // Hides the byte order from both passes and widens the channels to 32 bits, so that the weighted
  // sums do not overflow.
  auto rgbAt = [&](int r, int c, int32_t& R, int32_t& G, int32_t& B) {
    const uint8_t* px = in + static_cast<size_t>(r) * inStride + 4 * static_cast<size_t>(c);
    if (argb) {
      R = px[1], G = px[2], B = px[3];
    } else {
      B = px[0], G = px[1], R = px[2];
    }
  };
  for (int r = 0; r < h; ++r) {
    uint8_t* yRow = yPlane + static_cast<size_t>(r) * yStride;
    for (int c = 0; c < w; ++c) {
      int32_t R, G, B;
      rgbAt(r, c, R, G, B);
      // A black pixel computes to 0 and is stored as 1 because of the lower limit. White reaches
      // 255 although the rounded weights add up to slightly less than 1.0.
      yRow[c] = Clamp((k.yR * R + k.yG * G + k.yB * B + kHalf) >> kQ, 1, 255);
    }
  }
  // Rounding up gives an odd last row or column its own chroma sample; a width of 5 needs 3
  // samples per row.
  for (int r = 0; r < (h + 1) / 2; ++r) {
    uint8_t* uvRow = uvPlane + static_cast<size_t>(r) * uvStride;
    for (int c = 0; c < (w + 1) / 2; ++c) {
      int32_t sr = 0, sg = 0, sb = 0, n = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const int rr = 2 * r + dy, cc = 2 * c + dx;
          // Blocks on an odd edge reach past the picture, and those positions are left out of the
          // average. The top-left pixel of a block is inside the picture, so n is 1, 2 or 4 and
          // the division below cannot be by zero.
          if (rr >= h || cc >= w) continue;
          int32_t R, G, B;
          rgbAt(rr, cc, R, G, B);
          sr += R, sg += G, sb += B, ++n;
        }
      }
      // Average of the block, kept in Q(kQ) to round once.
      const int64_t u = (static_cast<int64_t>(k.uR) * sr + static_cast<int64_t>(k.uG) * sg +
                         static_cast<int64_t>(k.uB) * sb) / n;
      const int64_t v = (static_cast<int64_t>(k.vR) * sr + static_cast<int64_t>(k.vG) * sg +
                         static_cast<int64_t>(k.vB) * sb) / n;
      // The bias of 128 centres the signed result. The clamp is needed even for valid input: a
      // pure blue block gives 127.5 + 128, which rounds to 256 and is cut to 255.
      uvRow[2 * c] = Clamp(static_cast<int32_t>((u + (int64_t{128} << kQ) + kHalf) >> kQ), 0, 255);
      uvRow[2 * c + 1] = Clamp(static_cast<int32_t>((v + (int64_t{128} << kQ) + kHalf) >> kQ), 0, 255);
    }
  }
  CVPixelBufferUnlockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  CVPixelBufferUnlockBaseAddress(dst, 0);
}

// Separates byte pairs into two planes: even bytes go to the first, odd bytes to the second. Each
// plane has its own stride, and pairs counts output bytes per row, so a source row must hold twice
// as many. With 20 pairs, the vector step handles 16 and the final loop the other 4.
void ZVCVideoUtils::splitInterleavedRows(const uint8_t* src, size_t srcStride, uint8_t* first, size_t firstStride,
                                         uint8_t* second, size_t secondStride, int pairs, int rows) {
  if (!src || !first || !second || pairs <= 0 || rows <= 0) return;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src + static_cast<size_t>(r) * srcStride;
    uint8_t* a = first + static_cast<size_t>(r) * firstStride;
    uint8_t* b = second + static_cast<size_t>(r) * secondStride;
    int c = 0;
#if defined(__SSE2__)
    // 16 pairs per step: the even bytes are the low halves of the 16-bit
    // lanes, the odd bytes their high halves; packing narrows them back.
    const __m128i low = _mm_set1_epi16(0x00FF);
    // A step reads 32 source bytes, 2 for each of 16 pairs. The loop condition keeps these reads
    // and both 16-byte stores within the row.
    for (; c + 16 <= pairs; c += 16) {
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * c));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * c + 16));
      // The pack instruction saturates, but the mask leaves every lane at 255 or less, so no value
      // is changed. The shift on the next line ensures the same for the odd bytes.
      const __m128i even = _mm_packus_epi16(_mm_and_si128(x0, low), _mm_and_si128(x1, low));
      const __m128i odd = _mm_packus_epi16(_mm_srli_epi16(x0, 8), _mm_srli_epi16(x1, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a + c), even);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b + c), odd);
    }
#elif defined(__aarch64__)
    for (; c + 16 <= pairs; c += 16) {
      // This load separates the interleaved bytes itself: val[0] receives the even ones and val[1]
      // the odd ones.
      const uint8x16x2_t x = vld2q_u8(s + 2 * c);
      vst1q_u8(a + c, x.val[0]);
      vst1q_u8(b + c, x.val[1]);
    }
#endif
    // Finishes the pairs left over by the vector loop, or handles the whole row when neither
    // instruction set is available.
    for (; c < pairs; ++c) {
      a[c] = s[2 * c];
      b[c] = s[2 * c + 1];
    }
  }
}

// Returns a new planar buffer, or null when the input is not two-plane NV12 or when allocation
// fails. The input is locked read-only and left unchanged.
CVPixelBufferRef ZVCVideoUtils::newI420FromNv12(const CVPixelBufferRef& nv12) {
  // The format check also covers null, for which the code is 0, so the plane count is not read
  // from an empty reference.
  if (formatOfPixelBuffer(nv12) != 1 || nv12->planeCount() != 2) return nullptr;
  CVPixelBufferAttributes attributes;
  attributes.width = nv12->width();
  attributes.height = nv12->height();
  attributes.pixelFormat = kCVPixelFormatType_420YpCbCr8PlanarFullRange;
  attributes.ioSurfaceProperties = true;
  attributes.clearPixels = false;  // every picture byte is written below
  CVPixelBufferRef dst;
  if (CVPixelBufferCreateFromSharedPool(attributes, &dst) != kCVReturnSuccess || !dst) {
    VUTIL_LOG(kLevelError, "CVPixelBufferCreate falied for %dx%d", attributes.width, attributes.height);
    return nullptr;
  }
  CVPixelBufferLockBaseAddress(nv12, kCVPixelBufferLock_ReadOnly);
  CVPixelBufferLockBaseAddress(dst, 0);
  const int w = nv12->width(), h = nv12->height();
  const uint8_t* sy = CVPixelBufferGetBaseAddressOfPlane(nv12, 0);
  const size_t syStride = CVPixelBufferGetBytesPerRowOfPlane(nv12, 0);
  uint8_t* dy = CVPixelBufferGetBaseAddressOfPlane(dst, 0);
  const size_t dyStride = CVPixelBufferGetBytesPerRowOfPlane(dst, 0);
  // Copies row by row because the strides may differ. Just w bytes are written per row; any
  // padding up to the stride keeps its former content.
  for (int r = 0; r < h; ++r) {
    std::memcpy(dy + static_cast<size_t>(r) * dyStride, sy + static_cast<size_t>(r) * syStride,
                static_cast<size_t>(w));
  }
  // Both layouts have (w + 1) / 2 x (h + 1) / 2 chroma samples.
  const int pairs = std::min(CVPixelBufferGetWidthOfPlane(nv12, 1), CVPixelBufferGetWidthOfPlane(dst, 1));
  // Taking the smaller of the two plane sizes keeps the split inside both buffers.
  const int rows = std::min(CVPixelBufferGetHeightOfPlane(nv12, 1), CVPixelBufferGetHeightOfPlane(dst, 1));
  // Plane 1 of NV12 holds Cb, Cr pairs, so the even bytes go to the Cb plane 1 and the odd bytes
  // to the Cr plane 2.
  splitInterleavedRows(CVPixelBufferGetBaseAddressOfPlane(nv12, 1), CVPixelBufferGetBytesPerRowOfPlane(nv12, 1),
                       CVPixelBufferGetBaseAddressOfPlane(dst, 1), CVPixelBufferGetBytesPerRowOfPlane(dst, 1),
                       CVPixelBufferGetBaseAddressOfPlane(dst, 2), CVPixelBufferGetBytesPerRowOfPlane(dst, 2), pairs,
                       rows);
  CVPixelBufferUnlockBaseAddress(dst, 0);
  CVPixelBufferUnlockBaseAddress(nv12, kCVPixelBufferLock_ReadOnly);
  return dst;
}

void ZVCVideoUtils::copyI420BufferToNv12Buffer(const CVPixelBufferRef& src, const CVPixelBufferRef& dst) {
  if (!src || !dst || formatOfPixelBuffer(src) != 2 || formatOfPixelBuffer(dst) != 1 || !SameSize(src, dst)) return;
  CVPixelBufferLockBaseAddress(dst, 0);
  CVPixelBufferLockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  const int w = src->width(), h = src->height();
  const size_t sy = CVPixelBufferGetBytesPerRowOfPlane(src, 0), dy = CVPixelBufferGetBytesPerRowOfPlane(dst, 0);
  // The two luma planes may have different strides, so the rows are copied one at a time, w bytes
  // each.
  for (int r = 0; r < h; ++r) {
    std::memcpy(CVPixelBufferGetBaseAddressOfPlane(dst, 0) + static_cast<size_t>(r) * dy,
                CVPixelBufferGetBaseAddressOfPlane(src, 0) + static_cast<size_t>(r) * sy, static_cast<size_t>(w));
  }
  const size_t su = CVPixelBufferGetBytesPerRowOfPlane(src, 1), sv = CVPixelBufferGetBytesPerRowOfPlane(src, 2);
  const size_t duv = CVPixelBufferGetBytesPerRowOfPlane(dst, 1);
  for (int r = 0; r < h / 2; ++r) {
    const uint8_t* u = CVPixelBufferGetBaseAddressOfPlane(src, 1) + static_cast<size_t>(r) * su;
    const uint8_t* v = CVPixelBufferGetBaseAddressOfPlane(src, 2) + static_cast<size_t>(r) * sv;
    uint8_t* o = CVPixelBufferGetBaseAddressOfPlane(dst, 1) + static_cast<size_t>(r) * duv;
    for (int c = 0; c < w / 2; ++c) {
      // NV12 expects Cb before Cr in each pair; swapping the two lines' sources would exchange
      // blue and red tints.
      o[2 * c] = u[c];
      o[2 * c + 1] = v[c];
    }
  }
  CVPixelBufferUnlockBaseAddress(dst, 0);
  CVPixelBufferUnlockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
}

// Copies one plane into caller memory with rows packed dataWidth bytes apart, so data must hold
// dataWidth times the plane height. dataWidth counts bytes, not pixels. The base address is not
// locked here, which leaves locking to the caller.
void ZVCVideoUtils::copyPixelBufferAtPlane(const CVPixelBufferRef& buffer, size_t plane, uint8_t* data,
                                           size_t dataWidth) {
  if (!buffer || !data) return;
  const uint8_t* base = CVPixelBufferGetBaseAddressOfPlane(buffer, plane);
  if (!base) return;
  const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
  // Limits the copy to what a source row holds. With dataWidth 700 and a stride of 640, 640 bytes
  // are copied and the last 60 of each output row are left as they were.
  const size_t width = std::min(dataWidth, stride);
  const int height = CVPixelBufferGetHeightOfPlane(buffer, plane);
  for (int r = 0; r < height; ++r) {
    std::memcpy(data + static_cast<size_t>(r) * dataWidth, base + static_cast<size_t>(r) * stride, width);
  }
}

// I420 is converted into a new NV12 buffer; anything else, null included, comes back as the same
// reference, so writing to the result may change the caller's buffer. Null is also returned when
// the new buffer cannot be allocated.
CVPixelBufferRef ZVCVideoUtils::retainImageSupportedBuffer(const CVPixelBufferRef& buffer) {
  if (formatOfPixelBuffer(buffer) != 2) return buffer;
  CVPixelBufferRef nv12 =
      createPixelBufferWidth(buffer->width(), buffer->height(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  if (nv12) copyI420BufferToNv12Buffer(buffer, nv12);
  return nv12;
}

std::shared_ptr<ZVCImage> ZVCVideoUtils::imageFromPixelBuffer(const CVPixelBufferRef& buffer) {
  CVPixelBufferRef usable = retainImageSupportedBuffer(buffer);
  const int64_t format = formatOfPixelBuffer(usable);
  // A failed conversion above leaves a null buffer, whose code is 0, so it ends here as well.
  if (format != 1 && format != 3) return nullptr;
  CVPixelBufferRef bgra = usable;
  if (format == 1) {
    // NV12 needs an intermediate BGRA buffer; a 32-bit source is read in place without a copy.
    bgra = createPixelBufferWidth(usable->width(), usable->height(), kCVPixelFormatType_32BGRA);
    if (!bgra) return nullptr;
    copyNv12BufferToBgraBuffer(usable, bgra);
  }
  auto image = std::make_shared<ZVCImage>();
  image->width = bgra->width();
  image->height = bgra->height();
  // The image has no row padding: a width of 100 takes exactly 400 bytes per row, whatever the
  // source stride. The cast comes first so that the product is computed in size_t and not in int.
  image->rgba.resize(static_cast<size_t>(image->width) * image->height * 4);
  CVPixelBufferLockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  const bool argb = bgra->pixelFormat() == kCVPixelFormatType_32ARGB;
  for (int r = 0; r < image->height; ++r) {
    const uint8_t* in = CVPixelBufferGetBaseAddress(bgra) + static_cast<size_t>(r) * CVPixelBufferGetBytesPerRow(bgra);
    uint8_t* out = image->rgba.data() + static_cast<size_t>(r) * image->width * 4;
    for (int c = 0; c < image->width; ++c) {
      const uint8_t* px = in + 4 * c;
      if (argb) {
        // Moves alpha from first to last place. Alpha is copied from the source here, while pixels
        // that came through NV12 carry the 255 written by the conversion.
        out[4 * c] = px[1], out[4 * c + 1] = px[2], out[4 * c + 2] = px[3], out[4 * c + 3] = px[0];
      } else {
        out[4 * c] = px[2], out[4 * c + 1] = px[1], out[4 * c + 2] = px[0], out[4 * c + 3] = px[3];
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  return image;
}

}  // namespace zvmorvik
