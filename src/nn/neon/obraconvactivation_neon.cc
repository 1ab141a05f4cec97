/*
 * Makes the vectorised convolution, Clip and PReLU for the composite through three hooks. Each
 * replaces whatever the caller's pointer held and keeps no reference itself, so the new layer's
 * lifetime is the caller's to manage.
 */
#include "nn/neon/obraconvactivation_neon.h"

#include "nn/neon/obraclip_neon.h"
#include "nn/neon/obraconvolution_neon.h"
#include "nn/neon/obraprelu_neon.h"

namespace obra {

int OBRAConvActivationNEON::CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer) {
  layer = std::make_shared<OBRAConvolutionNEON>();
  return 0;
}

int OBRAConvActivationNEON::CreateHelperClip(std::shared_ptr<OBRAClip>& layer) {
  layer = std::make_shared<OBRAClipNEON>();
  return 0;
}

int OBRAConvActivationNEON::CreateHelperPReLU(std::shared_ptr<OBRAPReLU>& layer) {
  layer = std::make_shared<OBRAPReLUNEON>();
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAConvActivationNEON() {
  return std::make_shared<OBRAConvActivationNEON>();
}

}  // namespace obra
