// The texture cache that links CPU pixel buffers to GL textures ("fast
// texture upload"). Mesa's software renderer has no zero-copy sharing, so the
// link is emulated with copies:
//   - CVOpenGLESTextureCacheCreateTextureFromImage makes a texture and
//     uploads the buffer's plane (GL_LUMINANCE, GL_LUMINANCE_ALPHA or BGRA)
//     at the buffer's bytes per row;
//   - a texture marked as a render target (the framebuffer of the filter
//     graph renders into it) is read back into its buffer, at the buffer's
//     bytes per row, when the buffer is locked with
//     CVPixelBufferLockBaseAddressGL on a thread where the cache's context
//     is current;
//   - unlocking a read-write lock marks the buffer CPU-dirty, and
//     CVOpenGLESTextureUploadIfDirty (called before a draw samples the
//     texture) uploads it again;
//   - a released texture becomes stale and its GL name is deleted by the
//     next CVOpenGLESTextureCacheFlush or texture creation.
// Row order is kept as stored: buffer row 0 is texture row t = 0.
//
// Threading: creation, flush, upload and read-back run on the thread where
// the cache's context is current (the GL queue). Lock/unlock may be called
// from any thread; only a call on the cache's GL thread reads back.
#pragma once

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <cstdint>
#include <memory>

#include "platform/media/core_video.h"

namespace kivo::platform {

class CVOpenGLESTextureCache;
class CVOpenGLESTexture;
using CVOpenGLESTextureCacheRef = std::shared_ptr<CVOpenGLESTextureCache>;
using CVOpenGLESTextureRef = std::shared_ptr<CVOpenGLESTexture>;

// GL_BGRA_EXT of GL_EXT_texture_format_BGRA8888 / GL_EXT_read_format_bgra.
inline constexpr GLenum kGLBGRA = 0x80E1;

// Makes a cache for `context` (which must be current on the caller).
// kCVReturnInvalidArgument without a context.
CVReturn CVOpenGLESTextureCacheCreate(EGLContext context, CVOpenGLESTextureCacheRef* out);

// Makes a texture from plane `plane` of `buffer` and uploads its bytes.
// Supported pairs (internal format / format, type GL_UNSIGNED_BYTE):
// GL_RGBA / BGRA (stored as RGBA, renderable), BGRA / BGRA,
// GL_LUMINANCE / GL_LUMINANCE and GL_LUMINANCE_ALPHA / GL_LUMINANCE_ALPHA.
// The size must match the plane's. kCVReturnInvalidArgument otherwise.
CVReturn CVOpenGLESTextureCacheCreateTextureFromImage(const CVOpenGLESTextureCacheRef& cache,
                                                      const CVPixelBufferRef& buffer, GLenum target,
                                                      GLint internal_format, GLsizei width,
                                                      GLsizei height, GLenum format, GLenum type,
                                                      size_t plane, CVOpenGLESTextureRef* out);

GLenum CVOpenGLESTextureGetTarget(const CVOpenGLESTextureRef& texture);
GLuint CVOpenGLESTextureGetName(const CVOpenGLESTextureRef& texture);

// Deletes the GL names of released textures. Call with the cache's context
// current.
void CVOpenGLESTextureCacheFlush(const CVOpenGLESTextureCacheRef& cache, uint64_t flags);

// Marks the texture as rendered into by the GPU: locking its buffer on the
// GL thread reads the texture back first.
void CVOpenGLESTextureSetRenderTarget(const CVOpenGLESTextureRef& texture, bool render_target);

// Uploads the buffer again when the CPU wrote it since the last upload.
void CVOpenGLESTextureUploadIfDirty(const CVOpenGLESTextureRef& texture);

// Locks as CVPixelBufferLockBaseAddress; for a buffer linked to a render
// target texture and called where its cache's context is current, the
// texture is read back into the buffer first.
CVReturn CVPixelBufferLockBaseAddressGL(const CVPixelBufferRef& buffer, uint64_t flags);
// Unlocks; a read-write unlock marks linked textures for a new upload.
CVReturn CVPixelBufferUnlockBaseAddressGL(const CVPixelBufferRef& buffer, uint64_t flags);

// Counters of the emulation (benchmarks and tests).
struct CVOpenGLESTextureCacheStats {
  uint64_t uploads = 0;
  uint64_t readbacks = 0;
  uint64_t live_textures = 0;
  uint64_t stale_names = 0;
};
CVOpenGLESTextureCacheStats CVOpenGLESTextureCacheGetStats(const CVOpenGLESTextureCacheRef& cache);

}  // namespace kivo::platform
