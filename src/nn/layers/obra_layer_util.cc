/*
 * Backs the layers' shared helpers: reading parameters from JSON or text tokens, preparing
 * single-precision buffers, and checking weight counts before anything is allocated. The prepare
 * functions delegate to the layer or its tensors, add a log line on failure and return the code
 * they were given. In a shape-only pass GenerateFp32Buffers stops before fetching buffers, so its
 * callers must not dereference them then.
 */
#include "nn/layers/obra_layer_util.h"

#include <json/json.h>

#include <cstdlib>

#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {

const Json::Value& LayerParam(const Json::Value& layer, const char* key) {
  // Callers receive a reference, so the null value has to outlive the call; a local one would
  // dangle.
  static const Json::Value& kNull = *new Json::Value;  // never destroyed
  // Indexing a JSON value that is neither an object nor null by key is an error in JsonCpp, hence
  // the type test at both levels.
  if (!layer.isObject()) return kNull;
  const Json::Value& params = layer["layer_param"];
  if (!params.isObject()) return kNull;
  return params[key];
}

bool ReadParamInt(const Json::Value& layer, const char* key, int32_t& out) {
  const Json::Value& v = LayerParam(layer, key);
  // An explicit null in the description counts as missing too. The output is left untouched in
  // that case, so a default the caller stored beforehand survives.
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

int ReadTwoIntTokens(const char* tag, const OBRATokenList& tokens, int32_t& first, int32_t& second) {
  // On a wrong token count neither output is written.
  if (tokens.size() != 2) {
    OBRA_LOGE(tag, "param_tokens.size() is %d", static_cast<int>(tokens.size()));
    return 8;
  }
  first = std::atoi(tokens[0].c_str());
  second = std::atoi(tokens[1].c_str());
  return 0;
}

int GenerateFp32Buffers(OBRALayer& layer, const char* tag, const std::shared_ptr<OBRARTResource>& resource,
                        bool shape_only, const OBRATensorList& inputs, const OBRATensorList& outputs,
                        std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write) {
  const int ret = layer.GenerateBlobData(OBRADATATYPE_FP32, resource, shape_only, inputs, outputs);
  if (ret != 0) {
    OBRA_LOGE(tag, "gen data failed, layer:%s, ret:%d", layer.name_.c_str(), ret);
    return ret;
  }
  // Returns with read and write as the caller passed them.
  if (shape_only) return 0;
  return Fp32Buffers(tag, *inputs[0], *outputs[0], read, write);
}

bool CheckWeightCount(const char* tag, const OBRALayer& layer, int64_t count) {
  // The limit itself, 2^28, is still accepted. The count is 64-bit so that a product of dimensions
  // can be checked before it is narrowed.
  if (count < 0 || count > kOBRAMaxWeightFloats) {
    OBRA_LOGE(tag, "layer:%s asks for %lld weights", layer.name_.c_str(),
              static_cast<long long>(count));
    return false;
  }
  return true;
}

bool CheckKernelWeights(const char* tag, const OBRALayer& layer, int32_t group, int32_t output_channel,
                        int64_t kernel_values, int32_t weight_data_size) {
  // The test for group below 1 comes first, because a zero group would make the remainder a
  // division by zero.
  if (group < 1 || output_channel % group != 0) {
    OBRA_LOGE(tag, "layer:%s has group %d for %d output channels", layer.name_.c_str(), group,
              output_channel);
    return false;
  }
  if (!CheckWeightCount(tag, layer, weight_data_size)) return false;
  // Widened before multiplying: 65536 channels of 65536 values would overflow 32 bits.
  const int64_t per_input = int64_t{output_channel} * kernel_values;
  // With no values per kernel only an empty weight vector passes, which also keeps the remainder
  // from dividing by zero. Otherwise 64 channels of 9 values give 576: a size of 18432 is 32 * 576
  // and passes, while 18433 is refused.
  if (per_input == 0 ? weight_data_size != 0 : weight_data_size % per_input != 0) {
    OBRA_LOGE(tag, "layer:%s weight_data_size %d is no whole number of %lld-value kernels",
              layer.name_.c_str(), weight_data_size, static_cast<long long>(per_input));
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
  // When only this step fails, read is already set, so callers must go by the code and not by
  // whether read is null.
  if (ret != 0) OBRA_LOGE(tag, "get data buff to write failed");
  return ret;
}

}  // namespace obra
