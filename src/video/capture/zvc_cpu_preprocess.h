// ZVCCpuPreprocess: the preprocessing pipeline's encode branch done on the
// CPU, for frames no GPU effect touches. The GPU chain turns the input
// into RGB, cuts, turns and scales it in its input crop and output crop
// stages and packs it as full-range BT.601 4:2:0; with no effect stage in
// between that is one cut of the input, one scale and one of the eight
// quarter-turn-and-mirror modes, which libswscale and a plane copy do for a
// fraction of the software renderer's cost. plan() composes the two crop
// stages' texture mappings (the crop filter's own table) into that cut;
// convert() applies it to NV12 or I420 planes of either range, or to BGRA
// (BT.601 full range, as the GPU chain packs it).
//
// What differs from the GPU picture: the scale filter (libswscale's
// bilinear widens its taps when it shrinks, the GPU's samples two texels
// per side) and the 8-bit RGB the GPU holds between stages; both stay far
// below what an encoder keeps (Y/U/V PSNR against the GPU chain well over
// 40 dB).
//
// Threading: plan() is a plain function of its arguments. An object is used
// by one thread at a time (the pipeline's GL queue); it caches its scaler.
#pragma once

#include <cstdint>
#include <vector>

#include "video/capture/zvc_preprocessor_geometry.h"

struct SwsContext;

namespace zvmorvik {

// What the two crop stages do to one frame, as a single cut.
struct ZVCCpuPlan {
  // The cut of the input, in its pixels.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // The cut scaled to this size in the input's own orientation ...
  int scaledWidth = 0;
  int scaledHeight = 0;
  // ... then turned: output column c comes from scaled row c when
  // `transpose`; `flipX` and `flipY` reverse the scaled picture's columns
  // and rows first.
  bool transpose = false;
  bool flipX = false;
  bool flipY = false;
  int outputWidth = 0;
  int outputHeight = 0;
  friend bool operator==(const ZVCCpuPlan&, const ZVCCpuPlan&) = default;
};

// The planes of a 4:2:0 picture: Y, then U and V (I420) or the interleaved
// UV plane (NV12); or, as an input, one BGRA plane (`bgra`).
struct ZVCYuvPlanes {
  uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0};
  int width = 0;
  int height = 0;
  bool nv12 = false;
  bool bgra = false;
  bool fullRange = true;
};

class ZVCCpuPreprocess {
 public:
  ZVCCpuPreprocess() = default;
  ~ZVCCpuPreprocess();
  ZVCCpuPreprocess(const ZVCCpuPreprocess&) = delete;
  ZVCCpuPreprocess& operator=(const ZVCCpuPreprocess&) = delete;

  // The single cut equal to the input crop on a picture of `inputSize`
  // followed by the output crop. False where the CPU cannot give the same
  // picture: a cut reaching past the input's edges (the GPU repeats the edge
  // pixels), a mapping that is not a quarter-turn, an empty or odd-sided
  // output.
  static bool plan(ZVCSize inputSize, const ZVCCropSettings& inputCrop, const ZVCCropSettings& outputCrop,
                   ZVCCpuPlan* out);

  // Cuts, scales and turns `in` into `out` (full range, the plan's output
  // size). False for planes that do not fit the plan (logged).
  bool convert(const ZVCYuvPlanes& in, const ZVCCpuPlan& plan, const ZVCYuvPlanes& out);

 private:
  bool scale(const ZVCYuvPlanes& in, const ZVCCpuPlan& plan, const ZVCYuvPlanes& out);

  void liftToFullRange(const ZVCYuvPlanes& planes);

  SwsContext* sws_ = nullptr;
  // The scaler's sizes and formats, to set the BGRA matrix once per scaler.
  int swsKey_[6] = {0, 0, -1, 0, 0, -1};
  bool liftReady_ = false;
  uint8_t lumaLift_[256] = {};
  uint8_t chromaLift_[256] = {};
  // The scaled picture before its turn (I420), when the plan turns it.
  std::vector<uint8_t> scratch_;
};

}  // namespace zvmorvik
