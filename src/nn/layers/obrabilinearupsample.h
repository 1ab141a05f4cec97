// Bilinear resizing of the h and w axes. "Bilinearupsampling" (stride mode,
// mode 1) scales both axes by one factor; "Bilinearupsampling2Size" (size
// mode, mode 0) takes an explicit output size (.param) or two scale factors
// (JSON). align_corners picks the coordinate mapping: corners onto corners,
// or pixel centres onto pixel centres.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the parameters, so several workers may run one object at once
// on their own tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRABilinearUpsample : public OBRALayer {
 public:
  OBRABilinearUpsample() = default;
  ~OBRABilinearUpsample() override = default;

  // Size mode: "scale_h", "scale_w" (required); stride mode: "stride"
  // (required, at least 1); both: "align_corners" (optional, true only for
  // 1). 8 for a missing value, a stride below 1 or another type name.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Size mode: out_w, out_h; stride mode: stride; then optionally
  // align_corners. 8 when the mode's values are missing.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // The output shape of the mode (an unknown mode logs and answers 0 by 0);
  // 2 for a negative or non-finite extent, one past the 32-bit range, or a
  // non-empty output of an empty input.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  int32_t out_w_ = 0;
  int32_t out_h_ = 0;
  float scale_h_ = 0.f;
  float scale_w_ = 0.f;
  float stride_ = 1.f;
  bool align_corners_ = true;
  int32_t mode_ = 0;
};

std::shared_ptr<OBRALayer> create_OBRABilinearUpsample();

}  // namespace obra
