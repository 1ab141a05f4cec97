/*
 * Runs the inherited LSTM kernels in their vector form: both directions hand over to RunDynamic or
 * RunStatic, chosen by dynamic_quantize_, with the last argument true. LoadBin has to succeed
 * first, because it builds the fused biases that this form adds.
 */
#include "nn/int8/obralstm_neon_int8.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALstmNeonINT8";

}  // namespace

int OBRALstmNeonINT8::LoadBin(std::istream& in) {
  const int ret = OBRALstmINT8::LoadBin(in);
  if (ret != 0) return ret;
  // Summed once after the base load has filled both bias arrays; input bias 0.25 and recurrent
  // bias 0.5 give 0.75. The input array sets the length, so the recurrent one must be at least as
  // long.
  for (int k = 0; k < 4; ++k) {
    fused_bias_[k].resize(input_bias_[k].size());
    for (size_t r = 0; r < fused_bias_[k].size(); ++r) {
      fused_bias_[k][r] = recurrent_bias_[k][r] + input_bias_[k][r];
    }
  }
  return 0;
}

int OBRALstmNeonINT8::LSTM(const std::shared_ptr<OBRATensor>& input,
                           const std::shared_ptr<OBRATensor>& output) {
  return dynamic_quantize_ ? RunDynamic(kTag, input, output, false, true)
                           : RunStatic(kTag, input, output, false, true);
}

int OBRALstmNeonINT8::ReverseLSTM(const std::shared_ptr<OBRATensor>& input,
                                  const std::shared_ptr<OBRATensor>& output) {
  return dynamic_quantize_ ? RunDynamic(kTag, input, output, true, true)
                           : RunStatic(kTag, input, output, true, true);
}

std::shared_ptr<OBRALayer> create_OBRALstmNeonINT8() {
  auto layer = std::make_shared<OBRALstmNeonINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
