/*
 * Converts blobs between float32 and int8 with one scale per blob. Both layers lean on two
 * helpers: FetchProducerScale copies the scale that the layer writing input 0 holds for that blob,
 * and PrepareConversion shapes the output and hands back the buffers. Forward then passes
 * input_scales_[0] to Quantize or Dequantize. A static pass needs ParseLayerScale to have run
 * before it; in the dynamic mode OBRAQuant measures the scale once its input is float32, and
 * OBRADequant looks it up again.
 */
#include "nn/int8/obraquant.h"

#include <cmath>

#include "nn/int8/obraquantize.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kQuantTag = "obra.OBRAQuant";
constexpr const char* kDequantTag = "obra.OBRADequant";

// The producer of input 0 and its scale for that blob; the lookup's code.
int FetchProducerScale(OBRALayer& layer, std::shared_ptr<OBRALayer>& producer) {
  // Both vectors get their one entry before anything can fail, so index 0 stays valid for later
  // readers. A new entry is 0, which UsableScale refuses; an existing one keeps its value when the
  // lookup fails.
  layer.input_scales_.resize(1);
  layer.output_scales_.resize(1);
  const std::shared_ptr<OBRANet> net = layer.net_.lock();
  if (!net) return 5;
  if (layer.input_blob_names_.empty()) return 7;
  const std::string& blob = layer.input_blob_names_[0];
  const int ret = net->GetProducor(blob, producer);
  // A lookup that returns 0 without a producer is turned into 7, so past this point producer can
  // be dereferenced.
  if (ret != 0 || !producer) return ret != 0 ? ret : 7;
  const auto& outs = producer->output_blob_names_;
  // Scales are matched by position. If the producer writes blobs a and b with scales 20 and 50 and
  // this layer reads b, j is 1 and both entries become 50.
  for (size_t j = 0; j < outs.size(); ++j) {
    if (outs[j] != blob) continue;
    if (j < producer->output_scales_.size()) {
      layer.input_scales_[0] = producer->output_scales_[j];
      layer.output_scales_[0] = producer->output_scales_[j];
    }
    break;
  }
  // 0 means that a producer was found, not that a scale was copied; UsableScale judges the value
  // before it is used.
  return 0;
}

// A scale that turns data into zeros or infinities is a broken table, not a
// result: refused with a log line.
bool UsableScale(const char* tag, const OBRALayer& layer) {
  const float s = layer.input_scales_.empty() ? 0.f : layer.input_scales_[0];
  if (s != 0.f && std::isfinite(s)) return true;
  OBRA_LOGE(tag, "layer:%s has no usable scale (%g) for blob %s", layer.name_.c_str(),
            static_cast<double>(s),
            layer.input_blob_names_.empty() ? "" : layer.input_blob_names_[0].c_str());
  return false;
}

// Input 0 as `in_type` (converted unless shape-only), output 0 in its shape
// as `out_type`; the buffers outside a shape-only pass.
int PrepareConversion(OBRALayer& layer, const char* tag,
                      const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                      const OBRATensorList& inputs, const OBRATensorList& outputs,
                      int32_t in_type, int32_t out_type, std::shared_ptr<OBRABuff>& read,
                      std::shared_ptr<OBRABuff>& write) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0]) {
    OBRA_LOGE(tag, "gen data failed, layer name:%s ret:%d", layer.name_.c_str(), 2);
    return 2;
  }
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, in_type, !shape_only);
  // Each step runs only while ret is 0, so the log below reports the first failure. The dimensions
  // go in as n, w, h, c, unlike the n-c-h-w order of the memory.
  if (ret == 0) ret = output.SetDimension(input.n(), input.w(), input.h(), input.c());
  if (ret == 0) ret = output.GenerateData(resource, out_type, false);
  if (ret != 0) {
    OBRA_LOGE(tag, "gen data failed, layer name:%s ret:%d", layer.name_.c_str(), ret);
    return ret;
  }
  // read and write stay null here, which is why both callers return on shape_only before they
  // dereference them.
  if (shape_only) return 0;
  ret = output.GetDataBuff2Write(out_type, write);
  if (ret == 0) ret = input.GetDataBuff2Read(in_type, read);
  if (ret != 0) {
    OBRA_LOGE(tag, "gen buff to read failed, layer name:%s ret:%d", layer.name_.c_str(), ret);
  }
  return ret;
}

}  // namespace

int OBRAQuant::ParseLayerScale() {
  std::shared_ptr<OBRALayer> producer;
  return FetchProducerScale(*this, producer);
}

int OBRAQuant::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                       const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  int ret = PrepareConversion(*this, kQuantTag, resource, shape_only, inputs, outputs,
                              OBRADATATYPE_FP32, OBRADATATYPE_INT8, read, write);
  if (ret != 0 || shape_only) return ret;
  if (dynamic_quantize_) {
    input_scales_.resize(1);
    output_scales_.resize(1);
    // This has to follow PrepareConversion, since the range is taken from the stored float32
    // buffer. Data between -2 and 4 gives 127 / 4 = 31.75.
    ret = StatisticsRange(inputs[0], input_scales_[0]);
    if (ret != 0) {
      OBRA_LOGE(kQuantTag, "StatisticsRange failed, ret:%d", ret);
      return ret;
    }
    // FetchProducerScale reads the producer's output_scales_, so the measured value must be stored
    // there for a dequantiser further on to find it.
    output_scales_[0] = input_scales_[0];
  } else if (!UsableScale(kQuantTag, *this)) {
    return 2;
  }
  return Quantize(*read, *write, input_scales_[0]);
}

int OBRADequant::ParseLayerScale() {
  std::shared_ptr<OBRALayer> producer;
  const int ret = FetchProducerScale(*this, producer);
  if (ret != 0) {
    OBRA_LOGE(kDequantTag, "get the prodocor of %s failed, ret:%d, prodocor_layer:%llu",
              input_blob_names_.empty() ? "" : input_blob_names_[0].c_str(), ret,
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(producer.get())));
  }
  return ret;
}

int OBRADequant::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareConversion(*this, kDequantTag, resource, shape_only, inputs, outputs,
                                    OBRADATATYPE_INT8, OBRADATATYPE_FP32, read, write);
  if (ret != 0 || shape_only) return ret;
  // The producer in the dynamic mode sets its output scale from each pass's
  // data, so it is fetched again here.
  if (dynamic_quantize_) ParseLayerScale();
  // Tested after the refetch so that it sees the very value used below, where Dequantize takes 1 /
  // scale without a check.
  if (!UsableScale(kDequantTag, *this)) return 2;
  return Dequantize(*read, *write, input_scales_[0]);
}

}  // namespace obra
