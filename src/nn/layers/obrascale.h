// Single-precision per-channel affine layer ("Scale"): y = fma(x, scale[c],
// bias[c]), bias 0 when the layer has none. Runs in place as well.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the loaded arrays, so workers may run one object at once on
// their own tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAScale : public OBRALayer {
 public:
  OBRAScale() = default;
  ~OBRAScale() override = default;

  // "input_channel_cnt", "scale_bias" (true for the value 1); 8 when one is
  // missing or the count is negative.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Count, then a token that turns the bias on only when it is exactly "1".
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // C scale values, then C biases when scale_bias; 9 on a short file.
  int LoadBin(std::istream& in) override;
  // 2 when the tensor's channel count is not input_channel_cnt; 6 without
  // loaded values.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }

  std::shared_ptr<float[]> scale_;
  std::shared_ptr<float[]> bias_;
  int32_t input_channel_cnt_ = 0;
  bool scale_bias_ = false;

 protected:
  // 6 without loaded values, 2 (logged) when tensor 0 does not match them.
  int CheckTensor(const OBRATensorList& tensors) const;

 private:
  void Apply(const OBRABuff& in, OBRABuff& out) const;
  // CheckTensor on `tensors`, then Apply when it passes; its code.
  int CheckAndApply(const OBRATensorList& tensors, const OBRABuff& in, OBRABuff& out) const;
};

std::shared_ptr<OBRALayer> create_OBRAScale();

}  // namespace obra
