/*
 * Turns a still bitmap into a source of frames for the filter graph. The constructor checks the
 * bitmap, brings it to tightly packed RGBA bytes, either by a plain copy or by redrawing, and
 * uploads them into a framebuffer the picture holds until it is destroyed. Processing then hands
 * that same texture to the targets with an indefinite time, as often as asked. A bitmap that is
 * refused leaves the picture without a framebuffer, and processing it returns false. GL work runs
 * synchronously on the GL queue, so local data can be captured by reference.
 */
#include "video/capture/gpu/zvc_picture.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "base/log/zvc_log.h"
#include "platform/ui_geometry.h"
#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_filter.h"
#include "video/capture/gpu/zvc_framebuffer.h"

#define ZVC_PICTURE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {
namespace {

using kivo::platform::BitmapImage;

// Sets both flags that ZVCFrameTimeIsIndefinite tests, since a still has no position in time.
ZVCFrameTime IndefiniteTime() {
  return ZVCFrameTime{0, 0, kivo::platform::kCMTimeFlags_Valid | kivo::platform::kCMTimeFlags_Indefinite, 0};
}

// How the 32-bit word of one pixel is laid out in memory.
struct PixelLayout {
  bool littleEndian = true;
  // First means the top eight bits of the word, not the first byte in memory: little-endian with
  // alpha first is stored as B, G, R, A.
  bool alphaFirst = true;
  bool hasAlpha = true;       // false: the alpha byte is skipped (opaque)
  bool premultiplied = true;  // colour bytes already scaled by alpha
};

// Bytes ready for upload: `bgra` tells the memory order of a pixel.
struct UploadBytes {
  int width = 0;
  int height = 0;
  // Rows are packed without padding, width x 4 bytes each.
  std::vector<uint8_t> bytes;
  PixelLayout layout;
  bool bgra = true;
};

// The bytes 10 20 30 FF (hex) read as 0xFF302010 when little-endian and as 0x102030FF otherwise,
// so the shifts used later depend on the layout and not on the machine.
uint32_t ReadWord(const uint8_t* p, bool littleEndian) {
  if (littleEndian) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

// The exact inverse of ReadWord for the same flag; the cast keeps the low eight bits of each
// shifted word.
void WriteWord(uint8_t* p, uint32_t word, bool littleEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = littleEndian ? 8 * i : 8 * (3 - i);
    p[i] = static_cast<uint8_t>(word >> shift);
  }
}

bool IsOneOf(uint32_t value, std::initializer_list<uint32_t> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The layout any 8-bit, four-component image is read with when redrawn.
// 16-bit orders are read as the direct upload reads them (B, G, R, A bytes).
bool LayoutOf(uint32_t bitmapInfo, PixelLayout* layout) {
  const uint32_t order = bitmapInfo & kZVCBitmapByteOrderMask;
  const uint32_t alpha = bitmapInfo & kZVCImageAlphaInfoMask;
  // An alpha-only image has no colours to read, and larger values name no known layout.
  if (alpha == kZVCImageAlphaOnly || alpha > kZVCImageAlphaOnly) return false;
  if (order == kZVCBitmapByteOrder16Little || order == kZVCBitmapByteOrder16Big) {
    *layout = {true, true, alpha != kZVCImageAlphaNone && alpha != kZVCImageAlphaNoneSkipFirst &&
                               alpha != kZVCImageAlphaNoneSkipLast,
               IsOneOf(alpha, {kZVCImageAlphaPremultipliedFirst, kZVCImageAlphaPremultipliedLast})};
    return true;
  }
  if (order != kZVCBitmapByteOrderDefault && order != kZVCBitmapByteOrder32Little &&
      order != kZVCBitmapByteOrder32Big) {
    return false;
  }
  // The default order counts as big-endian, as it does in DirectLayout.
  layout->littleEndian = order == kZVCBitmapByteOrder32Little;
  layout->alphaFirst = IsOneOf(alpha, {kZVCImageAlphaPremultipliedFirst, kZVCImageAlphaFirst, kZVCImageAlphaNoneSkipFirst});
  layout->hasAlpha = !IsOneOf(alpha, {kZVCImageAlphaNone, kZVCImageAlphaNoneSkipFirst, kZVCImageAlphaNoneSkipLast});
  // Without alpha this is false, which does no harm: Decode sets alpha to 255 first, and scaling
  // by 255/255 returns the same byte.
  layout->premultiplied = IsOneOf(alpha, {kZVCImageAlphaPremultipliedFirst, kZVCImageAlphaPremultipliedLast});
  return true;
}

// Whether the bytes go up as they are, and how (the upload table).
bool DirectLayout(const ZVCPictureBitmap& image, UploadBytes* out) {
  // The upload passes no row length to GL, so rows with padding cannot go up as they are and take
  // the redraw path instead.
  if (image.bytesPerRow != static_cast<size_t>(image.width) * 4 || image.bitsPerPixel != 32 ||
      image.bitsPerComponent != 8 || (image.bitmapInfo & kZVCBitmapFloatComponents) != 0) {
    return false;
  }
  const uint32_t order = image.bitmapInfo & kZVCBitmapByteOrderMask;
  const uint32_t alpha = image.bitmapInfo & kZVCImageAlphaInfoMask;
  if (order == kZVCBitmapByteOrder32Little) {
    // In little-endian words only alpha-first formats lie in memory as B, G, R, A; others are left
    // to Redraw.
    if (!IsOneOf(alpha, {kZVCImageAlphaPremultipliedFirst, kZVCImageAlphaFirst, kZVCImageAlphaNoneSkipFirst})) {
      return false;
    }
    // Premultiplied-first bytes are premultiplied: removal must see that,
    // or the colours would stay darkened in the texture.
    out->layout = {true, true, alpha != kZVCImageAlphaNoneSkipFirst, alpha == kZVCImageAlphaPremultipliedFirst};
    out->bgra = true;
    return true;
  }
  if (order == kZVCBitmapByteOrderDefault || order == kZVCBitmapByteOrder32Big) {
    // Here the word is read from its high byte down, so alpha-last formats are already R, G, B, A
    // in memory and need no swap.
    if (!IsOneOf(alpha, {kZVCImageAlphaPremultipliedLast, kZVCImageAlphaLast, kZVCImageAlphaNoneSkipLast})) {
      return false;
    }
    out->layout = {false, false, alpha != kZVCImageAlphaNoneSkipLast, alpha == kZVCImageAlphaPremultipliedLast};
    out->bgra = false;
    return true;
  }
  if (order == kZVCBitmapByteOrder16Little || order == kZVCBitmapByteOrder16Big) {
    out->layout = {true, true, true, false};
    out->bgra = true;
    return true;
  }
  return false;
}

// The image as a premultiplied BGRA bitmap record at its own size.
std::shared_ptr<BitmapImage> Decode(const ZVCPictureBitmap& image, const PixelLayout& layout) {
  auto decoded = BitmapImage::create(image.width, image.height);
  if (!decoded) return nullptr;
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = image.bytes.data() + static_cast<size_t>(y) * image.bytesPerRow;
    for (int x = 0; x < image.width; ++x) {
      const uint32_t w = ReadWord(row + static_cast<size_t>(x) * 4, layout.littleEndian);
      uint32_t a, r, g, b;
      if (layout.alphaFirst) {
        a = w >> 24, r = (w >> 16) & 0xFF, g = (w >> 8) & 0xFF, b = w & 0xFF;
      } else {
        r = w >> 24, g = (w >> 16) & 0xFF, b = (w >> 8) & 0xFF, a = w & 0xFF;
      }
      // Must come before the scaling below, or the skipped byte's value would darken the colours.
      if (!layout.hasAlpha) a = 255;
      if (!layout.premultiplied) {
        // Adding 127 rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
        r = (r * a + 127) / 255, g = (g * a + 127) / 255, b = (b * a + 127) / 255;
      }
      uint8_t* px = decoded->at(x, y);
      px[0] = static_cast<uint8_t>(b), px[1] = static_cast<uint8_t>(g), px[2] = static_cast<uint8_t>(r);
      px[3] = static_cast<uint8_t>(a);
    }
  }
  return decoded;
}

// Draws the image into a zeroed premultiplied BGRA buffer of the target size.
bool Redraw(const ZVCPictureBitmap& image, int width, int height, UploadBytes* out) {
  PixelLayout layout;
  if (!LayoutOf(image.bitmapInfo, &layout)) return false;
  const auto decoded = Decode(image, layout);
  if (!decoded) return false;
  out->width = width;
  out->height = height;
  // The context below writes straight into this vector, so it gets its final size first and must
  // not grow while the context is in use.
  out->bytes.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  kivo::platform::BitmapContext context(out->bytes.data(), width, height, static_cast<size_t>(width) * 4);
  // The image is stretched over the whole target, whatever its own proportions.
  context.drawImage(kivo::platform::CGRectMake(0, 0, width, height), *decoded);
  // Decode has scaled the colours by alpha, so the result is premultiplied even if the source was
  // not, and removal applies to it.
  out->layout = {true, true, true, true};
  out->bgra = true;
  return true;
}

// Every colour byte c becomes the integer part of c * 255 / alpha, capped at
// 255; a pixel of alpha 0 keeps its bytes (nothing to divide by).
void RemovePremultiplication(UploadBytes* bytes) {
  const PixelLayout& l = bytes->layout;
  // Bit positions of the three colours in the word; alpha's position is left out, so the loop
  // below never alters it.
  const int colourShifts[3] = {l.alphaFirst ? 16 : 24, l.alphaFirst ? 8 : 16, l.alphaFirst ? 0 : 8};
  const size_t pixels = static_cast<size_t>(bytes->width) * static_cast<size_t>(bytes->height);
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t* p = bytes->bytes.data() + i * 4;
    uint32_t w = ReadWord(p, l.littleEndian);
    const uint32_t a = l.alphaFirst ? w >> 24 : w & 0xFF;
    if (a == 0) continue;
    for (int shift : colourShifts) {
      const uint32_t c = (w >> shift) & 0xFF;
      // At alpha 128 a byte of 100 becomes 25500 / 128 = 199, one less than the 200 it may have
      // come from, because the division truncates. A colour above its alpha, such as 200 at alpha
      // 100, would give 510 and is capped.
      const uint32_t v = std::min<uint32_t>(255, c * 255 / a);
      w = (w & ~(0xFFu << shift)) | v << shift;
    }
    WriteWord(p, w, l.littleEndian);
  }
}

// 512 stays 512, 640 becomes 1024, and values of 1 or less give 1. Growth stops at 2^30, as one
// more doubling would overflow int.
int NextPowerOfTwo(int value) {
  int p = 1;
  while (p < value && p < (1 << 30)) p <<= 1;
  return p;
}

}  // namespace

ZVCPictureBitmap ZVCPictureBitmap::fromBitmapImage(const BitmapImage& image) {
  ZVCPictureBitmap bitmap;
  bitmap.width = image.width;
  bitmap.height = image.height;
  bitmap.bytesPerRow = image.bytesPerRow;
  // Describes B, G, R, A bytes in memory, a combination DirectLayout accepts, so such a record can
  // skip the redraw when its rows are packed and its size is kept.
  bitmap.bitmapInfo = kZVCBitmapByteOrder32Little | kZVCImageAlphaPremultipliedFirst;
  bitmap.bytes = image.pixels;
  return bitmap;
}

ZVCPicture::ZVCPicture(const std::shared_ptr<const BitmapImage>& image, bool smoothlyScaleOutput,
                       bool removePremultiplication)
    : ZVCPicture(image ? ZVCPictureBitmap::fromBitmapImage(*image) : ZVCPictureBitmap{}, smoothlyScaleOutput,
                 removePremultiplication) {}

ZVCPicture::ZVCPicture(const ZVCPictureBitmap& image, bool smoothlyScaleOutput, bool removePremultiplication) {
  // Has to precede upload, which reads the flag to choose the texture size and the mipmaps.
  setShouldSmoothlyScaleOutput(smoothlyScaleOutput);
  upload(image, removePremultiplication);
}

ZVCPicture::~ZVCPicture() {
  // Moving the reference out leaves the member empty before the base destructor detaches the
  // targets.
  ZVCFramebufferRef framebuffer = std::move(outputFramebuffer_);
  if (!framebuffer) return;
  auto context = ZVCContext::existingSharedContext();
  // With the context gone or torn down there is no GL work to do, and the reference is just
  // dropped.
  if (!context || context->isTornDown()) return;
  runZVCSynchronouslyOnContextQueue(context, [framebuffer] {
    // Undoes the disableReferenceCounting call made in upload, so that unlock is counted again.
    framebuffer->enableReferenceCounting();
    framebuffer->unlock();
  });
}

void ZVCPicture::upload(const ZVCPictureBitmap& image, bool removePremultiplication) {
  // Bytes the pixels of one row occupy, without padding; a negative width counts as 0 here and is
  // refused below.
  const size_t minRow = static_cast<size_t>(std::max(image.width, 0)) * std::max<size_t>(image.bitsPerPixel / 8, 1);
  // The last row may lack its padding: 3 x 2 pixels with 16 bytes per row need 16 + 12 = 28 bytes,
  // not 32. Height is tested before it is used in the product.
  const bool shapeOk = image.width >= 1 && image.height >= 1 && image.bytesPerRow >= minRow &&
                       image.bytes.size() >= image.bytesPerRow * static_cast<size_t>(image.height - 1) + minRow;
  if (!shapeOk || image.bitsPerPixel != 32 || image.bitsPerComponent != 8 ||
      (image.bitmapInfo & kZVCBitmapFloatComponents) != 0) {
    ZVC_PICTURE_LOG(kLevelError, "picture refused: %d x %d, %zu bytes per row, %zu bytes, %zu/%zu bits, info 0x%x",
                    image.width, image.height, image.bytesPerRow, image.bytes.size(), image.bitsPerPixel,
                    image.bitsPerComponent, image.bitmapInfo);
    return;
  }

  ZVCSize size{static_cast<double>(image.width), static_cast<double>(image.height)};
  bool redraw = false;
  const ZVCSize fitted = ZVCContext::sizeThatFitsWithinATextureForSize(size);
  if (!(fitted == size)) {
    // Rounding down keeps the size within the fitted one, and the lower bound of 1 saves the short
    // side of a very long, thin image from vanishing.
    size = {std::max(1.0, std::floor(fitted.width)), std::max(1.0, std::floor(fitted.height))};
    redraw = true;
  }
  if (shouldSmoothlyScaleOutput()) {
    // OpenGL ES 2 needs power-of-two sides for mipmaps. Each side is rounded up on its own, so 640
    // x 360 becomes 1024 x 512 and the proportions change.
    size = {static_cast<double>(NextPowerOfTwo(static_cast<int>(size.width))),
            static_cast<double>(NextPowerOfTwo(static_cast<int>(size.height)))};
    redraw = true;
  }
  const int width = static_cast<int>(size.width);
  const int height = static_cast<int>(size.height);

  UploadBytes up;
  if (!redraw && DirectLayout(image, &up)) {
    up.width = width;
    up.height = height;
    // DirectLayout has made sure that rows are packed, so this is one continuous block; surplus
    // bytes after the last row are left out.
    up.bytes.assign(image.bytes.begin(), image.bytes.begin() + static_cast<ptrdiff_t>(minRow) * height);
  } else if (!Redraw(image, width, height, &up)) {
    ZVC_PICTURE_LOG(kLevelError, "picture refused: bitmap information 0x%x cannot be read", image.bitmapInfo);
    return;
  }
  // Bytes that went up directly with straight alpha are skipped, as dividing them again would
  // brighten them.
  if (removePremultiplication && up.layout.premultiplied) RemovePremultiplication(&up);
  // GLES takes RGBA bytes for an RGBA texture: BGRA rows are swapped here.
  if (up.bgra) {
    for (size_t i = 0; i + 3 < up.bytes.size(); i += 4) std::swap(up.bytes[i], up.bytes[i + 2]);
  }

  // Targets are told the size of the texture, which differs from the bitmap's after fitting or
  // power-of-two rounding.
  pixelSizeOfImage_ = size;
  const bool smooth = shouldSmoothlyScaleOutput();
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    if (!outputFramebuffer_ || !(outputFramebuffer_->size() == size)) {
      outputFramebuffer_ = ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize(size, ZVCTextureOptions{}, true);
      // The picture hands out this one texture every time it is processed, so counting stays off
      // until the destructor.
      outputFramebuffer_->disableReferenceCounting();
    }
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    // This filter samples mipmap levels, so the texture is complete only after glGenerateMipmap
    // below, which in turn needs level 0 uploaded first.
    if (smooth) glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    // Rows of four-byte pixels always meet this alignment; setting it guards against a value left
    // by other GL code.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, up.bytes.data());
    if (smooth) glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  hasMipmaps_ = smooth;
}

bool ZVCPicture::processImageWithCompletionHandler(const CompletionHandler& completion) {
  // Set even when the call then returns false, so addTarget may draw a late target once there is a
  // texture.
  hasProcessedImage_ = true;
  bool idle = false;
  // One run at a time: a call made during another returns false at once, without its completion
  // being called.
  if (!imageUpdateBusy_.compare_exchange_strong(idle, true)) return false;
  if (!outputFramebuffer_) {
    imageUpdateBusy_ = false;
    ZVC_PICTURE_LOG(kLevelWarn, "picture has no texture; nothing handed over");
    return false;
  }
  runZVCSynchronouslyOnVideoProcessingQueue([this] {
    const std::vector<ZVCInputRef> targets = targets_;
    const std::vector<int64_t> indices = targetTextureIndices_;
    for (size_t i = 0; i < targets.size(); ++i) {
      targets[i]->setCurrentlyReceivingMonochromeInput(false);
      // Size and framebuffer come before the notification, because the target may draw inside
      // newFrameReadyAtTime.
      targets[i]->setInputSize(pixelSizeOfImage_, indices[i]);
      setInputFramebufferForTarget(targets[i], indices[i]);
      targets[i]->newFrameReadyAtTime(IndefiniteTime(), indices[i]);
    }
  });
  // Released before the completion runs, so the completion may start the next run itself.
  imageUpdateBusy_ = false;
  if (completion) completion();
  return true;
}

void ZVCPicture::processImageUpToFilter(const std::shared_ptr<ZVCFilter>& finalFilter, const ImageHandler& handler) {
  if (!finalFilter) return;
  // The capture has to be requested before the frame is drawn, since the completion reads the
  // result right after.
  finalFilter->useNextFrameForImageCapture();
  // The completion runs before this call returns, which makes capturing by reference valid. If the
  // run is turned down, the handler is not called.
  processImageWithCompletionHandler([&] {
    ZVCImageRef image = finalFilter->imageFromCurrentFramebuffer();
    if (handler) handler(std::move(image));
  });
}

void ZVCPicture::addTarget(const ZVCInputRef& target, int64_t textureLocation) {
  ZVCOutput::addTarget(target, textureLocation);
  // Before the first processing a target is merely listed. Afterwards it is drawn at once, since a
  // still sends no further frame unless asked.
  if (!target || !hasProcessedImage_ || !outputFramebuffer_) return;
  // The texture goes with the call: a target drawn without it would sample
  // nothing at this slot.
  runZVCSynchronouslyOnVideoProcessingQueue([this, target, textureLocation] {
    target->setInputSize(pixelSizeOfImage_, textureLocation);
    setInputFramebufferForTarget(target, textureLocation);
    target->newFrameReadyAtTime(IndefiniteTime(), textureLocation);
  });
}

void ZVCPicture::removeAllTargets() {
  ZVCOutput::removeAllTargets();
  // Targets attached after this wait for the next processing call instead of being drawn on
  // arrival.
  hasProcessedImage_ = false;
}

}  // namespace zvmorvik
