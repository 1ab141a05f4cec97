#include "nn/neon/obralstm_neon.h"

#include <algorithm>

#include "nn/layers/obra_layer_util.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/runtime/obrabuff_fp32.h"

namespace obra {

int OBRALstmNEON::LSTM(const OBRABuff& in, OBRABuff& out) {
  Run(in, out, 0, false);
  return 0;
}

int OBRALstmNEON::ReverseLSTM(const OBRABuff& in, OBRABuff& out) {
  Run(in, out, num_output_, true);
  return 0;
}

// One direction: rows, biases and state halves from `base` (0 or H); the
// output of step t goes to columns base .. base+H-1 of row 0 of plane t and
// becomes the hidden state once the step's units are done.
void OBRALstmNEON::Run(const OBRABuff& in, OBRABuff& out, int32_t base, bool reverse) {
  const int32_t units = num_output_;
  const int32_t inputs = num_input_;
  OBRALstmKernelWeights w{};
  for (int k = 0; k < 4; ++k) {
    w.input[k] = input_weights_[k].data() + int64_t{base} * inputs;
    w.recurrent[k] = recurrent_weights_[k].data() + int64_t{base} * units;
    w.bias1[k] = input_bias_[k].data() + base;
    w.bias2[k] = recurrent_bias_[k].data() + base;
  }
  const OBRANeonKernels& kernels = OBRAActiveNeonKernels();
  const int64_t steps = in.c();
  const int64_t in_plane = int64_t{in.h()} * OBRABuffFp32::RoundUp8(in.w());
  const int64_t out_plane = int64_t{out.h()} * OBRABuffFp32::RoundUp8(out.w());
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  float* h = hidden_state_.data() + base;
  float* c = cell_state_.data() + base;
  for (int64_t s = 0; s < steps; ++s) {
    const int64_t t = reverse ? steps - 1 - s : s;
    float* y = dst + t * out_plane + base;
    kernels.lstm_step(w, inputs, units, src + t * in_plane, h, c, y);
    std::copy(y, y + units, h);
  }
}

std::shared_ptr<OBRALayer> create_OBRALstmNEON() { return std::make_shared<OBRALstmNEON>(); }

}  // namespace obra
