/*
 * Runs a recurrent layer over a sequence held in one tensor, one unit at a time. A loader sets the
 * sizes, LoadBin fills one vector per gate for each kind of weight, and Forward checks their
 * lengths before it runs the forward direction and, when direction_ is 2, the reverse one. Both
 * directions go through RunDirection, told apart by a base offset and the step order, and keep
 * their state in separate halves of the same vectors. Steps must run in sequence, since each uses
 * the state left by the one before.
 */
#include "nn/layers/obralstm.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALstm";

// Logistic function: single-precision exponential, add and divide in double.
inline float Sigmoid(float a) {
  // Below about -88.7 the exponential overflows to infinity and the quotient becomes 0, so no
  // range check is needed; an input of 0 gives 0.5.
  return static_cast<float>(1.0 / (1.0 + static_cast<double>(expf(-a))));
}

}  // namespace

int OBRALstm::CheckParams() const {
  if (direction_ < 1 || direction_ > 2) {
    OBRA_LOGE(kTag, "error direction:%d", direction_);
    return 8;
  }
  if (num_input_ < 0 || num_output_ < 0) {
    OBRA_LOGE(kTag, "layer:%s has negative sizes %d %d", name_.c_str(), num_output_, num_input_);
    return 8;
  }
  return 0;
}

int OBRALstm::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "num_output", num_output_) ||
      !ReadParamInt(layer, "num_input", num_input_) ||
      !ReadParamInt(layer, "direction", direction_)) {
    return 8;
  }
  const int check = CheckParams();
  if (check != 0) return check;
  const Json::Value& approximate = LayerParam(layer, "approximate");
  // A missing key means false. LoadParam does not touch this flag, so it keeps its earlier value
  // there.
  approximate_ = !approximate.isNull() && approximate.asBool();
  return 0;
}

int OBRALstm::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() != 3) return 8;
  // The output size comes before the input size, the reverse of OBRALinear's order.
  num_output_ = std::atoi(tokens[0].c_str());
  num_input_ = std::atoi(tokens[1].c_str());
  direction_ = std::atoi(tokens[2].c_str());
  return CheckParams();
}

int OBRALstm::LoadBin(std::istream& in) {
  const int64_t d = direction_;
  const int64_t h = num_output_;
  const int64_t i = num_input_;
  // With direction_ at most 2 these products stay below 2 to the 63rd even for the largest 32-bit
  // sizes. The bias vectors are never longer than the recurrent weights.
  if (!CheckWeightCount(kTag, *this, d * h * i) || !CheckWeightCount(kTag, *this, d * h * h)) {
    return 8;
  }
  // Each vector gets room for every direction up front, because the file stores one direction
  // after the other while memory keeps both directions of a gate in one vector.
  for (int q = 0; q < 4; ++q) {
    input_weights_[q].assign(static_cast<size_t>(d * h * i), 0.f);
    recurrent_weights_[q].assign(static_cast<size_t>(d * h * h), 0.f);
    input_bias_[q].assign(static_cast<size_t>(d * h), 0.f);
    recurrent_bias_[q].assign(static_cast<size_t>(d * h), 0.f);
  }
  for (int64_t dir = 0; dir < d; ++dir) {
    std::vector<float>* groups[4] = {input_weights_, recurrent_weights_, input_bias_,
                                     recurrent_bias_};
    const int64_t widths[4] = {i, h, 1, 1};
    for (int g = 0; g < 4; ++g) {
      for (int q = 0; q < 4; ++q) {
        const int64_t per_direction = h * widths[g];
        // With 2 directions, 3 outputs and 4 inputs, an input weight vector holds 24 floats and
        // direction 1 starts at 12; a recurrent one holds 18 and starts at 9; a bias holds 6 and
        // starts at 3.
        const int ret = ReadWeights(in, groups[g][q].data() + dir * per_direction,
                                    static_cast<size_t>(per_direction));
        if (ret != 0) return ret;
      }
    }
  }
  return 0;
}

// Compares each vector's length with what the current sizes call for, which keeps RunDirection's
// unchecked weight pointers in range.
bool OBRALstm::WeightsLoaded() const {
  const auto rows = static_cast<size_t>(direction_) * static_cast<size_t>(num_output_);
  for (int q = 0; q < 4; ++q) {
    if (input_weights_[q].size() != rows * static_cast<size_t>(num_input_) ||
        recurrent_weights_[q].size() != rows * static_cast<size_t>(num_output_) ||
        input_bias_[q].size() != rows || recurrent_bias_[q].size() != rows) {
      return false;
    }
  }
  return true;
}

// Both directions share one output row, so its width doubles for direction 2. Forward sets the
// same shape on its own, and the two must agree.
int OBRALstm::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                     const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  dim.n = inputs[0]->n();
  dim.c = inputs[0]->c();
  dim.h = 1;
  dim.w = direction_ * num_output_;
  return 0;
}

int OBRALstm::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                      const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0]) return 2;
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  // The layer holds one set of state vectors, so a second n would have no state of its own.
  if (input.n() != 1) {
    OBRA_LOGE(kTag, "does not support, n:%d", input.n());
    return 3;
  }
  const size_t state = static_cast<size_t>(direction_) * static_cast<size_t>(num_output_);
  // State starts as zeros on the first call and on the first after ClearCalcCache, shape-only
  // passes included; otherwise it stays as the last step left it.
  if (hidden_state_.empty()) hidden_state_.assign(state, 0.f);
  if (cell_state_.empty()) cell_state_.assign(state, 0.f);
  int ret = input.GenerateData(resource, OBRADATATYPE_FP32, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate bot data failed, layer_name:%s", name_.c_str());
    return ret;
  }
  ret = output.SetDimension(input.n(), direction_ * num_output_, 1, input.c());
  if (ret != 0) {
    OBRA_LOGE(kTag, "set dimension failed");
    return ret;
  }
  ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate data failed");
    return ret;
  }
  if (shape_only) return 0;
  // Each step reads num_input values of row 0: a narrower row would read
  // past it.
  if (input.w() < num_input_) {
    OBRA_LOGE(kTag, "layer:%s input width %d is below num_input %d", name_.c_str(), input.w(),
              num_input_);
    return 2;
  }
  // State vectors of another length than the current sizes need also end here; after
  // ClearCalcCache the next call builds them afresh.
  if (!WeightsLoaded() || hidden_state_.size() != state || cell_state_.size() != state) {
    OBRA_LOGE(kTag, "layer:%s has no weights loaded", name_.c_str());
    return 6;
  }
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  ret = Fp32Buffers(kTag, input, output, read, write);
  if (ret != 0) return ret;
  // The forward pass fills the first num_output values of each output row and the reverse pass the
  // rest, so neither overwrites the other.
  ret = LSTM(*read, *write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "do lstm failed, ret:%d", ret);
    return ret;
  }
  if (direction_ != 1) {
    ret = ReverseLSTM(*read, *write);
    if (ret != 0) {
      OBRA_LOGE(kTag, "do reverse lstm failed, ret:%d", ret);
      return ret;
    }
  }
  return 0;
}

int OBRALstm::LSTM(const OBRABuff& in, OBRABuff& out) {
  RunDirection(in, out, 0, false);
  return 0;
}

int OBRALstm::ReverseLSTM(const OBRABuff& in, OBRABuff& out) {
  // The base picks the second half: with 3 outputs, unit 1 uses weight row 4, state entry 4 and
  // output column 4.
  RunDirection(in, out, num_output_, true);
  return 0;
}

void OBRALstm::RunDirection(const OBRABuff& in, OBRABuff& out, int32_t base, bool reverse) {
  const int64_t steps = in.c();
  const int64_t in_plane = int64_t{in.h()} * OBRABuffFp32::RoundUp8(in.w());
  // Two directions of 10 outputs make a width of 20 and a stride of 24.
  const int64_t out_plane = OBRABuffFp32::RoundUp8(out.w());
  const int32_t units = num_output_;
  const int32_t inputs = num_input_;
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  float* hs = hidden_state_.data() + base;
  float* cs = cell_state_.data() + base;
  for (int64_t s = 0; s < steps; ++s) {
    // For five steps the reverse order is 4, 3, 2, 1, 0. The result goes to plane t, so both
    // directions of a step end up in the same row.
    const int64_t t = reverse ? steps - 1 - s : s;
    const float* x = src + t * in_plane;
    float* y = dst + t * out_plane + base;
    for (int32_t j = 0; j < units; ++j) {
      const size_t row = static_cast<size_t>(base) + static_cast<size_t>(j);
      const float* wi = input_weights_[0].data() + row * static_cast<size_t>(inputs);
      const float* wf = input_weights_[1].data() + row * static_cast<size_t>(inputs);
      const float* wg = input_weights_[2].data() + row * static_cast<size_t>(inputs);
      const float* wo = input_weights_[3].data() + row * static_cast<size_t>(inputs);
      float ai = input_bias_[0][row];
      float af = input_bias_[1][row];
      float ag = input_bias_[2][row];
      float ao = input_bias_[3][row];
      for (int32_t k = 0; k < inputs; ++k) {
        ai = fmaf(wi[k], x[k], ai);
        af = fmaf(wf[k], x[k], af);
        ag = fmaf(wg[k], x[k], ag);
        ao = fmaf(wo[k], x[k], ao);
      }
      const float* ri = recurrent_weights_[0].data() + row * static_cast<size_t>(units);
      const float* rf = recurrent_weights_[1].data() + row * static_cast<size_t>(units);
      const float* rg = recurrent_weights_[2].data() + row * static_cast<size_t>(units);
      const float* ro = recurrent_weights_[3].data() + row * static_cast<size_t>(units);
      for (int32_t k = 0; k < units; ++k) {
        ai = fmaf(ri[k], hs[k], ai);
        af = fmaf(rf[k], hs[k], af);
        ag = fmaf(rg[k], hs[k], ag);
        ao = fmaf(ro[k], hs[k], ao);
      }
      ai = ai + recurrent_bias_[0][row];
      af = af + recurrent_bias_[1][row];
      ag = ag + recurrent_bias_[2][row];
      ao = ao + recurrent_bias_[3][row];
      const float gate_i = Sigmoid(ai);
      const float gate_f = Sigmoid(af);
      const float gate_g = tanhf(ag);
      const float gate_o = Sigmoid(ao);
      const float gi = gate_g * gate_i;
      // With all four sums at 0 and an old cell value of 1, the three sigmoid gates are 0.5 and
      // gate_g is 0, so the cell becomes 0.5 and the output tanh(0.5) times 0.5, about 0.231.
      const float cn = fmaf(cs[j], gate_f, gi);
      // Only unit j reads this entry, so it can be overwritten inside the unit loop, unlike hs.
      cs[j] = cn;
      y[j] = tanhf(cn) * gate_o;
    }
    // The recurrent sums above all use the previous step's hidden values.
    for (int32_t j = 0; j < units; ++j) hs[j] = y[j];
  }
}

// Empty vectors are the sign Forward looks for to start again from zeros; weights and sizes are
// untouched.
int OBRALstm::ClearCalcCache() {
  hidden_state_.clear();
  cell_state_.clear();
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRALstm() { return std::make_shared<OBRALstm>(); }

}  // namespace obra
