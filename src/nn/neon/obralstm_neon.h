// Vectorised LSTM (running mode 1, "LSTM" and "TorchLstm"): the reference
// layer's Forward, state and loaders, with the two per-sequence kernels
// running the gate dot products four lanes wide (the four gates share each
// load), folded into the running sums in a fixed order, and a scalar fused
// tail. Gate functions are the exact ones (the approximate flag is unused).
// On processors with AVX2 and FMA the loader also keeps the gate rows packed
// for the wide kernel (obra_wide_kernels.h): the same bits, two gates per
// load.
//
// Threading: as OBRALstm (the state belongs to the object: one inference
// at a time; no lock).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "nn/layers/obralstm.h"

namespace obra {

class OBRALstmNEON : public OBRALstm {
 public:
  OBRALstmNEON() = default;
  ~OBRALstmNEON() override = default;

  int LSTM(const OBRABuff& in, OBRABuff& out) override;
  int ReverseLSTM(const OBRABuff& in, OBRABuff& out) override;
  int LoadBin(std::istream& in) override;

 private:
  void Run(const OBRABuff& in, OBRABuff& out, int32_t base, bool reverse);
  // Whether the packed rows were made from the weights as they stand.
  bool PackedCurrent() const;

  // Per direction: the packed input and recurrent gate rows.
  std::vector<float> packed_input_[2];
  std::vector<float> packed_recurrent_[2];
  const float* packed_from_[2] = {nullptr, nullptr};  // input then recurrent rows of gate i
  size_t packed_count_[2] = {0, 0};
};

std::shared_ptr<OBRALayer> create_OBRALstmNEON();

}  // namespace obra
