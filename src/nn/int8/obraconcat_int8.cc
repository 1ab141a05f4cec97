/*
 * Joins int8 inputs along the channel axis when each may have its own scale. An input is first
 * dequantised into its float32 companion, then written at the output's scale behind the channels
 * of the inputs before it. Shapes are compared before the first byte is written, and a shape-only
 * pass stops once the tensors are generated.
 */
#include "nn/int8/obraconcat_int8.h"

#include "nn/int8/obraquantize.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAConcatINT8";

// Rows are padded to a multiple of 32 bytes: a width of 33 takes 64.
int64_t RowBytes(int32_t w) { return (int64_t{w} + 31) & ~int64_t{31}; }
// The same 32-byte step counted in floats: a width of 9 takes 16.
int64_t RowFloats(int32_t w) { return (int64_t{w} + 7) & ~int64_t{7}; }

}  // namespace

int OBRAConcatINT8::AdjustTensorMemory(const std::shared_ptr<OBRARTResource>& /*resource*/,
                                       const OBRATensorList& /*all_blobs*/) {
  return 0;
}

int OBRAConcatINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& inputs, const OBRATensorList& outputs) {
  int ret = OBRALayer::GenerateBlobData(OBRADATATYPE_INT8, resource, shape_only, inputs, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, rets:%d", ret);
    return ret;
  }
  // Runs in a shape-only pass too, so the companions are generated before the first full one.
  ret = GenerateFp32Data(resource, inputs, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen fp32 data failed, ret:%d", ret);
    return ret;
  }
  if (shape_only) return 0;
  if (outputs.empty() || !outputs[0] || input_scales_.size() < fp32_inputs_.size() ||
      output_scales_.empty()) {
    OBRA_LOGE(kTag, "layer:%s has %zu input scales for %zu inputs", name_.c_str(),
              input_scales_.size(), fp32_inputs_.size());
    return 2;
  }
  OBRATensor& output = *outputs[0];
  for (size_t i = 0; i < inputs.size(); ++i) {
    const OBRATensor& in = *inputs[i];
    // The copy below steps by the output's height and row size, so a taller or wider input would
    // spill into a neighbouring plane or row. Channel counts may differ.
    if (in.n() != output.n() || in.w() != output.w() || in.h() != output.h()) {
      OBRA_LOGE(kTag, "concat wrong enter !!bot[%zu][%d,%d,%d,%d] top[%d,%d,%d,%d]", i, in.n(),
                in.c(), in.h(), in.w(), output.n(), output.c(), output.h(), output.w());
      return -1;
    }
  }
  std::shared_ptr<OBRABuff> write;
  ret = output.GetDataBuff2Write(OBRADATATYPE_INT8, write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen buff to write failed, ret:%d", ret);
    return ret;
  }
  auto* out = static_cast<int8_t*>(write->data());
  const int64_t out_row = RowBytes(output.w());
  const float s_out = output_scales_[0];
  int32_t offset = 0;
  for (size_t i = 0; i < fp32_inputs_.size(); ++i) {
    std::shared_ptr<OBRABuff> read;
    ret = inputs[i]->GetDataBuff2Read(OBRADATATYPE_INT8, read);
    if (ret != 0) {
      OBRA_LOGE(kTag, "gen buff to read failed, ret:%d", ret);
      return ret;
    }
    std::shared_ptr<OBRABuff> fp32;
    ret = fp32_inputs_[i]->GetDataBuff2Write(OBRADATATYPE_FP32, fp32);
    if (ret != 0) {
      OBRA_LOGE(kTag, "gen buff to write failed, ret:%d", ret);
      return ret;
    }
    Dequantize(*read, *fp32, input_scales_[i]);
    const OBRATensor& companion = *fp32_inputs_[i];
    const auto* values = static_cast<const float*>(fp32->data());
    const int64_t in_row = RowFloats(companion.w());
    for (int32_t c = 0; c < companion.c(); ++c) {
      for (int32_t y = 0; y < companion.h(); ++y) {
        const float* from = values + (int64_t{c} * companion.h() + y) * in_row;
        // offset counts the channels already written. With offset 3, c 1, height 4 and y 2 the
        // target is row (3 + 1) * 4 + 2 = 18.
        int8_t* to = out + (int64_t{offset + c} * output.h() + y) * out_row;
        // A scale multiplies the real value: 0.5 at s_out 100 becomes 50. Only the first w bytes
        // are written, not the row's padding.
        for (int32_t x = 0; x < companion.w(); ++x) to[x] = float2int8(s_out * from[x]);
      }
    }
    offset += companion.c();
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAConcatINT8() {
  auto layer = std::make_shared<OBRAConcatINT8>();
  // Set before the layer is handed out, so no caller gets it without the flag.
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
