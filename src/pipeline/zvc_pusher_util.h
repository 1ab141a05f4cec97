// ZVCPusherUtil: helpers that turn pictures from one form into another for
// the local stream controller and the room object's custom capture and
// render paths: app images into pixel buffers, resized, cropped or solid
// images, quarter-turn rotations of NV12 sample buffers, NV12/I420/BGRA
// conversions, raw plane bytes into pixel buffers, a still image encoded
// once into one access unit, the two fixed black access units, and the
// resolution codes of the encoder presets.
//
// Threading: every class method runs on its caller's thread and keeps no
// state between calls, except the conversion set-ups made once per process.
// The still-image encode blocks its caller until the encoder answers, at
// most kStillImageEncodeTimeoutMs.
//
// Conversions use this matrix (R, G, B weights) for RGB to YUV:
//   Y  0.2989  0.5866  0.1144   (Y never below 1)
//   Cb -0.1688 -0.3312 0.5      (+128)
//   Cr 0.5     -0.4183 -0.0816  (+128)
// and full-range BT.601 for YUV to RGB. Buffers made here are NV12 '420f',
// I420 'f420' or 'BGRA'; an image becomes a 32-bit ARGB buffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch_semaphore.h"
#include "platform/media/core_media.h"
#include "platform/ui_geometry.h"
#include "video/codec/zvc_video_utils.h"
#include "video/codec/zvi_video_encoder.h"

// Writes the twin of resolution code `resolution` in the orientation asked
// for (1 or 3 portrait, anything else landscape); codes without a twin in
// that direction come back unchanged.
extern "C" int zvf_get_resolution(int resolution, int orientation);
// Writes the pixel size of `resolution`; an invalid code (20..29, above 31,
// negative) leaves both outputs untouched and logs an error.
extern "C" void zvf_get_size(int resolution, uint32_t* width, uint32_t* height);

namespace zvmorvik {

// An app colour, 8 bits per channel.
struct ZVCColor {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Plane-copy format codes of copyDataToSampleBuffer.
inline constexpr int kPusherCopyNV12 = 1;
inline constexpr int kPusherCopyI420 = 2;
inline constexpr int kPusherCopyBGRA = 3;

class ZVCPusherUtil : public ZVIVideoEncoderDelegate, public std::enable_shared_from_this<ZVCPusherUtil> {
 public:
  using CVPixelBufferRef = kivo::platform::CVPixelBufferRef;
  using CMSampleBufferRef = kivo::platform::CMSampleBufferRef;
  using ImagePtr = std::shared_ptr<ZVCImage>;

  // The longest a still-image encode waits for the encoder's answer.
  static constexpr int64_t kStillImageEncodeTimeoutMs = 2000;

  // ---- Still images ----
  // One encode of `image` (at its own size; `size` plays no part) through a
  // new hardware encoder; none when the encoder does not start, the push is
  // refused or nothing comes back within the time-out. A packet delivered
  // with an error code is still returned.
  static ZVSNALPacketPtr encodeUIImage(const ImagePtr& image, kivo::platform::CGSize size, bool isAnnexB,
                                       bool isH265);
  // The fixed black 64 x 64 access unit: Annex B (163 bytes) or with 4-byte
  // length prefixes (116 bytes).
  static const std::vector<uint8_t>& getBlackStreamBlackNalData(bool isAnnexB);

  // ---- Images ----
  static CVPixelBufferRef newCVPixelBufferRefFromUIImage(const ImagePtr& image);
  // Bilinear resize to the rounded size; none for an empty image or size.
  static ImagePtr reSizeImage(const ImagePtr& image, kivo::platform::CGSize size);
  // The part inside `rect` (pixels, rounded to whole pixels, clipped).
  static ImagePtr imageFromImage(const ImagePtr& image, kivo::platform::CGRect rect);
  // Centre-cropped to the aspect of width x height, then resized to it;
  // none (with "img not support") for no image.
  static ImagePtr decodeImg(const ImagePtr& image, int64_t width, int64_t height);
  static ImagePtr createImageWithColor(ZVCColor color, kivo::platform::CGSize size);
  // The image's RGBA bytes with premultiplied alpha; empty for no image.
  static std::vector<uint8_t> convertUIImageToBitmapRGBA8(const ImagePtr& image);

  // ---- Rotations (home orientation: 1 none, 0 a counter-clockwise quarter
  // turn, 2 a clockwise quarter turn, 3 a half turn) ----
  // EXIF orientation of a home orientation: 0 -> 8, 1 -> 1, 2 -> 6, 3 -> 3,
  // anything else 1.
  static int getImageOrientationFromRotation(int64_t rotation);
  // A new NV12 buffer turned as the orientation says (any input format).
  static CMSampleBufferRef newSampleBufferByRotate(const CMSampleBufferRef& buffer, int64_t rotation);
  // NV12 input turned plane by plane; rotation 1 hands the input back.
  static CMSampleBufferRef newSampleBufferByRotateNV12_vImage(const CMSampleBufferRef& buffer, int64_t rotation);

  // ---- Pixel buffers ----
  static CVPixelBufferRef createPixelBufferWidth(int width, int height, kivo::platform::OSType pixelFormat);
  static CVPixelBufferRef nv12ToI420PixelBuffer(const CVPixelBufferRef& nv12);
  static CVPixelBufferRef newNV12ToBGRAPixelBuffer(const CVPixelBufferRef& nv12);
  static CVPixelBufferRef newBGRAToNV12PixelBuffer(const CVPixelBufferRef& bgra);
  static CVPixelBufferRef newBGRAToI420PixelBuffer(const CVPixelBufferRef& bgra);
  // Consumes `nv12` (the reference is dropped) and answers a new I420
  // sample buffer with its timing.
  static CMSampleBufferRef nv12ToI420sampleBuffer(CMSampleBufferRef&& nv12);
  // Copies tightly packed planes into `buffer` (format 1 NV12, 2 I420,
  // 3 BGRA; others copy nothing). `bufferSize` (bytes) is checked: a source
  // shorter than the planes need copies nothing and logs an error. False
  // when nothing was copied: the caller must not send the buffer.
  static bool copyDataToSampleBuffer(const uint8_t* data, size_t bufferSize, const CVPixelBufferRef& buffer,
                                     kivo::platform::CGSize size, int format);

  // ---- URLs ----
  // The query parameters of `url` ('&' or ';' separated, percent-decoded).
  static std::map<std::string, std::string> paramsFromUrl(const std::string& url);

  // ---- One still-image encode (an instance serves one call) ----
  static std::shared_ptr<ZVCPusherUtil> create();
  ZVSNALPacketPtr encodeUIImageInternal(const ImagePtr& image, bool isAnnexB, bool isH265);
  void onEncodeNAL(const ZVSNALPacketPtr& packet, int32_t errorCode) override;

 private:
  ZVCPusherUtil() = default;
  kivo::platform::DispatchSemaphore semaphore_{0};
  std::mutex packetMutex_;
  ZVSNALPacketPtr nalPacket_;  // guarded by packetMutex_
};

// Plane helpers the utilities share with their benchmarks: RGB to YUV with
// the matrix above, and a quarter-turn rotation of 8- or 16-bit planes.
namespace pusher_detail {
// ARGB or BGRA (byte order given by `bgra`) to NV12 (cr == nullptr, cb
// interleaved) or I420.
void RgbToYuv420(const uint8_t* src, size_t srcStride, bool bgra, int width, int height, uint8_t* y, size_t yStride,
                 uint8_t* cb, size_t cbStride, uint8_t* cr, size_t crStride);
// Turns a plane of `w` x `h` elements of `bytes` (1 or 2) bytes by
// `ccwTurns` counter-clockwise quarter turns.
void RotatePlane(const uint8_t* src, size_t srcStride, int w, int h, int bytes, int ccwTurns, uint8_t* dst,
                 size_t dstStride);
}  // namespace pusher_detail

}  // namespace zvmorvik
