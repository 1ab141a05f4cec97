/*
 * Emulates shared memory between pixel buffers and GL textures by copying bytes at known moments.
 * Creation validates the request, uploads the plane and records a weak link from the buffer to the
 * texture in a process-wide registry. The lock and unlock functions get just a buffer, so they
 * find its textures through that registry: a first lock copies render targets back, and a
 * read-write unlock sets a dirty flag that a later upload call consumes. Textures may be released
 * on any thread, so their names wait in a mutex-guarded list until the cache's context is current.
 */
#include "platform/gl/texture_cache.h"

#include <GLES2/gl2ext.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log/zvc_log.h"
#include "platform/gl/gl_display.h"

namespace kivo::platform {
namespace {

constexpr GLenum kPackRowLength = 0x0D02;    // GL_PACK_ROW_LENGTH_NV
constexpr GLenum kUnpackRowLength = 0x0CF2;  // GL_UNPACK_ROW_LENGTH_EXT

// Matches whole space-separated names, because a plain substring search would also accept a longer
// extension name that merely starts with this one. Without a current context glGetString gives
// null and the answer is false.
bool HasGLExtension(const char* name) {
  const char* list = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  if (list == nullptr) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' ')) return true;
  }
  return false;
}

// The 0 for an unknown format must not reach Upload, which divides by this value; the pair check
// at texture creation keeps such formats out.
int BytesPerPixel(GLenum format) {
  switch (format) {
    case GL_LUMINANCE: return 1;
    case GL_LUMINANCE_ALPHA: return 2;
    case kGLBGRA:
    case GL_RGBA: return 4;
    default: return 0;
  }
}

}  // namespace

class CVOpenGLESTextureCache {
 public:
  // Both extension flags are read once here, so the context must already be current. When a flag
  // is false the copying path through scratch_ is taken for padded rows.
  explicit CVOpenGLESTextureCache(EGLContext context)
      : context_(context),
        pack_row_length_(HasGLExtension("GL_NV_pack_subimage")),
        unpack_row_length_(HasGLExtension("GL_EXT_unpack_subimage")) {}
  ~CVOpenGLESTextureCache() {
    // GL names can only be deleted where the context is current; the owner
    // drops the cache on its GL thread.
    if (gl::GLDisplay::CurrentContext() != context_) return;
    DeleteStale();
    if (read_fbo_ != 0) glDeleteFramebuffers(1, &read_fbo_);
  }

  bool IsCurrent() const { return gl::GLDisplay::CurrentContext() == context_; }
  void AddStale(GLuint name) {
    std::lock_guard<std::mutex> lock(mutex_);
    stale_.push_back(name);
  }
  // Swaps the list out under the lock and calls GL after releasing it, so a thread releasing a
  // texture does not wait on the driver. The caller must have checked that the context is current.
  void DeleteStale() {
    std::vector<GLuint> names;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      names.swap(stale_);
    }
    if (!names.empty()) glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
  }
  size_t StaleCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stale_.size();
  }

  void Upload(CVOpenGLESTexture& texture, bool first);
  void ReadBack(CVOpenGLESTexture& texture);

  std::atomic<uint64_t> uploads{0};
  std::atomic<uint64_t> readbacks{0};
  std::atomic<uint64_t> live{0};

 private:
  EGLContext context_;
  const bool pack_row_length_;
  const bool unpack_row_length_;
  GLuint read_fbo_ = 0;
  // Staging rows shared by Upload and ReadBack and kept between calls to reuse the allocation. It
  // has no lock, so both must stay on the GL thread.
  std::vector<uint8_t> scratch_;
  std::mutex mutex_;
  std::vector<GLuint> stale_;  // guarded by mutex_
};

// Owns one GL name and a strong reference to its buffer, so the plane memory stays valid for later
// uploads and read-backs. The constructor generates the name and therefore needs the cache's
// context current.
class CVOpenGLESTexture {
 public:
  CVOpenGLESTexture(const CVOpenGLESTextureCacheRef& cache, CVPixelBufferRef buffer, GLenum target,
                    GLint internal_format, GLenum format, size_t plane, int width, int height)
      : cache_(cache),
        buffer_(std::move(buffer)),
        target_(target),
        internal_format_(internal_format),
        format_(format),
        plane_(plane),
        width_(width),
        height_(height) {
    glGenTextures(1, &name_);
    cache->live.fetch_add(1);
  }
  ~CVOpenGLESTexture();

  // Weak, so a texture handle does not keep the cache alive; users lock it and do no GL work when
  // it is gone.
  std::weak_ptr<CVOpenGLESTextureCache> cache_;
  CVPixelBufferRef buffer_;
  GLenum target_;
  GLint internal_format_;
  GLenum format_;
  size_t plane_;
  int width_;
  int height_;
  GLuint name_ = 0;
  // Atomic because unlock may set it on any thread while the GL thread tests and clears it.
  std::atomic<bool> cpu_dirty_{false};
  std::atomic<bool> render_target_{false};
};

namespace {

// Which textures each pixel buffer feeds; the lock functions only have the
// buffer.
struct Registry {
  std::mutex mutex;
  // A multimap because one buffer can feed several textures, for example one for each plane.
  std::unordered_multimap<const CVPixelBuffer*, std::weak_ptr<CVOpenGLESTexture>> links;
};

Registry& Links() {
  // Deliberately not destroyed, so a texture released during static destruction still finds a
  // usable mutex and map.
  static Registry* registry = new Registry();
  return *registry;
}

// Returns strong references so the textures stay alive after the registry lock is released.
// Callers must work on the result outside that lock: dropping a last reference runs the texture's
// destructor, which takes the same non-recursive mutex.
std::vector<CVOpenGLESTextureRef> LinkedTextures(const CVPixelBuffer* buffer) {
  std::vector<CVOpenGLESTextureRef> out;
  Registry& r = Links();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto range = r.links.equal_range(buffer);
  for (auto it = range.first; it != range.second; ++it) {
    if (auto t = it->second.lock()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Makes no GL call, so it can run on any thread. buffer_ is still held while the links are erased,
// which keeps the buffer's address from being reused as a key for another buffer in the meantime.
CVOpenGLESTexture::~CVOpenGLESTexture() {
  {
    Registry& r = Links();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto range = r.links.equal_range(buffer_.get());
    for (auto it = range.first; it != range.second;) {
      // This texture's own weak link already reads as expired here, since the last strong
      // reference is gone. Take the iterator from erase, as the erased one is invalid.
      it = it->second.expired() ? r.links.erase(it) : std::next(it);
    }
  }
  if (auto cache = cache_.lock()) {
    cache->AddStale(name_);
    cache->live.fetch_sub(1);
  }
}

// Copies the whole plane into the texture, which the caller must have bound to t.target_. Tightly
// packed rows go straight from the buffer; otherwise the rows are swizzled, described to GL by a
// row length, or packed into scratch_.
void CVOpenGLESTextureCache::Upload(CVOpenGLESTexture& t, bool first) {
  const int bpp = BytesPerPixel(t.format_);
  const uint8_t* src = t.buffer_->planeAddress(t.plane_);
  const size_t bpr = t.buffer_->plane(t.plane_).bytesPerRow;
  const size_t tight = static_cast<size_t>(t.width_) * static_cast<size_t>(bpp);
  // GL ES 2 requires the internal format to equal the format, so an RGBA texture fed from BGRA
  // bytes has its channels swapped on the CPU.
  const bool swizzle = t.internal_format_ == GL_RGBA && t.format_ == kGLBGRA;
  const GLenum upload_format = swizzle ? GL_RGBA : t.format_;
  const GLint internal = swizzle ? GL_RGBA : t.internal_format_;
  // Rows may be any length: with the default alignment of 4, a tight 99-byte luminance row would
  // be read as if it took 100.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const uint8_t* data = src;
  bool row_length_set = false;
  if (swizzle) {
    scratch_.resize(tight * static_cast<size_t>(t.height_));
    for (int y = 0; y < t.height_; ++y) {
      const uint8_t* s = src + static_cast<size_t>(y) * bpr;
      uint8_t* d = scratch_.data() + static_cast<size_t>(y) * tight;
      for (int x = 0; x < t.width_; ++x, s += 4, d += 4) {
        // Bytes B, G, R, A become R, G, B, A: 10, 20, 30, 255 turns into 30, 20, 10, 255.
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = s[3];
      }
    }
    data = scratch_.data();
  } else if (bpr != tight) {
    if (unpack_row_length_ && bpr % static_cast<size_t>(bpp) == 0) {
      // The row length counts pixels, not bytes: a 50-pixel GL_LUMINANCE_ALPHA plane with 128
      // bytes per row has 100 tight bytes and gets a row length of 64. A stride that is not a
      // whole number of pixels cannot be expressed this way and is packed instead.
      glPixelStorei(kUnpackRowLength, static_cast<GLint>(bpr / static_cast<size_t>(bpp)));
      row_length_set = true;
    } else {
      scratch_.resize(tight * static_cast<size_t>(t.height_));
      for (int y = 0; y < t.height_; ++y) {
        std::memcpy(scratch_.data() + static_cast<size_t>(y) * tight, src + static_cast<size_t>(y) * bpr, tight);
      }
      data = scratch_.data();
    }
  }
  // The first upload allocates the storage; later ones overwrite it in place, which works because
  // the size and format are fixed at creation.
  if (first) {
    glTexImage2D(t.target_, 0, internal, t.width_, t.height_, 0, upload_format, GL_UNSIGNED_BYTE, data);
  } else {
    glTexSubImage2D(t.target_, 0, 0, 0, t.width_, t.height_, upload_format, GL_UNSIGNED_BYTE, data);
  }
  // Pixel store state belongs to the context, so both values return to GL's defaults for other
  // code that uploads.
  if (row_length_set) glPixelStorei(kUnpackRowLength, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  uploads.fetch_add(1);
}

// Attaches the texture to a private framebuffer, made on first use, and reads it into the buffer's
// plane. The caller's framebuffer binding is saved and put back.
void CVOpenGLESTextureCache::ReadBack(CVOpenGLESTexture& t) {
  if (t.format_ != kGLBGRA) return;  // only BGRA render targets are read back
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  if (read_fbo_ == 0) glGenFramebuffers(1, &read_fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, read_fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, t.target_, t.name_, 0);
  uint8_t* dst = t.buffer_->planeAddress(t.plane_);
  const size_t bpr = t.buffer_->plane(t.plane_).bytesPerRow;
  const size_t tight = static_cast<size_t>(t.width_) * 4;
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  if (bpr == tight) {
    glReadPixels(0, 0, t.width_, t.height_, kGLBGRA, GL_UNSIGNED_BYTE, dst);
  } else if (pack_row_length_ && bpr % 4 == 0) {
    // For a width of 100, tight is 400; with 448 bytes per row the pack row length is 112 pixels,
    // so GL skips the padding itself.
    glPixelStorei(kPackRowLength, static_cast<GLint>(bpr / 4));
    glReadPixels(0, 0, t.width_, t.height_, kGLBGRA, GL_UNSIGNED_BYTE, dst);
    glPixelStorei(kPackRowLength, 0);
  } else {
    scratch_.resize(tight * static_cast<size_t>(t.height_));
    glReadPixels(0, 0, t.width_, t.height_, kGLBGRA, GL_UNSIGNED_BYTE, scratch_.data());
    for (int y = 0; y < t.height_; ++y) {
      std::memcpy(dst + static_cast<size_t>(y) * bpr, scratch_.data() + static_cast<size_t>(y) * tight, tight);
    }
  }
  // Detaching stops read_fbo_ from holding on to the texture's storage after its name is deleted.
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, t.target_, 0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  readbacks.fetch_add(1);
}

CVReturn CVOpenGLESTextureCacheCreate(EGLContext context, CVOpenGLESTextureCacheRef* out) {
  if (out == nullptr || context == EGL_NO_CONTEXT) return kCVReturnInvalidArgument;
  *out = std::make_shared<CVOpenGLESTextureCache>(context);
  return kCVReturnSuccess;
}

CVReturn CVOpenGLESTextureCacheCreateTextureFromImage(const CVOpenGLESTextureCacheRef& cache,
                                                      const CVPixelBufferRef& buffer, GLenum target,
                                                      GLint internal_format, GLsizei width,
                                                      GLsizei height, GLenum format, GLenum type,
                                                      size_t plane, CVOpenGLESTextureRef* out) {
  if (out == nullptr) return kCVReturnInvalidArgument;
  // Cleared before the checks, so a failed call leaves a null texture. This may release a previous
  // texture, whose name then joins the stale list.
  out->reset();
  if (!cache || !buffer || target != GL_TEXTURE_2D || type != GL_UNSIGNED_BYTE) {
    return kCVReturnInvalidArgument;
  }
  // A buffer reporting zero planes is non-planar and is addressed as plane 0.
  const size_t planes = buffer->planeCount() == 0 ? 1 : buffer->planeCount();
  if (plane >= planes || buffer->plane(plane).width != width || buffer->plane(plane).height != height) {
    return kCVReturnInvalidArgument;
  }
  const bool pair_ok = (internal_format == GL_RGBA && format == kGLBGRA) ||
                       (internal_format == static_cast<GLint>(kGLBGRA) && format == kGLBGRA) ||
                       (internal_format == GL_LUMINANCE && format == GL_LUMINANCE) ||
                       (internal_format == GL_LUMINANCE_ALPHA && format == GL_LUMINANCE_ALPHA);
  if (!pair_ok) return kCVReturnInvalidArgument;
  const size_t bpp = static_cast<size_t>(BytesPerPixel(format));
  // Shorter rows would make Upload read past the end of the plane.
  if (buffer->plane(plane).bytesPerRow < static_cast<size_t>(width) * bpp) return kCVReturnInvalidArgument;
  if (!cache->IsCurrent()) return kCVReturnInvalidArgument;
  cache->DeleteStale();

  auto texture = std::make_shared<CVOpenGLESTexture>(cache, buffer, target, internal_format, format,
                                                     plane, width, height);
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(target, texture->name_);
  // The default minification filter needs mipmaps, and GL ES 2 samples sizes that are not powers
  // of two only with edge clamping, so these settings keep the texture complete.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  cache->Upload(*texture, true);
  glBindTexture(target, static_cast<GLuint>(previous));
  {
    Registry& r = Links();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.links.emplace(buffer.get(), texture);
  }
  *out = std::move(texture);
  return kCVReturnSuccess;
}

GLenum CVOpenGLESTextureGetTarget(const CVOpenGLESTextureRef& texture) {
  return texture ? texture->target_ : 0;
}

GLuint CVOpenGLESTextureGetName(const CVOpenGLESTextureRef& texture) {
  return texture ? texture->name_ : 0;
}

void CVOpenGLESTextureCacheFlush(const CVOpenGLESTextureCacheRef& cache, uint64_t /*flags*/) {
  if (cache && cache->IsCurrent()) cache->DeleteStale();
}

void CVOpenGLESTextureSetRenderTarget(const CVOpenGLESTextureRef& texture, bool render_target) {
  if (texture) texture->render_target_.store(render_target);
}

void CVOpenGLESTextureUploadIfDirty(const CVOpenGLESTextureRef& texture) {
  if (!texture || !texture->cpu_dirty_.load()) return;
  auto cache = texture->cache_.lock();
  if (!cache || !cache->IsCurrent()) return;
  // Cleared before the copy: an unlock on another thread during the upload sets it again, and the
  // next call uploads once more.
  texture->cpu_dirty_.store(false);
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(texture->target_, texture->name_);
  cache->Upload(*texture, false);
  glBindTexture(texture->target_, static_cast<GLuint>(previous));
}

CVReturn CVPixelBufferLockBaseAddressGL(const CVPixelBufferRef& buffer, uint64_t flags) {
  if (!buffer) return kCVReturnInvalidArgument;
  // Reads back for the outermost lock alone; doing so for a nested one would overwrite what the
  // CPU has written under the first.
  if (buffer->lockCount() == 0) {
    for (const CVOpenGLESTextureRef& t : LinkedTextures(buffer.get())) {
      if (!t->render_target_.load()) continue;
      auto cache = t->cache_.lock();
      if (cache && cache->IsCurrent()) cache->ReadBack(*t);
    }
  }
  return CVPixelBufferLockBaseAddress(buffer, flags);
}

CVReturn CVPixelBufferUnlockBaseAddressGL(const CVPixelBufferRef& buffer, uint64_t flags) {
  const CVReturn result = CVPixelBufferUnlockBaseAddress(buffer, flags);
  // A failed or read-only unlock leaves the textures clean, which avoids a needless upload.
  if (result != kCVReturnSuccess || (flags & kCVPixelBufferLock_ReadOnly)) return result;
  for (const CVOpenGLESTextureRef& t : LinkedTextures(buffer.get())) t->cpu_dirty_.store(true);
  return result;
}

// The values are loaded one after another, so they are not a single snapshot while other threads
// work. A null cache gives zeros.
CVOpenGLESTextureCacheStats CVOpenGLESTextureCacheGetStats(const CVOpenGLESTextureCacheRef& cache) {
  CVOpenGLESTextureCacheStats s;
  if (!cache) return s;
  s.uploads = cache->uploads.load();
  s.readbacks = cache->readbacks.load();
  s.live_textures = cache->live.load();
  s.stale_names = cache->StaleCount();
  return s;
}

}  // namespace kivo::platform
