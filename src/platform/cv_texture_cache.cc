/*
 * Turns one plane of a CPU pixel buffer into a GL texture whose name is deleted with its last
 * reference. The create function checks the requested size and format against the plane before it
 * touches GL, then hands the plane's memory to UploadTexture2D, which picks an upload path by row
 * stride and GL ES version. The cache is only checked for null; the GL calls go to the context
 * current on the calling thread.
 */
#include "platform/cv_texture_cache.h"

#include <GLES3/gl3.h>

namespace kivo::platform {

CVOpenGLESTexture::~CVOpenGLESTexture() {
  if (name_ != 0) glDeleteTextures(1, &name_);
}

CVReturn CVOpenGLESTextureCacheCreate(const std::shared_ptr<EAGLContext>& context, CVOpenGLESTextureCacheRef* out) {
  if (out == nullptr) return kCVReturnInvalidArgument;
  *out = nullptr;
  if (!context) return kCVReturnInvalidArgument;
  *out = std::make_shared<CVOpenGLESTextureCache>(context);
  return kCVReturnSuccess;
}

void UploadTexture2D(int32_t internalFormat, int width, int height, uint32_t format, const uint8_t* data,
                     size_t stride, int bytesPerTexel) {
  // With GL's default of 4, packed rows whose length isn't a multiple of 4 would be misread: a
  // 6-byte row would be taken as 8.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const size_t packed = static_cast<size_t>(width) * bytesPerTexel;
  auto current = EAGLContext::currentContext();
  const bool es3 = current && current->API() == EAGLRenderingAPI::kOpenGLES3;
  if (stride == packed) {
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, GL_UNSIGNED_BYTE, data);
  } else if (es3 && stride % bytesPerTexel == 0) {
    // Row length counts texels, not bytes: a stride of 1984 with 2-byte texels gives 992. A stride
    // that isn't a whole number of texels takes the row-by-row path.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / bytesPerTexel));
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, GL_UNSIGNED_BYTE, data);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, GL_UNSIGNED_BYTE, nullptr);
    for (int r = 0; r < height; ++r) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, r, width, 1, format, GL_UNSIGNED_BYTE, data + r * stride);
    }
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

CVReturn CVOpenGLESTextureCacheCreateTextureFromImage(const CVOpenGLESTextureCacheRef& cache,
                                                      const CVPixelBufferRef& buffer, uint32_t target,
                                                      int32_t internalFormat, int width, int height,
                                                      uint32_t format, uint32_t type, size_t planeIndex,
                                                      CVOpenGLESTextureRef* out) {
  if (out == nullptr) return kCVReturnInvalidArgument;
  *out = nullptr;
  if (!cache || !buffer || target != GL_TEXTURE_2D || type != GL_UNSIGNED_BYTE) return kCVReturnInvalidArgument;
  int bytesPerTexel;
  switch (format) {
    case GL_LUMINANCE: bytesPerTexel = 1; break;
    case GL_LUMINANCE_ALPHA: bytesPerTexel = 2; break;
    case GL_RGBA: bytesPerTexel = 4; break;
    default: return kCVReturnInvalidArgument;
  }
  const size_t planes = CVPixelBufferGetPlaneCount(buffer);
  // A non-planar buffer reports 0 planes and accepts only index 0.
  if (planes == 0 ? planeIndex != 0 : planeIndex >= planes) return kCVReturnInvalidArgument;
  const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, planeIndex);
  const int planeHeight = CVPixelBufferGetHeightOfPlane(buffer, planeIndex);
  const uint8_t* data = CVPixelBufferGetBaseAddressOfPlane(buffer, planeIndex);
  // 960 texels of 2 bytes need a stride of at least 1920; with less, the upload would read past
  // the row.
  if (width <= 0 || height <= 0 || data == nullptr || height > planeHeight ||
      static_cast<size_t>(width) * bytesPerTexel > stride) {
    return kCVReturnInvalidArgument;
  }
  // Clears errors left by earlier GL calls, so the check after the upload sees only its own.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  UploadTexture2D(internalFormat, width, height, format, data, stride, bytesPerTexel);
  // Takes ownership before the error check, so the early return also deletes the name.
  auto texture = std::make_shared<CVOpenGLESTexture>(target, name);
  if (glGetError() != GL_NO_ERROR) return kCVReturnError;
  *out = std::move(texture);
  return kCVReturnSuccess;
}

}  // namespace kivo::platform
