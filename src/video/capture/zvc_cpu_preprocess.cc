/*
 * Does on the CPU, with libswscale, what two chained crop stages would draw, as a single cut,
 * scale and turn. plan() composes the stages into one ZVCCpuPlan and refuses what such a plan
 * cannot express; convert() checks the buffers against the plan, then either scales straight into
 * the output or scales into I420 scratch and turns it plane by plane. The scaler context, lookup
 * tables and scratch buffer live on between calls, so an instance serves one conversion at a time.
 */
#include "video/capture/zvc_cpu_preprocess.h"

#include <algorithm>
#include <cmath>

#include "base/log/zvc_log.h"
#include "video/capture/gpu/zvc_crop_filter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#define ZVC_CPU_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// Texture coordinates: s along the columns, t along the rows in memory.
struct ST {
  double s = 0;
  double t = 0;
};

// One crop stage as an affine map from its output (0..1 on each side) to
// its input's texture coordinates, and the size it draws at.
struct StageMap {
  ST origin;  // output (0, 0)
  ST alongX;  // output (1, 0) - origin
  ST alongY;  // output (0, 1) - origin
  ZVCSize size;

  ST at(ST o) const {
    return {origin.s + alongX.s * o.s + alongY.s * o.t, origin.t + alongX.t * o.s + alongY.t * o.t};
  }
};

// When the angle swaps the sides, picture and region are swapped alike before the filter sees
// them. c holds (s, t) for the output corners (0,0), (1,0), (0,1) and (1,1); the first three fix
// an affine map, and the identity gives alongX (1, 0) and alongY (0, 1).
StageMap MapOf(ZVCSize inputSize, const ZVCCropSettings& crop) {
  const bool swaps = ZVCRotationSwapsWidthAndHeight(crop.angle);
  const ZVCSize turnedSize = swaps ? ZVCSize{inputSize.height, inputSize.width} : inputSize;
  const ZVCRect& r = crop.region;
  const ZVCRect turnedRegion =
      swaps ? kivo::platform::CGRectMake(r.origin.y, r.origin.x, r.size.height, r.size.width) : r;
  // Unknown modes keep what was there: the identity.
  float c[8] = {0, 0, 1, 0, 0, 1, 1, 1};
  ZVCCropFilter::textureCoordinatesFor(turnedSize, turnedRegion, crop.angle, c);
  StageMap map;
  map.origin = {c[0], c[1]};
  map.alongX = {c[2] - c[0], c[3] - c[1]};
  map.alongY = {c[4] - c[0], c[5] - c[1]};
  map.size = ZVCCropFilter::workingSize(inputSize, ZVCCropFilter::roundedOutputSize(crop.outputSize), crop.angle);
  return map;
}

// Coordinates pass through float, so they are compared with a tolerance. On a side of 1920 pixels
// 1e-6 is about 0.002 pixels.
constexpr double kEps = 1e-6;

bool Near(double a, double b) { return std::fabs(a - b) < kEps; }

// Reverses/turns one plane of the scaled picture into the output.
void TurnPlane(const uint8_t* src, int srcStride, int srcW, int srcH, uint8_t* dst, int dstStride, int dstStep,
               int dstW, int dstH, const ZVCCpuPlan& plan) {
  // dstStep is the distance between written samples: 1 for a plane of its own, 2 for one half of
  // interleaved chroma.
  for (int oy = 0; oy < dstH; ++oy) {
    uint8_t* row = dst + static_cast<size_t>(oy) * dstStride;
    if (!plan.transpose) {
      const int iy = plan.flipY ? srcH - 1 - oy : oy;
      const uint8_t* in = src + static_cast<size_t>(iy) * srcStride;
      if (plan.flipX) {
        for (int ox = 0; ox < dstW; ++ox) row[ox * dstStep] = in[srcW - 1 - ox];
      } else {
        for (int ox = 0; ox < dstW; ++ox) row[ox * dstStep] = in[ox];
      }
    } else {
      // Transposed, an output row reads a source column, so dstW must equal srcH and dstH srcW.
      // The flips still refer to source columns and rows: with flipY alone, output (0, 0) of a 4x2
      // source comes from column 0, row 1, a clockwise quarter turn.
      const int ix = plan.flipX ? srcW - 1 - oy : oy;
      for (int ox = 0; ox < dstW; ++ox) {
        const int iy = plan.flipY ? srcH - 1 - ox : ox;
        row[ox * dstStep] = src[static_cast<size_t>(iy) * srcStride + ix];
      }
    }
  }
}

}  // namespace

ZVCCpuPreprocess::~ZVCCpuPreprocess() { sws_freeContext(sws_); }

// Follows three output corners back through the second stage and then the first to find where they
// lie in the input. Their differences show which input axis each output axis runs along, and in
// which direction. The result is written to out only on success.
bool ZVCCpuPreprocess::plan(ZVCSize inputSize, const ZVCCropSettings& inputCrop, const ZVCCropSettings& outputCrop,
                            ZVCCpuPlan* out) {
  // The negated comparison refuses NaN sizes as well.
  if (out == nullptr || !(inputSize.width >= 2 && inputSize.height >= 2)) return false;
  const StageMap first = MapOf(inputSize, inputCrop);
  const StageMap second = MapOf(first.size, outputCrop);
  const ST p = first.at(second.at({0, 0}));
  const ST px = first.at(second.at({1, 0}));
  const ST py = first.at(second.at({0, 1}));
  const ST ex{px.s - p.s, px.t - p.t};
  const ST ey{py.s - p.s, py.t - p.t};
  ZVCCpuPlan plan;
  if (Near(ex.t, 0) && Near(ey.s, 0)) {
    plan.transpose = false;
    plan.flipX = ex.s < 0;
    plan.flipY = ey.t < 0;
  } else if (Near(ex.s, 0) && Near(ey.t, 0)) {
    plan.transpose = true;
    // With the axes exchanged, input columns run along output y, so flipX comes from ey and flipY
    // from ex, as TurnPlane applies them.
    plan.flipX = ey.s < 0;
    plan.flipY = ex.t < 0;
  } else {
    return false;
  }
  const double s0 = std::min(p.s, p.s + ex.s + ey.s), s1 = std::max(p.s, p.s + ex.s + ey.s);
  const double t0 = std::min(p.t, p.t + ex.t + ey.t), t1 = std::max(p.t, p.t + ex.t + ey.t);
  if (s0 < -kEps || t0 < -kEps || s1 > 1 + kEps || t1 > 1 + kEps) return false;
  plan.x = static_cast<int>(std::lround(s0 * inputSize.width));
  plan.y = static_cast<int>(std::lround(t0 * inputSize.height));
  // Both edges are rounded and the width is their difference: on 640 columns, s from 0.125 to
  // 0.875 gives edges 80 and 560, a width of 480.
  plan.width = static_cast<int>(std::lround(s1 * inputSize.width)) - plan.x;
  plan.height = static_cast<int>(std::lround(t1 * inputSize.height)) - plan.y;
  plan.outputWidth = static_cast<int>(second.size.width);
  plan.outputHeight = static_cast<int>(second.size.height);
  // Even output sides make each chroma plane exactly half as wide and half as high.
  if (plan.width < 2 || plan.height < 2 || plan.outputWidth < 2 || plan.outputHeight < 2 ||
      plan.outputWidth % 2 != 0 || plan.outputHeight % 2 != 0 || plan.outputWidth > 16384 ||
      plan.outputHeight > 16384) {
    return false;
  }
  // Scaling comes before turning, so a transposed 720x1280 output is first scaled to 1280x720.
  plan.scaledWidth = plan.transpose ? plan.outputHeight : plan.outputWidth;
  plan.scaledHeight = plan.transpose ? plan.outputWidth : plan.outputHeight;
  *out = plan;
  return true;
}

bool ZVCCpuPreprocess::scale(const ZVCYuvPlanes& in, const ZVCCpuPlan& plan, const ZVCYuvPlanes& out) {
  const AVPixelFormat srcFormat = in.bgra ? AV_PIX_FMT_BGRA : in.nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  const AVPixelFormat dstFormat = out.nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  SwsContext* context = sws_getCachedContext(sws_, plan.width, plan.height, srcFormat, out.width, out.height,
                                             dstFormat, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (context == nullptr) {
    ZVC_CPU_LOG(kLevelError, "no scaler from %dx%d to %dx%d", plan.width, plan.height, out.width, out.height);
    return false;
  }
  const int key[6] = {plan.width, plan.height, static_cast<int>(srcFormat), out.width, out.height,
                      static_cast<int>(dstFormat)};
  // A replacement context can land at the old one's address, so the key is compared as well as the
  // pointer; otherwise a new context could miss its colour setup.
  if (context != sws_ || !std::equal(key, key + 6, swsKey_)) {
    if (in.bgra) {
      // RGB to BT.601 full-range YUV, as the GPU chain's packing shaders.
      const int* matrix = sws_getCoefficients(SWS_CS_ITU601);
      // The two 1s after the matrices select full range on both sides; 1 << 16 is 1.0 in fixed
      // point, leaving contrast and saturation unchanged.
      sws_setColorspaceDetails(context, matrix, 1, matrix, 1, 0, 1 << 16, 1 << 16);
    }
    std::copy(key, key + 6, swsKey_);
  }
  sws_ = context;
  // The cut is made by moving the plane pointers, without a copy. Chroma has half the resolution,
  // so an odd x of 81 starts at chroma sample 40, which in NV12 is byte 80 because each sample is
  // a pair.
  const int cx = plan.x / 2, cy = plan.y / 2;
  const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
  int srcStride[4] = {in.stride[0], 0, 0, 0};
  if (in.bgra) {
    src[0] = in.data[0] + static_cast<size_t>(plan.y) * in.stride[0] + 4 * static_cast<size_t>(plan.x);
  } else {
    src[0] = in.data[0] + static_cast<size_t>(plan.y) * in.stride[0] + plan.x;
    src[1] = in.data[1] + static_cast<size_t>(cy) * in.stride[1] + (in.nv12 ? 2 * cx : cx);
    src[2] = in.nv12 ? nullptr : in.data[2] + static_cast<size_t>(cy) * in.stride[2] + cx;
    srcStride[1] = in.stride[1];
    srcStride[2] = in.nv12 ? 0 : in.stride[2];
  }
  uint8_t* dst[4] = {out.data[0], out.data[1], out.nv12 ? nullptr : out.data[2], nullptr};
  const int dstStride[4] = {out.stride[0], out.stride[1], out.nv12 ? 0 : out.stride[2], 0};
  if (sws_scale(context, src, srcStride, 0, plan.height, dst, dstStride) != out.height) return false;
  // The GPU chain packs every picture as full range: a video-range input is
  // lifted, as its input stage does (libswscale leaves the levels of a
  // plain copy alone, so the lift is done here for every case alike).
  if (!in.fullRange && !in.bgra) liftToFullRange(out);
  return true;
}

// Stretches the levels through tables built on first use. Luma 16 becomes 0 and 235 becomes 255;
// chroma keeps 128 as its centre, and 240 gives 255.5, which rounds to 256 and is clamped to 255.
// It works in place, so a second run on the same picture would stretch it again.
void ZVCCpuPreprocess::liftToFullRange(const ZVCYuvPlanes& planes) {
  if (!liftReady_) {
    for (int v = 0; v < 256; ++v) {
      lumaLift_[v] = static_cast<uint8_t>(std::clamp(std::lround((v - 16) * 255.0 / 219.0), 0L, 255L));
      chromaLift_[v] = static_cast<uint8_t>(std::clamp(std::lround(128 + (v - 128) * 255.0 / 224.0), 0L, 255L));
    }
    liftReady_ = true;
  }
  auto lift = [](uint8_t* plane, int stride, int width, int height, const uint8_t* table) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = plane + static_cast<size_t>(y) * stride;
      for (int x = 0; x < width; ++x) row[x] = table[row[x]];
    }
  };
  const int cw = (planes.width + 1) / 2, ch = (planes.height + 1) / 2;
  lift(planes.data[0], planes.stride[0], planes.width, planes.height, lumaLift_);
  if (planes.nv12) {
    lift(planes.data[1], planes.stride[1], 2 * cw, ch, chromaLift_);
  } else {
    lift(planes.data[1], planes.stride[1], cw, ch, chromaLift_);
    lift(planes.data[2], planes.stride[2], cw, ch, chromaLift_);
  }
}

bool ZVCCpuPreprocess::convert(const ZVCYuvPlanes& in, const ZVCCpuPlan& plan, const ZVCYuvPlanes& out) {
  const bool inFits = in.data[0] && (in.bgra || (in.data[1] && (in.nv12 || in.data[2]))) && plan.x >= 0 &&
                      plan.y >= 0 &&
                      plan.width >= 2 && plan.height >= 2 && plan.x + plan.width <= in.width &&
                      plan.y + plan.height <= in.height;
  const bool outFits = out.data[0] && out.data[1] && (out.nv12 || out.data[2]) && out.width == plan.outputWidth &&
                       out.height == plan.outputHeight && plan.outputWidth % 2 == 0 && plan.outputHeight % 2 == 0;
  if (!inFits || !outFits) {
    ZVC_CPU_LOG(kLevelWarn, "%dx%d picture does not fit the cut %d,%d %dx%d to %dx%d (output %dx%d)", in.width,
                in.height, plan.x, plan.y, plan.width, plan.height, plan.outputWidth, plan.outputHeight, out.width,
                out.height);
    return false;
  }
  // I420 without a turn is scaled in place; NV12 output (libswscale's plain
  // NV12 copy loses the chroma) and turns go through I420 scratch.
  if (!plan.transpose && !plan.flipX && !plan.flipY && !out.nv12) return scale(in, plan, out);

  // Scaled into I420 scratch, then turned into the output.
  const int sw = plan.scaledWidth, sh = plan.scaledHeight;
  const size_t luma = static_cast<size_t>(sw) * sh;
  const size_t chroma = static_cast<size_t>(sw / 2) * (sh / 2);
  // A scaled size of 1280x720 takes 921600 + 2 * 230400 = 1382400 bytes. Later pictures of the
  // same size reuse the buffer without allocating.
  scratch_.resize(luma + 2 * chroma);
  ZVCYuvPlanes scaled;
  scaled.data[0] = scratch_.data();
  scaled.data[1] = scratch_.data() + luma;
  scaled.data[2] = scratch_.data() + luma + chroma;
  scaled.stride[0] = sw;
  scaled.stride[1] = scaled.stride[2] = sw / 2;
  scaled.width = sw;
  scaled.height = sh;
  if (!scale(in, plan, scaled)) return false;

  const int ow = plan.outputWidth, oh = plan.outputHeight;
  TurnPlane(scaled.data[0], sw, sw, sh, out.data[0], out.stride[0], 1, ow, oh, plan);
  if (out.nv12) {
    // U fills the even bytes and V the odd ones of the shared plane, which is why the second call
    // starts one byte further on.
    TurnPlane(scaled.data[1], sw / 2, sw / 2, sh / 2, out.data[1], out.stride[1], 2, ow / 2, oh / 2, plan);
    TurnPlane(scaled.data[2], sw / 2, sw / 2, sh / 2, out.data[1] + 1, out.stride[1], 2, ow / 2, oh / 2, plan);
  } else {
    TurnPlane(scaled.data[1], sw / 2, sw / 2, sh / 2, out.data[1], out.stride[1], 1, ow / 2, oh / 2, plan);
    TurnPlane(scaled.data[2], sw / 2, sw / 2, sh / 2, out.data[2], out.stride[2], 1, ow / 2, oh / 2, plan);
  }
  return true;
}

}  // namespace zvmorvik
