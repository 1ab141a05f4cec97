// Vectorised 8-bit LSTM ("LSTM", "TorchLstm" under running mode 16): the
// data, loading, Forward sequence and states of OBRALstmINT8 with vector
// kernels: eight-byte integer dot products, fused biases b2 + b1, the vector
// quantiser and, with the approximate flag, units in blocks of four through
// lane-wise exponentials and the unrefined reciprocal estimate. "per_tensor"
// quantises the hidden state with the input scale here.
//
// Both directions run the static mode too (blocks of eight units when
// approximate).
//
// Threading as OBRALstmINT8.
#pragma once

#include <istream>
#include <memory>

#include "nn/int8/obralstm_int8.h"

namespace obra {

class OBRALstmNeonINT8 : public OBRALstmINT8 {
 public:
  OBRALstmNeonINT8() = default;
  ~OBRALstmNeonINT8() override = default;

  // OBRALstmINT8::LoadBin, then the fused biases.
  int LoadBin(std::istream& in) override;

  using OBRALstmINT8::LSTM;
  using OBRALstmINT8::ReverseLSTM;
  int LSTM(const std::shared_ptr<OBRATensor>& input,
           const std::shared_ptr<OBRATensor>& output) override;
  int ReverseLSTM(const std::shared_ptr<OBRATensor>& input,
                  const std::shared_ptr<OBRATensor>& output) override;
};

std::shared_ptr<OBRALayer> create_OBRALstmNeonINT8();

}  // namespace obra
