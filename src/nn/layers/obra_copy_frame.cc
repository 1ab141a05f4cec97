/*
 * Prepares tensors for layers that only move single-precision values, and copies whole channels
 * between their buffers. PrepareCopyFrame settles the output's shape and fetches both buffers;
 * ForwardChannelRun builds on it and calls CopyChannel for every batch and output channel. A
 * shape-only pass ends after the preparation, before a buffer is touched.
 */
#include "nn/layers/obra_copy_frame.h"

#include <cstring>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {

int PrepareCopyFrame(OBRALayer& layer, const char* tag,
                     const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& inputs, const OBRATensorList& outputs,
                     std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0]) {
    OBRA_LOGE(tag, "layer:%s has no input or output tensor", layer.name_.c_str());
    return 2;
  }
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_FP32, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate bot data failed, layer_name:%s", layer.name_.c_str());
    return ret;
  }
  OBRABlobDimension_ dim{};
  ret = layer.GetOutputblobDimension(0, dim, inputs);
  if (ret != 0) return ret;
  // SetDimension takes its arguments as n, w, h, c, not in the n, c, h, w order used for indexing.
  ret = output.SetDimension(dim.n, dim.w, dim.h, dim.c);
  if (ret != 0) {
    OBRA_LOGE(tag, "set dimension failed");
    return ret;
  }
  ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate data failed");
    return ret;
  }
  if (shape_only) return 0;
  return Fp32Buffers(tag, input, output, read, write);
}

void CopyChannel(const OBRABuff& in, int32_t n, int32_t src_c, OBRABuff& out, int32_t dst_c) {
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  // Only the output's w values are copied, not the padding that rounds a row up to 8 floats. The
  // input must have rows at least as wide, and at least as many of them.
  const size_t bytes = static_cast<size_t>(out.w()) * sizeof(float);
  for (int32_t h = 0; h < out.h(); ++h) {
    std::memcpy(dst + Fp32Index(out, n, dst_c, h, 0), src + Fp32Index(in, n, src_c, h, 0), bytes);
  }
}

int ForwardChannelRun(OBRALayer& layer, const char* tag, const std::shared_ptr<OBRARTResource>& resource,
                      bool shape_only, const OBRATensorList& inputs, const OBRATensorList& outputs,
                      int32_t start) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareCopyFrame(layer, tag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  // Must follow the shape-only return, since read is null in that pass. With 8 input channels a
  // start of -3 gives 5, so a three-channel output takes channels 5, 6 and 7.
  const int32_t first = start >= 0 ? start : read->c() + start;
  for (int32_t n = 0; n < write->n(); ++n) {
    for (int32_t c = 0; c < write->c(); ++c) CopyChannel(*read, n, first + c, *write, c);
  }
  return 0;
}

}  // namespace obra
