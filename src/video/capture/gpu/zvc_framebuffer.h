// ZVCFramebuffer: one GL texture of a pixel size, usually with a framebuffer
// object that renders into it; on the fast path the texture is linked to a
// BGRA pixel buffer through the context's texture cache, so the CPU can read
// the rendered pixels. ZVCFramebufferCache is the factory filters fetch
// framebuffers from: it does no pooling (every fetch makes a new one), keeps
// framebuffers alive while images read them, and flushes the texture cache on
// memory warnings.
//
// Threading: creation, destruction and every GL operation run on the GL queue
// (synchronously, in line when already there); lock counters are used on the
// GL queue only. Framebuffers are shared by std::shared_ptr between the
// filter that renders into them and the targets that read them.
#pragma once

#include <GLES2/gl2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gl/texture_cache.h"
#include "platform/media/core_video.h"
#include "platform/notification_center.h"
#include "video/capture/gpu/zvc_context.h"

namespace zvmorvik {

// Posted by the host (or a test) when the system asks to free memory.
extern const char* const kApplicationDidReceiveMemoryWarningNotification;

// The seven GL settings of a framebuffer's texture. Render targets are
// stored as GL_RGBA whatever `format` says; the values are kept as data.
struct ZVCTextureOptions {
  GLenum minFilter = GL_LINEAR;
  GLenum magFilter = GL_LINEAR;
  GLenum wrapS = GL_CLAMP_TO_EDGE;
  GLenum wrapT = GL_CLAMP_TO_EDGE;
  GLenum internalFormat = GL_RGBA;
  GLenum format = kivo::platform::kGLBGRA;
  GLenum type = GL_UNSIGNED_BYTE;
  friend bool operator==(const ZVCTextureOptions&, const ZVCTextureOptions&) = default;
};

// A bitmap made from a framebuffer: BGRA (fast path, bitmap information
// 0x2002, rows of the pixel buffer's bytes per row) or RGBA (plain path,
// bitmap information 3, rows of width x 4). The pixels stay valid while the
// image lives; releasing it undoes the framebuffer's read lock.
struct ZVCBitmapImage {
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;
  uint32_t bitmapInfo = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
  std::vector<uint8_t> owned;     // plain path: the copy
  std::function<void()> release;  // fast path: unlock and let go
  ZVCBitmapImage() = default;
  ZVCBitmapImage(const ZVCBitmapImage&) = delete;
  ZVCBitmapImage& operator=(const ZVCBitmapImage&) = delete;
  ~ZVCBitmapImage() {
    if (release) release();
  }
};
using ZVCImageRef = std::shared_ptr<ZVCBitmapImage>;

// Writes `length` bytes to `path` through a temporary file and a rename, so
// a reader never sees half a file; false (and no file left behind) on an
// error. Any thread.
bool ZVCWriteFileAtomically(const std::string& path, const uint8_t* data, size_t length);

class ZVCFramebuffer : public std::enable_shared_from_this<ZVCFramebuffer> {
 public:
  // Makes the texture (texture-only) or the framebuffer and its texture.
  ZVCFramebuffer(ZVCSize size, const ZVCTextureOptions& options, bool onlyTexture);
  explicit ZVCFramebuffer(ZVCSize size);
  // Wraps a texture made elsewhere: no GL object is made or deleted, lock
  // counting is off.
  ZVCFramebuffer(ZVCSize size, GLuint overriddenTexture);
  ~ZVCFramebuffer();
  ZVCFramebuffer(const ZVCFramebuffer&) = delete;
  ZVCFramebuffer& operator=(const ZVCFramebuffer&) = delete;

  void activateFramebuffer();

  void lock();
  // Never goes below 0: an unmatched unlock is logged once and ignored.
  void unlock();
  void clearAllLocks();
  void disableReferenceCounting();
  void enableReferenceCounting();
  uint64_t lockCount() const { return framebufferReferenceCount_; }

  ZVCImageRef newCGImageFromFramebufferContents();

  void lockForReading();
  void unlockAfterReading();
  void restoreRenderTarget();

  // The row stride of byteBuffer: the pixel buffer's, or on the plain path
  // the width rounded up to 16 pixels, times 4.
  uint64_t bytesPerRow() const;
  // The pixel bytes: on the fast path the pixel buffer (read back from the
  // texture first); on the plain path a read-back whose rows are padded to a
  // multiple of 16 pixels. Valid while the framebuffer lives.
  uint8_t* byteBuffer();
  // Debug dump: writes the pixel buffer's first width x height x 4 bytes to
  // "<Documents>/ZVMVideoPreprocessor/pixelbyte" and a plain read-back (as
  // byteBuffer's plain path) to ".../rawbyte"; write failures are ignored.
  uint8_t* byteBufferTest();
  // Uploads pixels the CPU wrote into the pixel buffer before a draw
  // samples this framebuffer (fast path).
  void prepareForSampling();

  const kivo::platform::CVPixelBufferRef& pixelBuffer() const { return renderTarget_; }
  GLuint framebuffer() const { return framebuffer_; }
  GLuint texture() const { return texture_; }
  void setTexture(GLuint texture) { texture_ = texture; }
  GLuint modifyTexture() const { return modifyTexture_; }
  void setModifyTexture(GLuint texture) { modifyTexture_ = texture; }
  ZVCSize size() const;
  ZVCTextureOptions textureOptions() const;
  bool missingFramebuffer() const { return missingFramebuffer_; }
  bool isOverrideTexture() const { return isOverrideTexture_; }
  // Whether this framebuffer is backed by a pixel buffer (fast path).
  bool usesPixelBuffer() const { return renderTexture_ != nullptr; }
  const std::vector<uint8_t>& rawBytes() const { return rawBytes_; }

 private:
  void generateTexture();
  void generateFramebuffer();
  void destroyFramebuffer();
  void readBackPlain();

  std::shared_ptr<ZVCContext> context_;
  GLuint framebuffer_ = 0;
  kivo::platform::CVPixelBufferRef renderTarget_;
  kivo::platform::CVOpenGLESTextureRef renderTexture_;
  uint64_t readLockCount_ = 0;
  uint64_t framebufferReferenceCount_ = 0;
  bool referenceCountingDisabled_ = false;
  bool isOverrideTexture_ = false;
  std::vector<uint8_t> rawBytes_;
  ZVCSize rawSize_;
  bool missingFramebuffer_ = false;
  bool unlockWarned_ = false;
  GLuint texture_ = 0;
  GLuint modifyTexture_ = 0;
  mutable std::mutex attrMutex_;  // size and options are read atomically
  ZVCSize size_;
  ZVCTextureOptions textureOptions_;
};

using ZVCFramebufferRef = std::shared_ptr<ZVCFramebuffer>;

class ZVCFramebufferCache : public std::enable_shared_from_this<ZVCFramebufferCache> {
 public:
  ZVCFramebufferCache();
  ~ZVCFramebufferCache();
  ZVCFramebufferCache(const ZVCFramebufferCache&) = delete;
  ZVCFramebufferCache& operator=(const ZVCFramebufferCache&) = delete;

  // A new framebuffer every time.
  ZVCFramebufferRef fetchFramebufferForSize(ZVCSize size, const ZVCTextureOptions& options,
                                            bool onlyTexture);
  ZVCFramebufferRef fetchFramebufferForSize(ZVCSize size, bool onlyTexture);
  void returnFramebufferToCache(const ZVCFramebufferRef& framebuffer);
  void purgeAllUnassignedFramebuffers();
  void addFramebufferToActiveImageCaptureList(const ZVCFramebufferRef& framebuffer);
  void removeFramebufferFromActiveImageCaptureList(const ZVCFramebufferRef& framebuffer);
  static std::string hashForSize(ZVCSize size, const ZVCTextureOptions& options, bool onlyTexture);

  // Fetches made so far (steady-state checks) and purges run.
  uint64_t fetchCount() const { return fetches_.load(); }
  uint64_t purgeCount() const { return purges_.load(); }
  size_t activeImageCaptureCount();

 private:
  std::map<std::string, ZVCFramebufferRef> framebufferCache_;
  std::map<std::string, uint64_t> framebufferTypeCounts_;
  std::vector<ZVCFramebufferRef> activeImageCaptureList_;  // GL queue only
  kivo::platform::NotificationCenter::Token memoryWarningObserver_ = 0;
  std::atomic<uint64_t> fetches_{0};
  std::atomic<uint64_t> purges_{0};
};

}  // namespace zvmorvik
