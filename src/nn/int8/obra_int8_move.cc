/*
 * Readies the tensors of a layer that moves int8 bytes, so that the layer itself only has to copy.
 * The input is generated first, then the output is sized and given memory, and only a full pass
 * goes on to fetch buffers. The first failure is logged and its code returned.
 */
#include "nn/int8/obra_int8_move.h"

#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {

int PrepareInt8Move(OBRALayer& layer, const char* tag,
                    const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                    const OBRATensorList& inputs, const OBRATensorList& outputs, int32_t n,
                    int32_t w, int32_t h, int32_t c, std::shared_ptr<OBRABuff>& read,
                    std::shared_ptr<OBRABuff>& write) {
  // One tensor as both input and output is refused, since resizing the output would also reshape
  // the source.
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0] || inputs[0] == outputs[0]) {
    OBRA_LOGE(tag, "generate bot data failed, layer_name:%s", layer.name_.c_str());
    return 2;
  }
  int ret = inputs[0]->GenerateData(resource, OBRADATATYPE_INT8, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate bot data failed, layer_name:%s", layer.name_.c_str());
    return ret;
  }
  if (n < 0 || w < 0 || h < 0 || c < 0) {
    OBRA_LOGE(tag, "set dimension failed");
    return 2;
  }
  ret = outputs[0]->SetDimension(n, w, h, c);
  if (ret != 0) {
    OBRA_LOGE(tag, "set dimension failed");
    return ret;
  }
  // Comes after SetDimension, so that the memory is asked for at the new shape.
  ret = outputs[0]->GenerateData(resource, OBRADATATYPE_INT8, false);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate data failed");
    return ret;
  }
  // read and write stay as the caller passed them; a shape-only caller must not use them.
  if (shape_only) return 0;
  ret = inputs[0]->GetDataBuff2Read(OBRADATATYPE_INT8, read);
  if (ret != 0) {
    OBRA_LOGE(tag, "get data buff to read failed");
    return ret;
  }
  ret = outputs[0]->GetDataBuff2Write(OBRADATATYPE_INT8, write);
  if (ret != 0) OBRA_LOGE(tag, "get data buff to write failed");
  return ret;
}

}  // namespace obra
