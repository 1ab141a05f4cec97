// Single-precision reference LSTM (gates i, f, g, o), one or two directions.
// The time axis is the input's c: plane t holds step t in its first row. The
// hidden and cell state survive from one Forward to the next until
// ClearCalcCache, so a stream of one-step calls runs as one sequence.
//
// Threading: loaders run on the thread that initialises the network; Forward
// runs on the worker running the network. The state belongs to the object,
// so one inference at a time. No lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRABuff;

class OBRALstm : public OBRALayer {
 public:
  OBRALstm() = default;
  ~OBRALstm() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly three values after the common fields: num_output, num_input,
  // direction.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // Per direction: input weights, recurrent weights, input biases, recurrent
  // biases, each for i, f, g, o. 9 on a short file.
  int LoadBin(std::istream& in) override;
  // 3 for n != 1; 2 for an input narrower than num_input; 6 when no weights
  // were loaded.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ClearCalcCache() override;
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  // The forward direction over every time step of `in`, into `out`.
  virtual int LSTM(const OBRABuff& in, OBRABuff& out);
  // The reverse direction, last step first.
  virtual int ReverseLSTM(const OBRABuff& in, OBRABuff& out);

  int32_t num_input_ = 0;
  int32_t num_output_ = 0;
  int32_t direction_ = 1;
  bool approximate_ = false;
  // Index 0..3: gates i, f, g, o. Row d·H + j belongs to unit j of direction d.
  std::vector<float> input_weights_[4];
  std::vector<float> recurrent_weights_[4];
  std::vector<float> input_bias_[4];
  std::vector<float> recurrent_bias_[4];
  std::vector<float> hidden_state_;
  std::vector<float> cell_state_;

 private:
  // One direction: rows/state from `base` (0 or H), steps in `step` order.
  void RunDirection(const OBRABuff& in, OBRABuff& out, int32_t base, bool reverse);
  bool WeightsLoaded() const;
  int CheckParams() const;
};

std::shared_ptr<OBRALayer> create_OBRALstm();

}  // namespace obra
