// CVOpenGLESTextureCache: makes GL textures from the planes of CPU pixel
// buffers, the stand-in for the platform's texture caches. A plane is
// uploaded straight from the buffer's memory, row stride included (no copy
// on the CPU side). A texture lives as long as its reference and deletes
// its GL name when released, which must happen with a context of the
// cache's share group current.
//
// Threading: use a cache and its textures on the thread where its context
// is current (the render queue).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/eagl_context.h"
#include "platform/media/core_video.h"

namespace kivo::platform {

class CVOpenGLESTexture {
 public:
  CVOpenGLESTexture(uint32_t target, uint32_t name) : target_(target), name_(name) {}
  ~CVOpenGLESTexture();
  CVOpenGLESTexture(const CVOpenGLESTexture&) = delete;
  CVOpenGLESTexture& operator=(const CVOpenGLESTexture&) = delete;
  uint32_t target() const { return target_; }
  uint32_t name() const { return name_; }

 private:
  const uint32_t target_;
  const uint32_t name_;
};
using CVOpenGLESTextureRef = std::shared_ptr<CVOpenGLESTexture>;

class CVOpenGLESTextureCache {
 public:
  explicit CVOpenGLESTextureCache(std::shared_ptr<EAGLContext> context) : context_(std::move(context)) {}
  const std::shared_ptr<EAGLContext>& context() const { return context_; }

 private:
  std::shared_ptr<EAGLContext> context_;
};
using CVOpenGLESTextureCacheRef = std::shared_ptr<CVOpenGLESTextureCache>;

// kCVReturnInvalidArgument without a context.
CVReturn CVOpenGLESTextureCacheCreate(const std::shared_ptr<EAGLContext>& context, CVOpenGLESTextureCacheRef* out);

// A texture of `width` x `height` texels of `format`/`type` (GL_LUMINANCE or
// GL_LUMINANCE_ALPHA or GL_RGBA with GL_UNSIGNED_BYTE) from plane
// `planeIndex` of `buffer`, bound to `target` on the active texture unit.
// kCVReturnInvalidArgument when the texels do not fit inside the plane or
// the format is not one of those; kCVReturnError when GL reports an error.
CVReturn CVOpenGLESTextureCacheCreateTextureFromImage(const CVOpenGLESTextureCacheRef& cache,
                                                      const CVPixelBufferRef& buffer, uint32_t target,
                                                      int32_t internalFormat, int width, int height,
                                                      uint32_t format, uint32_t type, size_t planeIndex,
                                                      CVOpenGLESTextureRef* out);

inline uint32_t CVOpenGLESTextureGetName(const CVOpenGLESTextureRef& texture) { return texture ? texture->name() : 0; }
inline uint32_t CVOpenGLESTextureGetTarget(const CVOpenGLESTextureRef& texture) {
  return texture ? texture->target() : 0;
}

// Uploads `height` rows of `width` texels (of `bytesPerTexel` bytes) from
// memory whose rows are `stride` bytes apart into the texture bound to
// GL_TEXTURE_2D on the active unit; row padding is skipped without a CPU
// copy (row length in ES3, row by row in ES2).
void UploadTexture2D(int32_t internalFormat, int width, int height, uint32_t format, const uint8_t* data,
                     size_t stride, int bytesPerTexel);

}  // namespace kivo::platform
