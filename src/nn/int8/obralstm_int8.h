// 8-bit LSTM ("LSTM", "TorchLstm" under running mode 14): int8 input and
// output blobs with one scale each, int8 input and recurrent weights, 32-bit
// integer gate sums, gate activations and the cell state in float32.
//
// Two quantisation modes, chosen by the quant table:
//   - static: the input and output scales come from the table; the hidden
//     state stays int8 (hq) and is fed back in that form;
//   - dynamic: the hidden state stays float32 and is quantised at every step;
//     the output scale is recomputed over the whole float output after each
//     call (one scale for the whole row, both directions included).
// Weight-scale layouts (weight_qat_method): "per_channel" 2H scales (input
// weights ws[2j], recurrent ws[2j + 1]), "per_tensor" 2 (ws[0], ws[1]), any
// other value H (ws[j] for both). Every path of both modes and both
// directions reads the scales of the layout its weights were quantised
// with. LoadBin refuses a table with fewer scales than the layout needs (8).
//
// Threading: LoadBin runs on the thread that initialises the network;
// Forward on the worker running it. The states belong to the object: one
// Forward at a time. No lock; Forward allocates nothing after the first call.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obralstm.h"

namespace obra {

class OBRALstmINT8 : public OBRALstm, public OBRALayerINT8 {
 public:
  OBRALstmINT8() = default;
  ~OBRALstmINT8() override = default;

  // Weights-quantised flag set, per direction: the four input matrices (H
  // rows of I bytes), the four recurrent matrices (H rows of H bytes), then
  // the float32 biases b1 and b2 of gates i, f, g, o. Flag clear: the float32
  // record, quantised with the weight-scale layout. 8 for too few weight
  // scales, 9 on a short stream.
  int LoadBin(std::istream& in) override;
  // 3 for n != 1 ("does not support, n:%d"), 2 for an input width other than
  // num_input, 6 without weights, 8 without a usable input (or, static,
  // output) scale; otherwise the kernels' result.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ClearCalcCache() override;
  bool is_support_dynamic_quantize() override { return true; }

  using OBRALstm::LSTM;
  using OBRALstm::ReverseLSTM;
  // The kernels on the int8 tensors: the forward direction, and the reverse
  // direction (last step first). 0, the code of a buffer request, or 6 when
  // Forward (a shape-only pass is enough) has not prepared the states.
  virtual int LSTM(const std::shared_ptr<OBRATensor>& input,
                   const std::shared_ptr<OBRATensor>& output);
  virtual int ReverseLSTM(const std::shared_ptr<OBRATensor>& input,
                          const std::shared_ptr<OBRATensor>& output);

  // Quantised weights, gate k in i, f, g, o; row d·H + j is unit j of
  // direction d.
  std::vector<int8_t> input_weights_int8_[4];      // D·H rows of I bytes
  std::vector<int8_t> recurrent_weights_int8_[4];  // D·H rows of H bytes
  std::vector<int8_t> hq_;                         // static hidden state, D·H

 protected:
  // The weight scales unit j of a direction uses, by layout.
  float InputWeightScale(int32_t j) const;
  float RecurrentWeightScale(int32_t j) const;

  // One direction of the dynamic mode. `vector` selects the vectorised forms
  // (eight-byte dot products, the vector quantiser, fused biases, "per_tensor"
  // hidden bytes with the input scale, blocks of four approximate units).
  int RunDynamic(const char* tag, const std::shared_ptr<OBRATensor>& input,
                 const std::shared_ptr<OBRATensor>& output, bool reverse, bool vector);
  // One direction of the static mode, hidden state hq. The input sum is
  // scaled by 1 / (s_in·input weight scale) and the recurrent sum (over the
  // fed-back output bytes) by 1 / (s_out·recurrent weight scale), both of the
  // layout; the vector form divides instead,
  // adds the fused biases and, when approximate, runs blocks of eight units.
  int RunStatic(const char* tag, const std::shared_ptr<OBRATensor>& input,
                const std::shared_ptr<OBRATensor>& output, bool reverse, bool vector);

  // Pre-activations of the step's units (gate k), H entries each.
  std::vector<float> pre_[4];
  // Fused biases b2 + b1 (D·H each) when the vector forms run; empty else.
  std::vector<float> fused_bias_[4];

 private:
  int CheckWeightScales() const;
  int CheckKernelState(const char* tag, bool dynamic) const;
  int QuantizeLoadedWeights();
  int ReadInt8Record(std::istream& in);
  float BiasSum(int k, int64_t row) const;
};

std::shared_ptr<OBRALayer> create_OBRALstmINT8();

}  // namespace obra
