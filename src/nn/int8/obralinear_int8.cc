/*
 * Computes a fully connected layer on int8 data: LoadBin checks the scales and prepares an int8
 * weight matrix, and Run multiplies it with row 0 of each input plane in int32. In static mode
 * LoadBin also folds the scales into integer biases and one multiplier per unit, so Run only adds
 * and requantises. In dynamic mode Run first writes float results for all planes, then derives one
 * output scale from them and quantises. Run overwrites scratch_ or, in dynamic mode,
 * output_scales_, so passes on one object must not overlap.
 */
#include "nn/int8/obralinear_int8.h"

#include <cmath>
#include <vector>

#include "nn/int8/obra_int8_kernels.h"
#include "nn/int8/obraquantize.h"
#include "nn/int8/obraquantize_kernels.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALinearINT8";

// Rounds an int8 row up to a multiple of 32 bytes: 1 gives 32, 32 stays 32, 33 gives 64. Strides
// computed with it must match the tensor's own row layout.
int64_t RowBytes(int32_t w) { return (int64_t{w} + 31) & ~int64_t{31}; }

}  // namespace

int OBRALinearINT8::LoadBin(std::istream& in) {
  const int64_t outputs = num_output_;
  const int64_t inputs = num_input_;
  if (!CheckWeightCount(kTag, *this, outputs * inputs)) return 8;
  // One scale per output unit; the static mode also folds the blob scales
  // into the biases and multipliers here.
  const size_t have = weight_scales_ ? weight_scales_->size() : 0;
  if (have < static_cast<size_t>(outputs)) {
    OBRA_LOGE(kTag, "layer:%s has %zu weight scales for %lld outputs", name_.c_str(), have,
              static_cast<long long>(outputs));
    return 8;
  }
  // All scales are fetched before the first weight is read, so an unusable one refuses the layer
  // with the stream still unconsumed.
  std::vector<float> ws(static_cast<size_t>(outputs));
  for (size_t j = 0; j < ws.size(); ++j) {
    const int ret = LayerWeightScale(kTag, *this, j, ws[j]);
    if (ret != 0) return ret;
  }
  float s_in = 0.f;
  float s_out = 0.f;
  // Dynamic mode looks up its blob scales in each pass, so their absence is no error at load time.
  if (!dynamic_quantize_) {
    int ret = LayerInputScale(kTag, *this, s_in);
    if (ret != 0) return ret;
    if (output_scales_.empty() || output_scales_[0] == 0.f || !std::isfinite(output_scales_[0])) {
      OBRA_LOGE(kTag, "layer:%s has no usable output scale", name_.c_str());
      return 8;
    }
    s_out = output_scales_[0];
  }
  const int64_t count = outputs * inputs;
  // Filled locally and moved into weights_int8_ only after the reads succeed, so a short stream
  // never leaves a partly read matrix there.
  std::shared_ptr<int8_t[]> quantized(
      new int8_t[static_cast<size_t>(OBRABuffFp32::RoundUp8(count))]());
  int ret = 0;
  if (quantized_weights_) {
    ret = ReadInt8Weights(kTag, *this, in, quantized.get(), count);
    if (ret != 0) return ret;
    bias_.assign(static_cast<size_t>(outputs), 0.f);
    ret = ReadWeights(in, bias_.data(), bias_.size());
    if (ret != 0) return ret;
  } else {
    ret = OBRALinear::LoadBin(in);
    if (ret != 0) return ret;
    // Weights lie row by row, one row per unit, so k / inputs names the unit: with 4 inputs,
    // weight 9 belongs to unit 2 and takes ws[2].
    for (int64_t k = 0; k < count; ++k) {
      quantized[static_cast<size_t>(k)] =
          float2int8(ws[static_cast<size_t>(k / inputs)] * weights_[static_cast<size_t>(k)]);
    }
    // Only the int8 copy is read from here on.
    std::vector<float>().swap(weights_);
  }
  weights_int8_ = std::move(quantized);
  if (dynamic_quantize_) return 0;
  const auto o = static_cast<size_t>(outputs);
  bias_int32_.reset(new int32_t[o]());
  multipliers_.reset(new float[o]());
  scratch_.reset(new float[o]());
  for (size_t j = 0; j < o; ++j) {
    // Brings the bias into the units of the integer sum. With ws 50, s_in 20 and bias 0.5 it
    // becomes 500; with s_out 10 the multiplier is 10 / 1000 = 0.01, and 500 · 0.01 = 5 is 0.5 at
    // the output scale.
    bias_int32_[j] = float2int32((ws[j] * bias_[j]) * s_in);
    multipliers_[j] = s_out / (ws[j] * s_in);
  }
  return 0;
}

int OBRALinearINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return Run(kTag, resource, shape_only, inputs, outputs, false);
}

int OBRALinearINT8::Run(const char* tag, const std::shared_ptr<OBRARTResource>& resource,
                        bool shape_only, const OBRATensorList& inputs,
                        const OBRATensorList& outputs, bool vector) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0] || inputs[0] == outputs[0]) {
    OBRA_LOGE(tag, "layer:%s needs one input and a separate output", name_.c_str());
    return 2;
  }
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_INT8, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate bot data failed, layer_name:%s", name_.c_str());
    return ret;
  }
  // One row per plane comes out whatever the input height, since only row 0 is multiplied.
  ret = output.SetDimension(input.n(), num_output_, 1, input.c());
  if (ret != 0) {
    OBRA_LOGE(tag, "set dimension failed");
    return ret;
  }
  ret = output.GenerateData(resource, OBRADATATYPE_INT8, false);
  if (ret == 0 && dynamic_quantize_) ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate data failed");
    return ret;
  }
  if (shape_only) return 0;
  // Each dot product covers num_input bytes whatever the tensor's width, so a narrower row would
  // be overrun. A shape-only pass has returned before this check.
  if (input.w() != num_input_) {
    OBRA_LOGE(tag, "layer:%s input width %d is not num_input %d", name_.c_str(), input.w(),
              num_input_);
    return 2;
  }
  const auto units = static_cast<size_t>(num_output_);
  if (!weights_int8_ || bias_.size() != units ||
      (!dynamic_quantize_ && (!bias_int32_ || !multipliers_ || !scratch_))) {
    OBRA_LOGE(tag, "layer:%s has no weights loaded", name_.c_str());
    return 6;
  }
  if (dynamic_quantize_) {
    // Follows the producer's scale of this pass.
    ParseLayerScale();
    output_scales_.resize(1);
  }
  float s_in = 0.f;
  // Fetched after ParseLayerScale so that a scale renewed there is the one used below.
  ret = LayerInputScale(tag, *this, s_in);
  if (ret != 0) return ret;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  std::shared_ptr<OBRABuff> write_fp32;
  ret = Int8KernelBuffers(tag, input, output, read, write,
                          dynamic_quantize_ ? &write_fp32 : nullptr);
  if (ret != 0) return ret;

  const std::vector<float>& ws = *weight_scales_;
  const int32_t width = num_input_;
  // The stride spans all rows of a plane although only the first is read: width 40 and height 2
  // give 2 · 64 = 128 bytes.
  const int64_t in_plane = int64_t{input.h()} * RowBytes(input.w());
  // The int8 and float32 copies of the output pad their rows differently, so each needs its own
  // stride.
  const int64_t q_row = RowBytes(num_output_);
  const int64_t f_row = OBRABuffFp32::RoundUp8(num_output_);
  const auto* src = static_cast<const int8_t*>(read->data());
  auto* q = static_cast<int8_t*>(write->data());
  auto* f = dynamic_quantize_ ? static_cast<float*>(write_fp32->data()) : nullptr;
  const OBRAQuantKernels& scalar_quant = OBRAScalarQuantKernels();
  const int64_t planes = int64_t{input.n()} * input.c();
  for (int64_t p = 0; p < planes; ++p) {
    const int8_t* x = src + p * in_plane;
    for (size_t j = 0; j < units; ++j) {
      const int32_t acc = OBRAInt8Dot(weights_int8_.get() + j * static_cast<size_t>(width), x,
                                      width, vector);
      if (dynamic_quantize_) {
        // Dividing by both scales returns the sum to real units: acc 1500 with ws 50 and s_in 20
        // is 1.5, and a bias of 0.5 makes it 2.
        f[p * f_row + static_cast<int64_t>(j)] = static_cast<float>(acc) / (ws[j] * s_in) + bias_[j];
      } else {
        // In 64 bits: a saturated bias plus the sum stays the true value.
        scratch_[j] = static_cast<float>(int64_t{acc} + bias_int32_[j]);
      }
    }
    if (dynamic_quantize_) continue;
    // Both classes round as the vector quantiser does, so their bytes agree.
    if (vector) {
      QuantizeBuffNEON(scratch_.get(), q + p * q_row, multipliers_.get(), num_output_);
    } else {
      scalar_quant.quantize_each(scratch_.get(), q + p * q_row, multipliers_.get(), num_output_);
    }
  }
  if (!dynamic_quantize_) return 0;
  float s_out = 0.f;
  // One scale is taken over the whole output, so this must wait until every plane has its floats.
  ret = vector ? StatisticsRangeNEON(outputs[0], s_out) : StatisticsRange(outputs[0], s_out);
  if (ret != 0) return ret;
  output_scales_[0] = s_out;
  return vector ? QuantizeNEON(*write_fp32, *write, s_out) : Quantize(*write_fp32, *write, s_out);
}

std::shared_ptr<OBRALayer> create_OBRALinearINT8() {
  auto layer = std::make_shared<OBRALinearINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
