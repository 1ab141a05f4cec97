/*
 * Makes the inputs of the render-view tests and the values to compare the results with. A function
 * from pixel position to YUV colour is written into a pixel buffer, which is then wrapped as a
 * timed sample for the view to draw. What the view shows is read back pixel by pixel, and the
 * expected colour can be computed on the CPU from the renderer's own conversion tables. The
 * texture helpers need a current GL context.
 */
#include "pipeline/render_view_pictures.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <vector>
#include <cmath>

#include "pipeline/zvc_render_view.h"
#include "video/codec/zvc_video_utils.h"

namespace kivo::test {

using namespace kivo::platform;

// Returns null if the buffer can't be created. For BGRA the buffer comes back without a call to
// `at`.
CVPixelBufferRef MakePicture(int width, int height, OSType format, const YuvAt& at) {
  CVPixelBufferRef buffer;
  CVPixelBufferAttributes attributes;
  attributes.width = width;
  attributes.height = height;
  attributes.pixelFormat = format;
  if (CVPixelBufferCreate(attributes, &buffer) != kCVReturnSuccess) return nullptr;
  CVPixelBufferLockBaseAddress(buffer, 0);
  if (format == kCVPixelFormatType_32BGRA) {
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    return buffer;
  }
  const bool planar = format == kCVPixelFormatType_420YpCbCr8Planar ||
                      format == kCVPixelFormatType_420YpCbCr8PlanarFullRange;
  for (int y = 0; y < height; ++y) {
    // Rows may be padded, so the step is the plane's bytes per row and not the width.
    uint8_t* row = CVPixelBufferGetBaseAddressOfPlane(buffer, 0) + y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    for (int x = 0; x < width; ++x) row[x] = at(x, y)[0];
  }
  // Chroma has half the size, rounded up: a width of 5 gives 3 samples, from x = 0, 2 and 4. Each
  // takes the colour of the top-left pixel of its 2 x 2 block, with no averaging.
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      const Yuv c = at(2 * x, 2 * y);
      if (planar) {
        CVPixelBufferGetBaseAddressOfPlane(buffer, 1)[y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) + x] = c[1];
        CVPixelBufferGetBaseAddressOfPlane(buffer, 2)[y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 2) + x] = c[2];
      } else {
        uint8_t* p = CVPixelBufferGetBaseAddressOfPlane(buffer, 1) + y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        p[2 * x] = c[1];
        p[2 * x + 1] = c[2];
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return buffer;
}

CMSampleBufferRef MakeSample(const CVPixelBufferRef& buffer, int64_t ptsMs) {
  return zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(buffer, CMTimeMake(ptsMs, 1000));
}

Rgb ReferenceRgb(Yuv yuv, bool videoRange) {
  const float* m = videoRange ? zvmorvik::bt601_videorage_ffmpeg_matrix
                              : zvmorvik::kZVRenderColorConversion601FullRangeDefault;
  const float* o = videoRange ? zvmorvik::bt601_videorange_ffmpeg_offset
                              : zvmorvik::kZVRenderColorOffset601FullRangeDefault;
  const double v[3] = {yuv[0] / 255.0 + o[0], yuv[1] / 255.0 + o[1], yuv[2] / 255.0 + o[2]};
  Rgb rgb{};
  for (int row = 0; row < 3; ++row) {
    // Column-major: column c holds the factors of component c.
    const double value = m[row] * v[0] + m[3 + row] * v[1] + m[6 + row] * v[2];
    // Clamping comes first, so a colour outside the RGB range ends at 0 or 255 and doesn't wrap.
    rgb[row] = static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
  }
  return rgb;
}

uint32_t MakeRgbaTexture(int width, int height, Rgb colour) {
  std::vector<uint8_t> texels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < texels.size(); i += 4) {
    texels[i] = static_cast<uint8_t>(colour[0]);
    texels[i + 1] = static_cast<uint8_t>(colour[1]);
    texels[i + 2] = static_cast<uint8_t>(colour[2]);
    texels[i + 3] = 255;
  }
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // The default minifying filter expects mipmaps; with only level 0 uploaded the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  // Completes the upload before the name is handed out, as another context may sample it. The
  // caller frees it with DeleteTexture.
  glFinish();
  return name;
}

void DeleteTexture(uint32_t name) { glDeleteTextures(1, &name); }

// Rows are tightly packed, top row first; x and y must lie inside the image.
Rgb PixelAt(const zvmorvik::ZVCImage& image, int x, int y) {
  const uint8_t* p = image.rgba.data() + (static_cast<size_t>(y) * image.width + x) * 4;
  return {p[0], p[1], p[2]};
}

}  // namespace kivo::test
