// Pictures for the render-view tests: 4:2:0 pixel buffers filled from a
// per-pixel (Y, Cb, Cr) function, wrapped as sample buffers, and the CPU
// reference of the view's colour conversion.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "pipeline/zv_view.h"
#include "platform/media/core_media.h"

namespace kivo::test {

using Yuv = std::array<uint8_t, 3>;
using Rgb = std::array<int, 3>;

// (column, row) -> (Y, Cb, Cr); chroma is taken at each 2x2 block's
// top-left pixel.
using YuvAt = std::function<Yuv(int x, int y)>;

platform::CVPixelBufferRef MakePicture(int width, int height, platform::OSType format, const YuvAt& at);
platform::CMSampleBufferRef MakeSample(const platform::CVPixelBufferRef& buffer, int64_t ptsMs = 0);
inline platform::CMSampleBufferRef MakeSample(int width, int height, platform::OSType format, const YuvAt& at) {
  return MakeSample(MakePicture(width, height, format, at));
}
inline YuvAt Flat(Yuv yuv) {
  return [yuv](int, int) { return yuv; };
}

// The colour the view's shader makes of (Y, Cb, Cr) with the video-range or
// full-range pair, rounded and clamped to 0..255.
Rgb ReferenceRgb(Yuv yuv, bool videoRange);

// An RGBA texture of one colour in the current context; its name.
uint32_t MakeRgbaTexture(int width, int height, Rgb colour);
void DeleteTexture(uint32_t name);

// The pixel at (x, y) of a layer picture.
Rgb PixelAt(const zvmorvik::ZVCImage& image, int x, int y);

}  // namespace kivo::test
