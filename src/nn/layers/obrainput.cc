/*
 * Hands tensors through the network by assigning tensor objects instead of moving values one by
 * one. The first layer asks for FP32 data on its input and shapes its output before that
 * assignment; the second assigns input 0 as it stands, with no conversion, whether or not the pass
 * is shape-only.
 */
#include "nn/layers/obrainput.h"

#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAInput";

}  // namespace

int OBRAInput::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                       const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0]) return 2;
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_FP32, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  // The arguments run n, w, h, c, so width comes before height.
  output.SetDimension(input.n(), input.w(), input.h(), input.c());
  ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  // A member-wise copy: the buffers are shared, not copied.
  if (!shape_only && &output != &input) output = input;
  return 0;
}

int OBRASplit::Forward(const std::shared_ptr<OBRARTResource>& /*resource*/, bool /*shape_only*/,
                       const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0]) return 2;
  // Null entries and input 0 itself are passed over, and an empty output list still returns 0.
  for (const auto& output : outputs) {
    if (output && output != inputs[0]) *output = *inputs[0];
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAInput() { return std::make_shared<OBRAInput>(); }
std::shared_ptr<OBRALayer> create_OBRASplit() { return std::make_shared<OBRASplit>(); }

}  // namespace obra
