/*
 * Runs an LSTM over a sequence held as one step per channel plane, in either time direction.
 * Loading lets the base class read the weights, then packs a second copy of the gate rows for the
 * wide kernel where one is available. Both entry points meet in Run, which picks one kernel per
 * call and steps through the planes. Hidden and cell state belong to the object and are updated in
 * place; Run never resets them, so it continues from whatever they hold.
 */
#include "nn/neon/obralstm_neon.h"

#include <algorithm>

#include "nn/layers/obra_layer_util.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obra_wide_kernels.h"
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

int OBRALstmNEON::LoadBin(std::istream& in) {
  const int ret = OBRALstm::LoadBin(in);
  // The old rows and their record are dropped before any early return, so a failed or unpackable
  // load leaves PackedCurrent false and Run uses the ordinary kernel.
  for (int d = 0; d < 2; ++d) {
    packed_input_[d].clear();
    packed_recurrent_[d].clear();
  }
  packed_from_[0] = packed_from_[1] = nullptr;
  packed_count_[0] = packed_count_[1] = 0;
  const OBRAWideKernels* wide = OBRAWideKernelsIfAvailable();
  const int32_t units = num_output_, inputs = num_input_;
  const int directions = direction_ == 2 ? 2 : 1;
  if (ret != 0 || wide == nullptr || units <= 0 || inputs <= 0) return ret;
  for (int k = 0; k < 4; ++k) {
    // Packing is optional, so short arrays skip it and still return the base loader's result. With
    // 2 directions, 64 units and 32 inputs, each gate needs 4096 input weights and 8192 recurrent
    // ones.
    if (input_weights_[k].size() < size_t(directions) * units * inputs ||
        recurrent_weights_[k].size() < size_t(directions) * units * units) {
      return ret;
    }
  }
  for (int d = 0; d < directions; ++d) {
    const float* in_rows[4];
    const float* rec_rows[4];
    for (int k = 0; k < 4; ++k) {
      in_rows[k] = input_weights_[k].data() + int64_t{d} * units * inputs;
      rec_rows[k] = recurrent_weights_[k].data() + int64_t{d} * units * units;
    }
    packed_input_[d].resize(size_t(wide->lstm_packed_size(inputs, units)));
    packed_recurrent_[d].resize(size_t(wide->lstm_packed_size(units, units)));
    wide->lstm_pack(in_rows, inputs, units, packed_input_[d].data());
    wide->lstm_pack(rec_rows, units, units, packed_recurrent_[d].data());
  }
  // Recorded only once every direction is packed, so a match implies complete rows.
  packed_from_[0] = input_weights_[0].data();
  packed_from_[1] = recurrent_weights_[0].data();
  packed_count_[0] = input_weights_[0].size();
  packed_count_[1] = recurrent_weights_[0].size();
  return ret;
}

bool OBRALstmNEON::PackedCurrent() const {
  return packed_from_[0] != nullptr && packed_from_[0] == input_weights_[0].data() &&
         packed_from_[1] == recurrent_weights_[0].data() && packed_count_[0] == input_weights_[0].size() &&
         packed_count_[1] == recurrent_weights_[0].size();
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
  // The wide kernel stands in for the vector set's (same bits).
  const int d = base == 0 ? 0 : 1;
  // An empty packed array is accepted only below four columns. Otherwise it forces the ordinary
  // kernel, for instance for direction 1 when only direction 0 was packed.
  const OBRAWideKernels* wide = &kernels == OBRAVectorNeonKernels() && PackedCurrent() &&
                                        (packed_input_[d].size() > 0 || inputs < 4) &&
                                        (packed_recurrent_[d].size() > 0 || units < 4)
                                    ? OBRAWideKernelsIfAvailable()
                                    : nullptr;
  const int64_t steps = in.c();
  const int64_t in_plane = int64_t{in.h()} * OBRABuffFp32::RoundUp8(in.w());
  const int64_t out_plane = int64_t{out.h()} * OBRABuffFp32::RoundUp8(out.w());
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  float* h = hidden_state_.data() + base;
  float* c = cell_state_.data() + base;
  for (int64_t s = 0; s < steps; ++s) {
    // With 5 steps the reverse pass visits t = 4, 3, 2, 1, 0 but still writes to plane t, so both
    // directions stay aligned in time.
    const int64_t t = reverse ? steps - 1 - s : s;
    float* y = dst + t * out_plane + base;
    if (wide != nullptr) {
      wide->lstm_step(w, packed_input_[d].data(), packed_recurrent_[d].data(), inputs, units, src + t * in_plane, h,
                      c, y);
    } else {
      kernels.lstm_step(w, inputs, units, src + t * in_plane, h, c, y);
    }
    // h must keep the previous step's values until the kernel returns, hence the separate y.
    std::copy(y, y + units, h);
  }
}

std::shared_ptr<OBRALayer> create_OBRALstmNEON() { return std::make_shared<OBRALstmNEON>(); }

}  // namespace obra
