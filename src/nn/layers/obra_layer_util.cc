#include "nn/layers/obra_layer_util.h"

#include <json/json.h>

#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {

const Json::Value& LayerParam(const Json::Value& layer, const char* key) {
  static const Json::Value kNull;
  if (!layer.isObject()) return kNull;
  const Json::Value& params = layer["layer_param"];
  if (!params.isObject()) return kNull;
  return params[key];
}

bool ReadParamInt(const Json::Value& layer, const char* key, int32_t& out) {
  const Json::Value& v = LayerParam(layer, key);
  if (v.isNull()) return false;
  out = v.asInt();
  return true;
}

bool ReadParamFloat(const Json::Value& layer, const char* key, float& out) {
  const Json::Value& v = LayerParam(layer, key);
  if (v.isNull()) return false;
  out = v.asFloat();
  return true;
}

int PrepareSameShape(OBRALayer& layer, const char* tag,
                     const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& inputs, const OBRATensorList& outputs,
                     std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write) {
  const int ret = layer.GenerateOutputBlobDataForSameShape(resource, shape_only, OBRADATATYPE_FP32,
                                                           inputs, outputs, read, write);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate data failed, layer_name:%s", layer.name_.c_str());
    return ret;
  }
  return 0;
}

int PrepareSameShapeInplace(OBRALayer& layer, const char* tag,
                            const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& tensors, std::shared_ptr<OBRABuff>& write) {
  const int ret = layer.GenerateOutputBlobDataForSameShapeInplaceMode(
      resource, shape_only, OBRADATATYPE_FP32, tensors, write);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate data failed, layer_name:%s", layer.name_.c_str());
    return ret;
  }
  return 0;
}

bool CheckWeightCount(const char* tag, const OBRALayer& layer, int64_t count) {
  if (count < 0 || count > kOBRAMaxWeightFloats) {
    OBRA_LOGE(tag, "layer:%s asks for %lld weights", layer.name_.c_str(),
              static_cast<long long>(count));
    return false;
  }
  return true;
}

int Fp32Buffers(const char* tag, OBRATensor& input, OBRATensor& output, std::shared_ptr<OBRABuff>& read,
                std::shared_ptr<OBRABuff>& write) {
  int ret = input.GetDataBuff2Read(OBRADATATYPE_FP32, read);
  if (ret != 0) {
    OBRA_LOGE(tag, "get data buff to read failed");
    return ret;
  }
  ret = output.GetDataBuff2Write(OBRADATATYPE_FP32, write);
  if (ret != 0) OBRA_LOGE(tag, "get data buff to write failed");
  return ret;
}

}  // namespace obra
