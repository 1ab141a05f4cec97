// Single-precision power layer ("Power"): y = powf(fma(scale, x, shift),
// power). Runs in place as well.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the three values. No lock.
#pragma once

#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAPower : public OBRALayer {
 public:
  OBRAPower() = default;
  ~OBRAPower() override = default;

  // "power", "scale", "shift"; 8 when one is missing.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly three values after the common fields.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }

  float power_ = 1.0f;
  float scale_ = 1.0f;
  float shift_ = 0.0f;
};

std::shared_ptr<OBRALayer> create_OBRAPower();

}  // namespace obra
