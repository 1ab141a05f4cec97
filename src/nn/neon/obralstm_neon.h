// Vectorised LSTM (running mode 1, "LSTM" and "TorchLstm"): the reference
// layer's Forward, state and loaders, with the two per-sequence kernels
// running the gate dot products four lanes wide (the four gates share each
// load), folded into the running sums in a fixed order, and a scalar fused
// tail. Gate functions are the exact ones (the approximate flag is unused).
//
// Threading: as OBRALstm (the state belongs to the object: one inference
// at a time; no lock).
#pragma once

#include <memory>

#include "nn/layers/obralstm.h"

namespace obra {

class OBRALstmNEON : public OBRALstm {
 public:
  OBRALstmNEON() = default;
  ~OBRALstmNEON() override = default;

  int LSTM(const OBRABuff& in, OBRABuff& out) override;
  int ReverseLSTM(const OBRABuff& in, OBRABuff& out) override;

 private:
  void Run(const OBRABuff& in, OBRABuff& out, int32_t base, bool reverse);
};

std::shared_ptr<OBRALayer> create_OBRALstmNEON();

}  // namespace obra
