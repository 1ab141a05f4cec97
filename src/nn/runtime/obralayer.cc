/*
 * Provides the behaviour layers share: reading blob names and quantisation scales, and preparing
 * tensors before a layer computes. Names come first, through LoadParam from text tokens or
 * LoadParamJson from JSON, because LoadTable checks its scales against them. ParseLayerScale then
 * copies input scales from the producing layers, so their tables must be loaded by then. At run
 * time GenerateBlobData readies the inputs, then shapes and generates the outputs; the two
 * GenerateOutput helpers also fetch the buffers to work on. Malformed model data gives 8 and a
 * short weight file 9.
 */
#include "nn/runtime/obralayer.h"

#include <json/json.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "nn/runtime/obralog.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALayer";

static_assert(std::endian::native == std::endian::little,
              "weight files hold little-endian floats copied unchanged");

// A JSON count: null reads as 0; anything but a number in [0, limit] is
// refused.
bool ReadCount(const Json::Value& v, int32_t& out) {
  if (v.isNull()) {
    out = 0;
    return true;
  }
  // asInt throws on a number outside the int range, so that is tested first: 5000000000 is refused
  // here instead of raising an exception.
  if (!v.isNumeric() || !v.isConvertibleTo(Json::intValue)) return false;
  const int value = v.asInt();
  // The upper bound also limits how many strings LoadParamJson allocates before it has seen a
  // single name.
  if (value < 0 || value > kOBRAMaxLayerBlobs) return false;
  out = value;
  return true;
}

// A JSON name: absent or null reads as empty; only plain texts are names.
bool ReadName(const Json::Value& array, int32_t i, std::string& out) {
  if (array.isNull()) {
    out.clear();
    return true;
  }
  if (!array.isArray()) return false;
  // Indexing a const array past its end yields null, so a count larger than the list gives empty
  // names, not an error.
  const Json::Value& v = array[static_cast<Json::ArrayIndex>(i)];
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

bool ReadFloatArray(const Json::Value& v, std::vector<float>& out) {
  if (!v.isArray()) return false;
  // Values are collected aside and swapped in at the end, so a bad element leaves `out` as it was.
  std::vector<float> values;
  values.reserve(v.size());
  for (const Json::Value& e : v) {
    if (!e.isNumeric()) return false;
    values.push_back(e.asFloat());
  }
  out.swap(values);
  return true;
}

}  // namespace

int OBRALayer::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  if (inner_layer) return 0;
  // A null layer passes: its members read as null too, so it ends up with no inputs and no
  // outputs.
  if (!layer.isObject() && !layer.isNull()) {
    OBRA_LOGE(kTag, "layer %s is not a JSON object", name_.c_str());
    return 8;
  }
  int32_t in_count = 0;
  int32_t out_count = 0;
  if (!ReadCount(layer["input_blob_cnt"], in_count) ||
      !ReadCount(layer["output_blob_cnt"], out_count)) {
    OBRA_LOGE(kTag, "layer %s has a bad blob count", name_.c_str());
    return 8;
  }
  std::vector<std::string> inputs(static_cast<size_t>(in_count));
  std::vector<std::string> outputs(static_cast<size_t>(out_count));
  const Json::Value& in_names = layer["input_blobs"];
  const Json::Value& out_names = layer["output_blobs"];
  for (int32_t i = 0; i < in_count; ++i) {
    if (!ReadName(in_names, i, inputs[static_cast<size_t>(i)])) {
      OBRA_LOGE(kTag, "layer %s has a bad input blob name", name_.c_str());
      return 8;
    }
  }
  for (int32_t i = 0; i < out_count; ++i) {
    if (!ReadName(out_names, i, outputs[static_cast<size_t>(i)])) {
      OBRA_LOGE(kTag, "layer %s has a bad output blob name", name_.c_str());
      return 8;
    }
  }
  // Nothing is stored until every name has parsed, so a failed load keeps the earlier names.
  input_blob_names_.swap(inputs);
  output_blob_names_.swap(outputs);
  return 0;
}

int OBRALayer::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  // For an inner layer the token list and the names stay untouched.
  if (inner_layer) return 0;
  if (tokens.size() < 2) {
    OBRA_LOGE(kTag, "layer %s: the blob counts are missing", name_.c_str());
    return 8;
  }
  // The list holds the input count, the output count, the input names, then the output names. From
  // "2 1 a b c d" the inputs are a and b, the output is c, and d stays in the list for whoever
  // reads next.
  const long in_count = std::atol(tokens[0].c_str());
  const long out_count = std::atol(tokens[1].c_str());
  const size_t available = tokens.size() - 2;
  // Subtracting avoids a sum of two huge counts that could overflow, and the test before it
  // ensures the subtraction cannot wrap. With 3 names left, counts 2 and 2 fail because 2 > 3 - 2.
  if (in_count < 0 || out_count < 0 || static_cast<size_t>(in_count) > available ||
      static_cast<size_t>(out_count) > available - static_cast<size_t>(in_count)) {
    OBRA_LOGE(kTag, "layer %s: bad blob counts %ld %ld for %zu names", name_.c_str(), in_count,
              out_count, available);
    return 8;
  }
  auto first = tokens.begin() + 2;
  auto mid = first + in_count;
  auto last = mid + out_count;
  input_blob_names_.assign(first, mid);
  output_blob_names_.assign(mid, last);
  // The names must be copied before this, since erasing invalidates the three iterators.
  tokens.erase(tokens.begin(), last);
  return 0;
}

// Reads nothing, so the stream position is unchanged for the next reader.
int OBRALayer::LoadBin(std::istream& /*in*/) { return 0; }

// `out` must have room for `count` floats. After a 9 its front part may already be overwritten by
// the bytes that were there.
int OBRALayer::ReadWeights(std::istream& in, float* out, size_t count) const {
  const auto bytes = static_cast<std::streamsize>(count * sizeof(float));
  in.read(reinterpret_cast<char*>(out), bytes);
  if (in.gcount() != bytes) {
    OBRA_LOGE(kTag, "weight file ends early, layer name: %s", name_.c_str());
    return 9;
  }
  return 0;
}

int OBRALayer::LoadTable(const Json::Value& entry, bool quantized_weights, bool dynamic_quantize,
                         const std::string& weight_qat_method) {
  // These three are stored before any check, so even a failed load changes them. Each scale list,
  // in contrast, is replaced only after it has parsed in full.
  quantized_weights_ = quantized_weights;
  dynamic_quantize_ = dynamic_quantize;
  weight_qat_method_ = weight_qat_method;
  if (!entry.isObject()) {
    OBRA_LOGE(kTag, "table entry of layer %s is not a JSON object", name_.c_str());
    return 8;
  }
  // Dynamic quantisation needs no output_scale. Otherwise there must be exactly one scale per
  // output blob, which lets ParseLayerScale use a name's position as the scale's position.
  if (!dynamic_quantize) {
    const Json::Value& scales = entry["output_scale"];
    if (scales.isNull()) {
      OBRA_LOGE(kTag, "table file found no output_scale");
      return 8;
    }
    if (!scales.isArray()) {
      OBRA_LOGE(kTag, "output_scale of layer %s is not an array", name_.c_str());
      return 8;
    }
    if (scales.size() != output_blob_names_.size()) {
      OBRA_LOGE(kTag, "output_blob num not equal size of table");
      return 8;
    }
    std::vector<float> values;
    if (!ReadFloatArray(scales, values)) {
      OBRA_LOGE(kTag, "output_scale of layer %s holds a non-number", name_.c_str());
      return 8;
    }
    output_scales_.swap(values);
  }
  const Json::Value& weights = entry["weight_scale"];
  // Weight scales are optional; without them the call succeeds and weight_scales_ keeps its value.
  if (weights.isNull()) return 0;
  auto values = std::make_shared<std::vector<float>>();
  if (!ReadFloatArray(weights, *values)) {
    OBRA_LOGE(kTag, "weight_scale of layer %s is not an array of numbers", name_.c_str());
    return 8;
  }
  weight_scales_ = std::move(values);
  return 0;
}

int OBRALayer::ParseLayerScale() {
  // resize keeps the values already present and starts new slots at zero, which is what an input
  // without a known scale is left with.
  input_scales_.resize(input_blob_names_.size());
  for (size_t i = 0; i < input_blob_names_.size(); ++i) {
    // The net is held weakly, and the lock keeps it alive during the lookup. A net that is gone or
    // an input nobody produces ends the whole call with -1, with earlier inputs already updated.
    std::shared_ptr<OBRANet> net = net_.lock();
    if (!net) return -1;
    std::shared_ptr<OBRALayer> producer;
    if (net->GetProducor(input_blob_names_[i], producer) != 0 || !producer) return -1;
    const auto& outs = producer->output_blob_names_;
    // The name's position selects the scale: if the producer's outputs are x and y with scales 0.5
    // and 0.25, input y gets 0.25.
    for (size_t j = 0; j < outs.size(); ++j) {
      if (outs[j] == input_blob_names_[i]) {
        // A producer without a table entry has no scale there: keep ours.
        if (j < producer->output_scales_.size()) input_scales_[i] = producer->output_scales_[j];
        break;
      }
    }
  }
  return 0;
}

// This default and the two below report success without touching a tensor, so their 0 does not
// mean that the outputs hold data.
int OBRALayer::Forward(const std::shared_ptr<OBRARTResource>& /*resource*/, bool /*shape_only*/,
                       const OBRATensorList& /*inputs*/, const OBRATensorList& /*outputs*/) {
  return 0;
}

int OBRALayer::ForwardInplace(const std::shared_ptr<OBRARTResource>& /*resource*/,
                              bool /*shape_only*/, const OBRATensorList& /*tensors*/) {
  return 0;
}

int OBRALayer::AdjustTensorMemory(const std::shared_ptr<OBRARTResource>& /*resource*/,
                                  const OBRATensorList& /*all_blobs*/) {
  return 0;
}

int OBRALayer::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                      const OBRATensorList& inputs) {
  // Every output gets the shape of the first input, whatever its index; further inputs are
  // ignored.
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& in = *inputs[0];
  dim.n = in.n();
  dim.c = in.c();
  dim.h = in.h();
  dim.w = in.w();
  return 0;
}

int OBRALayer::GenerateBlobData(int32_t type, const std::shared_ptr<OBRARTResource>& resource,
                                bool shape_only, const OBRATensorList& inputs,
                                const OBRATensorList& outputs) {
  for (const auto& input : inputs) {
    // The flag is true only for inputs on a real run; a shape-only pass and the outputs below send
    // false. A null input counts as error 8.
    const int ret = input ? input->GenerateData(resource, type, !shape_only) : 8;
    if (ret != 0) {
      OBRA_LOGE(kTag, "generate data failed, layer name: %s", name_.c_str());
      return ret;
    }
  }
  for (size_t j = 0; j < outputs.size(); ++j) {
    OBRABlobDimension_ dim{};
    int ret = GetOutputblobDimension(static_cast<int32_t>(j), dim, inputs);
    if (ret != 0) {
      OBRA_LOGE(kTag, "GetOutputblobDimension failed, layer name: %s", name_.c_str());
      return ret;
    }
    if (!outputs[j]) return 8;
    // The arguments go n, w, h, c, unlike the n, c, h, w order used elsewhere: n 1, c 3, h 224, w
    // 320 is passed as (1, 320, 224, 3). The shape has to be set before GenerateData is called for
    // it.
    ret = outputs[j]->SetDimension(dim.n, dim.w, dim.h, dim.c);
    if (ret != 0) {
      OBRA_LOGE(kTag, "set dimension failed, layer name: %s", name_.c_str());
      return ret;
    }
    ret = outputs[j]->GenerateData(resource, type, false);
    if (ret != 0) {
      OBRA_LOGE(kTag, "generate data failed, layer name: %s", name_.c_str());
      return ret;
    }
  }
  return 0;
}

int OBRALayer::GenerateOutputBlobDataForSameShape(const std::shared_ptr<OBRARTResource>& resource,
                                                  bool shape_only, int32_t type,
                                                  const OBRATensorList& inputs,
                                                  const OBRATensorList& outputs,
                                                  std::shared_ptr<OBRABuff>& read_buff,
                                                  std::shared_ptr<OBRABuff>& write_buff) {
  int ret = GenerateBlobData(type, resource, shape_only, inputs, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate data failed, layer name: %s", name_.c_str());
    return ret;
  }
  // A shape-only pass leaves read_buff and write_buff as the caller passed them, so they must not
  // be relied on afterwards.
  if (shape_only) return 0;
  // Two empty lists get through GenerateBlobData because its loops never run, so index 0 is
  // guarded here. Null entries were already refused there.
  if (inputs.empty() || outputs.empty()) return 8;
  ret = inputs[0]->GetDataBuff2Read(type, read_buff);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to read failed, layer name: %s", name_.c_str());
    return ret;
  }
  ret = outputs[0]->GetDataBuff2Write(type, write_buff);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to write failed, layer name: %s", name_.c_str());
    return ret;
  }
  return 0;
}

int OBRALayer::GenerateOutputBlobDataForSameShapeInplaceMode(
    const std::shared_ptr<OBRARTResource>& resource, bool shape_only, int32_t type,
    const OBRATensorList& tensors, std::shared_ptr<OBRABuff>& write_buff) {
  if (tensors.empty() || !tensors[0]) return 8;
  // The first tensor is both source and destination, so the flag is set on a real run as for an
  // ordinary input. No dimension is set, as the shape stays the same.
  int ret = tensors[0]->GenerateData(resource, type, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate bot data failed, layer_name:%s,to type:%d, ret:%d", name_.c_str(),
              type, ret);
    return ret;
  }
  if (!shape_only) {
    ret = tensors[0]->GetDataBuff2Write(type, write_buff);
    if (ret != 0) {
      OBRA_LOGE(kTag, "get data buff to write failed, layer name: %s", name_.c_str());
      return ret;
    }
  }
  return 0;
}

bool OBRALayer::IsProducor(const std::string& blob) const {
  for (const auto& n : output_blob_names_) {
    if (n == blob) return true;
  }
  return false;
}

bool OBRALayer::IsConsumer(const std::string& blob) const {
  for (const auto& n : input_blob_names_) {
    if (n == blob) return true;
  }
  return false;
}

bool OBRALayer::IsProducor(int32_t blob_index) const {
  // The loaders above fill only the names; until the index lists are set, both index lookups
  // answer false.
  for (int32_t i : output_blob_indexes_) {
    if (i == blob_index) return true;
  }
  return false;
}

bool OBRALayer::IsConsumer(int32_t blob_index) const {
  for (int32_t i : input_blob_indexes_) {
    if (i == blob_index) return true;
  }
  return false;
}

}  // namespace obra
