// CPU references of the YUV stages of the GPU graph, written from their
// formulas: what the YUV input draws (bilinear texture sampling with clamp to
// edge, BT.601 full-range matrix for full-range pictures) and what the
// RGB-to-YUV output packs (luma at pixel centres, chroma at 2 x 2 block
// centres, BT.601 full range), plus a
// bilinear scale as a full-frame quad samples it.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu_test_util.h"
#include "platform/media/core_media.h"

namespace zvmorvik::gputest {

// Planes of one picture, tightly packed: NV12 (dataType 1: y, uv) or I420
// (dataType 2: y, u, v).
struct YuvPlanes {
  int width = 0;
  int height = 0;
  int dataType = 1;
  std::vector<uint8_t> y, uv, u, v;
  // The planes back to back, as the byte path takes them.
  std::vector<uint8_t> bytes() const;
};

// A picture of colour bars over a gradient (ColourBarsAndGradient) as
// planes: luma from BT.601 full range, chroma from the 2 x 2 average.
YuvPlanes PlanesFromPicture(const Picture& picture, int dataType);
// A pixel buffer ('420f' or 'f420'; '420v' or 'y420' when `videoRange`)
// holding the planes, rows aligned to `alignment` bytes (1: no padding).
kivo::platform::CVPixelBufferRef PixelBufferFromPlanes(const YuvPlanes& planes, size_t alignment,
                                                       bool videoRange = false);
// A sample buffer around `buffer` with presentation time `pts`.
kivo::platform::CMSampleBufferRef SampleForPixelBuffer(const kivo::platform::CVPixelBufferRef& buffer,
                                                       const kivo::platform::CMTime& pts);
// The planes of an NV12 or I420 pixel buffer, tightly packed.
YuvPlanes PlanesFromPixelBuffer(const kivo::platform::CVPixelBufferRef& buffer, int dataType);

// What the input draws for `planes` when the textures are `textureWidth`
// wide (the width, or the repack pitch) and sampled up to width/textureWidth.
Picture ReferenceYuvToRgb(const YuvPlanes& planes, int textureWidth);
// The packed read-back (W x 4 bytes per row, BGRA byte order) of `rgb`.
std::vector<uint8_t> ReferencePack(const Picture& rgb, int dataType);
// The planes at the head of a packed read-back without row padding (H a
// multiple of 8).
YuvPlanes PlanesFromPacked(const std::vector<uint8_t>& packed, int width, int height, int dataType);
// `in` drawn into `width` x `height` with linear filtering.
Picture ReferenceScale(const Picture& in, int width, int height);

// The `width` x `height` part of `in` whose top left pixel is (x, y).
Picture Cut(const Picture& in, int x, int y, int width, int height);

// Four flat quadrants whose borders are sharp colour edges, horizontal and
// vertical, on 2 x 2 block borders; every colour lies inside the RGB cube.
// Full-range values, or the same colours in video range.
YuvPlanes EdgePlanes(int width, int height, int dataType, bool videoRange);

// Largest difference of the planes; -1 when their sizes differ.
int MaxPlaneDifference(const YuvPlanes& a, const YuvPlanes& b);

}  // namespace zvmorvik::gputest
