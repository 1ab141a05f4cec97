// Reshape: reinterprets a blob under new dimensions, keeping the logical
// element order (w fastest, then h, c, n). A target value of -1 is inferred
// from the element count; n of -2 takes the input's n. A target holding a
// different number of elements than the input is refused.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the parameters, so several workers may run one object at once
// on their own tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAReshape : public OBRALayer {
 public:
  OBRAReshape() = default;
  ~OBRAReshape() override = default;

  // "n" (optional, -2 when missing), "w", "h", "c"; 8 when one of the last
  // three is missing.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly three values w, h, c after the common fields, else 8.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // 2 (logged) for two or more target values below 1, or for a target whose
  // element count differs from input 0's.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;

  int32_t n_ = -2;
  int32_t w_ = 0;
  int32_t h_ = 0;
  int32_t c_ = 0;
};

std::shared_ptr<OBRALayer> create_OBRAReshape();

}  // namespace obra
