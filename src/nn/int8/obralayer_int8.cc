/*
 * Supplies what the 8-bit layers share: checked reads of weight records, checked access to scales,
 * the buffers a kernel works on, and the round trip between int8 blobs and float32 companions. In
 * that round trip GenerateFp32Data shapes the companions, DequantizeData fills them, the layer
 * computes on them and QuantizeData writes the int8 blobs. The companion lists are members that
 * outlive a pass, so they have to be brought to the current shapes before either conversion runs.
 * A failing step returns its nonzero code at once and leaves the later tensors untouched.
 */
#include "nn/int8/obralayer_int8.h"

#include <cmath>

#include "nn/int8/obraquantize.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALayerINT8";

template <typename T>
int ReadRecord(const char* tag, const OBRALayer& layer, std::istream& in, T* out, int64_t count) {
  if (count < 0) return 8;
  const auto bytes = static_cast<std::streamsize>(count * static_cast<int64_t>(sizeof(T)));
  in.read(reinterpret_cast<char*>(out), bytes);
  // By now a short read has overwritten the front of `out`, so a caller must not use the buffer
  // after a 9. Three int32 values ask for 12 bytes; a stream with 10 left fails here.
  if (in.gcount() != bytes) {
    OBRA_LOGE(tag, "weight file ends early, layer name: %s", layer.name_.c_str());
    return 9;
  }
  return 0;
}

// Scales end up as divisors: 0 would give infinities, and a NaN or infinite scale would spread
// into every value it touches. Negative scales pass.
bool Usable(float s) { return s != 0.f && std::isfinite(s); }

}  // namespace

int ReadInt8Weights(const char* tag, const OBRALayer& layer, std::istream& in, int8_t* out,
                    int64_t count) {
  return ReadRecord(tag, layer, in, out, count);
}

int ReadInt32Weights(const char* tag, const OBRALayer& layer, std::istream& in, int32_t* out,
                     int64_t count) {
  // The format is little-endian, as is every machine this library targets.
  return ReadRecord(tag, layer, in, out, count);
}

int LayerWeightScale(const char* tag, const OBRALayer& layer, size_t index, float& out) {
  // The order of the tests matters: the table must exist and be long enough before the entry is
  // read.
  if (!layer.weight_scales_ || layer.weight_scales_->size() <= index ||
      !Usable((*layer.weight_scales_)[index])) {
    OBRA_LOGE(tag, "layer:%s has no usable weight_scale %zu in its quant table",
              layer.name_.c_str(), index);
    return 8;
  }
  out = (*layer.weight_scales_)[index];
  return 0;
}

int LayerInputScale(const char* tag, const OBRALayer& layer, float& out) {
  // Entry 0 alone is checked; a layer with several inputs gets no verdict on the other scales
  // here.
  if (layer.input_scales_.empty() || !Usable(layer.input_scales_[0])) {
    OBRA_LOGE(tag, "layer:%s has no usable input scale", layer.name_.c_str());
    return 8;
  }
  out = layer.input_scales_[0];
  return 0;
}

int Int8KernelBuffers(const char* tag, const OBRATensor& input, OBRATensor& output,
                      std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write,
                      std::shared_ptr<OBRABuff>* write_fp32) {
  int ret = input.GetDataBuff2Read(OBRADATATYPE_INT8, read);
  if (ret != 0) {
    OBRA_LOGE(tag, "get data buff to read failed");
    return ret;
  }
  ret = output.GetDataBuff2Write(OBRADATATYPE_INT8, write);
  // Requested only after the int8 buffer was obtained, so `ret` keeps the code of the first
  // failure.
  if (ret == 0 && write_fp32 != nullptr) ret = output.GetDataBuff(OBRADATATYPE_FP32, *write_fp32);
  if (ret != 0) OBRA_LOGE(tag, "get data buff to write failed");
  return ret;
}

int OBRALayerINT8::MakeCompanions(const std::shared_ptr<OBRARTResource>& resource,
                                  const OBRATensorList& blobs, OBRATensorList& companions) {
  // Made again whenever a blob's dimensions change: stale companions would
  // size the dequantise loops wrongly. SetDimension and GenerateData keep
  // what exists for an unchanged shape.
  if (companions.size() != blobs.size()) companions.resize(blobs.size());
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (!blobs[i]) {
      OBRA_LOGE(kTag, "set dimension failed");
      return 2;
    }
    // A companion is created once per slot and then reused, which lets an unchanged shape keep its
    // memory.
    if (!companions[i]) companions[i] = std::make_shared<OBRATensor>();
    const OBRATensor& blob = *blobs[i];
    int ret = companions[i]->SetDimension(blob.n(), blob.w(), blob.h(), blob.c());
    if (ret != 0) {
      OBRA_LOGE(kTag, "set dimension failed");
      return ret;
    }
    ret = companions[i]->GenerateData(resource, OBRADATATYPE_FP32, false);
    if (ret != 0) {
      OBRA_LOGE(kTag, "generate data failed");
      return ret;
    }
  }
  return 0;
}

int OBRALayerINT8::GenerateFp32Data(const std::shared_ptr<OBRARTResource>& resource,
                                    const OBRATensorList& inputs, const OBRATensorList& outputs) {
  const int ret = MakeCompanions(resource, inputs, fp32_inputs_);
  if (ret != 0) return ret;
  return MakeCompanions(resource, outputs, fp32_outputs_);
}

int OBRALayerINT8::GenerateFp32DataInplaceMode(const std::shared_ptr<OBRARTResource>& resource,
                                               const OBRATensorList& tensors) {
  return MakeCompanions(resource, tensors, fp32_inplace_);
}

int OBRALayerINT8::DequantizeData(const OBRATensorList& int8_tensors,
                                  const OBRATensorList& fp32_tensors, std::vector<float> scales) {
  // The float32 list drives the loop, and surplus blobs or scales are ignored: two companions with
  // three scales use scales 0 and 1, while two companions with one scale return 2. List entries
  // must not be null; in the wrapped passes MakeCompanions has already refused null blobs.
  if (int8_tensors.size() < fp32_tensors.size() || scales.size() < fp32_tensors.size()) {
    OBRA_LOGE(kTag, "%zu tensors to dequantize with %zu blobs and %zu scales", fp32_tensors.size(),
              int8_tensors.size(), scales.size());
    return 2;
  }
  for (size_t i = 0; i < fp32_tensors.size(); ++i) {
    std::shared_ptr<OBRABuff> src;
    int ret = int8_tensors[i]->GetDataBuff2Read(OBRADATATYPE_INT8, src);
    if (ret != 0) {
      OBRA_LOGE(kTag, "gen buff to read failed, ret:%d", ret);
      return ret;
    }
    std::shared_ptr<OBRABuff> dst;
    ret = fp32_tensors[i]->GetDataBuff2Write(OBRADATATYPE_FP32, dst);
    if (ret != 0) {
      OBRA_LOGE(kTag, "gen buff to write failed, ret:%d", ret);
      return ret;
    }
    Dequantize(*src, *dst, scales[i]);
  }
  return 0;
}

int OBRALayerINT8::QuantizeData(const OBRATensorList& fp32_tensors,
                                const OBRATensorList& int8_tensors, std::vector<float> scales) {
  if (int8_tensors.size() < fp32_tensors.size() || scales.size() < fp32_tensors.size()) {
    OBRA_LOGE(kTag, "%zu tensors to quantize with %zu blobs and %zu scales", fp32_tensors.size(),
              int8_tensors.size(), scales.size());
    return 2;
  }
  // Tensors are converted in order, so a failure at tensor 1 leaves tensor 0 already holding its
  // new bytes.
  for (size_t i = 0; i < fp32_tensors.size(); ++i) {
    std::shared_ptr<OBRABuff> src;
    int ret = fp32_tensors[i]->GetDataBuff2Read(OBRADATATYPE_FP32, src);
    if (ret != 0) {
      OBRA_LOGE(kTag, "gen buff to read failed, ret:%d", ret);
      return ret;
    }
    std::shared_ptr<OBRABuff> dst;
    ret = int8_tensors[i]->GetDataBuff2Write(OBRADATATYPE_INT8, dst);
    if (ret != 0) {
      OBRA_LOGE(kTag, "gen buff to write failed, ret:%d", ret);
      return ret;
    }
    Quantize(*src, *dst, scales[i]);
  }
  return 0;
}

}  // namespace obra
