/*
 * Makes the vectorised convolution, batch norm, scale and rectifier layers that the inherited
 * composite code works with. The hooks are independent of each other and touch no member, and 0 is
 * their one result: a failed allocation leaves make_shared as an exception, not as a code.
 */
#include "nn/neon/obraconvbnscalerelu_neon.h"

#include "nn/neon/obraconvolution_neon.h"
#include "nn/neon/obrarelu_neon.h"
#include "nn/neon/obrascale_neon.h"
#include "nn/neon/obratorchbn_neon.h"

namespace obra {

int OBRAConvBnScaleReLUNEON::CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer) {
  layer = std::make_shared<OBRAConvolutionNEON>();
  return 0;
}

int OBRAConvBnScaleReLUNEON::CreateHelperBn(std::shared_ptr<OBRATorchBn>& layer) {
  layer = std::make_shared<OBRATorchBnNEON>();
  return 0;
}

int OBRAConvBnScaleReLUNEON::CreateHelperScale(std::shared_ptr<OBRAScale>& layer) {
  layer = std::make_shared<OBRAScaleNEON>();
  return 0;
}

int OBRAConvBnScaleReLUNEON::CreateHelperReLU(std::shared_ptr<OBRAReLU>& layer) {
  layer = std::make_shared<OBRAReLUNEON>();
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAConvBnScaleReLUNEON() {
  return std::make_shared<OBRAConvBnScaleReLUNEON>();
}

}  // namespace obra
