// Vectorised convolution + activation composite (running mode 1,
// "ConvActivation"). Everything is the reference composite's except the
// inner layers it makes: the vectorised convolution, Clip and PReLU.
//
// Threading: as OBRAConvActivation.
#pragma once

#include <memory>

#include "nn/layers/obraconvactivation.h"

namespace obra {

class OBRAConvActivationNEON : public OBRAConvActivation {
 public:
  OBRAConvActivationNEON() = default;
  ~OBRAConvActivationNEON() override = default;

  // Each stores a new vectorised inner layer in `layer`; 0.
  int CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer) override;
  int CreateHelperClip(std::shared_ptr<OBRAClip>& layer) override;
  int CreateHelperPReLU(std::shared_ptr<OBRAPReLU>& layer) override;
};

std::shared_ptr<OBRALayer> create_OBRAConvActivationNEON();

}  // namespace obra
