/*
 * Pools each plane down to one value, or over square windows sliding at a fixed stride. The
 * windowed path prepares its source in stages: the input, a zero-bordered copy when there is
 * padding, then an edge-replicated extension when sizes round up, with `work` pointing at the
 * latest stage. The output is shaped from those sizes, and a shape-only pass stops there, before
 * any value is pooled. Pooling types other than 0 and 1 also get their shape but no values.
 */
#include "nn/neon/obrapooling_neon.h"

#include <algorithm>

#include "nn/layers/obra_layer_util.h"
#include "nn/layers/obrapadding.h"
#include "nn/neon/obra_neon_plane_kernels.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPoolingNEON";
// The training tool whose pooling sizes round up.
constexpr int32_t kRoundUpTool = 3;

// Gives null when the resource has no entry; the lookup never inserts, so workers sharing the
// layer leave the map unchanged.
std::shared_ptr<OBRATensor> ScratchOf(const OBRAResourceTensorMap& map,
                                      const std::shared_ptr<OBRARTResource>& resource) {
  const auto entry = map.find(resource);
  return entry == map.end() ? nullptr : entry->second;
}

}  // namespace

// The net is held weakly and may be gone, in which case sizes round down.
bool OBRAPoolingNEON::RoundsUp() const {
  const std::shared_ptr<OBRANet> net = net_.lock();
  // The engine's training tool (0 stands for 2).
  return net != nullptr && net->engine_param().train_tool == kRoundUpTool;
}

int OBRAPoolingNEON::PoolingGlobal(const std::shared_ptr<OBRARTResource>& resource,
                                   bool shape_only, const OBRATensorList& inputs,
                                   const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareGlobal(resource, shape_only, inputs, outputs, read, write);
  const bool computes = pooling_type_ == 0 || pooling_type_ == 1;
  if (ret != 0 || shape_only || !computes) return ret;
  const OBRANeonPlaneKernels& k = OBRAActiveNeonPlaneKernels();
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  const int64_t stride = OBRABuffFp32::RoundUp8(in.w());
  const int64_t in_plane = int64_t{in.h()} * stride;
  const int64_t out_plane = int64_t{out.h()} * OBRABuffFp32::RoundUp8(out.w());
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  // The counter runs over items and channels together: 2 items of 3 channels make 6 planes, and
  // each result goes to the first cell of its output plane.
  for (int64_t plane = 0; plane < int64_t{out.n()} * out.c(); ++plane) {
    dst[plane * out_plane] = k.pool_global(pooling_type_, src + plane * in_plane, in.w(), in.h(),
                                           stride);
  }
  return 0;
}

int OBRAPoolingNEON::PoolingCommon(const std::shared_ptr<OBRARTResource>& resource,
                                   bool shape_only, const OBRATensorList& inputs,
                                   const OBRATensorList& outputs) {
  // Runs before anything else because the stride is a divisor further down.
  if (CheckWindow() != 0) return 2;
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_FP32, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate data failed, ret:%d", ret);
    return ret;
  }
  const std::shared_ptr<OBRATensor> border = ScratchOf(padding_tensors_, resource);
  // The border tensor is required even when pad is 0, so a resource without one is refused
  // whatever the padding.
  if (!border) {
    OBRA_LOGE(kTag, "fatal error, no padding tensor for rtreousrce!!!");
    return 6;
  }
  std::shared_ptr<OBRATensor> work = inputs[0];
  // A 6x6 plane with pad 1 becomes 8x8. The kernel is told nothing of the padding, so these zeros
  // count as ordinary cells: they enter an average and can win a maximum over negative values.
  if (pad_ >= 1) {
    ret = CreateTensorWithConstValueBorder(resource, shape_only, inputs[0], border, pad_, pad_,
                                           pad_, pad_, 0.f);
    if (ret != 0) {
      OBRA_LOGE(kTag, "generate data failed, ret:%d", ret);
      return ret;
    }
    work = border;
  }
  const int32_t k = kernel_size_;
  const int32_t s = stride_;
  // Also keeps both differences below non-negative, so the integer division rounds down.
  if (work->w() < k || work->h() < k) {
    OBRA_LOGE(kTag, "layer:%s window %d does not fit %dx%d with pad %d", name_.c_str(), k,
              input.w(), input.h(), pad_);
    return 2;
  }
  // Width 8, kernel 3 and stride 2 give (8 - 3) / 2 = 2, hence 3 windows starting at 0, 2 and 4.
  const int32_t q_w = (work->w() - k) / s;
  const int32_t q_h = (work->h() - k) / s;
  int32_t out_w = q_w + 1;
  int32_t out_h = q_h + 1;
  if (RoundsUp()) {
    // The remainder is the number of trailing cells no window reaches: 5 - 2 * 2 = 1 in the
    // example above.
    const int32_t r_w = (work->w() - k) - q_w * s;
    const int32_t r_h = (work->h() - k) - q_h * s;
    if (r_w != 0 || r_h != 0) {
      const std::shared_ptr<OBRATensor> extension = ScratchOf(extension_tensors_, resource);
      if (!extension) {
        OBRA_LOGE(kTag, "fatal error, no padding tensor for rtreousrce!!!");
        return 6;
      }
      // The last window starts s cells after the one before: max(k, s) - r
      // extra cells reach its end also for strides above the kernel.
      const int32_t reach = std::max(k, s);
      // That example adds 3 - 1 = 2 columns, making the width 10, and a fourth window covers 6 to
      // 8. With width 6, kernel 2 and stride 3 the remainder is 1 and 2 columns are added, so the
      // window at 6 ends exactly at width 8. An axis without a remainder is not extended.
      ret = CreateTensorWithReplicateBorder(resource, shape_only, work, extension, 0, 0,
                                            r_h != 0 ? reach - r_h : 0,
                                            r_w != 0 ? reach - r_w : 0);
      if (ret != 0) {
        OBRA_LOGE(kTag, "generate data failed, ret:%d", ret);
        return ret;
      }
      work = extension;
      if (r_w != 0) out_w = q_w + 2;
      if (r_h != 0) out_h = q_h + 2;
    }
  }
  // The argument order is width before height; item and channel counts come from the input, since
  // padding changes neither.
  ret = output.SetDimension(input.n(), out_w, out_h, input.c());
  if (ret == 0) ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate data failed, ret:%d", ret);
    return ret;
  }
  if (shape_only) return 0;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  ret = Fp32Buffers(kTag, *work, output, read, write);
  if (ret != 0) return ret;
  if (pooling_type_ != 0 && pooling_type_ != 1) return 0;
  const OBRANeonPlaneKernels& kernels = OBRAActiveNeonPlaneKernels();
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  // The input stride comes from the buffer of `work`, which may be wider than the original input.
  const OBRAPoolPlane plane{pooling_type_,
                            k,
                            s,
                            out.w(),
                            out.h(),
                            OBRABuffFp32::RoundUp8(in.w()),
                            OBRABuffFp32::RoundUp8(out.w())};
  const int64_t in_plane = int64_t{in.h()} * plane.in_stride;
  const int64_t out_plane = int64_t{out.h()} * plane.out_stride;
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  for (int64_t p = 0; p < int64_t{out.n()} * out.c(); ++p) {
    kernels.pool_plane(plane, src + p * in_plane, dst + p * out_plane);
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAPoolingNEON() { return std::make_shared<OBRAPoolingNEON>(); }

}  // namespace obra
