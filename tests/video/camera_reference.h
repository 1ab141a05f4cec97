// The CPU rendering of what the preprocessing pipeline makes of one camera
// picture for the encoder: the frame's crop rectangle kept, turned upright and mirrored as the frame's face
// orientation says, the centre with the encode aspect ratio cut, turned on
// to the encode orientation and scaled to the encode size, packed as NV12.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu_yuv_reference.h"
#include "video/capture/gpu/zvc_crop_filter.h"

namespace zvmorvik::gputest {

// `in` turned clockwise by `quarterTurns`, then mirrored left to right when
// asked, one output pixel at a time.
Picture Oriented(const Picture& in, int quarterTurns, bool mirror);

// PSNR of two planes of equal size (dB); 0 when the sizes differ, 99 for
// identical planes.
double PlanePsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The NV12 encode picture of `width` x `height` for the camera picture
// (NV12 planes) of a frame with cropRect `crop` (pixels of the camera
// picture; zero for all of it), gravityAngel `face`, `angle` and `mirror`.
YuvPlanes ExpectedEncodePlanes(const YuvPlanes& camera, const ZVCRect& crop, int64_t face, int64_t angle,
                               bool mirror, int width, int height);

}  // namespace zvmorvik::gputest
