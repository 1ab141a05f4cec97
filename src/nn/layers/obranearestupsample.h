// Nearest-neighbour upsampling ("NearestUnsampling"): every plane grows by
// an integer stride along h and w, each output element copying the input
// element its scaled position truncates to.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the stride and keeps its index table per thread, so several
// workers may run one object at once on their own tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRANearestUpsample : public OBRALayer {
 public:
  OBRANearestUpsample() = default;
  ~OBRANearestUpsample() override = default;

  // "stride" (required); 8 when it is missing or below 1 (logged).
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly one value after the common fields, the stride; 8 otherwise.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // (N, C, H·stride, W·stride); 2 for a stride below 1 (set by hand) or an
  // extent past the 32-bit range.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  int32_t stride_ = 0;
};

std::shared_ptr<OBRALayer> create_OBRANearestUpsample();

}  // namespace obra
