/*
 * Combines several inputs into one output by running a plane kernel for each input, image and
 * channel. Forward first settles which input, if any, is broadcast over space or over channels,
 * and hands two-input shapes it cannot broadcast to the reference Forward before it touches the
 * output. After the shape step, input 0 starts each output plane and the later inputs are folded
 * into it in turn, so the output buffer itself holds the running result.
 */
#include "nn/neon/obraeltwise_neon.h"

#include "nn/layers/obra_layer_util.h"
#include "nn/neon/obra_neon_plane_kernels.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAEltwiseNEON";

bool IsSinglePoint(const OBRATensor& t) { return t.h() == 1 && t.w() == 1; }

}  // namespace

int OBRAEltwiseNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.size() < 2 || outputs.empty() || !outputs[0]) {
    return OBRAEltwise::Forward(resource, shape_only, inputs, outputs);
  }
  for (const auto& in : inputs) {
    // The output is written while later inputs are still read.
    if (!in || in == outputs[0]) return OBRAEltwise::Forward(resource, shape_only, inputs, outputs);
  }
  // Input indices broadcast over space and over channels, or -1.
  int spatial = -1;
  int channel = -1;
  const OBRATensor& first = *inputs[0];
  if (inputs.size() >= 3) {
    for (size_t i = 1; i < inputs.size(); ++i) {
      const OBRATensor& in = *inputs[i];
      if (in.c() != first.c() || in.w() != first.w() || in.h() != first.h()) {
        OBRA_LOGE(kTag,
                  "NEON eltwise not support boradcast more than two tenser, tensor[%d]:[%d,%d,%d]",
                  static_cast<int>(i), in.c(), in.h(), in.w());
        return 3;
      }
    }
  } else {
    const OBRATensor& second = *inputs[1];
    // Two 1x1 inputs have equal sizes and skip this block, so spatial stays -1 and they take the
    // ordinary plane kernels.
    if (first.h() != second.h() || first.w() != second.w()) {
      if (IsSinglePoint(first)) {
        spatial = 0;
      } else if (IsSinglePoint(second)) {
        spatial = 1;
      } else {
        OBRA_LOGE(kTag,
                  "neon eltwise not support different tensor_size [%d,%d,%d] != [%d,%d,%d], "
                  "trans to C implement",
                  second.c(), second.h(), second.w(), first.c(), first.h(), first.w());
        return OBRAEltwise::Forward(resource, shape_only, inputs, outputs);
      }
    }
    // With 1 and 8 channels the first input is repeated (0), with 8 and 1 the second (1). 8 and 4
    // also give 1, and the check of the second input's channel count below turns that pair away.
    if (first.c() != second.c()) channel = first.c() == 1 ? 0 : 1;
  }
  // What the broadcast cannot cover would read outside an input: the
  // reference layer refuses it with a logged 2.
  bool covered = true;
  for (size_t i = 1; i < inputs.size(); ++i) covered = covered && inputs[i]->n() == first.n();
  if (channel == 1 && inputs[1]->c() != 1) covered = false;
  if (!CoefficientsFit(inputs.size())) covered = false;
  if (!covered) return OBRAEltwise::Forward(resource, shape_only, inputs, outputs);

  int ret = GenerateBlobData(OBRADATATYPE_FP32, resource, shape_only, inputs, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, ret:%d", ret);
    return ret;
  }
  if (shape_only) return 0;
  std::shared_ptr<OBRABuff> write;
  ret = outputs[0]->GetDataBuff2Write(OBRADATATYPE_FP32, write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to write failed");
    return ret;
  }
  if (op_type_ < 0 || op_type_ > 2) return 0;
  const OBRANeonPlaneKernels& k = OBRAActiveNeonPlaneKernels();
  OBRABuff& out = *write;
  // The plane length counts the padding of each row, so a kernel runs over it in one stretch:
  // width 10 and height 3 give 3 * 16 = 48 floats.
  const int64_t plane = int64_t{out.h()} * OBRABuffFp32::RoundUp8(out.w());
  float* dst = Fp32Data(out);
  std::shared_ptr<OBRABuff> read;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ret = inputs[i]->GetDataBuff2Read(OBRADATATYPE_FP32, read);
    if (ret != 0) {
      OBRA_LOGE(kTag, "get data buff to read failed");
      return ret;
    }
    const OBRABuff& in = *read;
    const float* src = Fp32Data(in);
    // The stride comes from the input's own extents, because a 1x1 input takes only 8 floats per
    // channel however large the output plane is.
    const int64_t in_plane = int64_t{in.h()} * OBRABuffFp32::RoundUp8(in.w());
    const float w = num_coeffs_ != 0 ? coefficients_[i] : 1.f;
    const bool single = static_cast<int>(i) == spatial;
    for (int32_t n = 0; n < out.n(); ++n) {
      for (int32_t c = 0; c < out.c(); ++c) {
        const int32_t ch = static_cast<int>(i) == channel ? 0 : c;
        const float* x = src + (int64_t{n} * in.c() + ch) * in_plane;
        float* y = dst + (int64_t{n} * out.c() + c) * plane;
        // Input 0 must come first, since the fold kernels combine with what the plane already
        // holds. A spatially broadcast input passes the single value x[0]; walking a whole output
        // plane through it would run past its channel.
        if (i == 0) {
          single ? k.eltwise_first_value(op_type_, x[0], w, y, plane)
                 : k.eltwise_first(op_type_, x, w, y, plane);
        } else {
          single ? k.eltwise_fold_value(op_type_, x[0], w, y, plane)
                 : k.eltwise_fold(op_type_, x, w, y, plane);
        }
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAEltwiseNEON() { return std::make_shared<OBRAEltwiseNEON>(); }

}  // namespace obra
