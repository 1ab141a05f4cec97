/*
 * Holds the picture work around the video push: resolution codes, pixel format conversions,
 * quarter-turn rotation, image scaling, one-shot still encoding and URL parameter parsing.
 * Conversions usually allocate a new buffer, lock both sides, run a plain byte loop and unlock; a
 * null result stands for failure and is passed on by the callers. A still image goes from RGBA to
 * premultiplied ARGB to NV12, then into an encoder whose answer arrives through onEncodeNAL while
 * the caller waits. Apart from that encode, which keeps its packet and semaphore in a fresh
 * object, the helpers share no changing state.
 */
#include "pipeline/zvc_pusher_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "pipeline/zvc_common_helper.h"
#include "video/codec/zvc_video_encoder.h"
#include "video/codec/zvc_video_utils.h"

using namespace kivo::platform;

// A macro rather than a function, so that __LINE__ and __func__ name the place of the call.
#define PU_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- Resolution codes ----

namespace {

struct Resolution {
  uint32_t width;
  uint32_t height;
};

// The code is the index into the table, so the order of the entries must not change: code 0 is
// 368x640 and code 5 is 1280x720. Unknown codes, such as 20 to 29, return false and leave *out
// alone.
bool ResolutionSize(int code, Resolution* out) {
  static constexpr Resolution kSizes[] = {
      {368, 640},  {544, 960},  {720, 1280}, {640, 368},  {960, 544},  {1280, 720}, {320, 480},
      {192, 336},  {272, 480},  {336, 192},  {480, 272},  {240, 320},  {368, 480},  {480, 640},
      {320, 240},  {480, 368},  {640, 480},  {480, 480},  {272, 272},  {160, 160}};
  if (code >= 0 && code <= 19) {
    *out = kSizes[code];
    return true;
  }
  if (code == 30) {
    *out = {1088, 1920};
    return true;
  }
  if (code == 31) {
    *out = {1920, 1088};
    return true;
  }
  return false;
}

}  // namespace

// Swaps a code for its twin with the sides exchanged when it does not match the orientation: code
// 3 (640x368) with orientation 1 gives 0 (368x640). Codes that already match, and those without a
// twin such as 6 or the square 17 to 19, come back unchanged.
extern "C" int zvf_get_resolution(int resolution, int orientation) {
  // Landscape code -> portrait twin, and the reverse.
  static constexpr int kPairs[][2] = {{3, 0}, {4, 1}, {5, 2}, {9, 7}, {10, 8}, {14, 11}, {15, 12}, {16, 13}, {31, 30}};
  // Orientations 1 and 3 count as portrait; other values are handled as landscape.
  const bool portrait = orientation == 1 || orientation == 3;
  for (const auto& pair : kPairs) {
    if (portrait && resolution == pair[0]) return pair[1];
    if (!portrait && resolution == pair[1]) return pair[0];
  }
  zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "no need to change preset, resolution:%d orientation:%d",
          resolution, orientation);
  return resolution;
}

// On an unknown code the outputs are not written, so callers should set them beforehand. Either
// pointer may be null if that side is not wanted.
extern "C" void zvf_get_size(int resolution, uint32_t* width, uint32_t* height) {
  Resolution size{};
  if (!ResolutionSize(resolution, &size)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "video resolution is invalid: %d", resolution);
    return;
  }
  if (width) *width = size.width;
  if (height) *height = size.height;
}

namespace zvmorvik {

namespace {

// Reads two digits per byte, so "1f" gives 31. Only digits and lower-case letters are understood,
// and an odd last digit is dropped.
std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

uint8_t ClampByte(int v, int lo) { return static_cast<uint8_t>(std::clamp(v, lo, 255)); }

// Q16 weights of the RGB to YUV matrix.
constexpr int kQ = 16;
// Adds or subtracts a half before the truncating cast, so weights of both signs round to nearest:
// 0.2989 * 65536 = 19588.7 becomes 19589. The three U weights sum to exactly 0 this way, so a grey
// pixel gets a U of 128.
constexpr int W(double v) { return static_cast<int>(v * (1 << kQ) + (v < 0 ? -0.5 : 0.5)); }
constexpr int kYR = W(0.2989), kYG = W(0.5866), kYB = W(0.1144);
constexpr int kUR = W(-0.1688), kUG = W(-0.3312), kUB = W(0.5);
constexpr int kVR = W(0.5), kVG = W(-0.4183), kVB = W(-0.0816);
// Half of one Q16 unit; added before the right shift, it turns rounding down into rounding to
// nearest.
constexpr int kRound = 1 << (kQ - 1);

bool IsNV12(OSType f) {
  return f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange || f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}
bool IsI420(OSType f) { return f == kCVPixelFormatType_420YpCbCr8PlanarFullRange || f == kCVPixelFormatType_420YpCbCr8Planar; }
bool IsPacked(OSType f) { return f == kCVPixelFormatType_32BGRA || f == kCVPixelFormatType_32ARGB; }

// Wraps `image` in a data-ready sample buffer with `timing`.
CMSampleBufferRef WrapPixelBuffer(const CVPixelBufferRef& image, const CMSampleTimingInfo& timing) {
  // The format description is derived from the same image it is paired with, so the two agree on
  // size and pixel format.
  CMVideoFormatDescriptionRef format;
  if (CMVideoFormatDescriptionCreateForImageBuffer(image, &format) != noErr) return nullptr;
  CMSampleBufferRef out;
  if (CMSampleBufferCreateForImageBuffer(image, true, format, &timing, &out) != noErr) return nullptr;
  return out;
}

// Carried over to converted and rotated pictures so that they keep their place in the stream.
CMSampleTimingInfo TimingOf(const CMSampleBufferRef& sample) {
  CMSampleTimingInfo t;
  t.duration = CMSampleBufferGetDuration(sample);
  t.presentationTimeStamp = CMSampleBufferGetPresentationTimeStamp(sample);
  t.decodeTimeStamp = CMSampleBufferGetDecodeTimeStamp(sample);
  return t;
}

// Whichever picture comes in, an NV12 copy of it (the same buffer when it
// already is NV12).
CVPixelBufferRef AsNV12(const CVPixelBufferRef& src) {
  const OSType f = src->pixelFormat();
  // No copy is made here, so the result may be the caller's own buffer and must be treated as
  // read-only.
  if (IsNV12(f)) return src;
  if (IsPacked(f)) return ZVCPusherUtil::newBGRAToNV12PixelBuffer(src);
  if (IsI420(f)) {
    CVPixelBufferRef dst =
        ZVCPusherUtil::createPixelBufferWidth(src->width(), src->height(), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    if (dst) ZVCVideoUtils::copyI420BufferToNv12Buffer(src, dst);
    return dst;
  }
  return nullptr;
}

// NV12 `src` turned by `ccwTurns` counter-clockwise quarter turns.
CVPixelBufferRef RotateNV12(const CVPixelBufferRef& src, int ccwTurns) {
  // An odd number of quarter turns exchanges the sides: 640x480 becomes 480x640.
  const bool swap = (ccwTurns & 1) != 0;
  const int w = src->width(), h = src->height();
  CVPixelBufferRef dst = ZVCPusherUtil::createPixelBufferWidth(swap ? h : w, swap ? w : h,
                                                               kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  if (!dst) return nullptr;
  CVPixelBufferLockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  CVPixelBufferLockBaseAddress(dst, 0);
  // Plane 0 has one byte per sample. Plane 1 is moved in units of two bytes, which keeps every Cb
  // with its Cr.
  for (size_t p = 0; p < 2; ++p) {
    pusher_detail::RotatePlane(CVPixelBufferGetBaseAddressOfPlane(src, p), CVPixelBufferGetBytesPerRowOfPlane(src, p),
                               CVPixelBufferGetWidthOfPlane(src, p), CVPixelBufferGetHeightOfPlane(src, p),
                               p == 0 ? 1 : 2, ccwTurns, CVPixelBufferGetBaseAddressOfPlane(dst, p),
                               CVPixelBufferGetBytesPerRowOfPlane(dst, p));
  }
  CVPixelBufferUnlockBaseAddress(dst, 0);
  // CoreVideo expects the unlock to carry the same flags as the lock.
  CVPixelBufferUnlockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  return dst;
}

// Counter-clockwise quarter turns of an EXIF orientation (1, 3, 6, 8).
int CcwTurnsOfExif(int exif) {
  // Orientation 6 needs a quarter turn clockwise to stand upright, which is three turns
  // counter-clockwise. Values outside 3, 6 and 8, the mirrored ones included, mean no turn.
  switch (exif) {
    case 8:
      return 1;
    case 3:
      return 2;
    case 6:
      return 3;
    default:
      return 0;
  }
}

// The packed-RGB to YUV conversions; none on an unsuitable source.
CVPixelBufferRef PackedToYuv(const CVPixelBufferRef& src, OSType dstFormat) {
  // The null test comes first, so callers may pass on a failed buffer without a check of their
  // own.
  if (!src || !IsPacked(src->pixelFormat())) {
    PU_LOG(kLevelError, "vImageConvert_ARGB8888To420Yp8_CbCr8 error:%ld", -21773L);
    return nullptr;
  }
  CVPixelBufferRef dst = ZVCPusherUtil::createPixelBufferWidth(src->width(), src->height(), dstFormat);
  if (!dst) return nullptr;
  CVPixelBufferLockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  CVPixelBufferLockBaseAddress(dst, 0);
  // Decides the chroma layout: with a null third plane RgbToYuv420 writes interleaved pairs,
  // otherwise two separate planes.
  const bool i420 = IsI420(dstFormat);
  pusher_detail::RgbToYuv420(CVPixelBufferGetBaseAddress(src), CVPixelBufferGetBytesPerRow(src),
                             src->pixelFormat() == kCVPixelFormatType_32BGRA, src->width(), src->height(),
                             CVPixelBufferGetBaseAddressOfPlane(dst, 0), CVPixelBufferGetBytesPerRowOfPlane(dst, 0),
                             CVPixelBufferGetBaseAddressOfPlane(dst, 1), CVPixelBufferGetBytesPerRowOfPlane(dst, 1),
                             i420 ? CVPixelBufferGetBaseAddressOfPlane(dst, 2) : nullptr,
                             i420 ? CVPixelBufferGetBytesPerRowOfPlane(dst, 2) : 0);
  CVPixelBufferUnlockBaseAddress(dst, 0);
  CVPixelBufferUnlockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
  return dst;
}

// Copies `rows` rows of `rowBytes` from packed `src` into a plane with its
// own row step (one copy when the steps match).
void CopyRows(const uint8_t* src, size_t rowBytes, size_t rows, uint8_t* dst, size_t dstStride) {
  // With equal steps the rows lie back to back on both sides. Otherwise each row is placed on its
  // own and the padding at its end is left untouched.
  if (dstStride == rowBytes) {
    std::memcpy(dst, src, rowBytes * rows);
    return;
  }
  for (size_t r = 0; r < rows; ++r) std::memcpy(dst + r * dstStride, src + r * rowBytes, rowBytes);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false on a broken escape.
bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%41" gives A, while "%4" at the end of the text
    // fails. On failure *out holds the part decoded so far, so the caller must not use it.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

// ---- Plane helpers ----

namespace pusher_detail {

// Works in two passes, luma per pixel and chroma per 2 x 2 block. The chroma planes must have room
// for (width + 1) / 2 by (height + 1) / 2 samples, since odd sides round up. A null cr selects the
// interleaved layout in cb.
void RgbToYuv420(const uint8_t* src, size_t srcStride, bool bgra, int width, int height, uint8_t* y, size_t yStride,
                 uint8_t* cb, size_t cbStride, uint8_t* cr, size_t crStride) {
  // Channel offsets of R, G, B in one 4-byte pixel.
  const int ri = bgra ? 2 : 1, gi = bgra ? 1 : 2, bi = bgra ? 0 : 3;
  for (int r = 0; r < height; ++r) {
    const uint8_t* s = src + static_cast<size_t>(r) * srcStride;
    uint8_t* yr = y + static_cast<size_t>(r) * yStride;
    for (int c = 0; c < width; ++c, s += 4) {
      // Black works out as 0 and is raised to 1 by the lower bound, while white gives 255.
      yr[c] = ClampByte((kYR * s[ri] + kYG * s[gi] + kYB * s[bi] + kRound) >> kQ, 1);
    }
  }
  // Chroma from the mean colour of each 2 x 2 block.
  for (int r = 0; r < height; r += 2) {
    const uint8_t* s0 = src + static_cast<size_t>(r) * srcStride;
    // On an odd height the last row is paired with itself, which avoids a read past the image and
    // still leaves four samples in the sum.
    const uint8_t* s1 = r + 1 < height ? s0 + srcStride : s0;
    uint8_t* cbRow = cb + static_cast<size_t>(r / 2) * cbStride;
    uint8_t* crRow = cr ? cr + static_cast<size_t>(r / 2) * crStride : nullptr;
    for (int c = 0; c < width; c += 2) {
      // The same for an odd width: the last column stands in for its missing neighbour.
      const int c1 = c + 1 < width ? c + 1 : c;
      const int R = s0[4 * c + ri] + s0[4 * c1 + ri] + s1[4 * c + ri] + s1[4 * c1 + ri];
      const int G = s0[4 * c + gi] + s0[4 * c1 + gi] + s1[4 * c + gi] + s1[4 * c1 + gi];
      const int B = s0[4 * c + bi] + s0[4 * c1 + bi] + s1[4 * c + bi] + s1[4 * c1 + bi];
      // The sums are 4x the mean: shift two more bits.
      const uint8_t u = ClampByte(((kUR * R + kUG * G + kUB * B + (kRound << 2)) >> (kQ + 2)) + 128, 0);
      const uint8_t v = ClampByte(((kVR * R + kVG * G + kVB * B + (kRound << 2)) >> (kQ + 2)) + 128, 0);
      if (crRow) {
        cbRow[c / 2] = u;
        crRow[c / 2] = v;
      } else {
        // As c is even, it is also the byte offset of the pair. With a width of 3 the last pair
        // fills bytes 2 and 3, so the row needs four bytes.
        cbRow[c] = u;
        cbRow[c + 1] = v;
      }
    }
  }
}

// Walks the target in row order and works out which source pixel belongs at each place, so every
// target pixel is written once. Source and target must not overlap, since pixels would be
// overwritten before they are read.
void RotatePlane(const uint8_t* src, size_t srcStride, int w, int h, int bytes, int ccwTurns, uint8_t* dst,
                 size_t dstStride) {
  // Brings the turns into 0 to 3, negative ones too: -1 becomes 3 and 5 becomes 1.
  const int turns = ((ccwTurns % 4) + 4) % 4;
  // w and h count pixels or chroma pairs, not bytes; an odd turn exchanges them for the target.
  const int dw = (turns & 1) ? h : w, dh = (turns & 1) ? w : h;
  for (int dy = 0; dy < dh; ++dy) {
    uint8_t* out = dst + static_cast<size_t>(dy) * dstStride;
    for (int dx = 0; dx < dw; ++dx) {
      int sx, sy;
      switch (turns) {
        case 1:  // counter-clockwise: the top-right corner comes to the top-left
          // With w = 4, the top target row has dy = 0 and reads sx = 3 for sy = 0, 1 and so on:
          // the right column, downwards.
          sx = w - 1 - dy, sy = dx;
          break;
        case 2:
          sx = w - 1 - dx, sy = h - 1 - dy;
          break;
        case 3:  // clockwise: the bottom-left corner comes to the top-left
          sx = dy, sy = h - 1 - dx;
          break;
        default:
          sx = dx, sy = dy;
          break;
      }
      const uint8_t* in = src + static_cast<size_t>(sy) * srcStride + static_cast<size_t>(sx) * bytes;
      if (bytes == 2) {
        out[2 * dx] = in[0];
        out[2 * dx + 1] = in[1];
      } else {
        out[dx] = in[0];
      }
    }
  }
}

}  // namespace pusher_detail

// ---- Black access units ----

const std::vector<uint8_t>& ZVCPusherUtil::getBlackStreamBlackNalData(bool isAnnexB) {
  // Both arrays are built on the first call, whichever one is asked for, and later calls return a
  // reference to the same data.
  static const std::vector<uint8_t>& kLengthPrefixed = *new std::vector<uint8_t>(FromHex(  // never destroyed
      "000000106764000aac568209e0879a8101015204"
      "0000000528ce02fcb0"
      "0000001906051547564adc5c4c433f94efc5113cd143a8020001b00080"
      "0000003625b8201f7fffc3c7140004517df7dfb0fffc11450001011f1c0004c4638000988df7df5d75d74f5d75d75d75d3d75d75d75d74"
      "f5d75e"));
  static const std::vector<uint8_t>& kAnnexB = *new std::vector<uint8_t>(FromHex(  // never destroyed
      "000000012764000aac56830de0418466a040405481"
      "0000000128ce3cb0"
      "0000000106051a47564adc5c4c433f94efc5113cd143a801ddccccdd020001b00080"
      "0000000125b82005f7fffc3c2450001069f7df7cf056e38000801c70001003befbefbefbea0aabaeba60aebaebaebaeba82aaebae982bae"
      "baebaebaea0aabaeba60aebaebaebaeb9b71c000400e38000801dadadad75d75d75d75d75d75d75d75d75d75e"));
  // The reference stays valid for the life of the process, so callers may hold on to it.
  return isAnnexB ? kAnnexB : kLengthPrefixed;
}

// ---- Still-image encode ----

std::shared_ptr<ZVCPusherUtil> ZVCPusherUtil::create() { return std::shared_ptr<ZVCPusherUtil>(new ZVCPusherUtil()); }

// Each call gets its own helper object, so encodes running at the same time cannot mix up their
// packets or signals. The temporary lives until the inner call returns, which spans the whole
// wait. The size argument is ignored; the image's own sides count.
ZVSNALPacketPtr ZVCPusherUtil::encodeUIImage(const ImagePtr& image, CGSize /*size*/, bool isAnnexB, bool isH265) {
  return create()->encodeUIImageInternal(image, isAnnexB, isH265);
}

// Turns the encoder's callback into a blocking call: start, push one picture, finish, then wait
// for onEncodeNAL. A failure at one of these steps leaves delivered false, so the shared cleanup
// at the end still runs and null is returned.
ZVSNALPacketPtr ZVCPusherUtil::encodeUIImageInternal(const ImagePtr& image, bool isAnnexB, bool isH265) {
  {
    std::lock_guard<std::mutex> lock(packetMutex_);
    nalPacket_.reset();
  }
  if (!image || image->width <= 0 || image->height <= 0) return nullptr;
  auto encoder = ZVCVideoEncoder::encoder(1);
  // weak_from_this works only on an object owned by a shared_ptr, which is why instances come from
  // create().
  encoder->setDelegate(weak_from_this());

  ZVSVideoEncoderParam param;
  param.width = static_cast<uint32_t>(image->width);
  param.height = static_cast<uint32_t>(image->height);
  param.fps = ZVCCommonHelper::isSuitableMachine(7) ? 1 : 3;
  param.bitrate = 0;
  param.gop = 1;
  param.minQP = 0;
  param.maxQP = 0;
  param.profile = 3;
  param.rcMethod = 2;
  param.isAnnexB = isAnnexB;
  param.enableHEVC = isH265;
  param.streamType = 0;

  bool delivered = false;
  if (encoder->startWith(&param) == 0) {
    // The compression session here takes YUV pictures only: the image's
    // ARGB buffer is converted with the same matrix as every other path.
    CVPixelBufferRef argb = newCVPixelBufferRefFromUIImage(image);
    CVPixelBufferRef nv12 = argb ? newBGRAToNV12PixelBuffer(argb) : nullptr;
    // One millisecond long, shown at time 0 and without a decode time; the clock time is passed to
    // the push separately.
    CMSampleTimingInfo timing{CMTimeMake(1, 1000), CMTimeMake(0, 1000), kCMTimeInvalid};
    CMSampleBufferRef sample = nv12 ? WrapPixelBuffer(nv12, timing) : nullptr;
    if (sample) {
      const int32_t pushed = encoder->pushSampleBuffer(sample, zvf_generatePTS_ms());
      if (pushed != 0) {
        PU_LOG(kLevelError, "still image push failed: %d", pushed);
      } else {
        // No second picture follows, so the input is closed at once and the wait for the packet
        // begins.
        encoder->finishPushSampleBuffer();
        // The wait is bounded, so an encoder that does not answer costs the caller this timeout
        // and no more.
        delivered = semaphore_.WaitFor(kStillImageEncodeTimeoutMs);
        if (!delivered) PU_LOG(kLevelError, "still image encode timed out after %lld ms",
                               static_cast<long long>(kStillImageEncodeTimeoutMs));
      }
    }
  }
  // The delegate is taken off before the stop, so it is no longer set while the encoder shuts
  // down.
  encoder->setDelegate(std::weak_ptr<ZVIVideoEncoderDelegate>());
  encoder->stop();
  // A packet that arrives after the timeout is ignored, even if it has been stored by now.
  if (!delivered) return nullptr;
  std::lock_guard<std::mutex> lock(packetMutex_);
  return nalPacket_;
}

void ZVCPusherUtil::onEncodeNAL(const ZVSNALPacketPtr& packet, int32_t /*errorCode*/) {
  {
    std::lock_guard<std::mutex> lock(packetMutex_);
    // Stored before the signal, so the woken waiter finds it. A null packet also ends the wait and
    // makes the encode return null.
    nalPacket_ = packet;
  }
  semaphore_.Signal();
}

// ---- Images ----

CVPixelBufferRef ZVCPusherUtil::newCVPixelBufferRefFromUIImage(const ImagePtr& image) {
  // Refuses an image whose pixel data is shorter than width * height * 4 bytes, since the loops
  // below read that many.
  if (!image || image->width <= 0 || image->height <= 0 ||
      image->rgba.size() < static_cast<size_t>(image->width) * image->height * 4) {
    return nullptr;
  }
  CVPixelBufferRef buffer = createPixelBufferWidth(image->width, image->height, kCVPixelFormatType_32ARGB);
  if (!buffer) return nullptr;
  CVPixelBufferLockBaseAddress(buffer, 0);
  uint8_t* base = CVPixelBufferGetBaseAddress(buffer);
  const size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  const std::vector<uint8_t> premultiplied = convertUIImageToBitmapRGBA8(image);
  for (int r = 0; r < image->height; ++r) {
    const uint8_t* s = premultiplied.data() + static_cast<size_t>(r) * image->width * 4;
    // The target advances by the buffer's own row step, which may be longer than width * 4, while
    // the source rows are packed.
    uint8_t* d = base + static_cast<size_t>(r) * stride;
    for (int c = 0; c < image->width; ++c, s += 4, d += 4) {
      // Reorders R, G, B, A into A, R, G, B, as the 32ARGB format asks.
      d[0] = s[3], d[1] = s[0], d[2] = s[1], d[3] = s[2];
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return buffer;
}

// Returns a packed copy with the colours multiplied by their alpha, or an empty vector if the
// image is null or its data too short.
std::vector<uint8_t> ZVCPusherUtil::convertUIImageToBitmapRGBA8(const ImagePtr& image) {
  if (!image || image->rgba.size() < static_cast<size_t>(std::max(0, image->width)) * std::max(0, image->height) * 4) {
    return {};
  }
  std::vector<uint8_t> out(image->rgba.begin(), image->rgba.begin() + static_cast<size_t>(image->width) * image->height * 4);
  for (size_t i = 0; i < out.size(); i += 4) {
    const int a = out[i + 3];
    if (a == 255) continue;
    // Adding 127 rounds the division by 255 to nearest: a colour of 200 at alpha 128 gives (25600
    // + 127) / 255 = 100. Opaque pixels are skipped above, as they would not change.
    for (size_t k = 0; k < 3; ++k) out[i + k] = static_cast<uint8_t>((out[i + k] * a + 127) / 255);
  }
  return out;
}

// Scales by bilinear interpolation without regard to the aspect ratio; decodeImg crops first to
// keep it. Sides are rounded to whole pixels, and a side that is not positive or exceeds
// kCVMaxDimension gives null.
ZVCPusherUtil::ImagePtr ZVCPusherUtil::reSizeImage(const ImagePtr& image, CGSize size) {
  const int w = static_cast<int>(std::lround(size.width)), h = static_cast<int>(std::lround(size.height));
  if (!image || image->width <= 0 || image->height <= 0 || w <= 0 || h <= 0 || w > kCVMaxDimension ||
      h > kCVMaxDimension) {
    return nullptr;
  }
  auto out = std::make_shared<ZVCImage>();
  out->width = w;
  out->height = h;
  out->rgba.resize(static_cast<size_t>(w) * h * 4);
  const double sx = static_cast<double>(image->width) / w, sy = static_cast<double>(image->height) / h;
  for (int y = 0; y < h; ++y) {
    // Maps pixel centres rather than corners: from 4 rows to 2, target row 0 lands at 0.5 * 2 -
    // 0.5 = 0.5, midway between source rows 0 and 1. When enlarging, the outer rows would fall
    // outside the image, so the position is clamped.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, image->height - 1.0);
    // On the last row y1 equals y0, so the blend does not read beyond the image.
    const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, image->height - 1);
    const double wy = fy - y0;
    for (int x = 0; x < w; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, image->width - 1.0);
      const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, image->width - 1);
      const double wx = fx - x0;
      const uint8_t* p00 = &image->rgba[(static_cast<size_t>(y0) * image->width + x0) * 4];
      const uint8_t* p01 = &image->rgba[(static_cast<size_t>(y0) * image->width + x1) * 4];
      const uint8_t* p10 = &image->rgba[(static_cast<size_t>(y1) * image->width + x0) * 4];
      const uint8_t* p11 = &image->rgba[(static_cast<size_t>(y1) * image->width + x1) * 4];
      uint8_t* d = &out->rgba[(static_cast<size_t>(y) * w + x) * 4];
      for (int k = 0; k < 4; ++k) {
        // Blends along x in both rows, then along y. The weights stay between 0 and 1, so the
        // result cannot leave the range of a byte.
        const double top = p00[k] + (p01[k] - p00[k]) * wx;
        const double bottom = p10[k] + (p11[k] - p10[k]) * wx;
        d[k] = static_cast<uint8_t>(std::lround(top + (bottom - top) * wy));
      }
    }
  }
  return out;
}

// Cuts out a rectangle after rounding it to whole pixels and limiting it to the image; null if
// nothing is left of it.
ZVCPusherUtil::ImagePtr ZVCPusherUtil::imageFromImage(const ImagePtr& image, CGRect rect) {
  if (!image) return nullptr;
  const int x0 = std::clamp(static_cast<int>(std::lround(rect.origin.x)), 0, image->width);
  const int y0 = std::clamp(static_cast<int>(std::lround(rect.origin.y)), 0, image->height);
  const int x1 = std::clamp(x0 + static_cast<int>(std::lround(rect.size.width)), x0, image->width);
  const int y1 = std::clamp(y0 + static_cast<int>(std::lround(rect.size.height)), y0, image->height);
  if (x1 <= x0 || y1 <= y0) return nullptr;
  auto out = std::make_shared<ZVCImage>();
  out->width = x1 - x0;
  out->height = y1 - y0;
  out->rgba.resize(static_cast<size_t>(out->width) * out->height * 4);
  for (int y = y0; y < y1; ++y) {
    // Rows are copied one at a time because the source row is longer than the cut whenever the cut
    // is narrower.
    std::memcpy(&out->rgba[static_cast<size_t>(y - y0) * out->width * 4],
                &image->rgba[(static_cast<size_t>(y) * image->width + x0) * 4], static_cast<size_t>(out->width) * 4);
  }
  return out;
}

// Fills the target size without distortion: the larger centred part with the right shape is cut
// out, then scaled. For 1920x1080 into 720x1280 the cut is 607.5x1080 from x = 656.25, rounded to
// 608 columns starting at 656.
ZVCPusherUtil::ImagePtr ZVCPusherUtil::decodeImg(const ImagePtr& image, int64_t width, int64_t height) {
  if (!image) {
    PU_LOG(kLevelWarn, "img not support");
    return nullptr;
  }
  if (width <= 0 || height <= 0) return nullptr;
  const double sw = image->width, sh = image->height;
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  const double rw = sw / w, rh = sh / h;
  ImagePtr source = image;
  // With equal ratios the shape already fits, and the tolerance keeps tiny rounding differences
  // from causing a needless crop.
  if (std::fabs(rw - rh) > static_cast<double>(1e-6f)) {
    double cropW, cropH;
    // The smaller ratio marks the side that limits the cut: that side is kept whole and the other
    // one shortened.
    if (rw < rh) {
      cropW = sw;
      cropH = static_cast<float>(h / w) * static_cast<float>(sw);
    } else {
      cropW = static_cast<float>(w / h) * static_cast<float>(sh);
      cropH = sh;
    }
    const CGRect rect = CGRectMake(std::fabs(sw - cropW) / 2, std::fabs(sh - cropH) / 2, cropW, cropH);
    source = imageFromImage(image, rect);
  }
  // A crop that came back null is passed on as null by reSizeImage.
  return reSizeImage(source, CGSize{w, h});
}

ZVCPusherUtil::ImagePtr ZVCPusherUtil::createImageWithColor(ZVCColor color, CGSize size) {
  const int w = static_cast<int>(std::lround(size.width)), h = static_cast<int>(std::lround(size.height));
  // A side that rounds to 0 or exceeds the limit yields null, which EncodePicture in the pause
  // senders accepts as having no picture.
  if (w <= 0 || h <= 0 || w > kCVMaxDimension || h > kCVMaxDimension) return nullptr;
  auto out = std::make_shared<ZVCImage>();
  out->width = w;
  out->height = h;
  out->rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < out->rgba.size(); i += 4) {
    out->rgba[i] = color.r, out->rgba[i + 1] = color.g, out->rgba[i + 2] = color.b, out->rgba[i + 3] = color.a;
  }
  return out;
}

// ---- Rotations ----

int ZVCPusherUtil::getImageOrientationFromRotation(int64_t rotation) {
  // Together with CcwTurnsOfExif this makes rotation 0 one turn counter-clockwise, 2 three turns
  // and 3 two turns; 1 and the rest leave the picture as it is.
  switch (rotation) {
    case 0:
      return 8;
    case 2:
      return 6;
    case 3:
      return 3;
    default:
      return 1;
  }
}

// Takes NV12, I420 and packed RGB, converting to NV12 first. The output is a new NV12 buffer even
// when no turn is needed, and the input's timing is kept.
CMSampleBufferRef ZVCPusherUtil::newSampleBufferByRotate(const CMSampleBufferRef& buffer, int64_t rotation) {
  if (!buffer) return nullptr;
  const CVPixelBufferRef image = CMSampleBufferGetImageBuffer(buffer);
  if (!image) return nullptr;
  const CVPixelBufferRef nv12 = AsNV12(image);
  if (!nv12) return nullptr;
  const CVPixelBufferRef turned = RotateNV12(nv12, CcwTurnsOfExif(getImageOrientationFromRotation(rotation)));
  return turned ? WrapPixelBuffer(turned, TimingOf(buffer)) : nullptr;
}

CMSampleBufferRef ZVCPusherUtil::newSampleBufferByRotateNV12_vImage(const CMSampleBufferRef& buffer, int64_t rotation) {
  // An upright picture is handed back as the same sample buffer, without a copy and without the
  // NV12 check below.
  if (rotation == 1) return buffer;
  if (!buffer) return nullptr;
  const CVPixelBufferRef image = CMSampleBufferGetImageBuffer(buffer);
  if (!image || !IsNV12(image->pixelFormat())) return nullptr;
  // Counter-clockwise quarter turns: 0 -> 1, 2 -> 3, 3 -> 2, others none.
  const int turns = rotation == 0 ? 1 : rotation == 2 ? 3 : rotation == 3 ? 2 : 0;
  const CVPixelBufferRef turned = RotateNV12(image, turns);
  return turned ? WrapPixelBuffer(turned, TimingOf(buffer)) : nullptr;
}

// ---- Pixel buffers ----

CVPixelBufferRef ZVCPusherUtil::createPixelBufferWidth(int width, int height, OSType pixelFormat) {
  return ZVCVideoUtils::createPixelBufferWidth(width, height, pixelFormat);
}

CVPixelBufferRef ZVCPusherUtil::nv12ToI420PixelBuffer(const CVPixelBufferRef& nv12) {
  // Rejects a null handle as well, which lets nv12ToI420sampleBuffer pass its image on untested.
  if (!nv12 || !IsNV12(nv12->pixelFormat())) return nullptr;
  return ZVCVideoUtils::newI420FromNv12(nv12);
}

CVPixelBufferRef ZVCPusherUtil::newNV12ToBGRAPixelBuffer(const CVPixelBufferRef& nv12) {
  if (!nv12 || !IsNV12(nv12->pixelFormat())) {
    PU_LOG(kLevelError, "vImageConvert_420Yp8_CbCr8ToARGB8888 error:%ld", -21773L);
    return nullptr;
  }
  CVPixelBufferRef dst = createPixelBufferWidth(nv12->width(), nv12->height(), kCVPixelFormatType_32BGRA);
  if (dst) ZVCVideoUtils::copyNv12BufferToBgraBuffer(nv12, dst);
  return dst;
}

// Accepts ARGB too, because PackedToYuv picks the channel order from the source's format; the
// still encode depends on that.
CVPixelBufferRef ZVCPusherUtil::newBGRAToNV12PixelBuffer(const CVPixelBufferRef& bgra) {
  return PackedToYuv(bgra, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
}

CVPixelBufferRef ZVCPusherUtil::newBGRAToI420PixelBuffer(const CVPixelBufferRef& bgra) {
  return PackedToYuv(bgra, kCVPixelFormatType_420YpCbCr8PlanarFullRange);
}

CMSampleBufferRef ZVCPusherUtil::nv12ToI420sampleBuffer(CMSampleBufferRef&& nv12) {
  // Takes over the caller's reference, so the input is given up on return, also when the
  // conversion fails.
  CMSampleBufferRef input = std::move(nv12);
  if (!input) return nullptr;
  const CVPixelBufferRef i420 = nv12ToI420PixelBuffer(CMSampleBufferGetImageBuffer(input));
  return i420 ? WrapPixelBuffer(i420, TimingOf(input)) : nullptr;
}

// Copies tightly packed pixels into the top left of the buffer, row by row where the steps differ.
// The picture may be smaller than the buffer, and the area outside it keeps its old content. All
// checks come before the lock, so the early returns leave nothing locked.
bool ZVCPusherUtil::copyDataToSampleBuffer(const uint8_t* data, size_t bufferSize, const CVPixelBufferRef& buffer,
                                           CGSize size, int format) {
  if (!data || !buffer) return false;
  const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
  // Chroma planes round up: an odd side's last column or row has its own
  // chroma sample.
  const size_t hw = (static_cast<size_t>(w) + 1) / 2, hh = (static_cast<size_t>(h) + 1) / 2;
  if (w <= 0 || h <= 0 || w > buffer->width() || h > buffer->height()) {
    PU_LOG(kLevelError, "copy size %dx%d does not fit the buffer", w, h);
    return false;
  }
  const size_t luma = static_cast<size_t>(w) * h;
  size_t need = 0;
  // For 5x3 pixels the luma takes 15 bytes and the chroma 2 * 3 * 2 = 12, so 27 bytes are needed.
  // I420 needs the same amount in a different order.
  if (format == kPusherCopyNV12) need = luma + 2 * hw * hh;
  if (format == kPusherCopyI420) need = luma + 2 * hw * hh;
  if (format == kPusherCopyBGRA) need = luma * 4;
  // Still 0 here means an unknown format code, or one that matched none of the three.
  if (need == 0) return false;
  const OSType f = buffer->pixelFormat();
  const bool fits = (format == kPusherCopyNV12 && IsNV12(f)) || (format == kPusherCopyI420 && IsI420(f)) ||
                    (format == kPusherCopyBGRA && IsPacked(f));
  if (!fits || bufferSize < need) {
    PU_LOG(kLevelError, "copy refused: format %d into %08x, %zu bytes of %zu", format, f, bufferSize, need);
    return false;
  }
  CVPixelBufferLockBaseAddress(buffer, 0);
  if (format == kPusherCopyBGRA) {
    CopyRows(data, static_cast<size_t>(w) * 4, static_cast<size_t>(h), CVPixelBufferGetBaseAddress(buffer),
             CVPixelBufferGetBytesPerRow(buffer));
  } else {
    CopyRows(data, static_cast<size_t>(w), static_cast<size_t>(h), CVPixelBufferGetBaseAddressOfPlane(buffer, 0),
             CVPixelBufferGetBytesPerRowOfPlane(buffer, 0));
    // The planes follow each other without gaps. In the 5x3 example chroma starts at byte 15, and
    // for I420 the second chroma plane starts at 15 + 6 = 21.
    const uint8_t* chroma = data + luma;
    if (format == kPusherCopyNV12) {
      CopyRows(chroma, 2 * hw, hh, CVPixelBufferGetBaseAddressOfPlane(buffer, 1),
               CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
    } else {
      CopyRows(chroma, hw, hh, CVPixelBufferGetBaseAddressOfPlane(buffer, 1),
               CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
      CopyRows(chroma + hw * hh, hw, hh, CVPixelBufferGetBaseAddressOfPlane(buffer, 2),
               CVPixelBufferGetBytesPerRowOfPlane(buffer, 2));
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return true;
}

// ---- URLs ----

std::map<std::string, std::string> ZVCPusherUtil::paramsFromUrl(const std::string& url) {
  std::map<std::string, std::string> params;
  const size_t q = url.find('?');
  if (q == std::string::npos) return params;
  // The fragment after '#' is not part of the query and is cut off.
  const size_t end = url.find('#', q);
  const std::string query = url.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
  size_t start = 0;
  // The bound includes query.size(), so an empty query or a trailing '&' gives one last empty
  // item, which has no '=' and is skipped.
  while (start <= query.size()) {
    const size_t stop = query.find_first_of("&;", start);
    const std::string item = query.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    const size_t eq = item.find('=');
    // Takes items with exactly one '=': "a=" gives an empty value, while "a" and "a=b=c" are left
    // out without a log line.
    if (eq != std::string::npos && item.find('=', eq + 1) == std::string::npos) {
      std::string key, value;
      // Decoding comes after the split, so an escaped "%26" or "%3D" ends up inside the value and
      // does not act as a separator.
      if (PercentDecode(item.substr(0, eq), &key) && PercentDecode(item.substr(eq + 1), &value)) {
        // If a key occurs more than once, the last value wins.
        params[key] = value;
      } else {
        PU_LOG(kLevelWarn, "url parameter with a broken escape skipped");
      }
    }
    if (stop == std::string::npos) break;
    start = stop + 1;
  }
  return params;
}

}  // namespace zvmorvik
