/*
 * Creates the GL textures and framebuffers the graph draws into, counts their users and reads
 * their pixels back. Storage is either a pixel buffer linked to a texture or a plain texture;
 * whether renderTarget_ is set tells which, and the read paths branch on it. GL work runs on the
 * context queue with the context made current first. A framebuffer whose last lock goes is passed
 * to the cache, which also lists the framebuffers whose pixels a captured image still borrows.
 */
#include "video/capture/gpu/zvc_framebuffer.h"

#include <algorithm>
#include <cstdio>

#include "base/log/zvc_log.h"
#include "platform/app_directories.h"

#define ZVC_FB_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

using kivo::platform::CVPixelBufferRef;

const char* const kApplicationDidReceiveMemoryWarningNotification =
    "ApplicationDidReceiveMemoryWarningNotification";

namespace {

// Drops the fraction, so 719.6 becomes 719. Allocation, viewport and readback all go through this
// and therefore agree on the pixel size.
int Truncated(double v) { return static_cast<int>(v); }

}  // namespace

// --- ZVCFramebuffer ------------------------------------------------------

ZVCFramebuffer::ZVCFramebuffer(ZVCSize size, const ZVCTextureOptions& options, bool onlyTexture)
    : context_(ZVCContext::sharedImageProcessingContext()),
      missingFramebuffer_(onlyTexture),
      size_(size),
      textureOptions_(options) {
  if (onlyTexture) {
    // Waits for the queue, so the texture name is valid when the constructor returns. Only the
    // name and its sampling parameters are made; no storage is allocated on this path.
    runZVCSynchronouslyOnContextQueue(context_, [this] {
      context_->useAsCurrentContext();
      generateTexture();
      framebuffer_ = 0;
    });
  } else {
    generateFramebuffer();
  }
}

ZVCFramebuffer::ZVCFramebuffer(ZVCSize size) : ZVCFramebuffer(size, ZVCTextureOptions(), false) {}

// Wraps a texture that belongs to someone else. Reference counting is off, so lock and unlock do
// nothing and it never goes back to the cache through them; no framebuffer object is created.
ZVCFramebuffer::ZVCFramebuffer(ZVCSize size, GLuint overriddenTexture)
    : context_(ZVCContext::sharedImageProcessingContext()),
      referenceCountingDisabled_(true),
      isOverrideTexture_(true),
      texture_(overriddenTexture),
      size_(size) {}

ZVCFramebuffer::~ZVCFramebuffer() { destroyFramebuffer(); }

// Needs the context current on the calling thread. The new texture is left bound on texture unit
// 1, which becomes the active unit.
void ZVCFramebuffer::generateTexture() {
  glActiveTexture(GL_TEXTURE1);
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  const ZVCTextureOptions o = textureOptions();
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(o.minFilter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(o.magFilter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(o.wrapS));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(o.wrapT));
}

// Tries to back the texture with a pixel buffer, which the CPU can read without glReadPixels, and
// falls back to a plain texture if either creation step fails. Both paths end by attaching
// texture_ to the new framebuffer object.
void ZVCFramebuffer::generateFramebuffer() {
  runZVCSynchronouslyOnContextQueue(context_, [this] {
    context_->useAsCurrentContext();
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    const ZVCSize s = size();
    const ZVCTextureOptions o = textureOptions();
    const int w = Truncated(s.width);
    const int h = Truncated(s.height);
    bool linked = false;
    if (ZVCContext::supportsFastTextureUpload()) {
      auto cache = context_->coreVideoTextureCache();
      kivo::platform::CVPixelBufferAttributes attrs;
      attrs.width = w;
      attrs.height = h;
      attrs.pixelFormat = kivo::platform::kCVPixelFormatType_32BGRA;
      attrs.ioSurfaceProperties = true;
      if (kivo::platform::CVPixelBufferCreate(attrs, &renderTarget_) != kivo::platform::kCVReturnSuccess) {
        ZVC_FB_LOG(kLevelError, "FBO size: %f, %f", s.width, s.height);
        renderTarget_.reset();
      } else if (kivo::platform::CVOpenGLESTextureCacheCreateTextureFromImage(
                     cache, renderTarget_, GL_TEXTURE_2D, static_cast<GLint>(o.internalFormat), w, h,
                     o.format, o.type, 0, &renderTexture_) != kivo::platform::kCVReturnSuccess) {
        ZVC_FB_LOG(kLevelError, "FBO texture from pixel buffer failed: %d x %d", w, h);
        // The pixel buffer exists here but no texture is linked to it. It has to be dropped,
        // because the read methods take a set renderTarget_ to mean that it holds the rendered
        // pixels.
        renderTarget_.reset();
      } else {
        kivo::platform::CVOpenGLESTextureSetRenderTarget(renderTexture_, true);
        texture_ = kivo::platform::CVOpenGLESTextureGetName(renderTexture_);
        glBindTexture(kivo::platform::CVOpenGLESTextureGetTarget(renderTexture_), texture_);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLfloat>(o.wrapS));
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLfloat>(o.wrapT));
        linked = true;
      }
    }
    if (!linked) {
      // The plain path, and the fallback when no pixel buffer could back the
      // texture: a texture of its own, read back on demand.
      generateTexture();
      glBindTexture(GL_TEXTURE_2D, texture_);
      // GLES needs matching formats; BGRA render targets are stored as RGBA.
      const bool rgba = o.internalFormat == GL_RGBA;
      // The null pointer reserves storage without filling it, so the contents are undefined until
      // something is drawn. With an internal format of GL_RGBA the format argument is GL_RGBA too,
      // whatever the options say.
      glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(o.internalFormat), w, h, 0, rgba ? GL_RGBA : o.format,
                   o.type, nullptr);
    }
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

// Releases only what this object created: the framebuffer object, and either the linked texture
// with its pixel buffer or its own plain texture. A wrapped texture is left alone. The work runs
// synchronously because the destructor calls this and the members must outlive it.
void ZVCFramebuffer::destroyFramebuffer() {
  if (isOverrideTexture_ && framebuffer_ == 0) {
    return;  // nothing of ours to delete
  }
  runZVCSynchronouslyOnContextQueue(context_, [this] {
    if (context_->isTornDown()) {
      // The names went with the EGL context; only the buffers are left.
      renderTexture_.reset();
      renderTarget_.reset();
      return;
    }
    context_->useAsCurrentContext();
    if (framebuffer_ != 0) {
      glDeleteFramebuffers(1, &framebuffer_);
      framebuffer_ = 0;
    }
    if (renderTexture_) {
      // The texture cache deletes the name at its next flush.
      renderTexture_.reset();
      renderTarget_.reset();
    } else if (!isOverrideTexture_ && texture_ != 0) {
      glDeleteTextures(1, &texture_);
    }
    texture_ = 0;
  });
}

// Makes this framebuffer the target of the draw or glReadPixels call that follows, with a viewport
// covering all of it. The context must already be current.
void ZVCFramebuffer::activateFramebuffer() {
  prepareForSampling();  // pixels the CPU wrote land before the GPU draws over them
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  const ZVCSize s = size();
  glViewport(0, 0, Truncated(s.width), Truncated(s.height));
}

void ZVCFramebuffer::lock() {
  if (referenceCountingDisabled_) return;
  ++framebufferReferenceCount_;
}

// Drops one lock, and the last one hands the framebuffer to the cache: after two locks the first
// unlock leaves 1 and the second reaches 0 and returns it. A surplus unlock is ignored, so the
// count cannot pass below zero, and is logged once per framebuffer.
void ZVCFramebuffer::unlock() {
  if (referenceCountingDisabled_) return;
  if (framebufferReferenceCount_ == 0) {
    if (!unlockWarned_) {
      unlockWarned_ = true;
      ZVC_FB_LOG(kLevelWarn, "framebuffer unlocked more often than locked; ignored");
    }
    return;
  }
  if (--framebufferReferenceCount_ == 0) {
    if (auto cache = context_ ? context_->framebufferCache() : nullptr) {
      // shared_from_this requires that a shared pointer owns this object, so a counted framebuffer
      // must not live on the stack.
      cache->returnFramebufferToCache(shared_from_this());
    }
  }
}

// Resets the count without notifying the cache. An unlock by a holder from before the reset then
// counts as surplus.
void ZVCFramebuffer::clearAllLocks() { framebufferReferenceCount_ = 0; }
void ZVCFramebuffer::disableReferenceCounting() { referenceCountingDisabled_ = true; }
void ZVCFramebuffer::enableReferenceCounting() { referenceCountingDisabled_ = false; }

// Returns a copy taken under the mutex, so width and height belong together even if read from
// another thread.
ZVCSize ZVCFramebuffer::size() const {
  std::lock_guard<std::mutex> lock(attrMutex_);
  return size_;
}

ZVCTextureOptions ZVCFramebuffer::textureOptions() const {
  std::lock_guard<std::mutex> lock(attrMutex_);
  return textureOptions_;
}

// Read locks nest: only the first one locks the pixel buffer and only the last unlockAfterReading
// releases it. Two overlapping readers thus cost one lock and one unlock. Without a pixel buffer
// both methods do nothing.
void ZVCFramebuffer::lockForReading() {
  if (!renderTarget_) return;
  // Read-only: reading must not mark the buffer for a new upload.
  if (readLockCount_ == 0) {
    kivo::platform::CVPixelBufferLockBaseAddressGL(renderTarget_, kivo::platform::kCVPixelBufferLock_ReadOnly);
  }
  ++readLockCount_;
}

void ZVCFramebuffer::unlockAfterReading() {
  if (!renderTarget_ || readLockCount_ == 0) return;
  if (--readLockCount_ == 0) {
    kivo::platform::CVPixelBufferUnlockBaseAddressGL(renderTarget_, kivo::platform::kCVPixelBufferLock_ReadOnly);
  }
}

void ZVCFramebuffer::restoreRenderTarget() { unlockAfterReading(); }

// Callers must step rows by this value and not by width times 4. On the plain path a width of 100
// gives (100 + 15) / 16 * 16 = 112 pixels, so 448 bytes, while a width of 720 is already a
// multiple and gives 2880.
uint64_t ZVCFramebuffer::bytesPerRow() const {
  if (renderTarget_) return kivo::platform::CVPixelBufferGetBytesPerRow(renderTarget_);
  // The rows byteBuffer reads back are padded to a multiple of 16 pixels.
  return static_cast<uint64_t>((Truncated(size().width) + 15) / 16 * 16) * 4;
}

uint8_t* ZVCFramebuffer::byteBuffer() {
  uint8_t* out = nullptr;
  runZVCSynchronouslyOnContextQueue(context_, [this, &out] {
    context_->useAsCurrentContext();
    if (renderTarget_) {
      lockForReading();
      out = kivo::platform::CVPixelBufferGetBaseAddress(renderTarget_);
      unlockAfterReading();
      return;
    }
    // The pointer on this path is into rawBytes_, which the object owns: the next readback
    // overwrites it, and one after a size change may move it.
    readBackPlain();
    out = rawBytes_.data();
  });
  return out;
}

// Copies the framebuffer into rawBytes_ as BGRA, in rows of the padded width that bytesPerRow
// reports. At 100 x 50 that is 112 * 50 * 4 = 22400 bytes. The columns past the real width lie
// outside the framebuffer, so their values are undefined.
void ZVCFramebuffer::readBackPlain() {
  activateFramebuffer();
  const ZVCSize s = size();
  const int w = Truncated(s.width);
  const int h = Truncated(s.height);
  const int read_width = (w + 15) / 16 * 16;
  // The buffer is reallocated only when the size changes, so repeated readbacks of one size reuse
  // the same memory.
  if (!(rawSize_ == s) || rawBytes_.empty()) {
    rawSize_ = s;
    rawBytes_.assign(static_cast<size_t>(read_width) * static_cast<size_t>(h) * 4, 0);
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, read_width, h, kivo::platform::kGLBGRA, GL_UNSIGNED_BYTE, rawBytes_.data());
}

// Writes a temporary file beside the target and renames it into place, so a failed write leaves an
// existing target untouched. The folder must exist, since fopen does not create it.
bool ZVCWriteFileAtomically(const std::string& path, const uint8_t* data, size_t length) {
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, length, f) == length;
  // fclose comes first so the file is closed even after a short write. Its result counts because
  // buffered bytes may only reach the disk, and fail, at that point.
  if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// Dumps the pixel buffer, if there is one, and the glReadPixels result to two files so they can be
// compared. Failed writes are ignored. Unlike byteBuffer, it returns the glReadPixels copy even
// when a pixel buffer exists.
uint8_t* ZVCFramebuffer::byteBufferTest() {
  uint8_t* out = nullptr;
  runZVCSynchronouslyOnContextQueue(context_, [this, &out] {
    context_->useAsCurrentContext();
    const std::string folder = kivo::platform::DocumentsDirectory() + "/ZVMVideoPreprocessor";
    const ZVCSize s = size();
    const size_t n = static_cast<size_t>(Truncated(s.width)) * static_cast<size_t>(Truncated(s.height)) * 4;
    if (renderTarget_) {
      lockForReading();
      const size_t available = kivo::platform::CVPixelBufferGetBytesPerRow(renderTarget_) *
                               static_cast<size_t>(kivo::platform::CVPixelBufferGetHeight(renderTarget_));
      // The smaller of the two sizes is used so the write never reads past the end of the pixel
      // buffer.
      ZVCWriteFileAtomically(folder + "/pixelbyte", kivo::platform::CVPixelBufferGetBaseAddress(renderTarget_),
                          std::min(n, available));
      unlockAfterReading();
    }
    readBackPlain();
    ZVCWriteFileAtomically(folder + "/rawbyte", rawBytes_.data(), std::min(n, rawBytes_.size()));
    out = rawBytes_.data();
  });
  return out;
}

// Does nothing for a plain texture, whose pixels the CPU cannot write directly.
void ZVCFramebuffer::prepareForSampling() {
  if (renderTexture_) kivo::platform::CVOpenGLESTextureUploadIfDirty(renderTexture_);
}

// Produces an image in one of two ways. A plain texture is copied into memory the image owns; a
// pixel buffer is lent without copying and stays locked until the image is released. Either way
// one lock on this framebuffer is used up, at once for the copy and at release for the loan, so
// the caller must hold one.
ZVCImageRef ZVCFramebuffer::newCGImageFromFramebufferContents() {
  ZVCImageRef image;
  runZVCSynchronouslyOnContextQueue(context_, [this, &image] {
    context_->useAsCurrentContext();
    const ZVCSize s = size();
    const int w = Truncated(s.width);
    const int h = Truncated(s.height);
    image = std::make_shared<ZVCBitmapImage>();
    image->width = w;
    image->height = h;
    if (!renderTarget_) {
      const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
      activateFramebuffer();
      image->owned.resize(n);
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, image->owned.data());
      // Taken after the resize, which may move the storage.
      image->data = image->owned.data();
      image->length = n;
      image->bytesPerRow = static_cast<size_t>(w) * 4;
      image->bitmapInfo = 3;
      // The image now has its own copy, so the framebuffer can be given up straight away.
      unlock();
      return;
    }
    const size_t b = kivo::platform::CVPixelBufferGetBytesPerRow(renderTarget_);
    // Waits for pending drawing to finish; otherwise the CPU could see a partly rendered frame.
    glFinish();
    lockForReading();
    image->data = kivo::platform::CVPixelBufferGetBaseAddress(renderTarget_);
    image->length = (b / 4) * static_cast<size_t>(h) * 4;
    image->bytesPerRow = b;
    image->bitmapInfo = 0x2002;
    // The image keeps this framebuffer (and its pixel buffer) alive and read
    // locked until it is released, from whatever thread.
    std::shared_ptr<ZVCFramebuffer> self = shared_from_this();
    std::shared_ptr<ZVCContext> context = context_;
    image->release = [self, context]() mutable {
      // The image may be released on another thread, while the lock counts and the pixel buffer
      // are handled on the context queue, so the cleanup is posted there.
      runZVCAsynchronouslyOnContextQueue(context, [self] {
        self->restoreRenderTarget();
        self->unlock();
        if (auto cache = self->context_->framebufferCache()) cache->removeFramebufferFromActiveImageCaptureList(self);
      });
    };
    if (auto cache = context_->framebufferCache()) cache->addFramebufferToActiveImageCaptureList(self);
  });
  return image;
}

// --- ZVCFramebufferCache -------------------------------------------------

ZVCFramebufferCache::ZVCFramebufferCache() {
  memoryWarningObserver_ = kivo::platform::NotificationCenter::Default().AddObserver(
      kApplicationDidReceiveMemoryWarningNotification,
      [this](const kivo::platform::Notification&) { purgeAllUnassignedFramebuffers(); });
}

ZVCFramebufferCache::~ZVCFramebufferCache() {
  // The observer holds a bare pointer to this cache, so it has to be removed before the cache goes
  // away.
  kivo::platform::NotificationCenter::Default().RemoveObserver(memoryWarningObserver_);
}

// Builds a new framebuffer on each call, and the call waits for the context queue while GL objects
// are made. The result is returned without a lock; the caller takes one if it wants counting.
ZVCFramebufferRef ZVCFramebufferCache::fetchFramebufferForSize(ZVCSize size, const ZVCTextureOptions& options,
                                                               bool onlyTexture) {
  fetches_.fetch_add(1);
  return std::make_shared<ZVCFramebuffer>(size, options, onlyTexture);
}

ZVCFramebufferRef ZVCFramebufferCache::fetchFramebufferForSize(ZVCSize size, bool onlyTexture) {
  return fetchFramebufferForSize(size, ZVCTextureOptions(), onlyTexture);
}

// Keeps no reference, so the framebuffer and its GL objects go when the last shared pointer to it
// does.
void ZVCFramebufferCache::returnFramebufferToCache(const ZVCFramebufferRef& framebuffer) {
  if (framebuffer) framebuffer->clearAllLocks();
}

void ZVCFramebufferCache::purgeAllUnassignedFramebuffers() {
  // Runs in line on the GL queue; from elsewhere it is posted there, so the
  // cache must outlive the posted task: the shared context owns it.
  auto context = ZVCContext::existingSharedContext();
  if (!context) return;
  runZVCAsynchronouslyOnContextQueue(context, [this, context] {
    framebufferCache_.clear();
    framebufferTypeCounts_.clear();
    // Textures that framebuffers released earlier give up their GL names at this flush.
    kivo::platform::CVOpenGLESTextureCacheFlush(context->coreVideoTextureCache(), 0);
    purges_.fetch_add(1);
  });
}

// The list is touched only on the video processing queue, in this method and the two below, so it
// has no mutex. The task holds its own reference, which keeps the framebuffer alive until it is
// listed.
void ZVCFramebufferCache::addFramebufferToActiveImageCaptureList(const ZVCFramebufferRef& framebuffer) {
  runZVCAsynchronouslyOnVideoProcessingQueue([this, framebuffer] { activeImageCaptureList_.push_back(framebuffer); });
}

void ZVCFramebufferCache::removeFramebufferFromActiveImageCaptureList(const ZVCFramebufferRef& framebuffer) {
  runZVCAsynchronouslyOnVideoProcessingQueue([this, framebuffer] {
    auto it = std::find(activeImageCaptureList_.begin(), activeImageCaptureList_.end(), framebuffer);
    // Removes a single entry, so a framebuffer lent to two images stays listed until both are
    // released.
    if (it != activeImageCaptureList_.end()) activeImageCaptureList_.erase(it);
  });
}

// Waits for the queue, so the count is a snapshot that may be out of date once the caller sees it.
size_t ZVCFramebufferCache::activeImageCaptureCount() {
  size_t n = 0;
  runZVCSynchronouslyOnVideoProcessingQueue([this, &n] { n = activeImageCaptureList_.size(); });
  return n;
}

// Builds a text key from size, texture options and kind. A 720 x 1280 request starts with
// 720.0x1280.0- followed by the seven option values. Sizes are rounded to one decimal, so widths
// of 100.01 and 100.04 share a key. The suffix keeps a bare texture from matching a framebuffer
// with the same options.
std::string ZVCFramebufferCache::hashForSize(ZVCSize size, const ZVCTextureOptions& o, bool onlyTexture) {
  char text[160];
  std::snprintf(text, sizeof(text), "%.1fx%.1f-%d:%d:%d:%d:%d:%d:%d%s", size.width, size.height,
                static_cast<int>(o.minFilter), static_cast<int>(o.magFilter), static_cast<int>(o.wrapS),
                static_cast<int>(o.wrapT), static_cast<int>(o.internalFormat), static_cast<int>(o.format),
                static_cast<int>(o.type), onlyTexture ? "-NOFB" : "");
  return text;
}

}  // namespace zvmorvik
