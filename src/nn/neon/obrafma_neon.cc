/*
 * Applies a separate multiplier and addend to each element, row by row. Both Forward variants
 * leave shapes and buffers to the shared same-shape helpers and pass them Run as the computation,
 * so the tensor check and the coefficient walk exist once.
 */
#include "nn/neon/obrafma_neon.h"

#include "nn/layers/obra_layer_util.h"
#include "nn/neon/obraconv_neon_kernels.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAFmaNEON";

}  // namespace

int OBRAFmaNEON::Run(const OBRATensorList& tensors, const OBRABuff& in, OBRABuff& out) const {
  // The check has to precede the loops: the cursors below have no bound of their own and advance
  // by n * c * h * w in total.
  const int ret = CheckTensor(tensors);
  if (ret != 0) return ret;
  const OBRAConvNeonKernels& k = OBRAActiveConvNeonKernels();
  const int64_t in_row = OBRABuffFp32::RoundUp8(in.w());
  const int64_t out_row = OBRABuffFp32::RoundUp8(out.w());
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  const float* a = multipliers_.data();
  const float* b = addends_.data();
  const int32_t width = out.w();
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t c = 0; c < out.c(); ++c) {
      for (int32_t h = 0; h < out.h(); ++h) {
        const float* x = src + ((int64_t{n} * in.c() + c) * in.h() + h) * in_row;
        float* y = dst + ((int64_t{n} * out.c() + c) * out.h() + h) * out_row;
        k.fma_row(x, y, width, a, b);
        // The cursors move by the valid width while the data moves by the padded row. At width 10
        // a row of x spans 16 floats but uses up 10 coefficients.
        a += width;
        b += width;
      }
    }
  }
  return 0;
}

int OBRAFmaNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardSameShape(
      *this, kTag, resource, shape_only, inputs, outputs,
      [this, &inputs](const OBRABuff& in, OBRABuff& out) { return Run(inputs, in, out); });
}

int OBRAFmaNEON::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                const OBRATensorList& tensors) {
  return ForwardSameShapeInplace(
      *this, kTag, resource, shape_only, tensors,
      [this, &tensors](const OBRABuff& in, OBRABuff& out) { return Run(tensors, in, out); });
}

std::shared_ptr<OBRALayer> create_OBRAFmaNEON() { return std::make_shared<OBRAFmaNEON>(); }

}  // namespace obra
