// The plane walk of the vectorised element-wise layers: every (n, c) plane
// of a single-precision buffer taken as one run of h · row-stride floats (a
// multiple of 8, so of 4), the cells between a row's width and its stride
// included. Stateless; any thread.
#pragma once

#include <cstdint>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obrabuff_fp32.h"

namespace obra {

// f(in_plane, out_plane, count, c) for every plane of `out` (n outer, then
// c), each buffer addressed with its own dimensions; `in` may be `out`.
template <typename F>
void ForEachPlane(const OBRABuff& in, OBRABuff& out, F f) {
  const int64_t in_plane = int64_t{in.h()} * OBRABuffFp32::RoundUp8(in.w());
  const int64_t out_plane = int64_t{out.h()} * OBRABuffFp32::RoundUp8(out.w());
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t c = 0; c < out.c(); ++c) {
      f(src + (int64_t{n} * in.c() + c) * in_plane, dst + (int64_t{n} * out.c() + c) * out_plane,
        out_plane, c);
    }
  }
}

// The whole Forward / ForwardInplace of a vectorised element-wise layer:
// shapes the output (logging under `tag`), stops there in a shape-only pass,
// else runs `f` over the planes.
template <typename F>
int ForwardPlanes(OBRALayer& layer, const char* tag,
                  const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                  const OBRATensorList& inputs, const OBRATensorList& outputs, F f) {
  return ForwardSameShape(layer, tag, resource, shape_only, inputs, outputs,
                          [&f](const OBRABuff& in, OBRABuff& out) { ForEachPlane(in, out, f); });
}

template <typename F>
int ForwardPlanesInplace(OBRALayer& layer, const char* tag,
                         const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& tensors, F f) {
  return ForwardSameShapeInplace(
      layer, tag, resource, shape_only, tensors,
      [&f](const OBRABuff& in, OBRABuff& out) { ForEachPlane(in, out, f); });
}

}  // namespace obra
