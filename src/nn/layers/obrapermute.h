// Permute: exchanges the c, h and w axes. c_dim, h_dim and w_dim name the
// input axis (0 c, 1 h, 2 w) that becomes the output's c, h and w.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the parameters, so several workers may run one object at once
// on their own tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRATensor;

class OBRAPermute : public OBRALayer {
 public:
  OBRAPermute() = default;
  ~OBRAPermute() override = default;

  // "w_dim", "h_dim", "c_dim" (all required); 8 when one is missing, any is
  // not an axis number 0..2 or two name the same axis (the values stay
  // stored).
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly three values w_dim, h_dim, c_dim after the common fields, each
  // axis once (else 8, logged).
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // (n, size(c_dim), size(h_dim), size(w_dim)); 2 for an axis outside 0..2.
  // Axes set by hand may repeat one (row 0 of the missing axis is read).
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;

  // The tensor's size along `axis` (0 c, 1 h, 2 w), -1 for any other axis.
  int32_t GetDimSize(int32_t axis, const OBRATensor& tensor) const;

  int32_t c_dim_ = 0;
  int32_t w_dim_ = 0;
  int32_t h_dim_ = 0;

 private:
  int CheckAxes() const;
  // CheckAxes, and each axis once (what a loaded model must give).
  int CheckLoadedAxes() const;
};

std::shared_ptr<OBRALayer> create_OBRAPermute();

}  // namespace obra
