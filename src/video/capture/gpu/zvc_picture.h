// ZVCPicture: a still image as a frame source of the filter graph. The
// image is uploaded into a texture once, at construction (scaled down to
// the largest texture when needed, or up to powers of two with mipmaps when
// smooth scaling is asked for, premultiplication optionally removed), and
// every processImage hands that same texture to the targets again with the
// indefinite frame time.
//
// Images come either as the platform's bitmap record (premultiplied BGRA) or
// as a ZVCPictureBitmap, which describes any 32-bit layout by its bitmap
// information. Layouts the upload table takes are copied directly; the rest
// of the 8-bit, four-component layouts are redrawn into premultiplied BGRA;
// anything else (other depths, float components, short rows or data) is
// refused with a log line and leaves the picture without a texture.
//
// Threading: construction and processImage may be called from any thread;
// both wait for the GL queue. A second processImage that arrives while one
// is handing over returns false at once. Target-list changes follow
// ZVCOutput's rules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/bitmap_image.h"
#include "video/capture/gpu/zvc_output.h"

namespace zvmorvik {

class ZVCFilter;

// Alpha placement (low 5 bits of the bitmap information).
inline constexpr uint32_t kZVCImageAlphaNone = 0;
inline constexpr uint32_t kZVCImageAlphaPremultipliedLast = 1;
inline constexpr uint32_t kZVCImageAlphaPremultipliedFirst = 2;
inline constexpr uint32_t kZVCImageAlphaLast = 3;
inline constexpr uint32_t kZVCImageAlphaFirst = 4;
inline constexpr uint32_t kZVCImageAlphaNoneSkipLast = 5;
inline constexpr uint32_t kZVCImageAlphaNoneSkipFirst = 6;
inline constexpr uint32_t kZVCImageAlphaOnly = 7;
inline constexpr uint32_t kZVCImageAlphaInfoMask = 0x1F;
// Component type and byte order (the rest of the bitmap information).
inline constexpr uint32_t kZVCBitmapFloatComponents = 1u << 8;
inline constexpr uint32_t kZVCBitmapByteOrderDefault = 0u << 12;
inline constexpr uint32_t kZVCBitmapByteOrder16Little = 1u << 12;
inline constexpr uint32_t kZVCBitmapByteOrder32Little = 2u << 12;
inline constexpr uint32_t kZVCBitmapByteOrder16Big = 3u << 12;
inline constexpr uint32_t kZVCBitmapByteOrder32Big = 4u << 12;
inline constexpr uint32_t kZVCBitmapByteOrderMask = 0x7000;

// A bitmap in memory with its layout: rows `bytesPerRow` apart, first row
// on top.
struct ZVCPictureBitmap {
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;
  size_t bitsPerPixel = 32;
  size_t bitsPerComponent = 8;
  uint32_t bitmapInfo = kZVCBitmapByteOrder32Little | kZVCImageAlphaPremultipliedFirst;
  std::vector<uint8_t> bytes;

  // The layout of the platform's bitmap record (premultiplied BGRA).
  static ZVCPictureBitmap fromBitmapImage(const kivo::platform::BitmapImage& image);
};

class ZVCPicture : public ZVCOutput {
 public:
  using BitmapImage = kivo::platform::BitmapImage;
  using CompletionHandler = std::function<void()>;
  using ImageHandler = std::function<void(ZVCImageRef)>;

  // Uploads `image` (see the file comment). A refused image leaves the
  // picture with zero size and no texture.
  ZVCPicture(const ZVCPictureBitmap& image, bool smoothlyScaleOutput, bool removePremultiplication);
  explicit ZVCPicture(const std::shared_ptr<const BitmapImage>& image, bool smoothlyScaleOutput = false,
                      bool removePremultiplication = false);
  // Re-enables lock counting of the texture and gives it back (GL queue).
  ~ZVCPicture() override;

  // Hands the texture to every target at its index: not monochrome, the
  // picture's size, the texture, then a new frame at the indefinite time.
  // False when a hand-over is already running or there is no texture.
  bool processImage() { return processImageWithCompletionHandler(nullptr); }
  bool processImageWithCompletionHandler(const CompletionHandler& completion);
  // Asks `finalFilter` to keep its next frame, processes, and gives the
  // handler that filter's captured image.
  void processImageUpToFilter(const std::shared_ptr<ZVCFilter>& finalFilter, const ImageHandler& handler);

  using ZVCOutput::addTarget;
  // Once the image has been handed out, a new target gets the texture, the
  // size and a new frame at once.
  void addTarget(const ZVCInputRef& target, int64_t textureLocation) override;
  void removeAllTargets() override;

  ZVCSize outputImageSize() const { return pixelSizeOfImage_; }
  bool hasProcessedImage() const { return hasProcessedImage_.load(); }
  // Whether mipmaps were generated for the texture.
  bool hasMipmaps() const { return hasMipmaps_; }

 private:
  void upload(const ZVCPictureBitmap& image, bool removePremultiplication);

  ZVCSize pixelSizeOfImage_;
  std::atomic<bool> hasProcessedImage_{false};
  // The one-slot semaphore of the hand-over.
  std::atomic<bool> imageUpdateBusy_{false};
  bool hasMipmaps_ = false;
};

}  // namespace zvmorvik
