// The frame the copying routing layers (Permute, Slice, Fetch, Shuffle)
// share: input 0 provides single-precision data, output 0 takes the shape
// the layer's GetOutputblobDimension answers, and outside a shape-only pass
// the read and write buffers are fetched. Stateless; runs on the thread
// that runs the layer.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obrabuff.h"
#include "nn/runtime/obralayer.h"

namespace obra {

// 0 with `read`/`write` set (both left empty in a shape-only pass), or the
// first failing code, logged under `tag` with the frame's messages.
int PrepareCopyFrame(OBRALayer& layer, const char* tag,
                     const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& inputs, const OBRATensorList& outputs,
                     std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write);

// Float index of (n, c, h, w) in a planar single-precision buffer.
inline int64_t Fp32Index(const OBRABuff& b, int32_t n, int32_t c, int32_t h, int32_t w) {
  const int64_t row = (int64_t{n} * b.c() + c) * b.h() + h;
  return row * ((int64_t{b.w()} + 7) & ~int64_t{7}) + w;
}

// Copies channel `src_c` of `in` to channel `dst_c` of `out` for batch `n`,
// row by row (the buffers' row strides may differ).
void CopyChannel(const OBRABuff& in, int32_t n, int32_t src_c, OBRABuff& out, int32_t dst_c);

// The whole Forward of a layer whose output is a run of its input's
// channels: output channel c is input channel start + c (a negative start
// counts from the input's last channel). The layer's dimension answer has
// already checked the run lies inside the input.
int ForwardChannelRun(OBRALayer& layer, const char* tag, const std::shared_ptr<OBRARTResource>& resource,
                      bool shape_only, const OBRATensorList& inputs, const OBRATensorList& outputs,
                      int32_t start);

}  // namespace obra
