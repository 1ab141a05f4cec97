/*
 * Runs an LSTM in one or two directions on int8 input with int8 weights and a float32 cell state.
 * LoadBin fills the weight matrices; Forward checks shapes and scales, creates empty states, then
 * calls LSTM and, with two directions, ReverseLSTM. Each time step forms four sums per unit in
 * pre_, runs the gates on them and feeds the output back as hidden state. Static mode emits bytes
 * at a fixed output scale and keeps hq_; dynamic mode emits floats, keeps hidden_state_ and
 * quantises after the last direction. States carry over from one Forward to the next.
 */
#include "nn/int8/obralstm_int8.h"

#include <algorithm>
#include <cmath>

#include "nn/int8/obra_int8_kernels.h"
#include "nn/int8/obraquantize.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALstmINT8INT8";

// Stride of an int8 row, padded to 32 bytes: a width of 30 takes 32 and a width of 33 takes 64.
int64_t RowBytes(int32_t w) { return (int64_t{w} + 31) & ~int64_t{31}; }

// The logistic function of the gates: single-precision exponential, add and
// divide in double, rounded to float.
inline float GateSigmoid(float x) {
  // Extreme inputs stay finite: for x = -100 expf overflows to infinity and the quotient becomes
  // 0, while x = 0 gives 0.5.
  return static_cast<float>(1.0 / (static_cast<double>(expf(-x)) + 1.0));
}

// The exact gate functions of one unit: updates the cell and returns the
// output gate o (the hidden value is tanhf(cell)·o).
inline float ExactGates(float pi, float pf, float pg, float po, float& cell) {
  const float i = GateSigmoid(pi);
  const float f = GateSigmoid(pf);
  const float g = tanhf(pg);
  const float o = GateSigmoid(po);
  // Keeps the share f of the old cell and adds the gated candidate, rounding once: cell 1, f 0.5
  // and g · i 0.25 give 0.75.
  cell = fmaf(cell, f, g * i);
  return o;
}

inline int32_t Dot(const int8_t* a, const int8_t* b, int32_t n, bool vector) {
  return OBRAInt8Dot(a, b, n, vector);
}

inline int32_t AddWrapped(int32_t a, int32_t b) {
  // Unsigned addition wraps on overflow, where adding the signed values would be undefined.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

bool UsableScale(const std::vector<float>& scales) {
  return !scales.empty() && scales[0] != 0.f && std::isfinite(scales[0]);
}

}  // namespace

// `j` is the unit within one direction, so both directions share the same scales. "per_channel"
// interleaves two scales per unit, so unit 3 finds its input scale at entry 6 and its recurrent
// scale at entry 7; "per_tensor" has one for each matrix kind; any other layout has one per unit
// for both kinds. The table is indexed unchecked, so CheckWeightScales must have passed.
float OBRALstmINT8::InputWeightScale(int32_t j) const {
  const std::vector<float>& ws = *weight_scales_;
  if (weight_qat_method_ == "per_channel") return ws[2 * static_cast<size_t>(j)];
  if (weight_qat_method_ == "per_tensor") return ws[0];
  return ws[static_cast<size_t>(j)];
}

// Has to follow the same layout as InputWeightScale: in the default layout both return the same
// entry, which RunDynamic relies on when it adds the two sums before scaling.
float OBRALstmINT8::RecurrentWeightScale(int32_t j) const {
  const std::vector<float>& ws = *weight_scales_;
  if (weight_qat_method_ == "per_channel") return ws[2 * static_cast<size_t>(j) + 1];
  if (weight_qat_method_ == "per_tensor") return ws[1];
  return ws[static_cast<size_t>(j)];
}

int OBRALstmINT8::CheckWeightScales() const {
  const size_t h = static_cast<size_t>(num_output_);
  // For 128 units the default layout needs 128 scales, "per_channel" 256 and "per_tensor" 2.
  size_t needed = h;
  if (weight_qat_method_ == "per_channel") needed = 2 * h;
  if (weight_qat_method_ == "per_tensor") needed = 2;
  const size_t have = weight_scales_ ? weight_scales_->size() : 0;
  if (have < needed) {
    OBRA_LOGE(kTag, "layer:%s has %zu weight scales, its layout \"%s\" needs %zu", name_.c_str(),
              have, weight_qat_method_.c_str(), needed);
    return 8;
  }
  // Only the entries the layout uses are tested; a longer table may hold anything beyond them.
  for (size_t i = 0; i < needed; ++i) {
    float s = 0.f;
    const int ret = LayerWeightScale(kTag, *this, i, s);
    if (ret != 0) return ret;
  }
  return 0;
}

// Reads, direction by direction, four int8 input matrices, four int8 recurrent matrices, four
// float32 input biases and four float32 recurrent biases. The int8 vectors must already have their
// full size, because the records are written through raw pointers at the direction's offset.
int OBRALstmINT8::ReadInt8Record(std::istream& in) {
  const int64_t h = num_output_;
  const int64_t i = num_input_;
  for (int k = 0; k < 4; ++k) {
    input_bias_[k].assign(static_cast<size_t>(direction_ * h), 0.f);
    recurrent_bias_[k].assign(static_cast<size_t>(direction_ * h), 0.f);
    input_weights_[k].clear();
    recurrent_weights_[k].clear();
  }
  for (int64_t d = 0; d < direction_; ++d) {
    for (int k = 0; k < 4; ++k) {
      const int ret =
          ReadInt8Weights(kTag, *this, in, input_weights_int8_[k].data() + d * h * i, h * i);
      if (ret != 0) return ret;
    }
    for (int k = 0; k < 4; ++k) {
      const int ret =
          ReadInt8Weights(kTag, *this, in, recurrent_weights_int8_[k].data() + d * h * h, h * h);
      if (ret != 0) return ret;
    }
    // Each array decays to a pointer to its first vector, so bias[k] picks one of the four and all
    // input biases are read before the recurrent ones.
    for (std::vector<float>* bias : {input_bias_, recurrent_bias_}) {
      for (int k = 0; k < 4; ++k) {
        const int ret =
            ReadWeights(in, bias[k].data() + d * h, static_cast<size_t>(h));
        if (ret != 0) return ret;
      }
    }
  }
  return 0;
}

int OBRALstmINT8::QuantizeLoadedWeights() {
  const int32_t h = num_output_;
  const auto i = static_cast<size_t>(num_input_);
  const auto rows = static_cast<size_t>(direction_) * static_cast<size_t>(h);
  for (size_t r = 0; r < rows; ++r) {
    // Rows run through both directions while the scales repeat per direction: with 128 units, row
    // 130 is the reverse unit 2 and takes its scales.
    const auto j = static_cast<int32_t>(r % static_cast<size_t>(h));
    const float s_x = InputWeightScale(j);
    const float s_h = RecurrentWeightScale(j);
    for (int k = 0; k < 4; ++k) {
      for (size_t n = 0; n < i; ++n) {
        input_weights_int8_[k][r * i + n] = float2int8(s_x * input_weights_[k][r * i + n]);
      }
      for (size_t m = 0; m < static_cast<size_t>(h); ++m) {
        recurrent_weights_int8_[k][r * h + m] =
            float2int8(s_h * recurrent_weights_[k][r * h + m]);
      }
    }
  }
  // Only the int8 copies are read from here on: the float32 matrices would
  // quadruple the layer's memory.
  for (int k = 0; k < 4; ++k) {
    std::vector<float>().swap(input_weights_[k]);
    std::vector<float>().swap(recurrent_weights_[k]);
  }
  return 0;
}

int OBRALstmINT8::LoadBin(std::istream& in) {
  const int64_t d = direction_;
  const int64_t h = num_output_;
  const int64_t i = num_input_;
  if (!CheckWeightCount(kTag, *this, d * h * i) || !CheckWeightCount(kTag, *this, d * h * h)) {
    return 8;
  }
  int ret = CheckWeightScales();
  if (ret != 0) return ret;
  // Sized before either loading path runs, since both write by index. pre_ holds a single
  // direction's units because the directions run one after the other and can share it.
  for (int k = 0; k < 4; ++k) {
    input_weights_int8_[k].assign(static_cast<size_t>(d * h * i), 0);
    recurrent_weights_int8_[k].assign(static_cast<size_t>(d * h * h), 0);
    pre_[k].assign(static_cast<size_t>(h), 0.f);
  }
  if (quantized_weights_) {
    ret = ReadInt8Record(in);
  } else {
    // The base loader must succeed first: the quantising step reads the float32 matrices it leaves
    // behind and then frees them.
    ret = OBRALstm::LoadBin(in);
    if (ret == 0) ret = QuantizeLoadedWeights();
  }
  return ret;
}

float OBRALstmINT8::BiasSum(int k, int64_t row) const {
  const auto r = static_cast<size_t>(row);
  // A filled fused bias replaces the two separate parts; adding them as well would count the bias
  // twice.
  if (!fused_bias_[k].empty()) return fused_bias_[k][r];
  return input_bias_[k][r] + recurrent_bias_[k][r];
}

int OBRALstmINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                          const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0] || inputs[0] == outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs one input and a separate output", name_.c_str());
    return 2;
  }
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  // There is one set of states per layer, enough for one sequence, so a batch is refused.
  if (input.n() != 1) {
    OBRA_LOGE(kTag, "does not support, n:%d", input.n());
    return 3;
  }
  const size_t state = static_cast<size_t>(direction_) * static_cast<size_t>(num_output_);
  // Zeros are set only when the state is empty; otherwise this pass continues from the cell values
  // the last one left.
  if (cell_state_.empty()) cell_state_.assign(state, 0.f);
  int ret = input.GenerateData(resource, OBRADATATYPE_INT8, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate bot data failed, layer_name:%s", name_.c_str());
    return ret;
  }
  // Time runs along the channels, so each step gets one row that holds the forward units first and
  // then the reverse units.
  ret = output.SetDimension(input.n(), direction_ * num_output_, 1, input.c());
  if (ret != 0) {
    OBRA_LOGE(kTag, "set dimension failed");
    return ret;
  }
  ret = output.GenerateData(resource, OBRADATATYPE_INT8, false);
  if (ret == 0 && dynamic_quantize_) ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate data failed");
    return ret;
  }
  // The modes feed back different things: float values that are quantised anew at each step, or
  // the output bytes themselves.
  if (dynamic_quantize_) {
    if (hidden_state_.empty()) hidden_state_.assign(state, 0.f);
  } else if (hq_.empty()) {
    hq_.assign(state, 0);
  }
  if (shape_only) return 0;
  // Each step reads num_input bytes of row 0: any other width is a model
  // that does not match its weights.
  if (input.w() != num_input_) {
    OBRA_LOGE(kTag, "layer:%s input width %d is not num_input %d", name_.c_str(), input.w(),
              num_input_);
    return 2;
  }
  const size_t h = static_cast<size_t>(num_output_);
  // The kernels index these vectors without bounds checks, so every size is verified here, before
  // the first step.
  for (int k = 0; k < 4; ++k) {
    if (input_weights_int8_[k].size() != state * static_cast<size_t>(num_input_) ||
        recurrent_weights_int8_[k].size() != state * h || input_bias_[k].size() != state ||
        recurrent_bias_[k].size() != state || pre_[k].size() != h) {
      OBRA_LOGE(kTag, "layer:%s has no weights loaded", name_.c_str());
      return 6;
    }
  }
  // A state left over from another unit count or direction count is not resized but refused.
  if (cell_state_.size() != state ||
      (dynamic_quantize_ ? hidden_state_.size() != state : hq_.size() != state)) {
    OBRA_LOGE(kTag, "layer:%s has states of another shape", name_.c_str());
    return 6;
  }
  if (dynamic_quantize_) {
    // Follows the producer's scale of this pass (a layer outside a net keeps
    // the scale it was given).
    ParseLayerScale();
    output_scales_.resize(1);
  } else if (!UsableScale(output_scales_)) {
    OBRA_LOGE(kTag, "layer:%s has no usable output scale", name_.c_str());
    return 8;
  }
  // Only the check counts here: the kernels read input_scales_[0] themselves and divide by it.
  float s_in = 0.f;
  ret = LayerInputScale(kTag, *this, s_in);
  if (ret != 0) return ret;
  // The forward direction has to run first: in dynamic mode the reverse run quantises the whole
  // row, including the forward half.
  ret = LSTM(inputs[0], outputs[0]);
  if (ret != 0) {
    OBRA_LOGE(kTag, "do lstm failed, ret:%d", ret);
    return ret;
  }
  if (direction_ != 1) {
    ret = ReverseLSTM(inputs[0], outputs[0]);
    if (ret != 0) {
      OBRA_LOGE(kTag, "do reverse lstm failed, ret:%d", ret);
      return ret;
    }
  }
  return 0;
}

int OBRALstmINT8::LSTM(const std::shared_ptr<OBRATensor>& input,
                       const std::shared_ptr<OBRATensor>& output) {
  return dynamic_quantize_ ? RunDynamic(kTag, input, output, false, false)
                           : RunStatic(kTag, input, output, false, false);
}

int OBRALstmINT8::ReverseLSTM(const std::shared_ptr<OBRATensor>& input,
                              const std::shared_ptr<OBRATensor>& output) {
  return dynamic_quantize_ ? RunDynamic(kTag, input, output, true, false)
                           : RunStatic(kTag, input, output, true, false);
}

// Guards the kernels against a call that did not come through Forward, testing the hidden state
// that belongs to the chosen mode. An empty fused bias is accepted; a filled one must cover all
// directions.
int OBRALstmINT8::CheckKernelState(const char* tag, bool dynamic) const {
  const size_t state = static_cast<size_t>(direction_) * static_cast<size_t>(num_output_);
  const bool ready =
      cell_state_.size() == state && (dynamic ? hidden_state_.size() : hq_.size()) == state &&
      pre_[0].size() == static_cast<size_t>(num_output_) && weight_scales_ &&
      !input_scales_.empty() && !output_scales_.empty() &&
      (fused_bias_[0].empty() || fused_bias_[0].size() == state);
  if (!ready) OBRA_LOGE(tag, "layer:%s runs a kernel before Forward prepared it", name_.c_str());
  return ready ? 0 : 6;
}

int OBRALstmINT8::RunDynamic(const char* tag, const std::shared_ptr<OBRATensor>& input,
                             const std::shared_ptr<OBRATensor>& output, bool reverse,
                             bool vector) {
  if (CheckKernelState(tag, true) != 0) return 6;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  std::shared_ptr<OBRABuff> write_fp32;
  int ret = Int8KernelBuffers(tag, *input, *output, read, write, &write_fp32);
  if (ret != 0) return ret;
  const int32_t units = num_output_;
  const int32_t inputs = num_input_;
  // One offset selects the reverse half everywhere: the states, the weight rows, the biases and
  // the output columns.
  const int32_t base = reverse ? units : 0;
  const int64_t steps = input->c();
  const int64_t in_plane = int64_t{input->h()} * RowBytes(input->w());
  const int64_t q_row = int64_t{output->h()} * RowBytes(output->w());
  const int64_t f_row = int64_t{output->h()} * OBRABuffFp32::RoundUp8(output->w());
  const auto* src = static_cast<const int8_t*>(read->data());
  auto* q = static_cast<int8_t*>(write->data());
  auto* f = static_cast<float*>(write_fp32->data());
  float* h = hidden_state_.data() + base;
  float* c = cell_state_.data() + base;
  const float s_in = input_scales_[0];
  // Both directions read the layout their weights were quantised with (one
  // scale per unit for the reverse rows would mis-scale every unit whose
  // input and recurrent scales differ).
  const bool per_channel = weight_qat_method_ == "per_channel";
  const bool per_tensor = weight_qat_method_ == "per_tensor";
  // Without its own scale the hidden state is quantised with the input scale. The default layout
  // needs that, since its two sums are added as integers and divided by one common factor.
  const bool own_hidden_scale = per_channel || (per_tensor && !vector);
  const bool blocks = vector && approximate_ && units >= 4;
  const OBRAInt8Kernels& kernels = OBRAActiveInt8Kernels();
  for (int64_t s = 0; s < steps; ++s) {
    // The reverse direction walks from the last step to the first but writes at the step it reads,
    // so both halves of a row describe the same time: with 5 steps, s = 0 handles t = 4.
    const int64_t t = reverse ? steps - 1 - s : s;
    const int8_t* x = src + t * in_plane;
    // The step's int8 output columns hold the hidden bytes until the final
    // quantisation overwrites them.
    int8_t* hq = q + t * q_row + base;
    float* y = f + t * f_row + base;
    float s_h = s_in;
    // Measured again at every step, because the hidden values change each time.
    if (own_hidden_scale) {
      if (vector) {
        StatisticsRangeNEON(h, units, s_h);
      } else {
        StatisticsRange(h, units, s_h);
      }
    }
    if (vector) {
      QuantizeBuffNEON(h, hq, s_h, units);
    } else {
      for (int32_t m = 0; m < units; ++m) hq[m] = float2int8(s_h * h[m]);
    }
    for (int32_t j = 0; j < units; ++j) {
      const int64_t row = int64_t{base} + j;
      for (int k = 0; k < 4; ++k) {
        // The weight row counts from the start of both directions, whereas the scale lookups below
        // take the unit `j` alone.
        const int32_t a = Dot(input_weights_int8_[k].data() + row * inputs, x, inputs, vector);
        const int32_t r = Dot(recurrent_weights_int8_[k].data() + row * units, hq, units, vector);
        float p;
        if (per_channel || per_tensor) {
          // Each sum leaves its integer units through its own pair of scales: a = 2000 with s_in
          // 20 and weight scale 50 gives 2, r = 300 with s_h 30 and weight scale 20 gives 0.5, so
          // p is 2.5 before the bias.
          p = static_cast<float>(a) / (s_in * InputWeightScale(j)) +
              static_cast<float>(r) / (s_h * RecurrentWeightScale(j));
        } else {
          // Here s_h equals s_in and both matrices share the unit's weight scale, so one division
          // serves the joint sum.
          p = static_cast<float>(AddWrapped(a, r)) / (s_in * InputWeightScale(j));
        }
        pre_[k][static_cast<size_t>(j)] = p + BiasSum(k, row);
      }
    }
    int32_t j = 0;
    // With 10 units the block kernel takes units 0 to 7 and the exact loop finishes 8 and 9.
    if (blocks) {
      for (; j + 4 <= units; j += 4) {
        kernels.lstm_gates4(pre_[0].data() + j, pre_[1].data() + j, pre_[2].data() + j,
                            pre_[3].data() + j, c + j, y + j);
      }
    }
    for (; j < units; ++j) {
      const auto u = static_cast<size_t>(j);
      // ExactGates must finish before the next line, which takes tanhf of the updated cell.
      const float o = ExactGates(pre_[0][u], pre_[1][u], pre_[2][u], pre_[3][u], c[j]);
      y[j] = tanhf(c[j]) * o;
    }
    // These unquantised values become the next step's hidden state, so output quantisation error
    // does not feed back.
    std::copy(y, y + units, h);
  }
  // With two directions the reverse pass sets the one scale of the whole row.
  if (!reverse && direction_ != 1) return 0;
  float s_out = 0.f;
  // Measured over the complete output tensor, hence only after all steps of the last direction.
  ret = vector ? StatisticsRangeNEON(output, s_out) : StatisticsRange(output, s_out);
  if (ret != 0) return ret;
  if (output_scales_.empty()) output_scales_.resize(1);
  output_scales_[0] = s_out;
  return vector ? QuantizeNEON(*write_fp32, *write, s_out) : Quantize(*write_fp32, *write, s_out);
}

// Fixed-scale counterpart of RunDynamic: every step writes its final bytes directly, so no float32
// output buffer is requested and no pass over the finished output is needed.
int OBRALstmINT8::RunStatic(const char* tag, const std::shared_ptr<OBRATensor>& input,
                            const std::shared_ptr<OBRATensor>& output, bool reverse,
                            bool vector) {
  if (CheckKernelState(tag, false) != 0) return 6;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = Int8KernelBuffers(tag, *input, *output, read, write, nullptr);
  if (ret != 0) return ret;
  const int32_t units = num_output_;
  const int32_t inputs = num_input_;
  const int32_t base = reverse ? units : 0;
  const int64_t steps = input->c();
  const int64_t in_plane = int64_t{input->h()} * RowBytes(input->w());
  const int64_t q_row = int64_t{output->h()} * RowBytes(output->w());
  const auto* src = static_cast<const int8_t*>(read->data());
  auto* q = static_cast<int8_t*>(write->data());
  // The hidden bytes live in the layer rather than in the output tensor, so they survive into the
  // next Forward.
  int8_t* hq = hq_.data() + base;
  float* c = cell_state_.data() + base;
  const float s_in = input_scales_[0];
  const float s_out = output_scales_[0];
  const bool blocks = vector && approximate_ && units >= 8;
  const OBRAInt8Kernels& kernels = OBRAActiveInt8Kernels();
  for (int64_t s = 0; s < steps; ++s) {
    const int64_t t = reverse ? steps - 1 - s : s;
    const int8_t* x = src + t * in_plane;
    int8_t* y = q + t * q_row + base;
    for (int32_t j = 0; j < units; ++j) {
      const int64_t row = int64_t{base} + j;
      const auto r = static_cast<size_t>(row);
      // The weights were quantised with the layout's input and recurrent
      // scales ("per_channel": two per unit), and the fed-back bytes carry the
      // output scale, not the input scale: the two sums are scaled apart (one
      // shared factor is wrong whenever the two weight scales or the two blob
      // scales differ).
      const float w = InputWeightScale(j);
      const float w_rec = RecurrentWeightScale(j);
      // Both factors depend only on the unit, so they are computed once and used for its four
      // sums.
      const float scale = 1.0f / (s_in * w);
      const float rec_scale = 1.0f / (s_out * w_rec);
      for (int k = 0; k < 4; ++k) {
        const int32_t a = Dot(input_weights_int8_[k].data() + row * inputs, x, inputs, vector);
        const int32_t rec = Dot(recurrent_weights_int8_[k].data() + row * units, hq, units, vector);
        float p;
        if (vector) {
          // Takes the bias from fused_bias_ directly, without BiasSum's fallback, so a vector run
          // needs it filled beforehand.
          p = static_cast<float>(a) / (w * s_in) + static_cast<float>(rec) / (w_rec * s_out) +
              fused_bias_[k][r];
        } else if (k == 2) {
          // This sum adds the two biases one after the other, while the others add them together
          // first. Float addition depends on grouping, so regrouping can change the last bit and
          // with it an output byte.
          p = ((static_cast<float>(a) * scale + static_cast<float>(rec) * rec_scale) +
               input_bias_[k][r]) +
              recurrent_bias_[k][r];
        } else {
          p = (static_cast<float>(a) * scale + static_cast<float>(rec) * rec_scale) +
              (input_bias_[k][r] + recurrent_bias_[k][r]);
        }
        pre_[k][static_cast<size_t>(j)] = p;
      }
    }
    int32_t j = 0;
    if (blocks) {
      // Eight units at a time: with 20 units the kernel covers 0 to 15 and the exact loop below
      // takes the last four.
      for (; j + 8 <= units; j += 8) {
        kernels.lstm_gates8_int8(pre_[0].data() + j, pre_[1].data() + j, pre_[2].data() + j,
                                 pre_[3].data() + j, c + j, s_out, y + j);
      }
    }
    for (; j < units; ++j) {
      const auto u = static_cast<size_t>(j);
      const float o = ExactGates(pre_[0][u], pre_[1][u], pre_[2][u], pre_[3][u], c[j]);
      // The output scale is applied within the product, before rounding: tanhf(cell) 0.5, o 0.8
      // and s_out 100 give the byte 40.
      y[j] = float2int8(tanhf(c[j]) * (o * s_out));
    }
    // Copied only once the step is complete, and at the output scale, which is why rec_scale
    // divides by s_out.
    std::copy(y, y + units, hq);
  }
  return 0;
}

int OBRALstmINT8::ClearCalcCache() {
  // An emptied hq_ is filled with zeros by the next static Forward, so a new sequence does not
  // start from the old output.
  hq_.clear();
  return OBRALstm::ClearCalcCache();
}

std::shared_ptr<OBRALayer> create_OBRALstmINT8() {
  auto layer = std::make_shared<OBRALstmINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
